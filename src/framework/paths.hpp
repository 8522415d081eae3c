#pragma once
// The per-user folders the program uses. Built once from the environment (XDG user dirs, $HOME, $XDG_DATA_HOME),
// or given explicitly by tests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace qel::fw {

// The one way from text to a path: none when the text holds a NUL byte. A system call would take such a path only
// up to the NUL, that is, as another file.
std::optional<std::filesystem::path> path_from_text(std::string_view text);

class PathResolver {
 public:
  struct Folders {
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> downloads;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> data_home;  // joined with the identifier for the app data folders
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

  const std::string& identifier() const { return identifier_; }

 private:
  Folders folders_;
  std::string identifier_;
};

}  // namespace qel::fw
