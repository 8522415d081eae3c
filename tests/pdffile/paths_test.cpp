/*
 * Tests the path helpers: equality and its lookup key, splitting a path into name, stem, extension
 * and parent, UTF-8 text with replacement characters, the extension tables, the FNV-1a key, name
 * ordering, and the cursors that walk launch arguments, folders and the recent list. File cases
 * are built in a scratch folder with links, folders and a FIFO, to show that only existing regular
 * files of a known type pass. Each cursor is stepped until it gives nothing; walk does this for
 * either launch step so that both can be checked against the same expected list.
 */
#include "pdffile/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace qel::pdffile {
namespace {

using TempDir = testing::Scratch;
// The inline function decays to a const function pointer, so write_file is only another name for
// put.
const auto write_file = testing::put;

TEST(PathEquality, ComparesComponentsWithCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Equality is per component and case-sensitive. Repeated slashes, trailing slashes and an inner
  // "." drop out. A leading "." stays, ".." is kept as written, and a relative path never equals
  // an absolute one.
  const Case cases[] = {
      {"/docs/Plan.pdf", "/docs/Plan.pdf", true},
      {"/docs/Plan.pdf", "/docs/plan.pdf", false},
      {"/Docs/Plan.pdf", "/docs/Plan.pdf", false},
      {"/docs//Plan.pdf", "/docs/Plan.pdf", true},
      {"/docs/Plan.pdf/", "/docs/Plan.pdf", true},
      {"//docs/Plan.pdf", "/docs/Plan.pdf", true},
      {"/docs/./Plan.pdf", "/docs/Plan.pdf", true},
      {"/docs/../docs/Plan.pdf", "/docs/Plan.pdf", false},
      {"docs/Plan.pdf", "/docs/Plan.pdf", false},
      {"./Plan.pdf", "Plan.pdf", false},
      {"./Plan.pdf", ".//Plan.pdf", true},
      {"", "", true},
      {"", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Checking both orders shows the relation is symmetric in every case.
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    // The key that registries look paths up by agrees.
    EXPECT_EQ(path_equal_key(c.a) == path_equal_key(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(PathParts, NameExtensionStemParent) {
  struct Case {
    const char* path;
    const char* name;  // file_name_text
    std::optional<std::string> ext;
    std::optional<std::string> stem;
    std::optional<std::string> parent;
  };
  // extension_of gives none when the only dot is the first character and the empty string when the
  // name ends in a dot. A trailing slash names the last folder. "/" and "" have no stem and no
  // parent.
  const Case cases[] = {
      {"/docs/Plan.pdf", "Plan.pdf", "pdf", "Plan", "/docs"},
      {"/docs/Plan.v2.pdf", "Plan.v2.pdf", "pdf", "Plan.v2", "/docs"},
      {"/docs/.pdf", ".pdf", std::nullopt, ".pdf", "/docs"},
      {"/docs/notes", "notes", std::nullopt, "notes", "/docs"},
      {"/docs/notes.", "notes.", "", "notes", "/docs"},
      {"/docs/sub/", "sub", std::nullopt, "sub", "/docs"},
      {"Plan.pdf", "Plan.pdf", "pdf", "Plan", ""},
      {"/Plan.pdf", "Plan.pdf", "pdf", "Plan", "/"},
      {"/", "", std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt, std::nullopt},
      {"/docs/..", "", std::nullopt, std::nullopt, "/docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_name_text(c.path), c.name);
    EXPECT_EQ(extension_of(c.path), c.ext);
    EXPECT_EQ(stem_text(c.path), c.stem);
    auto parent = parent_folder(c.path);
    if (c.parent) {
      ASSERT_TRUE(parent.has_value());
      // Compared as native text, so the parent of the relative Plan.pdf is the empty path.
      EXPECT_EQ(parent->native(), *c.parent);
    } else {
      // Every case without a parent expects the same "no folder" error.
      EXPECT_EQ(parent.error(), "no folder");
    }
  }
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text("/a/Pl\xC3\xA4n.pdf"), "/a/Pl\xC3\xA4n.pdf");
  // A stray byte becomes the three UTF-8 bytes of U+FFFD, and valid UTF-8 is kept byte for byte.
  EXPECT_EQ(path_text("/a/\xFF.pdf"), "/a/\xEF\xBF\xBD.pdf");
  // A cut-off sequence is one invalid unit, not one per byte.
  EXPECT_EQ(path_text("/a/\xE2\x82.pdf"), "/a/\xEF\xBF\xBD.pdf");
  EXPECT_TRUE(path_is_unicode("/a/Pl\xC3\xA4n.pdf"));
  EXPECT_FALSE(path_is_unicode("/a/\xFF.pdf"));
  EXPECT_EQ(file_name_text("/a/\xFF.pdf"), "\xEF\xBF\xBD.pdf");
}

TEST(ExtensionTables, MatchIgnoringAsciiCaseOnly) {
  struct Case {
    const char* path;
    bool openable;
    bool picture;
  };
  // Only the last extension counts, and a name that starts with a dot, such as .pdf, has no
  // extension to match.
  const Case cases[] = {
      {"/a/x.pdf", true, false},
      {"/a/x.PDF", true, false},
      {"/a/x.Jpeg", true, true},
      {"/a/x.png", true, true},
      {"/a/x.zip", true, false},
      {"/a/x.pdfx", false, false},
      {"/a/x.pd", false, false},
      {"/a/.pdf", false, false},
      {"/a/x", false, false},
      {"/a/x.", false, false},
      {"/a/x.txt.pdf", true, false},
      {"/a/x.pdf.txt", false, false},
      {"/a/x.\xFF", false, false},
      // Only ASCII letters fold: a dotless capital I is no "i".
      {"/a/x.ZİP", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_extension_in(c.path, OpenableTypes), c.openable) << c.path;
    EXPECT_EQ(has_extension_in(c.path, PictureTypes), c.picture) << c.path;
  }
}

TEST(IsOpenableFile, NeedsTypeAndAnExistingNonFolder) {
  TempDir d;
  write_file(d.path() / "a.pdf", "%PDF-");
  write_file(d.path() / "a.txt", "x");
  fs::create_directory(d.path() / "dir.pdf");
  fs::create_symlink(d.path() / "a.pdf", d.path() / "link.pdf");
  fs::create_symlink(d.path() / "gone.pdf", d.path() / "dangling.pdf");
  // A link is judged by its target: a link to a PDF passes, while a dangling link fails like a
  // missing file. A folder named .pdf fails.
  EXPECT_TRUE(is_openable_file(d.path() / "a.pdf"));
  EXPECT_TRUE(is_openable_file(d.path() / "link.pdf"));
  EXPECT_FALSE(is_openable_file(d.path() / "a.txt"));
  EXPECT_FALSE(is_openable_file(d.path() / "dir.pdf"));
  EXPECT_FALSE(is_openable_file(d.path() / "missing.pdf"));
  EXPECT_FALSE(is_openable_file(d.path() / "dangling.pdf"));
}

TEST(PathKey, IsFnv1a64OfTheText) {
  // Hashing no bytes leaves the 64-bit FNV-1a offset basis. Every key is written as 16 lower-case
  // hex digits.
  EXPECT_EQ(path_key(""), "cbf29ce484222325");
  EXPECT_EQ(path_key("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(path_key("foobar"), "85944171f73967e8");
  // Another spelling of the same file is another key.
  EXPECT_NE(path_key("/docs/Plan.pdf"), path_key("/docs//Plan.pdf"));
  // The key is taken over the text, so invalid bytes count as U+FFFD.
  EXPECT_EQ(path_key("/\xFF"), path_key("/\xEF\xBF\xBD"));
  EXPECT_EQ(path_key("/docs/Plan.pdf").size(), 16u);
}

TEST(CompareFileNames, UnicodeLowerCaseThenBytes) {
  // Names compare by Unicode lower case first, so alpha.JPG sorts before Zeta.png even though Z is
  // below a as a byte.
  EXPECT_TRUE(compare_file_names("/p/alpha.JPG", "/p/Zeta.png"));
  EXPECT_FALSE(compare_file_names("/p/Zeta.png", "/p/alpha.JPG"));
  EXPECT_TRUE(compare_file_names("/p/a.png", "/p/a1.png"));
  // A and a fold to the same key, and neither counts as less, so they tie.
  EXPECT_FALSE(compare_file_names("/p/A.png", "/p/a.png"));
  EXPECT_FALSE(compare_file_names("/p/a.png", "/p/A.png"));
  // Beyond ASCII: an ASCII fold would put "\xC3\x84" (A umlaut) + "b" before "\xC3\xA4" + "a".
  EXPECT_TRUE(
      compare_file_names("/p/\xC3\xA4"
                         "a.png",
                         "/p/\xC3\x84"
                         "b.png"));
  EXPECT_FALSE(
      compare_file_names("/p/\xC3\x84"
                         "b.png",
                         "/p/\xC3\xA4"
                         "a.png"));
  // Greek capitals fold too: sigma sorts after alpha either way.
  EXPECT_TRUE(compare_file_names("/p/\xCE\x91.png", "/p/\xCF\x83.png"));
  EXPECT_TRUE(compare_file_names("/p/\xCE\xB1.png", "/p/\xCE\xA3.png"));
  // The path without a file name has the empty key and sorts first.
  EXPECT_TRUE(compare_file_names("/", "/p/a.png"));

  std::vector<fs::path> names{"/p/b.png", "/p/B.png", "/p/a.png", "/p/A.png"};
  std::stable_sort(names.begin(), names.end(), compare_file_names);
  // Names that fold the same tie, so stable_sort keeps their input order, b before B and a before
  // A, while the a pair moves ahead of the b pair.
  EXPECT_EQ(names, (std::vector<fs::path>{"/p/a.png", "/p/A.png", "/p/b.png", "/p/B.png"}));
}

TEST(NextStartupFile, KeepsOpenableFilesInCanonicalFormAndOrder) {
  TempDir d;
  write_file(d.path() / "a.pdf", "%PDF-");
  write_file(d.path() / "p.PNG", "x");
  write_file(d.path() / "b.txt", "x");
  fs::create_directory(d.path() / "c.pdf");
  fs::create_directory(d.path() / "sub");
  fs::create_symlink(d.path() / "a.pdf", d.path() / "sub" / "link.pdf");
  // Relative arguments resolve against d. The expected list shows that b.txt, the folder c.pdf and
  // missing.pdf are dropped. ./a.pdf, sub/../a.pdf and the link sub/link.pdf all come back as the
  // canonical d/a.pdf.
  std::vector<std::string> args{"/usr/bin/qel-sketch",         "a.pdf",        "b.txt",   "c.pdf",       "missing.pdf",
                                (d.path() / "p.PNG").string(), "sub/link.pdf", "./a.pdf", "sub/../a.pdf"};
  ArgCursor cur{args, d.path()};
  std::vector<fs::path> got;
  while (auto p = next_startup_file(cur)) got.push_back(*p);
  fs::path a = d.path() / "a.pdf";
  EXPECT_EQ(got, (std::vector<fs::path>{a, d.path() / "p.PNG", a, a, a}));

  // The program path itself is never taken.
  std::vector<std::string> only_prog{(d.path() / "a.pdf").string()};
  ArgCursor none{only_prog, d.path()};
  EXPECT_EQ(next_startup_file(none), std::nullopt);
}

// Runs a cursor's step to its end.
template <class Step>
std::vector<fs::path> walk(Step step, const std::vector<std::string>& args, const fs::path& working_dir) {
  // The cursor holds the arguments and the folder that relative names resolve against.
  ArgCursor cur{args, working_dir};
  std::vector<fs::path> got;
  while (auto p = step(cur)) got.push_back(*p);
  return got;
}

TEST(LaunchFiles, AreJudgedByTheFileALinkLeadsToAtStartUpAndOnASecondLaunchAlike) {
  TempDir d;
  write_file(d.path() / "a.pdf", "%PDF-");
  write_file(d.path() / "id_key", "secret");
  fs::create_directory(d.path() / "folder");
  // A FIFO exists and is not a folder, which sets the regular-file rule apart from the existence
  // and folder checks.
  ASSERT_EQ(::mkfifo((d.path() / "pipe.pdf").c_str(), 0600), 0);
  fs::create_symlink(d.path() / "id_key", d.path() / "key.pdf");
  fs::create_symlink(d.path() / "a.pdf", d.path() / "plan");
  fs::create_symlink(d.path() / "folder", d.path() / "folder.pdf");
  fs::create_symlink(d.path() / "pipe.pdf", d.path() / "pipe2.zip");
  const fs::path a = d.path() / "a.pdf";
  struct Case {
    const char* arg;
    std::vector<fs::path> want;
  } cases[] = {
      {"a.pdf", {a}},     {"key.pdf", {}},  // the name says PDF, the file it leads to has no openable type
      {"plan", {a}},                        // the other way round: the file it leads to is a PDF
      {"folder.pdf", {}},                   // a link to a folder
      {"pipe.pdf", {}},                     // exists and is no folder, but no regular file either
      {"pipe2.zip", {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args{"/usr/bin/qel-sketch", c.arg};
    // With d as the working folder, both launch steps must give the same answer for each case.
    EXPECT_EQ(walk(next_startup_file, args, d.path()), c.want) << c.arg;
    EXPECT_EQ(walk(next_forwarded_file, args, d.path()), c.want) << c.arg;
  }
}

TEST(LaunchFiles, WithoutAForwardedWorkingFolderOnlyAbsoluteArgumentsCount) {
  TempDir d;
  write_file(d.path() / "a.pdf", "%PDF-");
  write_file(d.path() / "b.pdf", "%PDF-");
  fs::create_directory(d.path() / "sub");
  write_file(d.path() / "sub" / "a.pdf", "%PDF-");
  // This process's own folder holds an a.pdf: a forwarded relative name must not find it.
  const fs::path before = fs::current_path();
  fs::current_path(d.path());
  const std::vector<std::string> args{"/usr/bin/qel-sketch", "a.pdf", (d.path() / "b.pdf").string(), "./a.pdf"};
  // Neither an empty forwarded folder nor a relative one resolves a relative argument. Only the
  // absolute b.pdf survives, even though the current folder holds an a.pdf.
  const auto no_folder = walk(next_forwarded_file, args, "");
  const auto relative_folder = walk(next_forwarded_file, args, "sub");
  // A launch of this process reads its own folder: its relative names stand for themselves.
  const auto startup = walk(next_startup_file, args, "");
  // Restored right after the walks, so later tests in the binary run in the earlier folder
  // whatever the checks below find.
  fs::current_path(before);
  EXPECT_EQ(no_folder, std::vector<fs::path>{d.path() / "b.pdf"});
  EXPECT_EQ(relative_folder, std::vector<fs::path>{d.path() / "b.pdf"});
  EXPECT_EQ(startup, (std::vector<fs::path>{d.path() / "a.pdf", d.path() / "b.pdf", d.path() / "a.pdf"}));
  // An absolute forwarded folder resolves both relative names under sub and keeps the absolute
  // argument as it is.
  EXPECT_EQ(walk(next_forwarded_file, args, d.path() / "sub"),
            (std::vector<fs::path>{d.path() / "sub" / "a.pdf", d.path() / "b.pdf", d.path() / "sub" / "a.pdf"}));
}

TEST(NextPicture, OnlyPictureFilesInCanonicalForm) {
  TempDir d;
  write_file(d.path() / "a.PNG", "x");
  write_file(d.path() / "b.txt", "x");
  fs::create_directory(d.path() / "c.jpg");
  fs::create_symlink(d.path() / "nowhere.jpg", d.path() / "d.jpg");
  // Only a.PNG is a regular file with a picture type. The folder c.jpg and the dangling link d.jpg
  // are skipped.
  FolderCursor cur(d.path());
  std::vector<fs::path> got;
  while (auto p = next_picture(cur)) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<fs::path>{d.path() / "a.PNG"}));

  FolderCursor missing(d.path() / "nope");
  // A missing folder sets error at construction, and the cursor then gives nothing.
  EXPECT_TRUE(missing.error);
  EXPECT_EQ(next_picture(missing), std::nullopt);
}

TEST(NextRecentEntry, SkipsWhatCannotBeShown) {
  TempDir d;
  write_file(d.path() / "ok.pdf", "%PDF-1.7");
  write_file(d.path() / "old.pdf", "%PDF-");
  write_file(d.path() / "notes.txt", "x");
  fs::create_directory(d.path() / "dir.pdf");
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  // Times before the epoch give old.pdf a negative modification time. The expectations below show
  // that such a file is skipped.
  ASSERT_EQ(utimensat(AT_FDCWD, (d.path() / "old.pdf").c_str(), times, 0), 0);
  struct timespec when[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d.path() / "ok.pdf").c_str(), when, 0), 0);

  std::vector<fs::path> list{d.path() / "gone.pdf", d.path() / "dir.pdf", d.path() / "notes.txt", d.path() / "old.pdf",
                             d.path() / "ok.pdf"};
  PathCursor cur{list};
  auto e = next_recent_entry(cur);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->key, path_key(d.path() / "ok.pdf"));
  EXPECT_EQ(e->name, "ok.pdf");
  // size is the byte count of the contents %PDF-1.7, which is 8.
  EXPECT_EQ(e->size, 8u);
  // at is in milliseconds: 1700000000 s × 1000 + 123456789 ns / 1000000 = 1700000000123, with the
  // sub-millisecond part cut off.
  EXPECT_EQ(e->at, 1700000000123u);
  // ok.pdf was the last entry, and gone.pdf, dir.pdf, notes.txt and old.pdf were all skipped on
  // the way to it, so the next call finds nothing.
  EXPECT_EQ(next_recent_entry(cur), std::nullopt);
}

}  // namespace
}  // namespace qel::pdffile
