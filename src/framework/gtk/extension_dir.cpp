#include "framework/gtk/extension_dir.hpp"

#include <system_error>

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

bool holds_extension(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / web_extension_file, ec);
}

// A program that this build tree's CMake made: it lies inside the tree, in a folder with CMake's own records. A
// tree installed or staged inside the build folder has none.
bool built_in_tree(const fs::path& exe, const fs::path& build_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(build_dir, ec);
  if (ec) return false;
  fs::path rel = exe.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return false;
  return fs::is_directory(exe.parent_path() / "CMakeFiles", ec);
}

}  // namespace

Result<fs::path> find_web_extension_dir(const fs::path& exe, const ExtensionLayout& layout) {
  fs::path installed = (exe.parent_path() / layout.installed).lexically_normal();
  if (holds_extension(installed)) return installed;
  // Never for an installed program: a build tree left on the machine must not feed code into its web processes.
  if (!layout.build_dir.empty() && built_in_tree(exe, layout.build_dir)) {
    if (holds_extension(layout.build_copy)) return layout.build_copy;
    return fail("the web-process extension is missing from " + layout.build_copy.string());
  }
  return fail("the web-process extension is missing from " + installed.string());
}

Result<fs::path> web_extension_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the program's own file: " + os_error_text(ec));
  return find_web_extension_dir(exe, {QEL_WEBEXT_RELDIR, QEL_BUILD_DIR, QEL_WEBEXT_DIR});
}

}  // namespace qel::fw
