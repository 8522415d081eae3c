/*
 * Parses JSON on demand from a borrowed string_view with one cursor, pos_, which each reader moves
 * past white space and past the value it takes. Callers drive it: peek and consume test the next
 * character, read_string and read_u64 decode a value, and skip_value checks a value it does not
 * keep and passes over it. Each error is formatted when it is found, so error turns that cursor
 * offset into a line and column, and type_error names the token at the cursor through
 * describe_next.
 */
#include "aiget/json_reader.hpp"

#include <fmt/format.h>

#include "framework/text.hpp"

namespace qel::aiget {

namespace {

// Each array or object passes depth + 1 to its elements, so a value reached at depth 128 is
// refused before the stack grows further.
constexpr int max_depth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Skipping white space moves the cursor for good. A NUL byte inside the text also yields '\0', so
// at_end and the EOF checks compare pos_ with the size to tell it from the real end.
char JsonReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonReader::consume(char c) {
  if (pos_ < text_.size() && peek() == c) {
    ++pos_;
    return true;
  }
  return false;
}

Status JsonReader::expect(char c) {
  if (consume(c)) return {};
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
  return fail(error(fmt::format("expected `{}`", c)));
}

std::string JsonReader::error(std::string_view text) const {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", text, line, column);
}

// The first character decides the name. For a string, the whole string is read to quote it and
// pos_ is then put back, so the caller's error still points at its start.
std::string JsonReader::describe_next() {
  char c = peek();
  switch (c) {
    case '{':
      return "map";
    case '[':
      return "sequence";
    case '"': {
      std::size_t at = pos_;
      auto s = read_string();
      pos_ = at;
      return s ? fmt::format("string \"{}\"", *s) : "string";
    }
    case 't':
      return "boolean `true`";
    case 'f':
      return "boolean `false`";
    case 'n':
      return "null";
    case '\0':
      return "end of input";
    default:
      break;
  }
  // Other tokens are scanned loosely over digits and "+-.eE", only to show them. "1.5" is named a
  // floating point, "42" an integer, and any other character is shown alone.
  std::size_t end = pos_;
  while (end < text_.size() &&
         (is_digit(text_[end]) || std::string_view("+-.eE").find(text_[end]) != std::string_view::npos))
    ++end;
  std::string_view num = text_.substr(pos_, end - pos_);
  if (num.empty()) return fmt::format("character `{}`", c);
  if (num.find_first_of(".eE") != std::string_view::npos) return fmt::format("floating point `{}`", num);
  return fmt::format("integer `{}`", num);
}

std::string JsonReader::type_error(std::string_view expected) {
  return error(fmt::format("invalid type: {}, expected {}", describe_next(), expected));
}

Result<std::string> JsonReader::read_string(std::string_view expected) {
  if (peek() != '"') {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    return fail(type_error(expected));
  }
  ++pos_;
  std::string out;
  auto hex4 = [&]() -> Result<std::uint32_t> {
    if (pos_ + 4 > text_.size()) return fail(error("EOF while parsing a string"));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = fw::hex_value(text_[pos_ + i]);
      if (d < 0) return fail(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return v;
  };
  // Plain bytes are not copied one by one: they gather as the range run..pos_ and are appended in
  // one piece at each escape and at the closing quote.
  std::size_t run = pos_;  // start of the bytes not yet copied
  while (true) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      break;
    }
    if (c < 0x20) return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hi = hex4();
        if (!hi) return fail(hi.error());
        std::uint32_t cp = *hi;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail(error("unexpected end of hex escape"));
          pos_ += 2;
          auto lo = hex4();
          if (!lo) return fail(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        fw::append_utf8(out, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
    run = pos_;
  }
  // The raw byte runs were appended unchecked, so the whole result is checked once here. The error
  // therefore points past the closing quote, not at the bad byte.
  if (!fw::is_valid_utf8(out)) return fail(error("invalid unicode code point"));
  return out;
}

// Checks the grammar on a local copy p and commits pos_ only on success. The number is an optional
// minus, then a single 0 or a run of digits, then an optional fraction and an optional exponent,
// each needing at least one digit. Because a leading 0 ends the integer part, only "0" of "01" is
// taken.
Status JsonReader::skip_number() {
  std::size_t p = pos_;
  auto digits = [&] {
    std::size_t start = p;
    while (p < text_.size() && is_digit(text_[p])) ++p;
    return p > start;
  };
  if (p < text_.size() && text_[p] == '-') ++p;
  if (p < text_.size() && text_[p] == '0') {
    ++p;
  } else if (!digits()) {
    return fail(error("invalid number"));
  }
  if (p < text_.size() && text_[p] == '.') {
    ++p;
    if (!digits()) return fail(error("invalid number"));
  }
  if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digits()) return fail(error("invalid number"));
  }
  pos_ = p;
  return {};
}

Result<std::uint64_t> JsonReader::read_u64() {
  char c = peek();
  if (c != '-' && !is_digit(c)) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    return fail(type_error("u64"));
  }
  std::size_t start = pos_;
  if (auto s = skip_number(); !s) return fail(s.error());
  std::string_view num = text_.substr(start, pos_ - start);
  // The cursor goes back to the number's start, so type_error and error describe and place the
  // whole token, as in "floating point `1.5`". It moves past the number only once the value is
  // accepted.
  pos_ = start;
  if (num.find_first_of(".eE") != std::string_view::npos) return fail(type_error("u64"));
  if (num[0] == '-') return fail(error(fmt::format("invalid value: integer `{}`, expected u64", num)));
  std::uint64_t v = 0;
  for (char d : num) {
    std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
    // Refuses before multiplying when v * 10 + digit would pass 2^64-1. With v =
    // 1844674407370955161, the digit 5 gives exactly 18446744073709551615. The digit 6 makes the
    // bound 1844674407370955160, so it fails.
    if (v > (UINT64_MAX - digit) / 10)
      return fail(error(fmt::format("invalid value: integer `{}`, expected u64", num)));
    v = v * 10 + digit;
  }
  pos_ = start + num.size();
  return v;
}

Status JsonReader::skip_value() { return skip_value(0); }

Status JsonReader::skip_value(int depth) {
  if (depth >= max_depth) return fail(error("recursion limit exceeded"));
  char c = peek();
  auto literal = [&](std::string_view word) -> Status {
    if (text_.substr(pos_, word.size()) != word) return fail(error("expected value"));
    pos_ += word.size();
    return {};
  };
  switch (c) {
    case '"': {
      auto s = read_string();
      if (!s) return fail(s.error());
      return {};
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '[': {
      ++pos_;
      if (consume(']')) return {};
      while (true) {
        if (auto s = skip_value(depth + 1); !s) return s;
        // A comma always demands another value, so "[1,]" fails on the "]" as "expected value".
        if (consume(',')) continue;
        return expect(']');
      }
    }
    case '{': {
      ++pos_;
      if (consume('}')) return {};
      while (true) {
        if (auto k = read_string("a string key"); !k) return fail(k.error());
        if (auto s = expect(':'); !s) return s;
        if (auto s = skip_value(depth + 1); !s) return s;
        if (consume(',')) continue;
        return expect('}');
      }
    }
    case '\0':
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
      return fail(error("expected value"));
    default:
      if (c == '-' || is_digit(c)) return skip_number();
      return fail(error("expected value"));
  }
}

}  // namespace qel::aiget
