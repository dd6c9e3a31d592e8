/*
 * Recognises PNG, JPEG and WebP data, reads its size and alpha, decodes it or merely tests that it
 * decodes, and writes PNG and JPEG. decode_rgba goes by the leading bytes and hands over to a
 * decoder that asks the caller's size check before it allocates pixels; the size, alpha and test
 * functions take the format from their caller instead. libjpeg and the PNG writer report fatal
 * errors by a long jump, so the functions using them set a jump point before the main work. The
 * RGB readers share the RGBA decoders, whose result then carries three bytes a pixel until as_rgb
 * moves it out.
 */
#include "utils/image_codec/rgba_codec.h"

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nuvra::image_codec {
namespace {

// `rgb` drops the alpha the way libpng's simplified reader does, and asks libjpeg for RGB.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const SizeCheck& size_ok,
                                    bool rgb = false) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Only the header has been read here, so a refused size costs no pixel memory. The open read
  // state still has to be freed.
  if (!size_ok(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // This replaces the file's own layout with the one wanted, and PNG_IMAGE_SIZE depends on it, so
  // it comes before the allocation: 10 x 4 pixels take 160 bytes as RGBA and 120 as RGB.
  image.format = rgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // Stride 0 means tightly packed rows. With RGB output and no background given, libpng blends
  // transparent pixels onto what the buffer holds, which is zeros, so they turn towards black. On
  // success this call releases the read state itself.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, and the error
// handler casts that to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

std::optional<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const SizeCheck& size_ok,
                                     bool rgb = false) {
  const std::size_t channels = rgb ? 3 : 4;
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  // libjpeg's default handler ends the process, and a replacement must not return to the decoder,
  // so it jumps to the setjmp below.
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  // Keeps the library's messages off stderr.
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
  // Reading the header sets a default output colour space, so the choice is made after it and
  // before decompression starts. The RGBA form is a libjpeg-turbo extension that fills alpha with
  // 255.
  info.out_color_space = rgb ? JCS_RGB : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  // The output dimensions are valid only once decompression has started.
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * channels);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row =
        out.pixels.data() + static_cast<std::size_t>(info.output_scanline) * out.width * channels;
    // Each call advances output_scanline, from which the next row's address is worked out. Data
    // that ends early raises only a warning, so a cut-off file can still return a picture whose
    // remainder the decoder filled in.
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
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0 || !size_ok(w, h)) {
    return std::nullopt;
  }
  RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  // The decoder writes straight into the vector and gives null on damaged data or when the buffer
  // is too small for the stride and height.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(),
                          w * 4)) {
    return std::nullopt;
  }
  return out;
}

// As with JpegError, the manager must come first for the casts in the handlers. ended_early
// carries a warning from the message handler to the row loop.
struct JpegCheckError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool ended_early = false;
};

// Reads the header and, when asked, every scan line into one row from the decoder's own pool:
// no object with a destructor lives between setjmp and the decoder calls.
bool jpeg_check(std::span<const std::uint8_t> bytes, ImageSize* size, const DecodeCheck* check) {
  jpeg_decompress_struct info{};
  JpegCheckError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegCheckError*>(c->err)->jump, 1);
  };
  // Negative levels are warnings, others are trace messages. Only the warning for a premature end
  // of data is noted; the rest are dropped, so other recoverable damage does not fail the check.
  error.manager.emit_message = [](j_common_ptr c, int level) {
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
      reinterpret_cast<JpegCheckError*>(c->err)->ended_early = true;
    }
  };
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The memory manager exists only after jpeg_create_decompress, so the limit cannot be set
  // earlier.
  if (check && check->jpeg_memory_limit > 0) info.mem->max_memory_to_use = check->jpeg_memory_limit;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (size) *size = {info.image_width, info.image_height};
  if (check) {
    const bool stop_short = check->jpeg_short_data_fails;
    if (check->jpeg_as_rgba) info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The row belongs to the decoder's image pool and goes away with it, on the error jump too.
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
        static_cast<JDIMENSION>(info.output_width * info.output_components), 1);
    // A progressive file is read in full by jpeg_start_decompress, so the flag may be set before
    // the first row; the loop then does not run at all.
    while (info.output_scanline < info.output_height && !(stop_short && error.ended_early)) {
      if (jpeg_read_scanlines(&info, rows, 1) != 1) {
        jpeg_destroy_decompress(&info);
        return false;
      }
    }
    // Tested again because the loop also ends normally when the warning came with the last row.
    if (stop_short && error.ended_early) {
      jpeg_destroy_decompress(&info);
      return false;
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

// Each length test comes before the bytes are read, so short or empty data gives kOther. For WebP,
// bytes 4 to 7 hold the RIFF chunk length and are not compared.
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    return ImageFormat::kPng;
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return ImageFormat::kJpeg;
  }
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return ImageFormat::kWebp;
  }
  return ImageFormat::kOther;
}

std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng: {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        return std::nullopt;
      }
      const ImageSize size{image.width, image.height};
      png_image_free(&image);
      return size;
    }
    case ImageFormat::kJpeg: {
      ImageSize size;
      // Without a DecodeCheck, jpeg_check stops after the header.
      if (!jpeg_check(bytes, &size, nullptr)) return std::nullopt;
      return size;
    }
    case ImageFormat::kWebp: {
      int w = 0;
      int h = 0;
      if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0) {
        return std::nullopt;
      }
      return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    case ImageFormat::kOther:
      break;
  }
  return std::nullopt;
}

