#include "documents/pieces.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/fd.hpp"
#include "scratch.hpp"

namespace qel::documents {
namespace {

namespace fs = std::filesystem;
using scratch::bytes;
using scratch::Dir;
using scratch::get;
using scratch::put;

TEST(ParseUnsignedDecimal, Forms) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"0042", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"+18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"42 ", std::nullopt},
      {" 42", std::nullopt},
      {"0x2A", std::nullopt},
      {"4e2", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text), c.want) << '"' << c.text << '"';
}

fw::Request raw_request(fw::Bytes body, std::vector<fw::Header> headers) {
  fw::Request r;
  r.command = "qel_write";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(PieceHeaders, OffsetLastAndBody) {
  auto r = raw_request({}, {{"X-Qel-At", "+7"}, {"x-qel-last", "1"}});
  EXPECT_EQ(piece_offset(r), 7u);
  EXPECT_TRUE(piece_is_last(r));
  ASSERT_TRUE(piece_body(r));
  EXPECT_TRUE(piece_body(r)->empty());

  for (const char* last : {"true", "1 ", "01", "", "yes"}) {
    EXPECT_FALSE(piece_is_last(raw_request({}, {{"x-qel-last", last}}))) << last;
  }
  EXPECT_FALSE(piece_is_last(raw_request({}, {})));
  EXPECT_EQ(piece_offset(raw_request({}, {})).error(), "no offset");
  // A byte outside tab and 0x20..0x7E makes the header count as missing.
  EXPECT_EQ(piece_offset(raw_request({}, {{"x-qel-at", "4\x80"}})).error(), "no offset");

  fw::Request json;
  json.body = fw::Json::object();
  EXPECT_EQ(piece_body(json).error(), "raw body expected");
  EXPECT_TRUE(piece_body(raw_request(fw::Bytes(max_piece_bytes), {})));
  EXPECT_EQ(piece_body(raw_request(fw::Bytes(max_piece_bytes + 1), {})).error(), "piece too big");
}

class WritePiece : public ::testing::Test {
 protected:
  fs::path target() const { return tmp.path() / "plan.pdf"; }
  fs::path part() const { return tmp.path() / "plan.pdf.part"; }
  Dir tmp;
};

TEST_F(WritePiece, ThreePiecesReplaceTheTargetOnlyAtTheEnd) {
  scratch::put(target(), "old content");
  EXPECT_EQ(piece_file_path(target()), part());

  auto a = write_piece(target(), 0, false, bytes("abc"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, 3u);
  auto b = write_piece(target(), *a, false, bytes("defg"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, 7u);
  EXPECT_EQ(scratch::get(target()), "old content");
  EXPECT_EQ(scratch::get(part()), "abcdefg");

  // The same piece again no longer fits.
  auto again = write_piece(target(), 3, false, bytes("defg"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "offset does not match");
  EXPECT_EQ(scratch::get(part()), "abcdefg");

  auto c = write_piece(target(), *b, true, bytes("h"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, 8u);
  EXPECT_EQ(scratch::get(target()), "abcdefgh");
  EXPECT_FALSE(fs::exists(part()));
}

// Every name a folder can hold takes pieces, also where "<name>.part" would be too long for one.
TEST_F(WritePiece, TheLongestNamesTakePiecesUnderAPieceNameOfTheirOwn) {
  std::string cjk;
  for (int i = 0; i < 82; ++i) cjk += "\xE8\xA8\x88";  // 計, 246 bytes
  struct Case {
    std::string name;
    bool plain_part;  // "<name>.part" fits
  };
  const Case cases[] = {
      {std::string(250, 'a'), true}, {std::string(251, 'a'), false}, {cjk + ".docx", false},
      {cjk + "a.pdf", false},        {std::string(255, 'b'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const fs::path t = tmp.path() / c.name;
    const fs::path piece = piece_file_path(t);
    EXPECT_LE(piece.filename().native().size(), 255u);
    EXPECT_EQ(piece.filename() == fs::path(c.name + ".part"), c.plain_part);
    EXPECT_TRUE(piece.filename().native().ends_with(".part"));
    auto a = write_piece(t, 0, false, bytes("abc"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(get(piece), "abc");
    auto b = write_piece(t, *a, false, bytes("de"));
    ASSERT_TRUE(b) << b.error();
    auto done = write_piece(t, *b, true, bytes("f"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(get(t), "abcdef");
    EXPECT_FALSE(fs::exists(piece));
  }
  // Two long names that differ only after the cut collect in different piece files.
  const std::string stem(240, 'c');
  EXPECT_NE(piece_file_path(tmp.path() / (stem + "-one-that-is-long.pdf")),
            piece_file_path(tmp.path() / (stem + "-two-that-is-long.pdf")));
  // The cut never splits a character.
  const std::string cut = piece_file_path(tmp.path() / (cjk + "a.pdf")).filename().native();
  EXPECT_TRUE(cut.starts_with(cjk.substr(0, 231))) << cut;
  EXPECT_EQ(cut.substr(231, 1), "~");
}

TEST_F(WritePiece, FirstPieceEmptiesAnAbandonedPieceFile) {
  scratch::put(part(), "stale stale stale");
  auto r = write_piece(target(), 0, true, bytes("new"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(scratch::get(target()), "new");
}

TEST_F(WritePiece, EmptyLastPieceCompletesAndEmptySingleWritesEmptyFile) {
  ASSERT_TRUE(write_piece(target(), 0, false, bytes("xyz")));
  auto done = write_piece(target(), 3, true, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, 3u);
  EXPECT_EQ(scratch::get(target()), "xyz");

  auto empty = write_piece(target(), 0, true, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(fs::file_size(target()), 0u);
}

TEST_F(WritePiece, ContinuingWithoutAPieceFileIsTheSystemText) {
  auto r = write_piece(target(), 5, false, bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(part()));
  // An offset no file can have is just a mismatch once a piece file exists.
  ASSERT_TRUE(write_piece(target(), 0, false, bytes("x")));
  EXPECT_EQ(write_piece(target(), 18446744073709551615ull, true, bytes("x")).error(), "offset does not match");
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(WritePiece, APieceFileThatIsALinkIsNotWrittenThrough) {
  scratch::put(tmp.path() / "elsewhere", "keep");
  fs::create_symlink(tmp.path() / "elsewhere", part());
  EXPECT_FALSE(write_piece(target(), 0, true, bytes("x")));
  EXPECT_EQ(scratch::get(tmp.path() / "elsewhere"), "keep");
  EXPECT_FALSE(fs::exists(target()));
}

// Whatever else stands under the piece file's name is never written into: a hard link would carry the piece into
// another file, a FIFO would block the caller (the window) for good.
TEST_F(WritePiece, AHardLinkedPieceFileNeverReachesTheOtherFile) {
  const fs::path other = tmp.path() / "other.bin";
  scratch::put(other, "xyz");
  ASSERT_EQ(::link(other.c_str(), part().c_str()), 0);
  // A first piece starts a new file of its own.
  auto first = write_piece(target(), 0, false, bytes("abc"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(scratch::get(other), "xyz");
  EXPECT_EQ(fs::hard_link_count(part()), 1u);

  // A continuing piece into a file that has another name is refused, even at the right length.
  fs::remove(part());
  ASSERT_EQ(::link(other.c_str(), part().c_str()), 0);
  auto next = write_piece(target(), 3, true, bytes("def"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), os_error_text(EMLINK));
  EXPECT_EQ(scratch::get(other), "xyz");
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(WritePiece, AFifoUnderThePieceNameNeverBlocks) {
  // A hang here ends the test program instead of stalling the run.
  ::alarm(20);
  ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0);
  // Continuing: refused with the system's text, with and without a reader at the other end.
  auto alone = write_piece(target(), 4, false, bytes("x"));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), os_error_text(ENXIO));
  {
    fw::UniqueFd reader(::open(part().c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader);
    auto read_by_someone = write_piece(target(), 4, false, bytes("x"));
    ASSERT_FALSE(read_by_someone);
    EXPECT_EQ(read_by_someone.error(), os_error_text(ESPIPE));
  }
  // A first piece replaces it by a plain file.
  auto fresh = write_piece(target(), 0, true, bytes("new"));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(scratch::get(target()), "new");
  ::alarm(0);
}

TEST_F(WritePiece, MissingFolderIsTheSystemText) {
  auto r = write_piece(tmp.path() / "no" / "such.pdf", 0, true, bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace qel::documents
