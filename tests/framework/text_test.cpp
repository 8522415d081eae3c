#include <gtest/gtest.h>

#include "framework/text.hpp"

using qel::fw::is_valid_utf8;
using qel::fw::utf8_lossy;

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");              // a cut sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong: each byte
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(utf8_lossy("a\x80" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_lossy("\xf4\x90\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // past U+10FFFF
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy(std::string_view("\0x", 2)), std::string("\0x", 2));
}

TEST(Utf8Valid, OnlyWellFormedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Pl\xc3\xa4ne \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_FALSE(is_valid_utf8("a\xff" "b"));
}
