/*
 * Tests for the document commands, driven through a test harness as command calls with JSON or
 * raw-byte answers, plus the two pure helpers they rest on. The file-time helpers convert between
 * Unix timespecs and a count of 100-nanosecond ticks offset by unix_epoch_file_time, and
 * decode_form_value turns a header value into a path. The Docs fixture creates the QEL folder
 * under the harness's documents folder and wraps the listing, reading, raw-body writing, deleting,
 * revealing and folder commands. Writes arrive as pieces addressed by headers and only land on the
 * target with the last piece.
 */
#include "documents/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "framework/result.hpp"
#include "support/harness.hpp"

namespace qel::documents {
namespace {

namespace fs = std::filesystem;
using fw::CommandAnswer;
using fw::Json;
using test::bytes_of;
using test::Harness;
using test::read_file;
using test::text_of;
using test::write_file;

// One millisecond is 10000 ticks, so 19999 ticks past the epoch truncate to 1 ms. Any tick count
// before the epoch has no millisecond value, and INT64_MAX converts without overflow because the
// epoch offset is subtracted before dividing.
TEST(FileTime, Rule) {
  EXPECT_EQ(file_time_ms(unix_epoch_file_time), 0u);
  EXPECT_EQ(file_time_ms(unix_epoch_file_time + 19999), 1u);  // the remainder is dropped
  EXPECT_EQ(file_time_ms(unix_epoch_file_time - 1), std::nullopt);
  EXPECT_EQ(file_time_ms(0), std::nullopt);
  EXPECT_EQ(file_time_ms(INT64_MIN), std::nullopt);
  EXPECT_EQ(file_time_ms(INT64_MAX), static_cast<std::uint64_t>(INT64_MAX - unix_epoch_file_time) / 10000);

  EXPECT_EQ(file_time_of({0, 0}), unix_epoch_file_time);
  // 1700000000 s times 10^7 gives 17000000000000000 ticks, and 123456789 ns divided by 100 gives
  // 1234567, with the last nanosecond digits dropped.
  EXPECT_EQ(file_time_of({1700000000, 123456789}), unix_epoch_file_time + 17000000001234567);
  EXPECT_LT(file_time_of({-1, 0}), unix_epoch_file_time);
  // Seconds too large or too small for the tick range saturate at the int64 limits instead of
  // wrapping.
  EXPECT_EQ(file_time_of({INT64_MAX, 0}), INT64_MAX);
  EXPECT_EQ(file_time_of({INT64_MIN, 0}), INT64_MIN);
}

TEST(FormValue, Decoding) {
  struct Case {
    std::string in, want;
  };
  // Decoding stops at the first '&', turns '+' into a space and decodes only well-formed %XX
  // escapes. Malformed or truncated escapes stay as written, and a lone '=' is kept.
  const Case cases[] = {
      {"a/b.pdf", "a/b.pdf"},         {"sub%2Fplan.pdf", "sub/plan.pdf"}, {"a&b=c", "a"},   {"a%26b", "a&b"},
      {"my+plan.pdf", "my plan.pdf"}, {"my%2Bplan", "my+plan"},           {"100%", "100%"}, {"%zz%4", "%zz%4"},
      {"%c3%bc.pdf", "\xc3\xbc.pdf"}, {"%ff.pdf", "\xef\xbf\xbd.pdf"},    {"x=y", "x=y"},   {"&", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form_value(c.in), c.want) << c.in;
}

class Docs : public ::testing::Test {
 protected:
  // Every test starts with the QEL root present, because the commands resolve paths against it.
  Docs() { fs::create_directories(root()); }
  fs::path root() const { return h.documents() / "QEL"; }

  // qel_write takes its path and offset from headers and the piece from the raw body, not from
  // JSON arguments.
  CommandAnswer write(std::vector<fw::Header> headers, std::string_view body) {
    return h.call_raw("qel_write", bytes_of(body), std::move(headers));
  }
  static void expect_error(const CommandAnswer& a, const std::string& text) {
    ASSERT_TRUE(a.is_error()) << (a.kind() == CommandAnswer::Kind::json ? a.value().dump() : "raw");
    EXPECT_EQ(a.error_text(), text);
  }
  static void expect_json(const CommandAnswer& a, const Json& want) {
    ASSERT_EQ(a.kind(), CommandAnswer::Kind::json) << a.error_text();
    EXPECT_EQ(a.value(), want);
  }
  // EXPECT rather than ASSERT is used here because gtest's fatal assertions only work in functions
  // returning void.
  std::string read(const std::string& path, std::uint64_t at, std::uint64_t len) {
    auto a = h.call("qel_read", {{"path", path}, {"at", at}, {"len", len}});
    EXPECT_EQ(a.kind(), CommandAnswer::Kind::raw) << a.error_text();
    return text_of(a.bytes());
  }

  Harness h;
};

// Only regular files and real folders are listed. Dot-named entries, links to files or folders,
// and dangling links are all left out, so exactly two names remain.
TEST_F(Docs, ListShowsPlainEntriesOnly) {
  write_file(root() / "a.pdf", "12345");
  fs::create_directory(root() / "sub");
  write_file(root() / "sub" / "inner.txt", "x");
  write_file(root() / ".hidden", "x");
  fs::create_directory(root() / ".cache");
  fs::create_symlink(root() / "a.pdf", root() / "link.pdf");
  fs::create_directory_symlink(root() / "sub", root() / "sublink");
  fs::create_symlink("/nowhere", root() / "dangling");

  auto a = h.call("qel_list", {{"dir", ""}});
  ASSERT_EQ(a.kind(), CommandAnswer::Kind::json) << a.error_text();
  ASSERT_TRUE(a.value().is_array());
  std::map<std::string, Json> by_name;
  for (const auto& e : a.value()) by_name[e.at("name").get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 2u) << a.value().dump();
  const Json& f = by_name.at("a.pdf");
  EXPECT_EQ(f.at("dir"), false);
  EXPECT_EQ(f.at("size"), 5);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "a.pdf").c_str(), &st), 0);
  // "at" is the modification time in whole milliseconds, with sub-millisecond nanoseconds
  // truncated.
  EXPECT_EQ(f.at("at").get<std::uint64_t>(),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(by_name.at("sub").at("dir"), true);
  // Folders always report a size of 0.
  EXPECT_EQ(by_name.at("sub").at("size"), 0);

  // A backslash is accepted as a separator, and a trailing one still names the folder.
  auto sub = h.call("qel_list", {{"dir", "sub\\"}});
  ASSERT_EQ(sub.kind(), CommandAnswer::Kind::json);
  ASSERT_EQ(sub.value().size(), 1u);
  EXPECT_EQ(sub.value()[0].at("name"), "inner.txt");
  EXPECT_EQ(sub.value()[0].at("size"), 1);
}

TEST_F(Docs, ListEdges) {
  write_file(root() / "old.pdf", "x");
  // The modification time is set to one day before the Unix epoch.
  const struct timespec times[2] = {{-86400, 0}, {-86400, 0}};  // 1969-12-31
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "old.pdf").c_str(), times, 0), 0);
  auto old = h.call("qel_list", {{"dir", ""}});
  ASSERT_EQ(old.kind(), CommandAnswer::Kind::json) << old.error_text();
  ASSERT_EQ(old.value().size(), 1u);
  // A time before the epoch is listed as 0 rather than failing the listing.
  EXPECT_EQ(old.value()[0].at("at"), 0);

  // A missing folder lists as empty. A file named as a folder gives the OS error text for ENOTDIR.
  expect_json(h.call("qel_list", {{"dir", "missing"}}), Json::array());
  expect_error(h.call("qel_list", {{"dir", "old.pdf"}}), os_error_text(ENOTDIR));
  expect_error(h.call("qel_list", {{"dir", "../x"}}), "bad path");
  fs::create_directories(h.home() / "outside");
  // A link inside the root that leads outside it is refused just like "..".
  fs::create_directory_symlink(h.home() / "outside", root() / "out");
  expect_error(h.call("qel_list", {{"dir", "out"}}), "bad path");

  fs::remove_all(root());  // deleted while running: made again on the next call
  expect_json(h.call("qel_list", {{"dir", ""}}), Json::array());
  EXPECT_TRUE(fs::is_directory(root()));
}

