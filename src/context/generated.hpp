#pragma once
// The build's configuration as constants; the definitions are generated from configuration/ at build time.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qel::context::generated {

struct NamedBytes {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

struct CapabilityData {
  std::string_view identifier;
  bool local;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::span<const std::string_view> remote_urls;
  std::span<const std::string_view> permissions;
};

struct BuildConstants {
  std::string_view product_name;
  std::string_view main_binary_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view frontend_dist;
  std::span<const std::string_view> bundle_icons;
  std::optional<std::string_view> csp;
  std::span<const std::pair<std::string_view, std::string_view>> headers;
  bool freeze_prototype;
  bool isolation;
  bool global_api;
  bool asset_protocol;
  std::string_view plugins_json;  // the plugin settings, one JSON object
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
  std::span<const std::string_view> app_commands;  // the commands of the program's own access manifest
  std::span<const CapabilityData> capabilities;
  std::span<const NamedBytes> assets;  // Brotli-compressed, keyed "/index.html"
  std::span<const NamedBytes> icons;   // the PNG bundle icons, by their configured path
};

extern const BuildConstants constants;

// The maker's site host: the host of the start pages, the update endpoint, the built-in page and the access
// table's URL patterns.
extern const std::string_view site_host;

}  // namespace qel::context::generated
