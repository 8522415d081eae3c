/*
 * Trims Unicode White_Space from both ends of UTF-8 text by matching its encoded forms, returning
 * a view into the same text.
 */
#include "ai/text.hpp"

namespace qel::ai {

namespace {

// Unicode White_Space, by its UTF-8 forms.
constexpr std::string_view white_space[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (auto w : white_space) {
      if (s.starts_with(w)) s.remove_prefix(w.size()), cut = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), cut = true;
    }
  }
  return s;
}

}  // namespace qel::ai
