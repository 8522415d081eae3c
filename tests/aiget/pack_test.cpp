/*
 * Tests the pack manifest reader and the download list made from a read pack. `read_pack` takes
 * manifest text and returns either a pack or an error string, and the failure tests match only a
 * fragment of that string. Inputs cover the object form, the positional array form, reordered and
 * unknown fields, and malformed text. `build_download_list` turns a pack into items, the engine
 * first and then the files in order, each with a primary and a mirror URL, plus the summed size.
 * `engine`, `model` and `pack_with` are shared JSON pieces that let each case vary only the part
 * it tests.
 */
#include "aiget/pack.hpp"

#include <gtest/gtest.h>

#include <string>

#include "aiget/get.hpp"

using namespace qel;
using aiget::read_pack;

namespace {

// The engine record has no "as" and its pin mixes letter case, so later checks can show which
// derived names keep case and which lower it.
const std::string engine = R"({"url": "https://e.test/engine.zip", "sha256": "AbCdEf0123456789", "size": 10})";
const std::string model = R"({"as": "model.gguf", "url": "https://m.test/m", "sha256": "11", "size": 20})";

// Wraps a files array in a complete object-form pack with pack "1" and the shared mirror and
// engine.
std::string pack_with(const std::string& files) {
  return R"({"pack": "1", "mirror": "https://mirror.test/p", "engine": )" + engine + R"(, "files": )" + files + "}";
}

}  // namespace

// The built-in manifest must give engine, model and mmproj in that order, each with a primary and
// a mirror URL, and a total equal to the three sizes added.
TEST(PackManifest, BuiltInReadsAsThreeItemsWithTheirTotal) {
  auto pack = read_pack(aiget::pack_manifest);
  ASSERT_TRUE(pack) << pack.error();
  auto [items, total] = aiget::build_download_list(*pack);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "engine.zip");
  EXPECT_EQ(items[1].name, "model.gguf");
  EXPECT_EQ(items[2].name, "mmproj.gguf");
  for (const auto& item : items) EXPECT_EQ(item.urls.size(), 2u) << item.name;
  // A file's mirror URL is mirror, then "/", the pack value, "/" and the file's "as" name, here
  // ending in "/1/model.gguf".
  EXPECT_EQ(items[1].urls[1], pack->mirror + "/1/model.gguf");
  EXPECT_EQ(total, pack->engine.size + pack->files[0].size + pack->files[1].size);
  EXPECT_EQ(total, 3416686435u);
}

TEST(PackManifest, BuiltInTextHasCrLfLinesAndTwoSpaceIndentation) {
  std::string_view text = aiget::pack_manifest;
  ASSERT_FALSE(text.empty());
  std::size_t lines = 0;
  // Walks the text one line at a time; the last line may lack a newline, so its end is clamped to
  // the text size and it skips the CR check.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (end < text.size()) {
      ASSERT_TRUE(line.ends_with('\r')) << "line " << lines + 1;
      line.remove_suffix(1);
    }
    EXPECT_EQ(line.find('\r'), std::string_view::npos);
    // An empty or all-space line makes this npos, which is odd, so such lines also fail the
    // even-indent check.
    std::size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << "line " << lines + 1 << ": " << line;
    EXPECT_EQ(line.find('\t'), std::string_view::npos);
    ++lines;
    at = end + 1;
  }
  EXPECT_GT(lines, 10u);
}

