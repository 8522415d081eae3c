#pragma once
// UTF-8 as the page and the file system meet it: names on disk and bytes in files need not be valid text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::fw {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by U+FFFD; the result is valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The code point of the well-formed UTF-8 sequence at bytes[i], advancing i past it; none, with i unchanged, for
// an ill-formed one.
std::optional<char32_t> decode_utf8_at(std::string_view bytes, std::size_t& i);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// The longest start of `bytes` of at most `max` bytes that ends between two UTF-8 sequences, not inside one.
std::string_view cut_utf8(std::string_view bytes, std::size_t max);

// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3) over the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qel::fw
