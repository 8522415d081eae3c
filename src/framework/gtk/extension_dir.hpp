#pragma once
// Where WebKit finds the bridge's web-process extension. An installed program finds it beside itself, in its
// private library folder, so a prefix, a staging folder or a moved tree all work; only a program that lives in its
// own build tree (made there by CMake) may fall back to the build tree's folder.
#include <filesystem>
#include <string_view>

#include "framework/result.hpp"

namespace qel::fw {

inline constexpr std::string_view web_extension_file = "libqel_webext.so";

struct ExtensionLayout {
  std::filesystem::path installed;   // the private library folder, relative to the program's folder
  std::filesystem::path build_dir;   // the build tree; empty for none
  std::filesystem::path build_copy;  // the extension's folder inside the build tree
};

// The folder for the program file `exe` (canonical): the installed folder when it holds the extension, else the
// build tree's when `exe` was built in the build tree (it lies there, beside a CMakeFiles folder) and that folder
// holds it. The error names the folder that should have held it.
Result<std::filesystem::path> find_web_extension_dir(const std::filesystem::path& exe, const ExtensionLayout& layout);

// The folder for this process, by /proc/self/exe and the layout the build baked in.
Result<std::filesystem::path> web_extension_dir();

}  // namespace qel::fw