// All four spellings must read to the same pack: fields in any order, unknown fields with nested
// values skipped, and positional arrays in the order pack, mirror, engine, files.
TEST(PackManifest, ObjectAndArrayFormsReadAlike) {
  const std::string object_form = pack_with("[" + model + "]");
  const std::string reordered =
      R"({"files": [)" + model + R"(], "note": {"x": [1, 2, {"y": null}]}, "engine": )" + engine +
      R"(, "mirrorNote": "", "mirror": "https://mirror.test/p", "extra": 1.5e3, "pack": "1"})";
  // The leading space and the trailing space and CRLF show that whitespace around the value is
  // accepted.
  const std::string array_form = R"( ["1", "https://mirror.test/p", )" + engine + ", [" + model + "]] \r\n";
  // In the positional form a record's slots are as, url, sha256, size; the engine's empty "as"
  // slot must read back as "".
  const std::string file_arrays = R"(["1", "https://mirror.test/p", ["", "https://e.test/engine.zip",
      "AbCdEf0123456789", 10], [["model.gguf", "https://m.test/m", "11", 20]]])";
  for (const auto& text : {object_form, reordered, array_form, file_arrays}) {
    auto pack = read_pack(text);
    ASSERT_TRUE(pack) << pack.error() << "\n" << text;
    EXPECT_EQ(pack->pack, "1");
    EXPECT_EQ(pack->mirror, "https://mirror.test/p");
    EXPECT_EQ(pack->engine.url, "https://e.test/engine.zip");
    EXPECT_EQ(pack->engine.as, "");
    ASSERT_EQ(pack->files.size(), 1u);
    EXPECT_EQ(pack->files[0].as, "model.gguf");
    EXPECT_EQ(pack->files[0].sha256, "11");
    EXPECT_EQ(pack->files[0].size, 20u);
  }
}

// Each case is one file record. Size must be a plain non-negative integer that fits in 64 bits,
// and a missing size reads as 0. Duplicate fields, missing url or sha256, a wrong type and a
// trailing comma are all refused, while an unknown "name" field is ignored.
TEST(PackManifest, PackFileDefaultsAndSizeBounds) {
  struct Case {
    std::string file;
    bool ok;
    std::string as = "";
    std::uint64_t size = 0;
  } cases[] = {
      {R"({"url": "u", "sha256": "s", "name": "ignored"})", true, "", 0},
      {R"(["a", "u", "s"])", true, "a", 0},
      {R"({"url": "u", "sha256": "s", "size": 18446744073709551615})", true, "", UINT64_MAX},
      {R"({"url": "u", "sha256": "s", "size": 0})", true, "", 0},
      {R"({"url": "u", "sha256": "s", "size": 18446744073709551616})", false},
      {R"({"url": "u", "sha256": "s", "size": -1})", false},
      {R"({"url": "u", "sha256": "s", "size": 1.5})", false},
      {R"({"url": "u", "sha256": "s", "size": 1e3})", false},
      {R"({"url": "u", "sha256": "s", "size": "5"})", false},
      {R"({"url": "u", "sha256": "s", "size": 01})", false},
      {R"({"url": "u", "url": "v", "sha256": "s"})", false},  // duplicate field
      {R"({"sha256": "s"})", false},                          // missing url
      {R"({"url": "u"})", false},                             // missing sha256
      {R"({"url": 5, "sha256": "s"})", false},
      {R"(["a", "u"])", false},  // ends before the pin
      {R"(["a", "u", "s", 1, 2])", false},
      {R"("u")", false},
      {R"({"url": "u", "sha256": "s",})", false},
  };
  for (const auto& c : cases) {
    auto pack = read_pack(pack_with("[" + c.file + "]"));
    // On an unexpected success the message shows "read" in place of an error.
    ASSERT_EQ(pack.has_value(), c.ok) << c.file << ": " << (pack ? "read" : pack.error());
    if (!c.ok) continue;
    EXPECT_EQ(pack->files[0].as, c.as) << c.file;
    EXPECT_EQ(pack->files[0].size, c.size) << c.file;
    EXPECT_EQ(pack->files[0].url, "u");
  }
}

