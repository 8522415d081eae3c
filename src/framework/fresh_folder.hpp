#pragma once
// A new folder of a random name inside a folder held open, made through its descriptor: nothing that the folder's
// path names meanwhile decides where it goes.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace qel::fw {

// `prefix` followed by six random letters and digits.
std::string fresh_name(std::string_view prefix);

// Makes `prefix` followed by six random letters and digits inside the folder open as `at`, with `mode`; answers the
// name made. An error is the system's text.
Result<std::string> make_fresh_folder(int at, std::string_view prefix, mode_t mode = 0700);

}  // namespace qel::fw
