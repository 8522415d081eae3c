#pragma once
// State files the program rewrites are replaced whole: a crash, a kill or a full disk at any moment leaves either
// the old content or the new one under the name, never an empty or partial file.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace qel::fw {

// Writes `content` to a fresh hidden file beside `name` in the folder open as `dir`, flushes it, renames it over
// `name` and flushes the folder. On failure the temporary file is removed and `name` is as it was. A link under
// `name` is replaced, never written through. An error is the system's text.
Status replace_file_at(int dir, const std::string& name, std::string_view content, mode_t mode = 0666);
// The same for a path; its folder is opened following links (it is the program's own or the user's folder).
Status replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode = 0666);

}  // namespace qel::fw
