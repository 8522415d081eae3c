// The name a download is saved under: never one that is taken, claimed before the download writes it.
#include "framework/gtk/download_name.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/harness.hpp"

namespace qel::fw::gtk {
namespace {

namespace fs = std::filesystem;

// Each case shows where the number goes. "a.tar.gz" takes it before ".gz" only. ".profile" counts
// as having no extension, so the number goes at the end. A trailing dot stays after the number.
TEST(DownloadName, NumberGoesBeforeTheLastExtension) {
  struct Case {
    const char* wanted;
    int k;
    const char* want;
  };
  const Case cases[] = {
      {"/d/report.pdf", 1, "/d/report (1).pdf"},
      {"/d/report.pdf", 12, "/d/report (12).pdf"},
      {"/d/data", 1, "/d/data (1)"},
      {"/d/.profile", 2, "/d/.profile (2)"},
      {"/d/a.tar.gz", 1, "/d/a.tar (1).gz"},
      {"/d/dot.", 1, "/d/dot (1)."},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.wanted, c.k), fs::path(c.want)) << c.wanted;
}

TEST(DownloadName, ClaimsTheFirstFreeNameAndNeverAnExistingEntry) {
  test::TempDir d;
  const fs::path want = d.path() / "report.pdf";
  test::write_file(want, "the user's");
  fs::create_symlink(d.path() / "elsewhere.pdf", d.path() / "report (1).pdf");  // dangling: still taken

  // "report.pdf" and "report (1).pdf" are taken, so the first claim gets "(2)". Its empty file
  // then occupies that name, which is why the second claim moves on to "(3)".
  auto c = claim_download_file(want);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->path, d.path() / "report (2).pdf");
  EXPECT_EQ(fs::file_size(c->path), 0u);
  EXPECT_EQ(test::read_file(want), "the user's");
  EXPECT_FALSE(fs::exists(d.path() / "elsewhere.pdf"));
  auto next = claim_download_file(want);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->path, d.path() / "report (3).pdf");

  // A download that failed gives its empty file back; one that wrote to it keeps it.
  release_download_file(*next);
  // Releasing removes a claimed file only while it is still empty; once written, as at 54, the
  // file stays.
  EXPECT_FALSE(fs::exists(next->path));
  test::write_file(c->path, "downloaded");
  release_download_file(*c);
  EXPECT_EQ(test::read_file(c->path), "downloaded");

  // A missing folder is not created. The claim fails, and its error is the system's text for
  // ENOENT.
  auto missing = claim_download_file(d.path() / "no" / "x.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

TEST(DownloadName, AFolderThatIsNotThereSendsTheDownloadHome) {
  test::TempDir d;
  const fs::path home = d.path() / "home";
  fs::create_directories(home / "Downloads");
  test::write_file(home / "plain", "a file, not a folder");
  struct Case {
    fs::path wanted, want;
  } cases[] = {
      {home / "Downloads" / "report.pdf", home / "Downloads" / "report.pdf"},
      {home / "Gone" / "report.pdf", home / "report.pdf"},
      {home / "plain" / "report.pdf", home / "report.pdf"},
      {"report.pdf", home / "report.pdf"},
  };
  // The wanted folder is used only when it exists as a folder. A missing folder, a plain file, or
  // a bare relative name all fall back to home itself.
  for (const auto& c : cases) EXPECT_EQ(download_destination(c.wanted, home), c.want) << c.wanted;
}

}  // namespace
}  // namespace qel::fw::gtk