// Each case gives a fragment its error must contain. Messages name the record (Pack or PackFile)
// and, for arrays, the expected element count. Field names are case-sensitive, so "Pack" leaves
// `pack` missing. Nested brackets fail on a type check at the top level, but under an ignored
// field they reach the depth limit.
TEST(PackManifest, PackErrorsAndTheRecordNamesTheyCarry) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {R"({"pack": "1", "mirror": "m", "engine": )" + engine + "}", "missing field `files`"},
      {R"({"mirror": "m", "engine": )" + engine + R"(, "files": []})", "missing field `pack`"},
      {R"({"pack": "1", "mirror": "m", "engine": )" + engine + R"(, "files": [], "files": []})",
       "duplicate field `files`"},
      {R"(["1", "m", )" + engine + "]", "invalid length 3, expected struct Pack with 4 elements"},
      {R"(["1", "m", )" + engine + ", [], 5]", "trailing characters"},
      {R"(["1", "m", ["a", "u"], []])", "invalid length 2, expected struct PackFile with 4 elements"},
      {"5", "expected struct Pack"},
      {R"({"pack": 1, "mirror": "m", "engine": )" + engine + R"(, "files": []})", "invalid type: integer `1`"},
      {R"({"pack": "1", "mirror": "m", "engine": 7, "files": []})", "expected struct PackFile"},
      {R"({"pack": "1", "mirror": "m", "engine": )" + engine + R"(, "files": {}})", "expected a sequence"},
      {pack_with("[]") + " x", "trailing characters"},
      {"", "end of input"},
      {R"({"Pack": "1", "mirror": "m", "engine": )" + engine + R"(, "files": []})", "missing field `pack`"},
      {R"({"pack": "\ud800", "mirror": "m", "engine": )" + engine + R"(, "files": []})", "hex escape"},
      {std::string(200, '[') + std::string(200, ']'), "invalid type: sequence, expected a string"},
      {R"({"note": )" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit"},
  };
  for (const auto& c : cases) {
    auto pack = read_pack(c.text);
    ASSERT_FALSE(pack) << c.text;
    EXPECT_NE(pack.error().find(c.error_part), std::string::npos) << pack.error();
  }
  // With false only the record name is given; true adds the element count used in length errors.
  EXPECT_EQ(aiget::describe_pack(false), "struct Pack");
  EXPECT_EQ(aiget::describe_pack_file(true), "struct PackFile with 4 elements");
}

// Two files give three items, and the second file has no size, so it adds nothing to the total.
TEST(PackManifest, DownloadListNamesAndMirrors) {
  auto pack = read_pack(pack_with(R"([{"as": "model.gguf", "url": "https://m.test/m", "sha256": "11", "size": 20},
      {"as": "mmproj.gguf", "url": "https://m.test/p", "sha256": "22"}])"));
  ASSERT_TRUE(pack) << pack.error();
  auto [items, total] = aiget::build_download_list(*pack);
  ASSERT_EQ(items.size(), 3u);
  // The engine's mirror name keeps the pin's case; its folder name is lower case.
  EXPECT_EQ(items[0].urls,
            (std::vector<std::string>{"https://e.test/engine.zip", "https://mirror.test/p/engine-AbCdEf012345.zip"}));
  // The folder name is "e-" plus the first 12 pin characters in lower case: "AbCdEf0123456789"
  // gives "e-abcdef012345", while the mirror file keeps "AbCdEf012345".
  EXPECT_EQ(aiget::engine_dir_name(items[0].sha256), "e-abcdef012345");
  EXPECT_EQ(items[0].sha256, "AbCdEf0123456789");
  EXPECT_EQ(items[1].urls, (std::vector<std::string>{"https://m.test/m", "https://mirror.test/p/1/model.gguf"}));
  EXPECT_EQ(items[2].urls[1], "https://mirror.test/p/1/mmproj.gguf");
  EXPECT_EQ(total, 30u);  // a file without "size" counts 0

  // With an empty files array only the engine item remains, and the total is its size of 10.
  auto engine_only = aiget::build_download_list(*read_pack(pack_with("[]")));
  ASSERT_EQ(engine_only.first.size(), 1u);
  EXPECT_EQ(engine_only.second, 10u);
  // A pin shorter than 12 characters is used whole.
  pack->engine.sha256 = "abc";
  EXPECT_EQ(aiget::build_download_list(*pack).first[0].urls[1], "https://mirror.test/p/engine-abc.zip");
  EXPECT_EQ(aiget::engine_dir_name("abc"), "e-abc");
}

// A pin must be exactly 64 hex digits, in either letter case; 63 or 65 characters, or one non-hex
// character, is refused.
TEST(PackManifest, OnlySixtyFourHexDigitsArePins) {
  EXPECT_TRUE(aiget::is_sha256_pin(std::string(64, 'a')));
  EXPECT_TRUE(aiget::is_sha256_pin(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(aiget::is_sha256_pin(""));
  EXPECT_FALSE(aiget::is_sha256_pin(std::string(63, 'a')));
  EXPECT_FALSE(aiget::is_sha256_pin(std::string(65, 'a')));
  EXPECT_FALSE(aiget::is_sha256_pin(std::string(63, 'a') + "g"));
}
