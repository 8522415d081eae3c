#pragma once
// This platform's engine program and library names (temporary until the AI folder rules land).
#include <string_view>
namespace qel::aiget {
inline constexpr std::string_view engine_program_name = "llama-server";
inline constexpr std::string_view library_suffix = ".so";
}  // namespace qel::aiget
