#pragma once
// What a fuzz target does when something that must always hold does not: say what, and abort so that the fuzzer
// keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qel::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The same, naming the text that broke it.
inline void check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace qel::fuzz
