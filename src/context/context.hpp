#pragma once
// The application context of this build: configuration, page assets, window icon, package information and the
// access table, assembled once at start-up from the generated constants.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/generated.hpp"
#include "framework/acl.hpp"
#include "framework/context.hpp"
#include "framework/result.hpp"

namespace qel::context {

// The maker's site host, one constant of the build ("velmorworks.com").
inline std::string_view site_host() { return generated::site_host; }

// The built-in page assets, still compressed.
fw::EmbeddedAssetTable embedded_assets(const generated::BuildConstants& c = generated::constants);

// The program's own manifest, the framework's manifests (carried by their size) and the grants of the build's
// capabilities. An error when a permission is unknown or a URL pattern or label glob does not parse.
Result<fw::AccessTable> build_access_table(const generated::BuildConstants& c = generated::constants);

struct BgraImage {
  std::vector<std::uint8_t> bgra;  // top-down, 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<BgraImage> decode_png_bgra(std::span<const unsigned char> png);

// The icon the platform would load at `size` x `size`: the nearest of the build's PNG icons, scaled, run through
// the window-icon pixel rules. None when there is no icon or it cannot be read; nothing is reported.
std::optional<fw::WindowIcon> default_window_icon(std::uint32_t size,
                                                  std::span<const generated::NamedBytes> icons = generated::constants.icons);

// Assembles the context. A constant that does not parse (version, URL pattern, glob, plugin settings) throws:
// it can only be a broken build, and it ends start-up.
fw::GeneratedContext build_context(fw::EmbeddedAssetTable assets,
                                   const generated::BuildConstants& c = generated::constants);

// Runs `builder` on a new thread with an 8 MiB stack and waits for it. A failure inside the thread writes one
// line to stderr and exits with status 101; a thread that cannot be created ends the process abnormally.
fw::GeneratedContext build_context_on_thread(std::function<fw::GeneratedContext()> builder);

}  // namespace qel::context
