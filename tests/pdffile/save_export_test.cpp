/*
 * Tests for the save-as and export commands, run through a harness that fakes the save dialog and
 * the replace question. The SaveAs fixture writes Plan.pdf and Other.pdf into a temporary folder
 * and opens them at launch, so they hold numbers 0 and 1 and the count starts at 2. Each save_as
 * queues one dialog answer before it calls the command, so the queued answers must match the order
 * of the calls. A save-as that gets a path registers an entry and answers its number and name, but
 * it writes nothing: the content arrives later through qel_pdf_write, with the n, at and last
 * headers. Export uses the same fixture but sends a raw body with a hex-encoded name header; it
 * writes the body itself and registers nothing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pdffile/opened.hpp"
#include "support/harness.hpp"

namespace qel::pdffile {
namespace {

using fw::CommandAnswer;
using fw::Json;
using test::bytes_of;
using test::Harness;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::error_of;

// Turns each byte into two upper-case hex digits, high nibble first, so "Pl" becomes "506C". The
// export tests use this to build x-qel-name headers.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A folder with Plan.pdf and Other.pdf, both opened at launch.
class SaveAs : public ::testing::Test {
 protected:
  static Harness::Options opts(const TempDir& d) {
    write_file(d.path() / "Plan.pdf", "%PDF-plan");
    write_file(d.path() / "Other.pdf", "%PDF-other");
    Harness::Options o;
    o.args = {(d.path() / "Plan.pdf").string(), (d.path() / "Other.pdf").string()};
    return o;
  }
  TempDir d;
  // d is declared before h, so the folder exists when h's initializer calls opts(d) to write the
  // two PDFs.
  Harness h{opts(d)};
  fs::path at(const char* name) { return d.path() / name; }
  // A pick of nullopt makes the dialog answer as cancelled.
  CommandAnswer save_as(Json args, std::optional<fs::path> pick) {
    h.dialogs().queue_save(std::move(pick));
    return h.call("qel_pdf_save_as", std::move(args));
  }
  // Reads the last dialog shown, so at least one save dialog must have been shown before this is
  // called.
  std::string suggested() { return h.dialogs().saves_shown().back().suggested_name; }
};

TEST_F(SaveAs, DialogStartsBesideTheSourceWithOnePdfFilter) {
  // Number 1 is Other.pdf, so the suggestion is built from its name. The cancelled dialog answers
  // null.
  auto a = save_as({{"n", 1}}, std::nullopt);
  EXPECT_TRUE(a.value().is_null()) << error_of(a);
  ASSERT_EQ(h.dialogs().saves_shown().size(), 1u);
  auto spec = h.dialogs().saves_shown()[0];
  EXPECT_EQ(spec.start_folder, d.path());
  EXPECT_EQ(spec.suggested_name, "Other - QEL.pdf");
  EXPECT_EQ(spec.filter_name, "PDF");
  EXPECT_EQ(spec.filter_pattern, "pdf");
  // Cancelled: nothing registered.
  EXPECT_EQ(h.call("qel_pdf_count").value(), 2);
}

TEST_F(SaveAs, SuggestedNameFromTheGivenName) {
  struct Case {
    Json name;
    const char* suggested;
  };
  // This makes the default copy name taken, so each fallback below becomes "Plan - QEL 2.pdf".
  write_file(at("Plan - QEL.pdf"), "%PDF-");
  // Outer spaces go, a trailing lower-case ".pdf" is kept once, and ".PDF" does not count as the
  // extension. Forbidden characters are dropped, and a space before the extension is trimmed. A
  // name left empty, a bare ".pdf" or null falls back to the free copy name of Plan.pdf.
  const Case cases[] = {
      {"  Report.pdf.pdf ", "Report.pdf"}, {"Report.PDF", "Report.PDF.pdf"}, {"Re:port?", "Report.pdf"},
      {"Plan .pdf", "Plan.pdf"},           {"\\/:*?", "Plan - QEL 2.pdf"},   {".pdf", "Plan - QEL 2.pdf"},
      {nullptr, "Plan - QEL 2.pdf"},
  };
  for (const auto& c : cases) {
    save_as({{"name", c.name}}, std::nullopt);
    EXPECT_EQ(suggested(), c.suggested) << c.name.dump();
  }
  save_as(Json::object(), std::nullopt);
  EXPECT_EQ(suggested(), "Plan - QEL 2.pdf");
  // A name that is neither a string nor null is refused, not ignored.
  EXPECT_NE(error_of(save_as({{"name", 5}}, std::nullopt)).find("invalid args `name`"), std::string::npos);
}

TEST_F(SaveAs, PickingTheSourceGivesAFreeCopyName) {
  // Picking the source never overwrites it: the new entry takes number 2, the next after the two
  // opened files, under the first free copy name.
  auto a = save_as({{"n", 0}}, at("Plan.pdf"));
  ASSERT_FALSE(a.is_error()) << error_of(a);
  EXPECT_EQ(a.value().dump(), R"({"n":2,"name":"Plan - QEL.pdf"})");
  EXPECT_TRUE(is_made_now(at("Plan - QEL.pdf")));
  EXPECT_EQ(read_file(at("Plan.pdf")), "%PDF-plan");
}

TEST_F(SaveAs, PickingAnotherOpenedFileGivesACopyBesideIt) {
  auto a = save_as({{"n", 0}}, at("Other.pdf"));
  EXPECT_EQ(a.value().dump(), R"({"n":2,"name":"Other - QEL.pdf"})");
}

TEST_F(SaveAs, PickingARegisteredMadeCopyAnswersItsNumber) {
  // The copy reserves number 2. The write sends all 6 bytes of "%PDF-1" at offset 0 as the last
  // piece and answers the byte count.
  auto copy = h.call("qel_pdf_copy", {{"n", 0}});
  ASSERT_EQ(copy.value().dump(), R"({"n":2,"name":"Plan - QEL.pdf"})");
  ASSERT_EQ(h.call_raw("qel_pdf_write", bytes_of("%PDF-1"), {{"x-qel-n", "2"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}})
                .value(),
            6);
  // Picking the made copy answers its existing number, and the count of 3 shows that no new entry
  // was added.
  EXPECT_EQ(save_as({{"n", 0}}, at("Plan - QEL.pdf")).value().dump(), R"({"n":2,"name":"Plan - QEL.pdf"})");
  EXPECT_EQ(h.call("qel_pdf_count").value(), 3);
}

TEST_F(SaveAs, APendingReservationIsNeverHandedOutTwice) {
  // The dialog suggested the free name; while it was open a copy reserved that very name.
  h.dialogs().queue_save(at("Plan - QEL.pdf"));
  // This runs while the dialog is open, so the copy takes "Plan - QEL.pdf" as number 2 before the
  // pick comes back. The pick then gets number 3 and the next free name.
  h.dialogs().during_next_save([&] {
    ASSERT_EQ(h.call("qel_pdf_copy", {{"n", 0}}).value().dump(), R"({"n":2,"name":"Plan - QEL.pdf"})");
  });
  auto a = h.call("qel_pdf_save_as", {{"n", 0}});
  EXPECT_EQ(a.value().dump(), R"({"n":3,"name":"Plan - QEL 2.pdf"})") << error_of(a);
}

TEST_F(SaveAs, RepickingAnEarlierUnwrittenChoiceAnswersItsNumber) {
  ASSERT_EQ(save_as({{"n", 0}}, at("Report.pdf")).value().dump(), R"({"n":2,"name":"Report.pdf"})");
  ASSERT_EQ(h.call("qel_pdf_copy", {{"n", 0}}).value().dump(), R"({"n":3,"name":"Plan - QEL.pdf"})");
  // Reserved before the dialog opened and not yet written: the pick stands and answers its number.
  EXPECT_EQ(save_as({{"n", 0}}, at("Report.pdf")).value().dump(), R"({"n":2,"name":"Report.pdf"})");
  EXPECT_EQ(save_as({{"n", 0}}, at("Plan - QEL.pdf")).value().dump(), R"({"n":3,"name":"Plan - QEL.pdf"})");
  // The two opened files plus the two reservations; the repicks added nothing.
  EXPECT_EQ(h.call("qel_pdf_count").value(), 4);
}

TEST_F(SaveAs, ExtensionBecomesPdf) {
  struct Case {
    const char* picked;
    const char* registered;
  };
  // A foreign extension is replaced, only the last one counts ("a.b.docx"), a missing one or a
  // bare trailing dot gets ".pdf", and ".PDF" is kept.
  const Case cases[] = {{"notes.txt", "notes.pdf"},
                        {"memo", "memo.pdf"},
                        {"NOTES.PDF", "NOTES.PDF"},
                        {"a.b.docx", "a.b.pdf"},
                        {"dot.", "dot.pdf"}};
  for (const auto& c : cases) {
    auto a = save_as({{"n", 0}}, at(c.picked));
    ASSERT_FALSE(a.is_error()) << error_of(a);
    EXPECT_EQ(a.value()["name"], c.registered);
    EXPECT_TRUE(is_made_now(at(c.registered)));
    // Save-as only registers; the file does not exist until a write arrives.
    EXPECT_FALSE(fs::exists(at(c.registered)));
  }
}

TEST_F(SaveAs, ThenTheContentArrivesThroughWrite) {
  // The dialog may pick a folder that does not exist yet; the test creates it before the write.
  auto a = save_as({{"n", 0}}, at("new/Fresh.pdf"));
  ASSERT_EQ(a.value().dump(), R"({"n":2,"name":"Fresh.pdf"})");
  fs::create_directories(at("new"));
  EXPECT_EQ(h.call_raw("qel_pdf_write", bytes_of("%PDF-x"), {{"x-qel-n", "2"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}})
                .value(),
            6);
  EXPECT_EQ(read_file(at("new/Fresh.pdf")), "%PDF-x");
}

// The user typed a name without its extension; the file under the completed name exists already.
TEST_F(SaveAs, ACompletedNameThatExistsIsReplacedOnlyWhenTheUserSaysSo) {
  write_file(at("notes.pdf"), "OLD NOTES");
  // No: as a cancel, nothing registered, nothing designated as a copy.
  h.dialogs().queue_replace(false);
  auto no = save_as({{"n", 0}}, at("notes"));
  EXPECT_TRUE(no.value().is_null()) << error_of(no);
  // The question names the completed path, not the name the user typed.
  EXPECT_EQ(h.dialogs().replaces_asked(), std::vector<fs::path>{at("notes.pdf")});
  EXPECT_EQ(h.call("qel_pdf_count").value(), 2);
  EXPECT_FALSE(is_made_now(at("notes.pdf")));
  EXPECT_EQ(read_file(at("notes.pdf")), "OLD NOTES");

  // Yes: the completed file is the copy, and the content reaches it.
  h.dialogs().queue_replace(true);
  auto yes = save_as({{"n", 0}}, at("notes"));
  ASSERT_EQ(yes.value().dump(), R"({"n":2,"name":"notes.pdf"})") << error_of(yes);
  EXPECT_EQ(
      h.call_raw("qel_pdf_write", bytes_of("%PDF-new"), {{"x-qel-n", "2"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}})
          .value(),
      8);
  EXPECT_EQ(read_file(at("notes.pdf")), "%PDF-new");

  // A name the user typed whole was confirmed in the dialog itself, and a completed name that is free needs no
  // question.
  write_file(at("typed.pdf"), "OLD");
  EXPECT_EQ(save_as({{"n", 0}}, at("typed.pdf")).value()["name"], "typed.pdf");
  EXPECT_EQ(save_as({{"n", 0}}, at("free")).value()["name"], "free.pdf");
  // Still 2: neither typed.pdf nor the free completed name asked anything.
  EXPECT_EQ(h.dialogs().replaces_asked().size(), 2u);
}

// The source and the files opened from disk count by what they are, not by how the chosen path spells them.
TEST_F(SaveAs, AnotherSpellingOfARegisteredFileGetsAFreeCopyName) {
  // The link points at the temporary folder itself, so DocsLink/Plan.pdf is Plan.pdf.
  fs::create_directory_symlink(d.path(), at("DocsLink"));
  fs::create_directories(at("Sub"));
  struct Case {
    const char* picked;
    Json expected;
  };
  // Each pick gets a new number. The second takes "Plan - QEL 2.pdf" because the first reserved
  // "Plan - QEL.pdf", and "DocsLink/Other" completes to the opened Other.pdf.
  const Case cases[] = {
      {"DocsLink/Plan.pdf", {{"n", 2}, {"name", "Plan - QEL.pdf"}}},
      {"Sub/../Plan.pdf", {{"n", 3}, {"name", "Plan - QEL 2.pdf"}}},
      {"DocsLink/Other", {{"n", 4}, {"name", "Other - QEL.pdf"}}},
  };
  for (const auto& c : cases) {
    auto a = save_as({{"n", 0}}, at(c.picked));
    EXPECT_EQ(a.value(), c.expected) << c.picked << ": " << error_of(a);
  }
  EXPECT_TRUE(h.dialogs().replaces_asked().empty());
  // Written through the new entry, the original stays as it was.
  ASSERT_EQ(h.call_raw("qel_pdf_write", bytes_of("%PDF-2"), {{"x-qel-n", "2"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}})
                .value(),
            6);
  EXPECT_EQ(read_file(at("Plan.pdf")), "%PDF-plan");
  EXPECT_EQ(read_file(at("Other.pdf")), "%PDF-other");
  // The copy is read through the link's spelling, which is the same folder.
  EXPECT_EQ(read_file(at("DocsLink/Plan - QEL.pdf")), "%PDF-2");

  // A made copy picked under another spelling answers its own number.
  EXPECT_EQ(save_as({{"n", 0}}, at("Sub/../DocsLink/Plan - QEL.pdf")).value(),
            (Json{{"n", 2}, {"name", "Plan - QEL.pdf"}}));
  // Two opened files plus three copies; the copy picked under another spelling added none.
  EXPECT_EQ(h.call("qel_pdf_count").value(), 5);
}

// Each character is three UTF-8 bytes, so 82 of them with ".pdf" make 250 bytes.
std::string cjk_name(int chars, std::string_view ending) {
  std::string s;
  for (int i = 0; i < chars; ++i) s += "\xE8\xA8\x88";  // 計
  return s + std::string(ending);
}

// The longest names a folder holds are written; a name that only its completion makes too long is refused at once.
TEST_F(SaveAs, TheLongestNamesAreWritten) {
  // 251 p's plus ".pdf" make 255 bytes, the usual longest file name.
  for (const std::string& name : {cjk_name(82, ".pdf"), std::string(251, 'p') + ".pdf"}) {
    SCOPED_TRACE(name.size());
    auto a = save_as({{"n", 0}}, at(name.c_str()));
    ASSERT_FALSE(a.is_error()) << error_of(a);
    const auto n = std::to_string(a.value()["n"].get<int>());
    auto w =
        h.call_raw("qel_pdf_write", bytes_of("%PDF-long"), {{"x-qel-n", n}, {"x-qel-at", "0"}, {"x-qel-last", "1"}});
    EXPECT_EQ(w.value(), 9) << error_of(w);
    EXPECT_EQ(read_file(at(name.c_str())), "%PDF-long");
  }
  // 252 p's complete to 256 bytes. The save-as call refuses this itself, before any write.
  EXPECT_EQ(error_of(save_as({{"n", 0}}, at(std::string(252, 'p').c_str()))), "File name too long (os error 36)");

  // A source with the longest name: its copy's name is cut to fit.
  const std::string long_source = std::string(251, 's') + ".pdf";
  write_file(at(long_source.c_str()), "%PDF-s");
  // Opens the long source directly; the returned numbers are the new entries, and the copy will
  // take the next one.
  const auto k = add_opened(h.app().state<Opened>(), std::vector<fs::path>{at(long_source.c_str())});
  ASSERT_EQ(k.size(), 1u);
  // The source has a 251-byte stem, but " - QEL.pdf" adds 10 bytes, so the stem is cut to 245 to
  // reach 255.
  const std::string copy = std::string(245, 's') + " - QEL.pdf";
  auto a = save_as({{"n", k[0]}}, at(long_source.c_str()));
  ASSERT_EQ(a.value(), (Json{{"n", k[0] + 1}, {"name", copy}})) << error_of(a);
  auto w = h.call_raw("qel_pdf_write", bytes_of("%PDF-c"),
                      {{"x-qel-n", std::to_string(k[0] + 1)}, {"x-qel-at", "0"}, {"x-qel-last", "1"}});
  EXPECT_EQ(w.value(), 6) << error_of(w);
  EXPECT_EQ(read_file(at(copy.c_str())), "%PDF-c");
}

TEST_F(SaveAs, NoFile) {
  // Number 9 names no entry. The command refuses before any dialog, so the queued pick stays
  // unused.
  EXPECT_EQ(error_of(save_as({{"n", 9}}, at("x.pdf"))), "no file");
  EXPECT_TRUE(h.dialogs().saves_shown().empty());
}

// Export, with Plan.pdf opened at launch.
class Export : public SaveAs {
 protected:
  // Queues the pick, then sends the same request that refused sends.
  CommandAnswer send(fw::Bytes body, std::vector<fw::Header> headers, std::optional<fs::path> pick) {
    h.dialogs().queue_save(std::move(pick));
    return refused(std::move(body), std::move(headers));
  }
  // For calls that must not reach the dialog.
  CommandAnswer refused(fw::Bytes body, std::vector<fw::Header> headers) {
    return h.call_raw("qel_pdf_export", std::move(body), std::move(headers));
  }
};

TEST_F(Export, WritesTheBodyWhereTheUserSays) {
  // The picked name has no extension, so it takes the type of the suggested "Plan.docx". The
  // answer is the name of the written file.
  auto a = send(bytes_of("doc"), {{"x-qel-name", hex("Plan.docx")}}, at("report"));
  ASSERT_FALSE(a.is_error()) << error_of(a);
  EXPECT_EQ(a.value(), "report.docx");
  EXPECT_EQ(read_file(at("report.docx")), "doc");
  // The body is written through a ".part" file that must not remain afterwards.
  EXPECT_FALSE(fs::exists(at("report.docx.part")));
  auto spec = h.dialogs().saves_shown().back();
  EXPECT_EQ(spec.start_folder, d.path());
  EXPECT_EQ(spec.suggested_name, "Plan.docx");
  EXPECT_EQ(spec.filter_name, "DOCX");
  EXPECT_EQ(spec.filter_pattern, "docx");
  // Nothing is registered or listed.
  EXPECT_EQ(h.call("qel_pdf_count").value(), 2);
  EXPECT_EQ(h.call("qel_pdf_recent").value(), Json::array());
}

TEST_F(Export, PickedExtensionRules) {
  struct Case {
    const char* picked;
    const char* written;
  };
  // Unlike save-as, a foreign extension is kept and ".docx" is appended. A match in any case is
  // kept as typed.
  const Case cases[] = {{"r.txt", "r.txt.docx"}, {"REPORT.DOCX", "REPORT.DOCX"}, {"r.docx", "r.docx"}};
  for (const auto& c : cases) {
    EXPECT_EQ(send(bytes_of("d"), {{"x-qel-name", hex("x.docx")}}, at(c.picked)).value(), c.written);
    EXPECT_TRUE(fs::exists(at(c.written)));
  }
  write_file(at("over.docx"), "old");
  // A name picked whole is overwritten without a question; the dialog already confirmed it.
  EXPECT_EQ(send(bytes_of("new"), {{"x-qel-name", hex("x.docx")}}, at("over.docx")).value(), "over.docx");
  EXPECT_EQ(read_file(at("over.docx")), "new");
}

TEST_F(Export, ACompletedNameThatExistsIsReplacedOnlyWhenTheUserSaysSo) {
  write_file(at("report.docx"), "OLD REPORT");
  h.dialogs().queue_replace(false);
  EXPECT_TRUE(send(bytes_of("new"), {{"x-qel-name", hex("report.docx")}}, at("report")).value().is_null());
  EXPECT_EQ(h.dialogs().replaces_asked(), std::vector<fs::path>{at("report.docx")});
  EXPECT_EQ(read_file(at("report.docx")), "OLD REPORT");
  // After a No, no partial file is left either.
  EXPECT_FALSE(fs::exists(at("report.docx.part")));

  h.dialogs().queue_replace(true);
  EXPECT_EQ(send(bytes_of("new"), {{"x-qel-name", hex("report.docx")}}, at("report")).value(), "report.docx");
  EXPECT_EQ(read_file(at("report.docx")), "new");
  EXPECT_EQ(h.dialogs().replaces_asked().size(), 2u);
}

TEST_F(Export, TheLongestNamesAreWritten) {
  // 82 characters of three bytes and ".docx": 251 bytes, and the completed 250 + ".docx".
  for (const std::string& picked : {cjk_name(82, ".docx"), std::string(250, 'r')}) {
    SCOPED_TRACE(picked.size());
    auto a = send(bytes_of("doc"), {{"x-qel-name", hex("x.docx")}}, at(picked.c_str()));
    // The 251-byte CJK name already ends in ".docx". 250 r's complete to 255 bytes.
    const std::string written = picked.ends_with(".docx") ? picked : picked + ".docx";
    EXPECT_EQ(a.value(), written) << error_of(a);
    EXPECT_EQ(read_file(at(written.c_str())), "doc");
  }
  // 251 r's plus ".docx" make 256 bytes, which is refused.
  EXPECT_EQ(error_of(send(bytes_of("doc"), {{"x-qel-name", hex("x.docx")}}, at(std::string(251, 'r').c_str()))),
            "File name too long (os error 36)");
  // Nothing is left behind: only the files written and Plan.pdf, Other.pdf.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 4);
}

TEST_F(Export, NameAndBodyChecks) {
  // JSON arguments, rather than a raw body, are refused.
  EXPECT_EQ(error_of(h.call("qel_pdf_export", {{"n", 0}})), "raw body expected");
  EXPECT_EQ(error_of(refused({}, {{"x-qel-name", hex("a.txt")}})), "bad size");
  // One byte over 32 MiB; an empty body is refused the same way.
  EXPECT_EQ(error_of(refused(fw::Bytes(33554433), {{"x-qel-name", hex("a.txt")}})), "bad size");
  // An unlisted type, no extension, an empty name, a bare extension, a trailing dot and a
  // non-ASCII extension are each refused as "file type".
  for (const char* name : {"a.exe", "a", "", ".docx", "a.docx.",
                           "a.d\xC3\xB6"
                           "cx"})
    EXPECT_EQ(error_of(refused(bytes_of("x"), {{"x-qel-name", hex(name)}})), "file type") << name;
  EXPECT_EQ(error_of(refused(bytes_of("x"), {})), "file type");
  // All the refusals above came before any dialog.
  EXPECT_TRUE(h.dialogs().saves_shown().empty());

  // Upper-case types are fine; the filter is named by the type in capitals.
  EXPECT_EQ(send(bytes_of("x"), {{"x-qel-name", hex("SLIDES.PPTX")}}, at("s")).value(), "s.pptx");
  EXPECT_EQ(h.dialogs().saves_shown().back().filter_name, "PPTX");
  // A bad pair between good ones is skipped; forbidden characters go.
  EXPECT_EQ(send(bytes_of("x"), {{"x-qel-name", hex("Pl") + "zz" + hex("a/n.txt")}}, std::nullopt).value(), nullptr);
  EXPECT_EQ(h.dialogs().saves_shown().back().suggested_name, "Plan.txt");
  // A body of exactly 32 MiB is accepted.
  EXPECT_EQ(send(fw::Bytes(33554432, 'x'), {{"x-qel-name", hex("big.txt")}}, at("big.txt")).value(), "big.txt");
  EXPECT_EQ(fs::file_size(at("big.txt")), 33554432u);
}

TEST_F(Export, StartFolder) {
  // With "+1" and "-1" the dialog starts in the folder of the opened files. Number 2 names no
  // entry, so it starts in documents.
  send(bytes_of("x"), {{"x-qel-name", hex("a.png")}, {"x-qel-n", "+1"}}, std::nullopt);
  EXPECT_EQ(h.dialogs().saves_shown().back().start_folder, d.path());
  send(bytes_of("x"), {{"x-qel-name", hex("a.png")}, {"x-qel-n", "2"}}, std::nullopt);
  EXPECT_EQ(h.dialogs().saves_shown().back().start_folder, h.documents());
  send(bytes_of("x"), {{"x-qel-name", hex("a.png")}, {"x-qel-n", "-1"}}, std::nullopt);
  EXPECT_EQ(h.dialogs().saves_shown().back().start_folder, d.path());
}

TEST(ExportWithoutRegistry, StartsInDocumentsOrAnswersNoFolder) {
  // With no opened files the dialog starts in the documents folder.
  Harness h;
  h.dialogs().queue_save(std::nullopt);
  EXPECT_TRUE(h.call_raw("qel_pdf_export", bytes_of("x"), {{"x-qel-name", hex("a.html")}}).value().is_null());
  EXPECT_EQ(h.dialogs().saves_shown().back().start_folder, h.documents());

  Harness::Options o;
  o.documents_known = false;
  Harness none(o);
  // If the documents folder is unknown, the command answers "no folder" and never shows a dialog.
  EXPECT_EQ(error_of(none.call_raw("qel_pdf_export", bytes_of("x"), {{"x-qel-name", hex("a.html")}})), "no folder");
  EXPECT_TRUE(none.dialogs().saves_shown().empty());
}

}  // namespace
}  // namespace qel::pdffile
