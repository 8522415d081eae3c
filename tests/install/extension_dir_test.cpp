// Which folder the web processes load the bridge's extension from, for installed and build-tree programs.
#include "framework/gtk/extension_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/harness.hpp"

namespace qel::fw {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).put('x');
}

TEST(WebExtensionDir, FollowsTheProgramsOwnTreeAndTheBuildTreeOnlyForBuildTreePrograms) {
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path build = root / "build";
  const ExtensionLayout layout{"../lib/qel-sketch", build, build / "qel-webext"};
  touch(build / "qel-webext" / web_extension_file);
  touch(root / "usr/lib/qel-sketch" / web_extension_file);
  touch(build / "stage/usr/lib/qel-sketch" / web_extension_file);
  // CMake's records beside the programs it built; another build tree whose name starts like ours has them too.
  for (const fs::path& dir : {build / "src/main", build / "tests/e2e", root / "build2/bin"})
    fs::create_directories(dir / "CMakeFiles");

  struct Case {
    fs::path exe;
    fs::path dir;  // empty: an error naming `missing`
    fs::path missing;
  };
  const Case cases[] = {
      {root / "usr/bin/qel-sketch", root / "usr/lib/qel-sketch", {}},
      {build / "src/main/qel-sketch", build / "qel-webext", {}},
      {build / "tests/e2e/qel-e2e", build / "qel-webext", {}},
      // A tree staged inside the build folder uses its own copy, and never the build tree's when it lacks one.
      {build / "stage/usr/bin/qel-sketch", build / "stage/usr/lib/qel-sketch", {}},
      {build / "bare/usr/bin/qel-sketch", {}, build / "bare/usr/lib/qel-sketch"},
      {root / "bare/usr/bin/qel-sketch", {}, root / "bare/usr/lib/qel-sketch"},
      {root / "build2/bin/qel-sketch", {}, root / "build2/lib/qel-sketch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe.string());
    auto dir = find_web_extension_dir(c.exe, layout);
    if (c.dir.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), "the web-process extension is missing from " + c.missing.string());
    } else {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(*dir, c.dir);
    }
  }

  // Without the build tree's copy, a build-tree program names that folder.
  fs::remove(build / "qel-webext" / web_extension_file);
  auto gone = find_web_extension_dir(build / "src/main/qel-sketch", layout);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the web-process extension is missing from " + (build / "qel-webext").string());
}

TEST(WebExtensionDir, ThisBuildTreesTestFindsTheBuiltExtension) {
  auto dir = web_extension_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(fs::is_regular_file(*dir / web_extension_file));
}

}  // namespace
}  // namespace qel::fw
