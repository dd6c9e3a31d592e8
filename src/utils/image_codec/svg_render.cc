/*
 * Measures SVG documents and draws them to PNG in memory. Drawing parses the text, renders it onto
 * a cairo image surface and streams that surface as PNG into a string; the first step that fails
 * ends it with its stage and the library's text. render_svg_png wraps this and turns stage and
 * text into one message. Nothing is kept between calls, so measuring and then drawing parses the
 * document twice.
 */
#include "utils/image_codec/svg_render.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>

namespace nuvra::image_codec {
namespace {

struct HandleFree {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Handle = std::unique_ptr<RsvgHandle, HandleFree>;

// Takes ownership of the error: its text is copied before it is freed, and a null error gives the
// fallback.
std::string take_message(GError* error, std::string_view fallback) {
  std::string text = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

Result<Handle> parse(std::string_view svg) {
  // GLib expects the error pointer to be null before a call that may set it.
  GError* error = nullptr;
  Handle handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  if (!handle) return fail("cannot parse: {}", take_message(error, "not an SVG document"));
  return handle;
}

// cairo calls this repeatedly with pieces of the PNG, in order; closure is the string that
// collects them.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Result<std::pair<double, double>> svg_document_size(std::string_view svg) {
  NUVRA_TRY_LET(Handle handle, parse(svg));
  double width = 0;
  double height = 0;
  // Fails when width or height cannot be turned into pixels, as with percentages. A view box of "0
  // 0 200 100" then gives 200 x 100.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height)) {
    // Only a view box: its proportions are the document's size.
    gboolean has_width = FALSE, has_height = FALSE, has_box = FALSE;
    RsvgLength w{}, h{};
    RsvgRectangle box{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_width, &w, &has_height, &h, &has_box,
                                         &box);
    // Zero by zero is a successful result, so callers must test for it before dividing or
    // allocating.
    if (!has_box) return std::pair<double, double>(0, 0);
    width = box.width;
    height = box.height;
  }
  return std::pair<double, double>(width, height);
}

std::expected<std::string, SvgDrawFailure> draw_svg_png(std::string_view svg, std::uint32_t width,
                                                        std::uint32_t height) {
  using Stage = SvgDrawFailure::Stage;
  GError* error = nullptr;
  Handle handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  // The fallback is empty so that the caller can tell that the library gave no text.
  if (!handle) return std::unexpected(SvgDrawFailure{Stage::kParse, take_message(error, "")});
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  // cairo does not return null on failure but a surface in an error state, so the status is
  // tested, not the pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(SvgDrawFailure{Stage::kSurface, {}});
  }
  std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
  // The document is fitted evenly by default: one with a 200 x 100 view box drawn into 100 x 100
  // covers 100 x 50, centred, and the rest stays transparent.
  const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
    return std::unexpected(SvgDrawFailure{Stage::kDraw, take_message(error, "")});
  }
  cairo_surface_flush(surface.get());
  std::string png;
  const cairo_status_t status =
      cairo_surface_write_to_png_stream(surface.get(), &append_bytes, &png);
  if (status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(SvgDrawFailure{Stage::kEncode, cairo_status_to_string(status)});
  }
  return png;
}

Result<std::string> render_svg_png(std::string_view svg, std::uint32_t width,
                                   std::uint32_t height) {
  auto png = draw_svg_png(svg, width, height);
  if (png) return std::move(*png);
  // Refers into png, which lives until the function returns.
  const std::string& why = png.error().message;
  switch (png.error().stage) {
    case SvgDrawFailure::Stage::kParse:
      return fail("cannot parse: {}", why.empty() ? "not an SVG document" : why);
    case SvgDrawFailure::Stage::kSurface:
      return fail("cannot allocate the surface");
    case SvgDrawFailure::Stage::kDraw:
      return fail("cannot draw: {}", why.empty() ? "the document did not render" : why);
    // Encoding failures leave the switch and share the "cannot draw" wording below.
    case SvgDrawFailure::Stage::kEncode:
      break;
  }
  return fail("cannot draw: {}", why);
}

}  // namespace nuvra::image_codec
