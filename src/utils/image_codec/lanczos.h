// RGBA pictures scaled with a three-lobe Lanczos filter, separable, widened when shrinking so
// every source pixel contributes.
#pragma once

#include <cstdint>

#include "utils/image_codec/rgba_codec.h"

namespace nuvra::image_codec {

// Width and height of at least 1; the source must hold width * height * 4 bytes.
RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace nuvra::image_codec
