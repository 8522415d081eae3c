#pragma once
// UTF-8 helpers: lossy decoding (each invalid sequence becomes U+FFFD) and Unicode white space.
#include <string>
#include <string_view>

#include "framework/text.hpp"

namespace qel::ifcsplit {

using fw::append_utf8;
using fw::utf8_lossy;

// Decodes the code point at s[i] of valid UTF-8 and advances i past it.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Unicode White_Space.
bool is_white_space(char32_t cp);

// Trimming of valid UTF-8 by Unicode White_Space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace qel::ifcsplit
