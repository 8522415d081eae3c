/*
 * Tests version parsing and ordering, the updater settings JSON, conversion of window icon pixels
 * and lookup in the embedded asset table. SemVer::parse yields fields that text() turns back into
 * the exact input, and compare() gives a strong ordering. icon_from_bgra turns BGRA rows into RGBA
 * and calls its mask callback only when the picture carries no alpha. EmbeddedAssetTable maps
 * request paths to brotli-compressed entries, and get() decompresses them and adds a MIME type.
 */
#include "framework/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace qel::fw {
namespace {

TEST(SemVer, TextFormKeepsPreReleaseAndBuild) {
  // The last case is the largest u64 as the major number, which must still parse.
  const char* cases[] = {"1.0.1", "0.0.0", "2.0.0-beta.1", "1.2.0-beta.1", "1.0.0-rc.1+build.5",
                         "1.0.0+20130313144700", "1.0.0-alpha-1.0.x-y", "18446744073709551615.0.0"};
  for (const char* c : cases) {
    auto v = SemVer::parse(c);
    ASSERT_TRUE(v.has_value()) << c;
    EXPECT_EQ(v->text(), c);
  }
  auto v = SemVer::parse("1.0.0-rc.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  // Pre-release and build metadata are split on dots into separate identifiers.
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));
}

TEST(SemVer, RefusesMalformedVersions) {
  // Refused are two or four numbers, leading zeros in the core or in a numeric pre-release
  // identifier, a "v" prefix, an empty pre-release or build part, an empty identifier, an
  // underscore, leading space, a non-numeric part and a major one past u64.
  const char* cases[] = {"",        "1",       "1.0",     "1.0.0.0",  "01.0.0", "1.00.0", "v1.0.0", "1.0.0-",
                         "1.0.0+",  "1.0.0-a..b", "1.0.0-01", "1.0.0-a_b", " 1.0.0", "1.0.x",
                         "18446744073709551616.0.0"};
  for (const char* c : cases) EXPECT_FALSE(SemVer::parse(c).has_value()) << "'" << c << "'";
}