bool image_has_alpha(std::span<const std::uint8_t> bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng: {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
      // Opening the file sets format to describe its own pixels, so the flag is read before
      // anything overwrites it.
      const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
      png_image_free(&image);
      return alpha;
    }
    case ImageFormat::kWebp: {
      WebPBitstreamFeatures features{};
      return WebPGetFeatures(bytes.data(), bytes.size(), &features) == VP8_STATUS_OK &&
             features.has_alpha != 0;
    }
    case ImageFormat::kJpeg:
    case ImageFormat::kOther:
      break;
  }
  return false;
}

// Only the WebP branch uses size, to allocate its buffer; a size smaller than the picture's makes
// that decoder fail. PNG and JPEG take theirs from the data. For 1000 x 800, PNG needs 800,000
// bytes here, WebP 3,200,000 and JPEG a single row beside the decoder's own memory.
bool image_decodes(std::span<const std::uint8_t> bytes, ImageFormat format, ImageSize size,
                   const DecodeCheck& check) {
  const auto pixels = static_cast<std::size_t>(size.width) * size.height;
  switch (format) {
    case ImageFormat::kPng: {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
      image.format = PNG_FORMAT_GRAY;  // one byte a pixel: the least memory that decodes all
      std::vector<std::uint8_t> gray(PNG_IMAGE_SIZE(image));
      const bool read = png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr) != 0;
      png_image_free(&image);
      return read;
    }
    case ImageFormat::kJpeg:
      return jpeg_check(bytes, nullptr, &check);
    case ImageFormat::kWebp: {
      std::vector<std::uint8_t> rgba(pixels * 4);
      return WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(),
                                static_cast<int>(size.width) * 4) != nullptr;
    }
    case ImageFormat::kOther:
      break;
  }
  return false;
}

// The decoders call size_ok without testing it, so it must hold a callable: an empty std::function
// throws.
std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes,
                                     const SizeCheck& size_ok) {
  switch (sniff_image_format(bytes)) {
    case ImageFormat::kPng:
      return decode_png(bytes, size_ok);
    case ImageFormat::kJpeg:
      return decode_jpeg(bytes, size_ok);
    case ImageFormat::kWebp:
      return decode_webp(bytes, size_ok);
    case ImageFormat::kOther:
      break;
  }
  return std::nullopt;
}

namespace {

bool any_size(std::uint64_t, std::uint64_t) { return true; }

// Converts nothing: the pixels must already be three bytes each, as the decoders leave them when
// rgb is true. The buffer is moved, not copied.
std::optional<RgbImage> as_rgb(std::optional<RgbaImage> image) {
  if (!image) return std::nullopt;
  return RgbImage{image->width, image->height, std::move(image->pixels)};
}

}  // namespace

std::optional<RgbImage> decode_png_rgb(std::span<const std::uint8_t> bytes) {
  return as_rgb(decode_png(bytes, any_size, true));
}

std::optional<RgbImage> decode_jpeg_rgb(std::span<const std::uint8_t> bytes) {
  return as_rgb(decode_jpeg(bytes, any_size, true));
}

// The pixels must hold width * height * 3 bytes, as rows are read by address with no check of the
// vector's size.
std::optional<std::string> encode_jpeg_rgb(const RgbImage& image, int quality) {
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&info);
  // Given a null buffer, libjpeg allocates one with malloc and replaces it as the output grows. It
  // belongs to the caller, hence std::free rather than delete.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also load the quantisation
  // tables for a standard quality, so the caller's quality has to follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, but compression only reads the row.
    unsigned char* row = const_cast<unsigned char*>(image.pixels.data()) +
                         static_cast<std::size_t>(info.next_scanline) * image.width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress, so the copy is made here, before
  // the buffer is freed.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& rgba) {
  // These pictures are written once and looked at, not archived: the fastest Deflate level and
  // the Sub filter, which keeps flat page areas small at a fraction of the default's cost.
  struct Writer {
    // Both pointers start null, which png_destroy_write_struct accepts, so the destructor works on
    // every return, including those before creation has finished.
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t> out;
    std::string message;
    ~Writer() { png_destroy_write_struct(&png, &info); }
  } w;
  w.png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &w,
      [](png_structp p, png_const_charp text) {
        // The text is kept for the failure return at the jump point; like libjpeg's handler, this
        // one must not return.
        static_cast<Writer*>(png_get_error_ptr(p))->message = text;
        png_longjmp(p, 1);
      },
      [](png_structp, png_const_charp) {});
  if (w.png == nullptr) return fail("cannot write the PNG: out of memory");
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) return fail("cannot write the PNG: out of memory");
  // A starting guess of one byte a pixel plus 1024, such as 308,224 for 640 x 480; the vector
  // grows if the output needs more.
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
  // Looks at bytes 3, 7, 11 and so on, and stops at the first alpha below 255.
  for (std::size_t i = 3; i < rgba.pixels.size() && opaque; i += 4) opaque = rgba.pixels[i] == 255;
  png_set_IHDR(w.png, w.info, rgba.width, rgba.height, 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png, 1);
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(w.png, w.info);
  // The rows still hold four bytes a pixel; this makes libpng skip the fourth. It must follow
  // png_write_info, since libpng decides by the colour type already written.
  if (opaque) png_set_filler(w.png, 0, PNG_FILLER_AFTER);
  const std::size_t stride = static_cast<std::size_t>(rgba.width) * 4;
  for (std::uint32_t y = 0; y < rgba.height; ++y) {
    png_write_row(w.png, rgba.pixels.data() + y * stride);
  }
  png_write_end(w.png, nullptr);
  // A member is not moved implicitly on return, so without std::move the whole PNG would be
  // copied.
  return std::move(w.out);
}

}  // namespace nuvra::image_codec
