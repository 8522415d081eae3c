#pragma once
// The per-user folders the program uses, from the environment ($HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, and the
// XDG user-dirs file, read again on every call, since the user may move a folder while the program runs), or given
// explicitly by tests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace qel::fw {

// The one way from text to a path: none when the text holds a NUL byte. A system call would take such a path only
// up to the NUL, that is, as another file.
std::optional<std::filesystem::path> path_from_text(std::string_view text);

// The folder that an XDG user-dirs file (the text of "user-dirs.dirs") gives for `key`, such as
// "XDG_DOCUMENTS_DIR": the last line KEY="VALUE" where VALUE is "$HOME" or begins with "$HOME/" (then it is taken
// under `home`) or is an absolute path; backslash escapes the next character. None when no line gives one.
std::optional<std::filesystem::path> user_dir_from(std::string_view text, std::string_view key,
                                                   const std::optional<std::filesystem::path>& home);

class PathResolver {
 public:
  struct Folders {
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> downloads;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> data_home;  // joined with the identifier for the app data folders
    std::optional<std::filesystem::path> cache_home;  // joined with the identifier for the app cache folder
    // When set, documents and downloads come from this user-dirs file instead, read on every call.
    std::optional<std::filesystem::path> user_dirs;
  };

  PathResolver(Folders folders, std::string identifier)
      : folders_(std::move(folders)), identifier_(std::move(identifier)) {}
  static PathResolver from_environment(std::string identifier);

  Result<std::filesystem::path> document_dir() const;
  Result<std::filesystem::path> download_dir() const;
  Result<std::filesystem::path> home_dir() const;
  // Roaming and local application data: the same folder on this platform.
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_local_data_dir() const;
  // $XDG_CACHE_HOME (else ~/.cache) joined with the identifier; the user may run programs from it.
  Result<std::filesystem::path> app_cache_dir() const;

  const std::string& identifier() const { return identifier_; }

 private:
  Folders folders_;
  std::string identifier_;
};

}  // namespace qel::fw
