/*
 * Checks the UTF-8 helpers against fixed byte strings. One converts text lossily, swapping
 * ill-formed bytes for replacement sequences. One checks whether a whole string is well formed.
 * One decodes a single code point at an index and moves that index forward.
 */
#include "framework/text.hpp"

#include <gtest/gtest.h>

using qel::fw::decode_utf8_at;
using qel::fw::is_valid_utf8;
using qel::fw::utf8_lossy;

// Well-formed text passes through unchanged. A truncated sequence that was valid so far counts as
// one replacement. Bytes that cannot begin any valid sequence (overlong, surrogate or out-of-range
// leads) get one replacement each, and neighbouring valid bytes stay as they are.
TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");                              // a cut sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong: each byte
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(utf8_lossy("a\x80"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(utf8_lossy("\xf4\x90\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // past U+10FFFF
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
  // The string_view is given length 2 so the embedded NUL is part of the input; a plain literal
  // would end at the NUL. The NUL must come through intact.
  EXPECT_EQ(utf8_lossy(std::string_view("\0x", 2)), std::string("\0x", 2));
}

TEST(Utf8Valid, OnlyWellFormedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Pl\xc3\xa4ne \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_FALSE(
      is_valid_utf8("a\xff"
                    "b"));
}

// Every case starts at index 0. On success the decoder returns the code point and moves the index
// past its bytes. On failure it returns nullopt and leaves the index at 0.
TEST(Utf8Decode, OneCodePointAtATimeOrNone) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> cp;
    std::size_t next;
  } cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa4x", U'\u00e4', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"\xc0\xaf", std::nullopt, 0},          // overlong
      {"\xed\xa0\x80", std::nullopt, 0},      // surrogate
      {"\xf4\x90\x80\x80", std::nullopt, 0},  // past U+10FFFF
      {"\xe2\x82", std::nullopt, 0},          // cut off
      {"\x80", std::nullopt, 0},
      {"\xff", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8_at(c.bytes, i), c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(i, c.next) << testing::PrintToString(c.bytes);
  }
  // Starting mid-string at 1 reads the two-byte sequence there and leaves the index at 3, the
  // string's end.
  std::size_t i = 1;
  EXPECT_EQ(decode_utf8_at("a\xc3\xa4", i), U'\u00e4');
  EXPECT_EQ(i, 3u);
}
