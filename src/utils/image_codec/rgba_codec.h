// Pictures as 8-bit RGBA: PNG, JPEG and WebP recognised by their content and decoded whole,
// and RGBA written back as PNG.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::image_codec {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

enum class ImageFormat { kOther, kPng, kJpeg, kWebp };

// Told by the first bytes alone.
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The header's width and height, no pixel decoded; none for damaged data or kOther.
std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> bytes, ImageFormat format);

// Whether the format's pixels carry transparency: a PNG with an alpha channel or a
// transparency chunk, a WebP with alpha; never a JPEG. False for damaged data.
bool image_has_alpha(std::span<const std::uint8_t> bytes, ImageFormat format);

// How a JPEG is decoded when only whether it decodes matters; the other formats need no choice.
struct DecodeCheck {
  long jpeg_memory_limit = 0;          // the decoder's working memory; 0 leaves its own default
  bool jpeg_short_data_fails = false;  // where the decoder alone would pad out missing data
  bool jpeg_as_rgba = false;           // converted to RGBA, so colour spaces without one fail
};

// Every pixel decoded once and dropped, in the least memory each decoder allows: a header alone
// does not prove the data. `size` is what read_image_size gave.
bool image_decodes(std::span<const std::uint8_t> bytes, ImageFormat format, ImageSize size,
                   const DecodeCheck& check = {});

// Called with the header's width and height before any pixel is decoded.
using SizeCheck = std::function<bool(std::uint64_t width, std::uint64_t height)>;

// None for another format, damaged data or a size the check refuses.
std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes, const SizeCheck& size_ok);

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// One format read as 8-bit RGB, with no size check: PNG transparency is dropped the way
// libpng's simplified reader drops it. None for damaged data or another format.
std::optional<RgbImage> decode_png_rgb(std::span<const std::uint8_t> bytes);
std::optional<RgbImage> decode_jpeg_rgb(std::span<const std::uint8_t> bytes);

// Baseline JPEG at `quality` (1 to 100); none where the library fails.
std::optional<std::string> encode_jpeg_rgb(const RgbImage& image, int quality);

// PNG, 8-bit RGB (RGBA when a pixel is not opaque); the library's message on failure.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace nuvra::image_codec
