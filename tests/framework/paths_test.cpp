/*
 * Tests how the paths code finds user folders. user_dir_from parses user-dirs.dirs text for one
 * name and expands $HOME. PathResolver reads that file again on each call instead of keeping what
 * it read. app_cache_dir is built from HOME and XDG_CACHE_HOME plus the app identifier.
 */
#include "framework/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/harness.hpp"

namespace qel::fw {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, LineForms) {
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<fs::path> want;
  };
  // Spaces and tabs may surround the name and the "=", a trailing slash is dropped, and backslash
  // escapes a quote or a dollar. $HOME is replaced only when followed by a slash, the closing
  // quote or the end.
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "/home/u/Docs"},
      {"  XDG_DOCUMENTS_DIR\t= \"$HOME/My Files/\"", "/home/u/My Files"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a \\\"q\\\" \\$x\"", "/home/u/a \"q\" $x"},
      // The last line wins; other names and comments are passed over.
      {"XDG_DOCUMENTS_DIR=\"$HOME/old\"\n# XDG_DOCUMENTS_DIR=\"/c\"\nXDG_DOWNLOAD_DIR=\"/d\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/new\"\n",
       "/home/u/new"},
      // Not values: relative, unquoted, unclosed, another variable, a longer name.
      {"XDG_DOCUMENTS_DIR=\"Docs\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/Docs", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEDIR/x\"", std::nullopt},
      {"XDG_DOCUMENTS_DIRS=\"/x\"", std::nullopt},
      {"# XDG_DOCUMENTS_DIR=\"/x\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_dir_from(c.text, "XDG_DOCUMENTS_DIR", home), c.want) << c.text;
  // With no home given, a value that starts with $HOME yields nothing.
  EXPECT_EQ(user_dir_from("XDG_DOCUMENTS_DIR=\"$HOME/x\"", "XDG_DOCUMENTS_DIR", std::nullopt), std::nullopt);
}

// The user moves the Documents folder while the program runs: the next call follows.
TEST(UserDirs, ReadAgainOnEveryCall) {
  test::TempDir home;
  const fs::path file = home.path() / ".config" / "user-dirs.dirs";
  PathResolver::Folders f;
  f.home = home.path();
  f.user_dirs = file;
  f.documents = "/ignored";  // the file decides
  PathResolver paths(f, "test");

  // The file is not written yet, so there is no Documents folder even though documents is set.
  EXPECT_FALSE(paths.document_dir());
  test::write_file(file, "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(paths.document_dir().value(), home.path() / "Documents");
  EXPECT_EQ(paths.download_dir().value(), fs::path("/srv/dl"));
  test::write_file(file, "XDG_DOCUMENTS_DIR=\"$HOME/Moved\"\n");
  EXPECT_EQ(paths.document_dir().value(), home.path() / "Moved");
  // The rewritten file lacks the download line, which proves that the earlier answer was not kept.
  EXPECT_FALSE(paths.download_dir());
}

// The cache folder, where the updater stages installers: $XDG_CACHE_HOME when it is absolute, else ~/.cache.
TEST(AppCacheDir, FromTheEnvironment) {
  // The environment is process-wide, so both variables are saved here and restored after the
  // cases.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto home = saved("HOME"), cache = saved("XDG_CACHE_HOME");
  struct Case {
    const char* home;
    const char* cache;  // null: unset
    std::optional<std::string> expected;
  };
  // An empty or relative XDG_CACHE_HOME is ignored in favour of HOME/.cache, and the identifier is
  // appended in either case.
  const Case cases[] = {
      {"/h", "/c", "/c/com.example.app"},
      {"/h", nullptr, "/h/.cache/com.example.app"},
      {"/h", "", "/h/.cache/com.example.app"},
      {"/h", "relative/cache", "/h/.cache/com.example.app"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    if (c.cache)
      ::setenv("XDG_CACHE_HOME", c.cache, 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    auto dir = PathResolver::from_environment("com.example.app").app_cache_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected) << (c.cache ? c.cache : "(unset)");
  }
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  restore("HOME", home);
  restore("XDG_CACHE_HOME", cache);
  // With default-constructed Folders, the resolver has no cache folder and says which path is
  // unknown.
  auto none = PathResolver({}, "com.example.app").app_cache_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "unknown path: cache folder");
}

}  // namespace
}  // namespace qel::fw