// The requested range is clipped to the file's end. An offset at or past the end, even the largest
// uint64, gives empty bytes instead of an error or an overflow.
TEST_F(Docs, ReadClampsTheRange) {
  write_file(root() / "f.bin", "0123456789");
  EXPECT_EQ(read("f.bin", 0, 10), "0123456789");
  EXPECT_EQ(read("f.bin", 3, 4), "3456");
  EXPECT_EQ(read("f.bin", 8, 100), "89");
  EXPECT_EQ(read("f.bin", 10, 5), "");
  EXPECT_EQ(read("f.bin", 18446744073709551615ull, 5), "");
  EXPECT_EQ(read("f.bin", 2, 0), "");

  // 32 MiB is the most a single read returns.
  const std::uint64_t mib32 = 33554432;
  {
    std::ofstream big(root() / "big.bin", std::ios::binary);
    // Seeking past the end and writing one byte makes a sparse file of 32 MiB + 11 bytes.
    big.seekp(static_cast<std::streamoff>(mib32 + 10));
    big.put('z');
  }
  auto a = h.call("qel_read", {{"path", "big.bin"}, {"at", 0}, {"len", mib32 * 2}});
  ASSERT_EQ(a.kind(), CommandAnswer::Kind::raw) << a.error_text();
  // Asking for 64 MiB from offset 0 returns exactly the 32 MiB cap, and the byte past the cap is
  // still reachable by a second read.
  EXPECT_EQ(a.bytes().size(), mib32);
  EXPECT_EQ(read("big.bin", mib32 + 10, 50), "z");
}

