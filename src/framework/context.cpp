/*
 * Parses, prints and orders semantic version texts, and reads the updater's settings from the
 * configuration's plugin section. It also turns a BGRA icon, with an optional mask, into RGBA
 * pixels. EmbeddedAssetTable::get maps a request path to one stored key through fixed fallbacks,
 * decompresses that entry with brotli_decompress and picks a MIME type from its suffix.
 */
#include "framework/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace qel::fw {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Refuses a leading zero unless the text is 0 itself ("07" fails). from_chars also refuses values
// beyond 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one piece: "" gives one empty piece, and "a..b" gives an empty middle
// piece that the identifier checks refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

// The first matching suffix wins, compared case-sensitively, so "LOGO.PNG" gets
// application/octet-stream.
std::string mime_type_of(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".ico", "image/vnd.microsoft.icon"}, {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".woff2", "font/woff2"},
  };
  for (auto [ext, type] : types)
    if (key.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

}  // namespace

// Build metadata after the first '+' is cut off first, so a '-' inside it never starts a
// pre-release. "1.2.3-rc.1+b.05" gives build b, 05 (leading zeros allowed), pre rc, 1 and core 1,
// 2, 3.
Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("invalid semantic version \"{}\"", text)); };
  SemVer v;
  std::string_view rest = text;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return bad();
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return bad();
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering SemVer::compare(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A side without a pre-release ranks higher, and two without are equal; build metadata never
  // counts.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  for (size_t i = 0; i < std::min(pre.size(), o.pre.size()); ++i) {
    bool an = all_digits(pre[i]), bn = all_digits(o.pre[i]);
    // Numeric parts have no leading zeros, so the longer one is larger ("9" < "10"); equal lengths
    // fall through to the character comparison.
    if (an && bn) {
      // Numeric identifiers compare by value; compare lengths first so no overflow can occur.
      if (auto c = pre[i].size() <=> o.pre[i].size(); c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = pre[i].compare(o.pre[i]); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // All shared parts equal: the shorter list ranks lower, so 1.0.0-rc < 1.0.0-rc.1.
  return pre.size() <=> o.pre.size();
}

nlohmann::ordered_json UpdaterSettings::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  j["windows"] = {{"installMode", install_mode}};
  return j;
}

// endpoints and pubkey are required; windows.installMode is read only when it is a string,
// otherwise install_mode keeps its default.
Result<UpdaterSettings> UpdaterSettings::from_json(const nlohmann::ordered_json& j) {
  auto bad = [](std::string_view what) { return fail(fmt::format("invalid updater settings: {}", what)); };
  if (!j.is_object()) return bad("not an object");
  UpdaterSettings s;
  auto e = j.find("endpoints");
  if (e == j.end() || !e->is_array()) return bad("\"endpoints\" is not a list");
  for (const auto& v : *e) {
    if (!v.is_string()) return bad("an endpoint is not a string");
    s.endpoints.push_back(v.get<std::string>());
  }
  auto k = j.find("pubkey");
  if (k == j.end() || !k->is_string()) return bad("\"pubkey\" is not a string");
  s.pubkey = k->get<std::string>();
  if (auto w = j.find("windows"); w != j.end() && w->is_object()) {
    if (auto m = w->find("installMode"); m != w->end() && m->is_string()) s.install_mode = m->get<std::string>();
  }
  return s;
}

Result<UpdaterSettings> AppConfig::updater() const {
  auto u = plugins.find("updater");
  if (u == plugins.end()) return fail("no updater settings");
  return UpdaterSettings::from_json(*u);
}

// A metric below 1 falls back to 32 pixels.
std::uint32_t icon_size(int metric) { return metric < 1 ? 32u : static_cast<std::uint32_t>(metric); }

Result<WindowIcon> icon_from_bgra(std::uint32_t width, std::uint32_t height,
                                  std::optional<std::vector<std::uint8_t>> colour,
                                  const std::function<Result<std::vector<std::uint8_t>>()>& read_mask) {
  if (!colour) return fail("monochrome icons are not supported");
  // A 2x2 icon needs 16 bytes; any extra bytes are dropped.
  const std::size_t need = static_cast<std::size_t>(width) * height * 4;
  if (colour->size() < need) return fail("the icon has fewer rows than its height");
  std::vector<std::uint8_t> px = std::move(*colour);
  px.resize(need);
  bool any_alpha = false;
  for (std::size_t i = 3; i < px.size(); i += 4)
    if (px[i] != 0) {
      any_alpha = true;
      break;
    }
  // When every alpha byte is zero, the mask supplies transparency. It is read as 4 bytes per
  // pixel: a zero first byte makes the pixel opaque, anything else transparent. Pixels past a
  // short mask stay at alpha zero.
  if (!any_alpha) {
    if (!read_mask) return fail("the icon has no mask");
    auto mask = read_mask();
    if (!mask) return std::unexpected(mask.error());
    const std::size_t n = std::min(px.size(), mask->size()) / 4;
    for (std::size_t p = 0; p < n; ++p) px[p * 4 + 3] = (*mask)[p * 4] == 0 ? 255 : 0;
  }
  // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  return WindowIcon{std::move(px), width, height};
}

EmbeddedAssetTable::EmbeddedAssetTable(std::map<std::string, std::vector<std::uint8_t>> compressed)
    : entries_(std::move(compressed)) {}

std::optional<std::string> EmbeddedAssetTable::resolve(std::string_view path) const {
  // Keys are absolute ("/index.html"); a request path may come with or without its leading slash.
  auto key = [](std::string_view p) { return p.starts_with('/') ? std::string(p) : "/" + std::string(p); };
  // "docs/" tries /docs/, /docs.html, /docs/index.html, then /index.html; "" tries /index.html
  // first. Any path therefore falls back to /index.html, and none results only when that key is
  // absent too.
  std::string base = path.empty() ? std::string("index.html") : std::string(path);
  std::string trimmed = base;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string candidates[] = {key(base), key(trimmed + ".html"),
                                    key(trimmed == "/" ? "/index.html" : trimmed + "/index.html"),
                                    key("index.html")};
  for (const auto& c : candidates)
    if (entries_.contains(c)) return c;
  return std::nullopt;
}

Result<std::optional<EmbeddedAssetTable::Asset>> EmbeddedAssetTable::get(std::string_view path) const {
  auto k = resolve(path);
  // An unmatched path is an empty result, not an error; only a failed decompression is an error,
  // naming the key.
  if (!k) return std::optional<Asset>();
  auto bytes = brotli_decompress(entries_.at(*k));
  if (!bytes) return fail(fmt::format("asset {}: {}", *k, bytes.error()));
  return std::optional<Asset>(Asset{*k, mime_type_of(*k), std::move(*bytes)});
}

Result<std::vector<std::uint8_t>> brotli_decompress(const std::vector<std::uint8_t>& compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("out of memory");
  std::vector<std::uint8_t> out;
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult r;
  // Each round appends what it decoded into a 16 KiB buffer, looping while the decoder needs more
  // output room. All input is given at once, so truncated or empty input ends with a need for more
  // input and is reported as corrupt.
  do {
    std::uint8_t buf[16384];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Destroying the decoder before checking the result frees it on both paths.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("corrupt Brotli data");
  return out;
}

}  // namespace qel::fw
