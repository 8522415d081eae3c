#pragma once
#include <string_view>

namespace qel::ai {

// Cuts Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view s);

}  // namespace qel::ai
