/*
 * Exercises, through test::Harness, the PDF commands the page calls: reading byte ranges of opened
 * files by number, reserving copies and writing them in pieces, the recent and made lists kept as
 * JSON files under the data folder, reopening by key, and opening the pictures of a folder. Files
 * on the launch command line are registered at start-up and numbered from 0 in order; later
 * commands append numbers. A write arrives as a raw body with offset, number and last-piece
 * headers. It is collected in a file named like the target with .part appended, which becomes the
 * copy on the last piece, and only then does the copy join the lists.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pdffile/opened.hpp"
#include "pdffile/paths.hpp"
#include "support/harness.hpp"

namespace qel::pdffile {
namespace {

using fw::CommandAnswer;
using fw::Json;
using test::bytes_of;
using test::Harness;
using test::read_file;
using test::TempDir;
using test::text_of;
using test::write_file;

using test::error_of;

// Harness options whose launch arguments are the given paths, in the given order.
Harness::Options launch(std::vector<fs::path> files) {
  Harness::Options o;
  for (auto& f : files) o.args.push_back(f.string());
  return o;
}

// Headers of one write piece. The offset text is always present, the copy number only when given,
// and the last-piece flag only when set, so a test can also send a piece without a number.
std::vector<fw::Header> piece(std::optional<std::uint64_t> n, std::string at, bool last) {
  std::vector<fw::Header> h{{"x-qel-at", std::move(at)}};
  if (n) h.push_back({"x-qel-n", std::to_string(*n)});
  if (last) h.push_back({"x-qel-last", "1"});
  return h;
}

// The lists live in a folder named by the app identifier under the data home, so tests can write
// or read them directly.
fs::path list_file(Harness& h, const char* name) { return h.data_home() / h.app().config().identifier / name; }

Json list_json(Harness& h, const char* name) { return Json::parse(read_file(list_file(h, name))); }

// The text file is skipped, and Plan.pdf, given twice, gets numbers 0 and 1. A missing n means 0.
// A read past the end answers empty bytes, not an error, and a length is clipped at the end of the
// file: at 9, len 100 on the 14 bytes "%PDF-1.7 hello" gives bytes 9 to 13, "hello". An
// unregistered number answers "no file", a negative one fails argument parsing, and a registered
// file deleted since answers "not found".
TEST(PdfRead, RangesOfAnOpenedFile) {
  TempDir d;
  write_file(d.path() / "Plan.pdf", "%PDF-1.7 hello");
  write_file(d.path() / "notes.txt", "x");
  Harness::Options o = launch({d.path() / "Plan.pdf", d.path() / "notes.txt", d.path() / "Plan.pdf"});
  Harness h(o);
  EXPECT_EQ(h.call("qel_pdf_count").value(), 2);

  auto a = h.call("qel_pdf_read", {{"n", 1}, {"at", 9}, {"len", 3}});
  ASSERT_EQ(a.kind(), CommandAnswer::Kind::raw) << error_of(a);
  EXPECT_EQ(text_of(a.bytes()), "hel");
  EXPECT_EQ(text_of(h.call("qel_pdf_read", {{"at", 9}, {"len", 100}}).bytes()), "hello");
  // The file has 14 bytes, so offset 14, exactly at the end, and every offset beyond it give empty
  // bytes.
  for (int at : {14, 15, 1000}) {
    auto past = h.call("qel_pdf_read", {{"n", 0}, {"at", at}, {"len", 4}});
    ASSERT_EQ(past.kind(), CommandAnswer::Kind::raw) << at;
    EXPECT_TRUE(past.bytes().empty());
  }
  EXPECT_EQ(error_of(h.call("qel_pdf_read", {{"n", 2}, {"at", 0}, {"len", 1}})), "no file");
  EXPECT_NE(error_of(h.call("qel_pdf_read", {{"n", -1}, {"at", 0}, {"len", 1}})).find("invalid args `n`"),
            std::string::npos);
  fs::remove(d.path() / "Plan.pdf");
  EXPECT_EQ(error_of(h.call("qel_pdf_read", {{"n", 0}, {"at", 0}, {"len", 1}})), "not found");
}

// truncate makes a sparse file 100 bytes longer than 32 MiB. A read from offset 1 asking for
// 40,000,000 bytes is cut to 33554432 bytes, the cap, though more remain.
TEST(PdfRead, AtMost32MiBAnswered) {
  TempDir d;
  fs::path big = d.path() / "big.pdf";
  write_file(big, "%PDF-");
  ASSERT_EQ(::truncate(big.c_str(), 33554432 + 100), 0);
  Harness h(launch({big}));
  auto a = h.call("qel_pdf_read", {{"at", 1}, {"len", 40000000}});
  ASSERT_EQ(a.kind(), CommandAnswer::Kind::raw) << error_of(a);
  EXPECT_EQ(a.bytes().size(), 33554432u);
}

// A file is described by name and size. An absent or null n means 0, an unregistered number
// answers null rather than an error, and a negative number is an error.
TEST(PdfOpened, DescribesOrAnswersNull) {
  TempDir d;
  write_file(d.path() / "Plan.pdf", "%PDF-1.7");
  Harness h(launch({d.path() / "Plan.pdf"}));
  Json want = {{"name", "Plan.pdf"}, {"size", 8}};
  EXPECT_EQ(h.call("qel_pdf_opened").value(), want);
  EXPECT_EQ(h.call("qel_pdf_opened", {{"n", nullptr}}).value(), want);
  EXPECT_EQ(h.call("qel_pdf_opened", {{"n", 0}}).value(), want);
  EXPECT_TRUE(h.call("qel_pdf_opened", {{"n", 1}}).value().is_null());
  EXPECT_TRUE(h.call("qel_pdf_opened", {{"n", -1}}).is_error());
}

// Reserving a copy picks a free name beside the original with a counter, skipping a name already
// on disk and one already reserved. Here the first reservation gets 2 and the second 3. Both get
// the next numbers, and no file is created yet.
TEST(PdfCopy, WholeFlowFromReservationToTheLists) {
  TempDir d;
  fs::path plan = d.path() / "Plan.pdf";
  write_file(plan, "%PDF-1.4 original");
  write_file(d.path() / "Plan - QEL.pdf", "%PDF- someone else's");
  Harness h(launch({plan}));

  auto first = h.call("qel_pdf_copy", {{"n", 0}});
  ASSERT_FALSE(first.is_error()) << error_of(first);
  EXPECT_EQ(first.value().dump(), R"({"n":1,"name":"Plan - QEL 2.pdf"})");
  auto second = h.call("qel_pdf_copy");
  EXPECT_EQ(second.value().dump(), R"({"n":2,"name":"Plan - QEL 3.pdf"})");
  fs::path copy = d.path() / "Plan - QEL 2.pdf";
  EXPECT_FALSE(fs::exists(copy));
  // Until it is written, a reserved copy is described as null.
  EXPECT_TRUE(h.call("qel_pdf_opened", {{"n", 1}}).value().is_null());

  // A reserved copy not written yet shows its folder.
  EXPECT_TRUE(h.call("qel_pdf_reveal", {{"n", 1}}).value().is_null());
  ASSERT_EQ(h.opener().calls().size(), 1u);
  EXPECT_EQ(h.opener().calls()[0].what, "path");
  EXPECT_EQ(h.opener().calls()[0].target, d.path().string());

  // Only copies can be written, and only PDF content.
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("%PDF-1.7"), piece(0, "0", true))), "not a copy");
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("%PDF-1.7"), {{"x-qel-at", "0"}})), "not a copy");
  write_file(d.path() / "Plan - QEL 2.pdf.part", "earlier");
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("%PDF"), piece(1, "0", false))), "not a PDF");
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("<html>"), piece(1, "0", false))), "not a PDF");
  EXPECT_EQ(read_file(d.path() / "Plan - QEL 2.pdf.part"), "earlier");

  // Each accepted piece answers the new total length: 9 after the header. An offset other than the
  // current length is refused, while the text "+9" is taken as offset 9 and gives 13. The last
  // piece at 13 brings the length to 18 and turns the staged file into the copy.
  auto p1 = h.call_raw("qel_pdf_write", bytes_of("%PDF-1.7\n"), piece(1, "0", false));
  ASSERT_FALSE(p1.is_error()) << error_of(p1);
  EXPECT_EQ(p1.value(), 9);
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("x"), piece(1, "3", false))), "offset does not match");
  EXPECT_EQ(h.call_raw("qel_pdf_write", bytes_of("body"), piece(1, "+9", false)).value(), 13);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(h.call_raw("qel_pdf_write", bytes_of("%%EOF"), piece(1, "13", true)).value(), 18);
  EXPECT_EQ(read_file(copy), "%PDF-1.7\nbody%%EOF");
  EXPECT_FALSE(fs::exists(d.path() / "Plan - QEL 2.pdf.part"));
  // Only once the copy exists on disk does it enter both the recent and the made list.
  EXPECT_EQ(list_json(h, "recent-pdf.json"), Json::array({copy.string()}));
  EXPECT_EQ(list_json(h, "made-pdf.json"), Json::array({copy.string()}));
  EXPECT_EQ(h.call("qel_pdf_opened", {{"n", 1}}).value(), (Json{{"name", "Plan - QEL 2.pdf"}, {"size", 18}}));

  // A copy of a copy is the copy itself.
  EXPECT_EQ(h.call("qel_pdf_copy", {{"n", 1}}).value().dump(), R"({"n":1,"name":"Plan - QEL 2.pdf"})");
  EXPECT_EQ(h.call("qel_pdf_count").value(), 3);

  // Written copies are selected in the file manager.
  EXPECT_TRUE(h.call("qel_pdf_reveal", {{"n", 1}}).value().is_null());
  ASSERT_EQ(h.opener().calls().size(), 2u);
  EXPECT_EQ(h.opener().calls()[1].what, "reveal");
  EXPECT_EQ(h.opener().calls()[1].target, copy.string());
}

// With no number, the write addresses file 0, here a path the made list holds from an earlier run,
// so it is treated as a copy. The whole body, sent as one last piece, replaces the file. The made
// list stays byte for byte as it was, and only the recent list gains the file.
TEST(PdfWrite, ACopyFromAnEarlierRunOnlyReachesTheRecentList) {
  TempDir d;
  fs::path earlier = d.path() / "Old - QEL.pdf";
  write_file(earlier, "%PDF-old");
  Harness h(launch({earlier}));
  fs::create_directories(list_file(h, "made-pdf.json").parent_path());
  std::string made = Json::array({"/elsewhere/x.pdf", earlier.string()}).dump();
  write_file(list_file(h, "made-pdf.json"), made);

  EXPECT_EQ(h.call_raw("qel_pdf_write", bytes_of("%PDF-new"), {{"x-qel-at", "0"}, {"x-qel-last", "1"}}).value(),
            8);
  EXPECT_EQ(read_file(earlier), "%PDF-new");
  EXPECT_EQ(read_file(list_file(h, "made-pdf.json")), made);
  EXPECT_EQ(list_json(h, "recent-pdf.json"), Json::array({earlier.string()}));
}

// Checks run in a fixed order, so each case breaks only the first check it meets. They are: a JSON
// body instead of raw bytes, a piece one byte over 32 MiB, and an offset header that is missing,
// empty, a lone plus, padded, negative, hex, fractional or beyond 64 bits. Only after the offset
// is the number checked, here unparsable and so "no file".
TEST(PdfWrite, ChecksInTheirOrder) {
  Harness h;  // an empty registry
  EXPECT_EQ(error_of(h.call("qel_pdf_write", {{"n", 0}})), "raw body expected");
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", fw::Bytes(33554433), {})), "piece too big");
  for (const char* at : {"", "+", " 1", "1 ", "-1", "0x10", "18446744073709551616", "1.0"})
    EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("%PDF-"), {{"x-qel-at", at}})), "no offset") << at;
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("%PDF-"), {})), "no offset");
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("%PDF-"), {{"x-qel-at", "0"}, {"x-qel-n", "zz"}})),
            "no file");
}

// add_recent stores the paths in the order given. Listing leaves out the missing file and the text
// file and describes the rest by key, name, size and time. Reopening a known key registers the
// file once, later reopens answer the same number, and a key that is not text is an error.
TEST(PdfRecent, ListsAndReopensByKey) {
  TempDir d;
  fs::path a = d.path() / "a.pdf", b = d.path() / "b.png";
  write_file(a, "%PDF-1");
  write_file(b, "png!");
  Harness h;
  add_recent(h.app(), {d.path() / "gone.pdf", b, d.path() / "notes.txt", a});
  auto listed = h.call("qel_pdf_recent").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["key"], path_key(b));
  EXPECT_EQ(listed[0]["name"], "b.png");
  EXPECT_EQ(listed[0]["size"], 4);
  EXPECT_GT(listed[0]["at"].get<std::uint64_t>(), 1600000000000u);
  EXPECT_EQ(listed[1]["name"], "a.pdf");

  EXPECT_TRUE(h.call("qel_pdf_reopen", {{"rec", "0000000000000000"}}).value().is_null());
  // Keys compare exactly, so an upper-cased key is unknown; the check is skipped when upper-casing
  // changes nothing.
  std::string upper = path_key(a);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != path_key(a)) {
    EXPECT_TRUE(h.call("qel_pdf_reopen", {{"rec", upper}}).value().is_null());
  }
  // A key of a file that no longer exists answers null instead of registering it.
  EXPECT_TRUE(h.call("qel_pdf_reopen", {{"rec", path_key(d.path() / "gone.pdf")}}).value().is_null());

  EXPECT_EQ(h.call("qel_pdf_reopen", {{"rec", path_key(a)}}).value(), 0);
  EXPECT_EQ(h.call("qel_pdf_reopen", {{"rec", path_key(b)}}).value(), 1);
  EXPECT_EQ(h.call("qel_pdf_reopen", {{"rec", path_key(a)}}).value(), 0);
  EXPECT_EQ(h.call("qel_pdf_count").value(), 2);
  // Starting from gone, b, notes, a, reopening a, then b, then a moves each to the front. That
  // leaves a, b and the two entries the listing hides, which stay in the stored list.
  EXPECT_EQ(load_recent_list(h.app()),
            (std::vector<fs::path>{a, b, d.path() / "gone.pdf", d.path() / "notes.txt"}));
  EXPECT_TRUE(h.call("qel_pdf_reopen", {{"rec", 5}}).is_error());
}

// A path with a NUL would reach the system only up to the NUL, that is as a.pdf, the user's own file.
TEST(PdfLists, APathWithANulNamesNoFile) {
  // Both lists hold an entry with a NUL and the valid b.pdf. Listing answers an empty array,
  // leaving out b.pdf too. Reopening that entry's key answers null, the count stays 0, and writing
  // number 0 answers "no file", so the user's a.pdf keeps its content.
  TempDir d;
  const fs::path a = d.path() / "a.pdf";
  write_file(a, "%PDF-users own");
  write_file(d.path() / "b.pdf", "%PDF-b");
  Harness h;
  fs::create_directories(list_file(h, "recent-pdf.json").parent_path());
  Json lists = Json::array({a.string() + std::string(1, '\0') + ".zip", (d.path() / "b.pdf").string()});
  write_file(list_file(h, "recent-pdf.json"), lists.dump());
  write_file(list_file(h, "made-pdf.json"), lists.dump());
  const std::string key = path_key(fs::path(lists[0].get<std::string>()));

  EXPECT_EQ(h.call("qel_pdf_recent").value(), Json::array());
  EXPECT_TRUE(h.call("qel_pdf_reopen", {{"rec", key}}).value().is_null());
  EXPECT_EQ(h.call("qel_pdf_count").value(), 0);
  EXPECT_EQ(error_of(h.call_raw("qel_pdf_write", bytes_of("%PDF-over"), piece(0, "0", true))), "no file");
  EXPECT_EQ(read_file(a), "%PDF-users own");
}

// For picture n, every picture in its folder not yet open is registered, and the numbers are
// answered in name order. Here that is A.jpg as new 2, b.png keeping 1, and c.JPEG as new 3; the
// folder named sub.png, the text file and the PDF are left out. A PDF number answers "not a
// picture", a missing n fails argument parsing, and an unknown number answers "no file".
TEST(PdfFolderPics, OpensThePicturesOfTheFolderInNameOrder) {
  TempDir d;
  for (const char* n : {"b.png", "A.jpg", "c.JPEG", "notes.txt", "Plan.pdf"}) write_file(d.path() / n, "x");
  fs::create_directory(d.path() / "sub.png");
  Harness h(launch({d.path() / "Plan.pdf", d.path() / "b.png"}));
  EXPECT_EQ(error_of(h.call("qel_pdf_folder_pics", {{"n", 0}})), "not a picture");
  EXPECT_NE(error_of(h.call("qel_pdf_folder_pics")).find("missing required key n"), std::string::npos);
  EXPECT_EQ(error_of(h.call("qel_pdf_folder_pics", {{"n", 7}})), "no file");

  EXPECT_EQ(h.call("qel_pdf_folder_pics", {{"n", 1}}).value(), Json::array({2, 1, 3}));
  EXPECT_EQ(h.call("qel_pdf_count").value(), 4);
  EXPECT_EQ(h.call("qel_pdf_opened", {{"n", 3}}).value()["name"], "c.JPEG");
  // Again: nothing new is registered.
  EXPECT_EQ(h.call("qel_pdf_folder_pics", {{"n", 2}}).value(), Json::array({2, 1, 3}));

  // A picture deleted since comes first, followed by the rest.
  fs::remove(d.path() / "b.png");
  // b.png, number 1, no longer shows in the folder listing, so it is put first, followed by A.jpg
  // and c.JPEG.
  EXPECT_EQ(h.call("qel_pdf_folder_pics", {{"n", 1}}).value(), Json::array({1, 2, 3}));
}

// From a, missing, b.zip, a, readme, the missing file and the text file are dropped and the zip is
// kept. a.pdf, given twice, gets two numbers, 0 and 2. add_opened on a path already open answers
// its first number without adding it again.
TEST(Startup, RegistersTheLaunchFilesInOrder) {
  TempDir d;
  write_file(d.path() / "a.pdf", "%PDF-");
  write_file(d.path() / "b.zip", "PK");
  Harness::Options o;
  o.working_dir = d.path();
  o.args = {"a.pdf", "missing.pdf", "b.zip", "a.pdf", "readme.txt"};
  Harness h(o);
  EXPECT_EQ(h.call("qel_pdf_count").value(), 3);
  EXPECT_EQ(h.call("qel_pdf_opened", {{"n", 1}}).value()["name"], "b.zip");
  EXPECT_EQ(add_opened(h.app().state<Opened>(), std::vector<fs::path>{d.path() / "a.pdf"}),
            (std::vector<std::size_t>{0}));
  EXPECT_EQ(opened_copy(h.app().state<Opened>()),
            (std::vector<fs::path>{d.path() / "a.pdf", d.path() / "b.zip", d.path() / "a.pdf"}));
}

// A link is judged by the file it leads to. key.pdf leads to a file without a PDF name, so it is
// dropped, leaving a.pdf alone as number 0.
TEST(Startup, ALaunchLinkCountsByTheFileItLeadsTo) {
  TempDir d;
  write_file(d.path() / "a.pdf", "%PDF-");
  write_file(d.path() / "id_key", "secret");
  fs::create_symlink(d.path() / "id_key", d.path() / "key.pdf");
  Harness::Options o;
  o.working_dir = d.path();
  o.args = {"key.pdf", "a.pdf"};
  Harness h(o);
  // The key behind a PDF name is no opened file the page could read.
  EXPECT_EQ(h.call("qel_pdf_count").value(), 1);
  EXPECT_EQ(opened_copy(h.app().state<Opened>()), std::vector<fs::path>{d.path() / "a.pdf"});
}

}  // namespace
}  // namespace qel::pdffile
