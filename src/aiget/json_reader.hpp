#pragma once
// A pull reader over JSON text for records read field by field: it sees repeated keys, tells integers from
// fractions, and skips values it does not need without building them. Errors name the line and column.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace qel::aiget {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next character after white space (space, tab, CR, LF), or '\0' at the end.
  char peek();
  bool at_end() { return peek() == '\0' && pos_ >= text_.size(); }
  // Takes c when it is the next character after white space.
  bool consume(char c);
  Status expect(char c);

  // A value of the given kind at the cursor; `expected` names it in a type error ("a string", "u64").
  Result<std::string> read_string(std::string_view expected = "a string");
  // A non-negative integer without fraction or exponent, at most 2^64-1.
  Result<std::uint64_t> read_u64();
  // Any one value, checked for well-formedness, nesting at most 128 deep.
  Status skip_value();

  // "invalid type: <what is at the cursor>, expected <expected>".
  std::string type_error(std::string_view expected);
  // The text with " at line L column C" of the cursor.
  std::string error(std::string_view text) const;

 private:
  Status skip_value(int depth);
  Status skip_number();
  std::string describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace qel::aiget