TEST(SemVer, PrecedenceFollowsTheSemverRules) {
  // The list shows that a pre-release ranks below its release and that numeric identifiers compare
  // by value (beta.2 < beta.11). It also shows that a numeric identifier ranks below an
  // alphanumeric one (alpha.1 < alpha.beta) and that a longer list wins when the shorter one is
  // its prefix (alpha < alpha.1).
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0-beta.1", "1.2.0", "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemVer::parse(ascending[i]);
    auto b = *SemVer::parse(ascending[i + 1]);
    EXPECT_EQ(a.compare(b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(b.compare(a), std::strong_ordering::greater) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata plays no part in precedence.
  EXPECT_EQ(SemVer::parse("1.0.0+a")->compare(*SemVer::parse("1.0.0+b")), std::strong_ordering::equal);
}

TEST(UpdaterSettings, JsonKeysInOrderAndBack) {
  UpdaterSettings s{{"https://h.test/u/{{target}}"}, "a2V5", "passive"};
  auto j = s.to_json();
  // ordered_json keeps the insertion order, so dump() fixes the key order, and installMode sits
  // nested under "windows".
  EXPECT_EQ(j.dump(), R"({"endpoints":["https://h.test/u/{{target}}"],"pubkey":"a2V5","windows":{"installMode":"passive"}})");
  auto back = UpdaterSettings::from_json(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->endpoints, s.endpoints);
  EXPECT_EQ(back->pubkey, "a2V5");
  EXPECT_EQ(back->install_mode, "passive");
  // An endpoints value that is not an array makes from_json fail.
  EXPECT_FALSE(UpdaterSettings::from_json(nlohmann::ordered_json::parse(R"({"endpoints":"x","pubkey":"k"})")));
  AppConfig none;
  EXPECT_FALSE(none.updater().has_value());
}

std::vector<std::uint8_t> pixels(std::initializer_list<std::uint8_t> b) { return b; }

TEST(WindowIconPixels, SizeBelowOneBecomes32) {
  // Sizes below 1 fall back to 32, and every other value passes through.
  EXPECT_EQ(icon_size(0), 32u);
  EXPECT_EQ(icon_size(-5), 32u);
  EXPECT_EQ(icon_size(1), 1u);
  EXPECT_EQ(icon_size(48), 48u);
}

TEST(WindowIconPixels, AlphaComesFromTheMaskOnlyWhenEveryAlphaIsZero) {
  // Two pixels, BGRA, every alpha 0: the mask decides (0 under the pixel: opaque).
  bool mask_read = false;
  // The flag records whether the callback ran, which proves that the mask is read lazily.
  auto mask = [&]() -> Result<std::vector<std::uint8_t>> {
    mask_read = true;
    return pixels({0, 9, 9, 9, 7, 0, 0, 0});
  };
  auto icon = icon_from_bgra(2, 1, pixels({1, 2, 3, 0, 4, 5, 6, 0}), mask);
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(mask_read);
  // Bytes 0 and 2 swap: B=1 G=2 R=3 becomes 3,2,1. As traced here, mask bytes 0 and 4 line up with
  // the two pixels: 0 gives alpha 255 and 7 gives alpha 0.
  EXPECT_EQ(icon->rgba, pixels({3, 2, 1, 255, 6, 5, 4, 0}));
  EXPECT_EQ(icon->width, 2u);
  EXPECT_EQ(icon->height, 1u);

  // One non-zero alpha: all alpha bytes stay, zero ones included, and the mask is not read.
  mask_read = false;
  icon = icon_from_bgra(2, 1, pixels({1, 2, 3, 0, 4, 5, 6, 128}), mask);
  ASSERT_TRUE(icon.has_value());
  EXPECT_FALSE(mask_read);
  EXPECT_EQ(icon->rgba, pixels({3, 2, 1, 0, 6, 5, 4, 128}));
}

TEST(WindowIconPixels, ShortMaskAndFailures) {
  // A mask shorter than the picture sets the pixels it covers; the rest keep alpha 0.
  auto short_mask = []() -> Result<std::vector<std::uint8_t>> { return pixels({0, 0, 0, 0}); };
  auto icon = icon_from_bgra(2, 1, pixels({1, 2, 3, 0, 4, 5, 6, 0}), short_mask);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->rgba, pixels({3, 2, 1, 255, 6, 5, 4, 0}));

  auto no_mask = []() -> Result<std::vector<std::uint8_t>> { return fail("mask unreadable"); };
  // With every alpha zero the mask is needed, so a failing mask fails the whole icon.
  EXPECT_FALSE(icon_from_bgra(2, 1, pixels({1, 2, 3, 0, 4, 5, 6, 0}), no_mask).has_value());
  // Without colour pixels the conversion fails with its own message, whatever the mask would give.
  auto mono = icon_from_bgra(2, 1, std::nullopt, no_mask);
  ASSERT_FALSE(mono.has_value());
  EXPECT_EQ(mono.error(), "monochrome icons are not supported");
  // Fewer rows than the height.
  EXPECT_FALSE(icon_from_bgra(2, 2, pixels({1, 2, 3, 4, 5, 6, 7, 8}), no_mask).has_value());
}

std::vector<std::uint8_t> brotli(std::string_view text) {
  // The buffer is sized for the worst case, and n comes back as the real length, so the resize
  // trims to the compressed stream.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n, out.data()));
  out.resize(n);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(EmbeddedAssets, LookupOrder) {
  // The table holds no "/a" or "/guide.html", so those requests exercise the fallbacks.
  EmbeddedAssetTable t({{"/index.html", brotli("root")},
                        {"/docs.html", brotli("docs page")},
                        {"/guide/index.html", brotli("guide")},
                        {"/app.js", brotli("js")}});
  struct Case {
    const char* path;
    const char* key;
  };
  // As traced: a missing leading slash is added ("docs" gives "/docs.html"), ".html" is tried, a
  // folder takes "/index.html" ("/guide/"), and anything unmatched falls back to "/index.html",
  // even "/app.js/x".
  const Case cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},           {"/a", "/index.html"},
      {"/a/b", "/index.html"},      {"index.html", "/index.html"},  {"/docs", "/docs.html"},
      {"docs", "/docs.html"},       {"/guide", "/guide/index.html"}, {"/guide/", "/guide/index.html"},
      {"/app.js", "/app.js"},       {"/app.js/x", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.resolve(c.path), c.key) << c.path;

  // get returns a Result holding an optional asset, and the MIME type follows the extension of the
  // resolved key.
  auto js = t.get("/app.js");
  ASSERT_TRUE(js.has_value());
  ASSERT_TRUE(js->has_value());
  EXPECT_EQ(text_of((*js)->bytes), "js");
  EXPECT_EQ((*js)->mime_type, "text/javascript");
  auto page = t.get("/a/b");
  ASSERT_TRUE(page.has_value() && page->has_value());
  EXPECT_EQ(text_of((*page)->bytes), "root");
  EXPECT_EQ((*page)->mime_type, "text/html");
  EXPECT_TRUE(t.global_hashes().empty());
  EXPECT_TRUE(t.page_hashes().empty());
}

TEST(EmbeddedAssets, MissingAndCorruptEntries) {
  EmbeddedAssetTable only_js({{"/app.js", brotli("js")}});
  // Without "/index.html" there is no fallback. get then succeeds with an empty optional, which is
  // not an error.
  EXPECT_EQ(only_js.resolve("/"), std::nullopt);
  auto none = only_js.get("/");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // 100,000 bytes check that decompression is not cut short at some fixed buffer size.
  auto good = brotli(std::string(100000, 'x'));
  EmbeddedAssetTable big({{"/index.html", good}});
  auto page = big.get("/");
  ASSERT_TRUE(page.has_value() && page->has_value());
  EXPECT_EQ((*page)->bytes.size(), 100000u);

  auto cut = good;
  cut.resize(cut.size() / 2);
  // A truncated stream and three 0xFF bytes both make get fail, unlike a missing entry.
  EmbeddedAssetTable broken({{"/index.html", cut}, {"/x.html", {0xFF, 0xFF, 0xFF}}});
  EXPECT_FALSE(broken.get("/").has_value());
  EXPECT_FALSE(broken.get("/x").has_value());
}

}  // namespace
}  // namespace qel::fw
