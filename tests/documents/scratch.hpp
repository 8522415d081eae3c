/*
 * Gives each test its own temporary folder, removed with its contents when the Dir is destroyed,
 * plus helpers to write, read and build raw byte contents.
 */
#pragma once
// A scratch folder and file helpers for the tests that need no running application.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::documents::scratch {

class Dir {
 public:
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-docs-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string; failure throws, so no test
    // runs without its folder.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical, so paths the tests build compare equal with canonical paths returned by the code
    // under test.
    path_ = std::filesystem::canonical(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void put(const std::filesystem::path& p, std::string_view content) {
  // Missing parent folders are made first; an existing file is truncated.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string get(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace qel::documents::scratch
