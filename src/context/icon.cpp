// The default window icon from the PNG icons compiled into the program.
#include <png.h>

#include <cstdlib>

#include "context/context.hpp"

namespace qel::context {
namespace {

// Far beyond any icon; keeps a broken file from asking for gigabytes.
constexpr std::uint32_t max_icon_side = 4096;

// Nearest-neighbour scaling to size x size, as the platform's icon loader would hand us a picture of exactly
// the size it was asked for.
BgraImage scale(const BgraImage& src, std::uint32_t size) {
  if (src.width == size && src.height == size) return src;
  BgraImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4), size, size};
  for (std::uint32_t y = 0; y < size; ++y) {
    std::uint32_t sy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * src.height / size);
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint32_t sx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * src.width / size);
      const std::uint8_t* from = &src.bgra[(static_cast<std::size_t>(sy) * src.width + sx) * 4];
      std::copy(from, from + 4, &out.bgra[(static_cast<std::size_t>(y) * size + x) * 4]);
    }
  }
  return out;
}

}  // namespace

Result<BgraImage> decode_png_bgra(std::span<const unsigned char> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return fail(std::string("unreadable PNG: ") + image.message);
  if (image.width == 0 || image.height == 0 || image.width > max_icon_side || image.height > max_icon_side) {
    png_image_free(&image);
    return fail("PNG of an unusable size");
  }
  image.format = PNG_FORMAT_BGRA;
  BgraImage out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
  if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("unreadable PNG: " + why);
  }
  return out;
}

std::optional<fw::WindowIcon> default_window_icon(std::uint32_t size, std::span<const generated::NamedBytes> icons) {
  std::optional<BgraImage> best;
  auto distance = [size](const BgraImage& i) {
    std::uint32_t side = std::max(i.width, i.height);
    return side > size ? side - size : size - side;
  };
  for (const auto& icon : icons) {
    auto img = decode_png_bgra(icon.bytes);
    if (!img) continue;
    // The nearest size wins; of two equally near, the larger one scales down more cleanly.
    if (!best || distance(*img) < distance(*best) ||
        (distance(*img) == distance(*best) && img->width > best->width))
      best = std::move(*img);
  }
  if (!best) return std::nullopt;
  BgraImage picture = scale(*best, size);
  // The mask the platform would give beside the colour bitmap: 0 where the picture is opaque.
  auto read_mask = [&picture]() -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> mask(picture.bgra.size());
    for (std::size_t i = 0; i + 3 < mask.size(); i += 4) {
      std::uint8_t m = picture.bgra[i + 3] != 0 ? 0 : 255;
      mask[i] = mask[i + 1] = mask[i + 2] = m;
      mask[i + 3] = 0;
    }
    return mask;
  };
  auto icon = fw::icon_from_bgra(picture.width, picture.height, picture.bgra, read_mask);
  if (!icon) return std::nullopt;
  return std::move(*icon);
}

}  // namespace qel::context