TEST_F(Docs, ReadFailures) {
  fs::create_directory(root() / "dir");
  expect_error(h.call("qel_read", {{"path", "none.pdf"}, {"at", 0}, {"len", 1}}), "not found");
  // A folder and a path under a missing folder both read as "not found", the same as a missing
  // file.
  expect_error(h.call("qel_read", {{"path", "dir"}, {"at", 0}, {"len", 1}}), "not found");
  expect_error(h.call("qel_read", {{"path", "no/such.pdf"}, {"at", 0}, {"len", 1}}), "not found");
  expect_error(h.call("qel_read", {{"path", "con"}, {"at", 0}, {"len", 1}}), "bad path");
  // An offset sent as a string fails argument decoding, and the error names the key and the
  // command.
  auto wrong = h.call("qel_read", {{"path", "x"}, {"at", "0"}, {"len", 1}});
  ASSERT_TRUE(wrong.is_error());
  EXPECT_TRUE(wrong.error_text().starts_with("invalid args `at` for command `qel_read`: ")) << wrong.error_text();
  auto missing = h.call("qel_read", {{"at", 0}, {"len", 1}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.error_text(),
            "invalid args `path` for command `qel_read`: command qel_read missing required key path");
}

// Each accepted piece returns the offset the next piece must use. A first piece at offset 0 of 4
// bytes returns 4, and the next piece of 3 bytes returns 7.
TEST_F(Docs, WriteInThreePieces) {
  write_file(root() / "plans" / "p.pdf", "previous");
  auto first = write({{"x-qel-path", "plans/p.pdf"}, {"x-qel-at", "0"}}, "aaaa");
  expect_json(first, 4);
  // "true" does not count as the last-piece marker, so the target keeps its old content while the
  // pieces collect elsewhere.
  auto second = write({{"x-qel-path", "plans/p.pdf"}, {"x-qel-at", "4"}, {"x-qel-last", "true"}}, "bbb");
  expect_json(second, 7);
  EXPECT_EQ(read_file(root() / "plans" / "p.pdf"), "previous");

  // Repeating the piece at 4 fails because the collected pieces already end at 7.
  expect_error(write({{"x-qel-path", "plans/p.pdf"}, {"x-qel-at", "4"}}, "bbb"), "offset does not match");

  // A leading '+' is accepted in the offset. "1" marks the last piece, which puts all 9 bytes in
  // place of the old content and removes the ".part" file.
  auto last = write({{"x-qel-path", "plans/p.pdf"}, {"x-qel-at", "+7"}, {"x-qel-last", "1"}}, "cc");
  expect_json(last, 9);
  EXPECT_EQ(read_file(root() / "plans" / "p.pdf"), "aaaabbbcc");
  EXPECT_FALSE(fs::exists(root() / "plans" / "p.pdf.part"));

  // A continuing piece with no first piece before it.
  expect_error(write({{"x-qel-path", "other.pdf"}, {"x-qel-at", "5"}, {"x-qel-last", "1"}}, "x"),
               os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(root() / "other.pdf"));
}

TEST_F(Docs, WriteHeaderRules) {
  // The offset must be plain decimal digits with an optional '+', fitting in 64 bits. Spaces, a
  // sign of '-', hex, 2^64, an empty value or a lone '+' are all rejected.
  for (const char* at : {"42 ", " 42", "-1", "0x2A", "18446744073709551616", "", "+", "4\t2"}) {
    expect_error(write({{"x-qel-path", "x.pdf"}, {"x-qel-at", at}}, "x"), "no offset");
  }
  expect_error(write({{"x-qel-path", "x.pdf"}}, "x"), "no offset");
  expect_error(write({{"x-qel-at", "0"}}, "x"), "no path");
  // A control character makes the path unusable, reported as "no path".
  expect_error(write({{"x-qel-path", "x\x01.pdf"}, {"x-qel-at", "0"}}, "x"), "no path");
  expect_error(h.call("qel_write", {{"path", "x.pdf"}}), "raw body expected");
  // 33554433 bytes is one byte over the 32 MiB piece limit.
  expect_error(h.call_raw("qel_write", fw::Bytes(33554433), {{"x-qel-path", "x.pdf"}, {"x-qel-at", "0"}}),
               "piece too big");
  // Header paths are decoded first, so "%2F" becomes a separator and the ".." check still applies.
  expect_error(write({{"x-qel-path", "..%2Fx.pdf"}, {"x-qel-at", "0"}}, "x"), "bad path");
  // Decoding stops at '&', leaving an empty path, which is refused.
  expect_error(write({{"x-qel-path", "&x.pdf"}, {"x-qel-at", "0"}}, "x"), "bad path");
  EXPECT_FALSE(fs::exists(root() / "x.pdf.part"));
}

// Header names match regardless of case. Both %2F and %5C become separators, '+' becomes a space,
// and missing folders are created.
TEST_F(Docs, WritePathIsAFormValue) {
  expect_json(write({{"X-QEL-PATH", "new%2Fdeep%5Cplan+1.pdf"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}}, "A"), 1);
  EXPECT_EQ(read_file(root() / "new" / "deep" / "plan 1.pdf"), "A");
  expect_json(write({{"x-qel-path", "keep.pdf&rest=1"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}}, "B"), 1);
  EXPECT_EQ(read_file(root() / "keep.pdf"), "B");
  EXPECT_FALSE(fs::exists(root() / "keep.pdf&rest=1"));
}

// Neither an existing nor a new path through a link to a folder outside the root is written. A
// link to a file outside the root is refused as a target, and no folder or ".part" file appears
// outside.
TEST_F(Docs, WriteNeverLeavesTheRoot) {
  fs::create_directories(h.home() / "outside");
  fs::create_directory_symlink(h.home() / "outside", root() / "out");
  write_file(h.home() / "outside" / "t.pdf", "keep");
  expect_error(write({{"x-qel-path", "out/t.pdf"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}}, "x"), "bad path");
  expect_error(write({{"x-qel-path", "out/new/t.pdf"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}}, "x"), "bad path");
  EXPECT_EQ(read_file(h.home() / "outside" / "t.pdf"), "keep");
  EXPECT_FALSE(fs::exists(h.home() / "outside" / "new"));
  EXPECT_FALSE(fs::exists(h.home() / "outside" / "t.pdf.part"));
  fs::create_symlink(h.home() / "outside" / "t.pdf", root() / "t.pdf");
  expect_error(write({{"x-qel-path", "t.pdf"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}}, "x"), "bad path");
  EXPECT_EQ(read_file(h.home() / "outside" / "t.pdf"), "keep");
}

TEST_F(Docs, Folder) {
  auto a = h.call("qel_folder");
  // The folder is reported with links resolved.
  expect_json(a, fs::canonical(root()).string());
}

TEST_F(Docs, Delete) {
  write_file(root() / "f.pdf", "x");
  fs::create_directory(root() / "empty");
  write_file(root() / "full" / "x", "x");
  // Deleting something already gone answers null, just as deleting something that exists does.
  expect_json(h.call("qel_delete", {{"path", "f.pdf"}}), nullptr);
  EXPECT_FALSE(fs::exists(root() / "f.pdf"));
  expect_json(h.call("qel_delete", {{"path", "f.pdf"}}), nullptr);  // already gone
  expect_json(h.call("qel_delete", {{"path", "empty"}}), nullptr);
  EXPECT_FALSE(fs::exists(root() / "empty"));
  expect_error(h.call("qel_delete", {{"path", "full"}}), os_error_text(ENOTEMPTY));
  EXPECT_TRUE(fs::exists(root() / "full" / "x"));
  // A folder that lists as empty but is not: its hidden entries (a link lists as nothing too) are named as the cause.
  write_file(root() / "hidden" / ".DS_Store", "x");
  fs::create_directories(root() / "hidden" / ".git");
  fs::create_symlink(root() / "full" / "x", root() / "hidden" / "shortcut");
  expect_json(h.call("qel_list", {{"dir", "hidden"}}), Json::array());
  // A folder holding only entries that listing hides gets its own message instead of ENOTEMPTY.
  expect_error(h.call("qel_delete", {{"path", "hidden"}}), "the folder holds hidden files");
  EXPECT_TRUE(fs::exists(root() / "hidden" / ".DS_Store"));
  write_file(root() / "hidden" / "seen.txt", "x");
  // Once a listed entry is present, the plain ENOTEMPTY error comes back.
  expect_error(h.call("qel_delete", {{"path", "hidden"}}), os_error_text(ENOTEMPTY));
  expect_error(h.call("qel_delete", {{"path", "nodir/f.pdf"}}), "not found");
  // An empty path names the root itself, which cannot be deleted.
  expect_error(h.call("qel_delete", {{"path", ""}}), "bad path");
  // A link is refused, not followed or removed.
  fs::create_symlink(root() / "full" / "x", root() / "l");
  expect_error(h.call("qel_delete", {{"path", "l"}}), "bad path");
  EXPECT_TRUE(fs::is_symlink(root() / "l"));
}

TEST_F(Docs, Show) {
  write_file(root() / "sub" / "f.pdf", "x");
  // Folders, the root included, are opened as a path. A file is revealed instead.
  expect_json(h.call("qel_show", {{"path", ""}}), nullptr);
  expect_json(h.call("qel_show", {{"path", "sub"}}), nullptr);
  expect_json(h.call("qel_show", {{"path", "sub/f.pdf"}}), nullptr);
  expect_error(h.call("qel_show", {{"path", "sub/missing.pdf"}}), "path doesn't exist");
  expect_error(h.call("qel_show", {{"path", "a/../b"}}), "bad path");
  const auto calls = h.opener().calls();
  // Only three calls reach the opener, so a missing path and a bad path are refused before it is
  // asked.
  ASSERT_EQ(calls.size(), 3u);
  const std::string canon = fs::canonical(root()).string();
  EXPECT_EQ(calls[0].what, "path");
  EXPECT_EQ(calls[0].target, canon);
  EXPECT_EQ(calls[1].what, "path");
  EXPECT_EQ(calls[1].target, canon + "/sub");
  EXPECT_EQ(calls[2].what, "reveal");
  EXPECT_EQ(calls[2].target, canon + "/sub/f.pdf");
}

TEST_F(Docs, ArgumentsBeforeBodies) {
  // A bytes payload is refused during argument decoding for a command that expects JSON keys.
  auto a = h.call_raw("qel_list", bytes_of("x"));
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.error_text(),
            "invalid args `dir` for command `qel_list`: command qel_list expected a value for key dir but the IPC "
            "call used a bytes payload");
}

}  // namespace
}  // namespace qel::documents
