/*
 * Tests two name helpers from the save and export code. clean_file_name removes characters that
 * cannot stand in a file name and trims white space at both ends. The hex decoding turns the
 * X-QEL-Name request header back into text.
 */
#include <gtest/gtest.h>

#include "pdffile/save_export.hpp"

namespace qel::pdffile {
namespace {

TEST(CleanFileName, DropsForbiddenAndControlCharactersThenTrims) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Plan.pdf", "Plan.pdf"},
      {"  Plan .pdf \t", "Plan .pdf"},
      {"a\\b/c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"a\x01\x1F\x7F" "b", "ab"},
      {"a\xC2\x80\xC2\x9F" "b", "ab"},            // C1 controls
      {"\xE3\x80\x80Plan\xC2\xA0", "Plan"},       // ideographic space, no-break space
      {"Pl\xC3\xA4n\xC2\xA0x", "Pl\xC3\xA4n\xC2\xA0x"},  // inner white space stays
      {"CON.txt", "CON.txt"},
      {"..", ".."},
      {"\\/:*?", ""},
      {"", ""},
  };
  // Names such as CON.txt and .. pass through unchanged, because only characters are removed. A
  // name made only of forbidden characters becomes empty.
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

TEST(DecodeHexName, PairsWithOptionalPlusAndSkippedBadPairs) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"506C616E2E646F6378", "Plan.docx"},
      {"506c616e2e646f6378", "Plan.docx"},
      {"50zz6C616E2E646F6378", "Plan.docx"},  // a bad pair between good ones
      {"506C616E2E646F63785", "Plan.docx"},   // odd last character
      {"+a", "\n"},
      {"++41", "A"},
      {"-1 141", "A"},
      {"C3A4", "\xC3\xA4"},
      {"FF41", "\xEF\xBF\xBD" "A"},
      {"", ""},
  };
  // Pairs may be upper or lower case. A pair that is not hex, and a lone last character, are
  // skipped while the rest still decode. Decoded bytes that are not valid UTF-8 become U+FFFD, as
  // in the FF41 case.
  for (const auto& c : cases) EXPECT_EQ(decode_hex_text(c.in), c.out) << c.in;
}

TEST(DecodeHexName, ReadsTheHeader) {
  fw::Request req{"qel_pdf_export", fw::Bytes{1}, {{"X-QEL-Name", "612E747874"}}, {}};
  // A header value holding a control byte, and a request with no header, both give the empty name.
  EXPECT_EQ(decode_hex_name(req), "a.txt");
  fw::Request bad{"qel_pdf_export", fw::Bytes{1}, {{"x-qel-name", "61\x01" "2E747874"}}, {}};
  EXPECT_EQ(decode_hex_name(bad), "");
  fw::Request none{"qel_pdf_export", fw::Bytes{1}, {}, {}};
  EXPECT_EQ(decode_hex_name(none), "");
}

}  // namespace
}  // namespace qel::pdffile
