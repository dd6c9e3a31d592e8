// Pictures as 8-bit RGBA: PNG, JPEG and WebP recognised by their content and decoded whole,
// and RGBA written back as PNG.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "utils/error.h"

namespace nuvra::image_codec {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Called with the header's width and height before any pixel is decoded.
using SizeCheck = std::function<bool(std::uint64_t width, std::uint64_t height)>;

// None for another format, damaged data or a size the check refuses.
std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes, const SizeCheck& size_ok);

// PNG, 8-bit RGB (RGBA when a pixel is not opaque); the library's message on failure.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace nuvra::image_codec
