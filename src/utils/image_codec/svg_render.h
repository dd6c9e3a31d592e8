// SVG documents drawn to PNG through librsvg and cairo.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace nuvra::image_codec {

// The document's own width and height in pixels; the parser's message when it does not parse.
// A size that cannot be told comes back as zero.
Result<std::pair<double, double>> svg_document_size(std::string_view svg);

// Where drawing stopped, with the library's own text (empty where it gave none), so that each
// caller words its failures its own way.
struct SvgDrawFailure {
  enum class Stage { kParse, kSurface, kDraw, kEncode } stage;
  std::string message;
};

// The whole document scaled into `width` x `height` on a transparent surface, as PNG.
std::expected<std::string, SvgDrawFailure> draw_svg_png(std::string_view svg, std::uint32_t width,
                                                        std::uint32_t height);

// The whole document scaled into `width` x `height` on a transparent surface, as PNG.
// Failures: "cannot allocate the surface", "cannot parse: <why>", "cannot draw: <why>".
Result<std::string> render_svg_png(std::string_view svg, std::uint32_t width, std::uint32_t height);

}  // namespace nuvra::image_codec
