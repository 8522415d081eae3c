/*
 * Decodes UTF-8 one code point at a time and trims Unicode White_Space from either end of a string
 * view. The trims return views into the input, so the result is valid only while the input's
 * storage is.
 */
#include "ifcsplit/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace qel::ifcsplit {

// On a sequence that fw::decode_utf8_at rejects, it steps over a single byte and yields U+FFFD, so
// a scan always moves forward.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  if (auto cp = fw::decode_utf8_at(s, i)) return *cp;
  ++i;  // not reached on valid text
  return 0xFFFD;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(std::min(i, s.size()));
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(next_code_point(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace qel::ifcsplit
