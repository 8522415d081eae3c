#pragma once
// Pack fixtures: ZIP archives made with libzip, SHA-256 texts, deterministic file bodies.
#include <openssl/evp.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.hpp"

namespace qel::test {

struct ZipEntry {
  std::string name;
  std::string content;
  bool folder = false;
};

inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  // libzip writes no file for an empty archive: its end record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  TempDir d;
  auto path = d.path() / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    if (e.folder) {
      zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    if (!src || zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS) < 0)
      throw std::runtime_error("zip_file_add");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return read_file(path);
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// Bytes that differ at every offset from a shifted copy, so a misplaced range shows in the digest.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace qel::test
