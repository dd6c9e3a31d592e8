#include "utils/image_codec/rgba_codec.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <string>

namespace nuvra::image_codec {
namespace {

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const SizeCheck& size_ok) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (!size_ok(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

std::optional<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes,
                                     const SizeCheck& size_ok) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  error.manager.output_message = [](j_common_ptr) {};
  RgbaImage out;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      !size_ok(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row =
        out.pixels.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

std::optional<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes,
                                     const SizeCheck& size_ok) {
  int w = 0;
  int h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || !size_ok(w, h)) return std::nullopt;
  RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(),
                          w * 4)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes,
                                     const SizeCheck& size_ok) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    return decode_png(bytes, size_ok);
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return decode_jpeg(bytes, size_ok);
  }
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return decode_webp(bytes, size_ok);
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& rgba) {
  // These pictures are written once and looked at, not archived: the fastest Deflate level and
  // the Sub filter, which keeps flat page areas small at a fraction of the default's cost.
  struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t> out;
    std::string message;
    ~Writer() { png_destroy_write_struct(&png, &info); }
  } w;
  w.png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &w,
      [](png_structp p, png_const_charp text) {
        static_cast<Writer*>(png_get_error_ptr(p))->message = text;
        png_longjmp(p, 1);
      },
      [](png_structp, png_const_charp) {});
  if (w.png == nullptr) return fail("cannot write the PNG: out of memory");
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) return fail("cannot write the PNG: out of memory");
  w.out.reserve(static_cast<std::size_t>(rgba.width) * rgba.height + 1024);
  if (setjmp(png_jmpbuf(w.png)) != 0) return fail("cannot write the PNG: {}", w.message);
  png_set_write_fn(
      w.png, &w,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* self = static_cast<Writer*>(png_get_io_ptr(p));
        self->out.insert(self->out.end(), data, data + size);
      },
      nullptr);
  // A picture without transparency is stored as RGB: the same pixels, a quarter less to pack.
  bool opaque = true;
  for (std::size_t i = 3; i < rgba.pixels.size() && opaque; i += 4) opaque = rgba.pixels[i] == 255;
  png_set_IHDR(w.png, w.info, rgba.width, rgba.height, 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png, 1);
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(w.png, w.info);
  if (opaque) png_set_filler(w.png, 0, PNG_FILLER_AFTER);
  const std::size_t stride = static_cast<std::size_t>(rgba.width) * 4;
  for (std::uint32_t y = 0; y < rgba.height; ++y) {
    png_write_row(w.png, rgba.pixels.data() + y * stride);
  }
  png_write_end(w.png, nullptr);
  return std::move(w.out);
}

}  // namespace nuvra::image_codec
