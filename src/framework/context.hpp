#pragma once
// What the framework knows about the application: fixed at build time, assembled once at start-up into
// GeneratedContext and read-only afterwards.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/result.hpp"

namespace qel::fw {

// A semantic version (semver.org 2.0): major.minor.patch[-pre.release][+build].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  static Result<SemVer> parse(std::string_view text);
  std::string text() const;
  // Precedence: the build part plays no part; a pre-release sorts before its release.
  std::strong_ordering compare(const SemVer& other) const;
  bool operator==(const SemVer&) const = default;
};

// The updater's settings, the "updater" entry of the plugin settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string install_mode;

  nlohmann::ordered_json to_json() const;
  static Result<UpdaterSettings> from_json(const nlohmann::ordered_json& j);
};

// All off: the pages get no policy, no extra headers, no frozen prototype, no isolation layer, no global API
// object and no file-serving protocol; they reach the program through the command bridge only.
struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  std::map<std::string, std::string> headers;
  bool freeze_prototype = false;
  bool isolation = false;
  bool global_api = false;
  bool asset_protocol = false;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<nlohmann::ordered_json> windows;  // windows the framework would create by itself: none
  SecuritySettings security;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();

  // The "updater" plugin settings.
  Result<UpdaterSettings> updater() const;
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// RGBA, 4 bytes a pixel, rows top to bottom.
struct WindowIcon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The large-icon size the platform reports; a value below 1 becomes 32.
std::uint32_t icon_size(int metric);

// Builds the window icon from the platform's colour bitmap (BGRA, top-down; none for a monochrome icon): when
// every alpha byte is 0 the transparency comes from the mask (opaque where the mask pixel's first byte is 0),
// which `read_mask` delivers in the same layout. Fewer pixels than width x height is an error.
Result<WindowIcon> icon_from_bgra(std::uint32_t width, std::uint32_t height,
                                  std::optional<std::vector<std::uint8_t>> colour,
                                  const std::function<Result<std::vector<std::uint8_t>>()>& read_mask);

// The page assets of the application's local origin, stored Brotli-compressed.
class EmbeddedAssetTable {
 public:
  struct Asset {
    std::string key;  // the entry found, e.g. "/index.html"
    std::string mime_type;
    std::vector<std::uint8_t> bytes;  // decompressed
  };

  EmbeddedAssetTable() = default;
  explicit EmbeddedAssetTable(std::map<std::string, std::vector<std::uint8_t>> compressed);

  // The entry a request path resolves to: the path, the path + ".html", the path + "/index.html", then
  // "index.html"; an empty path stands for "index.html". None when nothing fits.
  std::optional<std::string> resolve(std::string_view path) const;
  // The resolved entry, decompressed; none when nothing fits, an error when the entry does not decompress.
  Result<std::optional<Asset>> get(std::string_view path) const;

  const std::map<std::string, std::vector<std::uint8_t>>& entries() const { return entries_; }
  // Content-security hashes: none, since the pages get no policy.
  const std::vector<std::string>& global_hashes() const { return global_hashes_; }
  const std::map<std::string, std::vector<std::string>>& page_hashes() const { return page_hashes_; }

 private:
  std::map<std::string, std::vector<std::uint8_t>> entries_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

Result<std::vector<std::uint8_t>> brotli_decompress(const std::vector<std::uint8_t>& compressed);

struct GeneratedContext {
  AppConfig config;
  EmbeddedAssetTable assets;
  std::optional<WindowIcon> default_window_icon;
  AppPackageInfo package_info;
  AccessTable access_table;
};

}  // namespace qel::fw
