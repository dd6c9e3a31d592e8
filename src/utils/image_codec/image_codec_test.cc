// The codec's format sniffing, header sizes, decode checks and their JPEG choices, the RGB
// readers and the JPEG writer, and the stages at which SVG drawing stops.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>

#include "utils/image_codec/rgba_codec.h"
#include "utils/image_codec/svg_render.h"

namespace nuvra::image_codec {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A gradient, so that truncation leaves real scan data missing rather than a flat field.
RgbaImage gradient(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
  // Widening the width first keeps the product from wrapping in 32 bits.
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // `i` is a byte offset, four per pixel, and the values wrap at 256: the second pixel, at 4, gets
  // 28, 0 and 53.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<std::uint8_t>(i * 7);
    image.pixels[i + 1] = static_cast<std::uint8_t>(i / 5);
    image.pixels[i + 2] = static_cast<std::uint8_t>(i * 13 + 1);
    image.pixels[i + 3] = alpha;
  }
  return image;
}

std::string png_of(const RgbaImage& image) { return as_text(*encode_png(image)); }

std::string jpeg_of(std::uint32_t width, std::uint32_t height) {
  RgbaImage rgba = gradient(width, height);
  RgbImage rgb{width, height, {}};
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    // Copies three bytes of each four, leaving the alpha out, as the JPEG writer takes RGB.
    rgb.pixels.insert(rgb.pixels.end(), rgba.pixels.begin() + i, rgba.pixels.begin() + i + 3);
  }
  return *encode_jpeg_rgb(rgb, 90);
}

// The manager has to stay the first member: error_exit gets only a pointer to it and casts that
// back to the whole struct to reach `jump`.
struct FixtureJpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// CMYK, which libjpeg cannot turn into RGBA, or progressive RGB, whose whole-picture coefficient
// buffer is what a memory limit refuses.
std::string fixture_jpeg(std::uint32_t width, std::uint32_t height, bool cmyk) {
  const int components = cmyk ? 4 : 3;
  jpeg_compress_struct info{};
  FixtureJpegError error{};
  // Set before jpeg_create_compress, which may itself report an error through it.
  info.err = jpeg_std_error(&error.manager);
  // libjpeg's default handler exits the process, and a replacement must not return, so it jumps
  // back to the setjmp below.
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<FixtureJpegError*>(c->err)->jump, 1);
  };
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Built before setjmp, so a jump back does not skip its destructor. The one row serves as every
  // line of the picture.
  std::vector<unsigned char> row(std::size_t{width} * components);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 37);
  // setjmp returns 0 the first time and 1 after an error; the fixture is then an empty string.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; the progressive script follows
  // because it builds on them.
  jpeg_set_defaults(&info);
  if (!cmyk) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  // The copy waits for jpeg_finish_compress, which flushes the last data and sets the final
  // `buffer` and `size`. The buffer is malloc memory that libjpeg leaves to the caller, so it is
  // freed separately from the compressor.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

std::string webp_of(const RgbaImage& image) {
  std::uint8_t* out = nullptr;
  // The stride is in bytes, four per pixel. The output is allocated by the library and goes back
  // through WebPFree.
  const std::size_t size = WebPEncodeLosslessRGBA(
      image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.width * 4), &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Cut inside the scan data, far enough in that the header still reads.
std::string cut(const std::string& bytes) { return bytes.substr(0, bytes.size() * 2 / 3); }

// The PNG row with seven bytes is one short of the eight-byte signature, and the JPEG row with FF
// D8 stops after the start marker; neither may be taken for its format.
TEST(ImageCodecTest, SniffsByTheFirstBytesAlone) {
  const struct {
    std::string bytes;
    ImageFormat format;
  } cases[] = {
      {png_of(gradient(2, 2)), ImageFormat::kPng},
      {jpeg_of(2, 2), ImageFormat::kJpeg},
      {webp_of(gradient(2, 2)), ImageFormat::kWebp},
      {std::string("\x89PNG\r\n\x1a", 7), ImageFormat::kOther},
      {"\xFF\xD8", ImageFormat::kOther},
      {"RIFF\0\0\0\0WAVE", ImageFormat::kOther},
      {"GIF89a", ImageFormat::kOther},
      {"", ImageFormat::kOther},
  };
  for (const auto& c : cases) {
    // The length is printed on failure instead of the bytes, which are binary.
    EXPECT_EQ(sniff_image_format(byte_span(c.bytes)), c.format) << c.bytes.size();
  }
}

// Size and decoding are checked apart because they can disagree: a file cut in its scan data still
// gives its size from the header. The twelve-byte PNG ends before the width field, so it gives
// neither.
TEST(ImageCodecTest, HeaderSizesAndWhetherEveryPixelDecodes) {
  const std::string png = png_of(gradient(40, 30));
  const std::string jpeg = jpeg_of(48, 32);
  const std::string webp = webp_of(gradient(20, 10));
  // Held whole as 16-bit coefficients, with libjpeg's default halving of chroma both ways, this
  // takes 256 × 256 × 1.5 × 2 = 196,608 bytes: far over the 1,024-byte limit and far under the 64
  // MiB one.
  const std::string progressive = fixture_jpeg(256, 256, false);
  const struct {
    const char* name;
    std::string bytes;
    ImageFormat format;
    // Empty means the header itself must be refused.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    DecodeCheck check;
    bool decodes;
  } cases[] = {
      {"png", png, ImageFormat::kPng, {{40, 30}}, {}, true},
      {"jpeg", jpeg, ImageFormat::kJpeg, {{48, 32}}, {}, true},
      {"webp", webp, ImageFormat::kWebp, {{20, 10}}, {}, true},
      {"png cut short", cut(png), ImageFormat::kPng, {{40, 30}}, {}, false},
      {"webp cut short", cut(webp), ImageFormat::kWebp, {{20, 10}}, {}, false},
      // libjpeg pads a short file out by default; the stricter check refuses it.
      {"jpeg cut short", cut(jpeg), ImageFormat::kJpeg, {{48, 32}}, {}, true},
      {"jpeg cut short, strict",
       cut(jpeg),
       ImageFormat::kJpeg,
       {{48, 32}},
       {.jpeg_short_data_fails = true},
       false},
      {"jpeg whole, strict",
       jpeg,
       ImageFormat::kJpeg,
       {{48, 32}},
       {.jpeg_short_data_fails = true},
       true},
      {"progressive jpeg over its memory limit",
       progressive,
       ImageFormat::kJpeg,
       {{256, 256}},
       {.jpeg_memory_limit = 1024},
       false},
      {"progressive jpeg within a large limit",
       progressive,
       ImageFormat::kJpeg,
       {{256, 256}},
       {.jpeg_memory_limit = 64L * 1024 * 1024},
       true},
      {"cmyk jpeg as stored", fixture_jpeg(8, 8, true), ImageFormat::kJpeg, {{8, 8}}, {}, true},
      {"cmyk jpeg as rgba",
       fixture_jpeg(8, 8, true),
       ImageFormat::kJpeg,
       {{8, 8}},
       {.jpeg_as_rgba = true},
       false},
      {"png header only", png.substr(0, 12), ImageFormat::kPng, std::nullopt, {}, false},
      {"jpeg header only", "\xFF\xD8\xFF\xE0", ImageFormat::kJpeg, std::nullopt, {}, false},
      {"png read as jpeg", png, ImageFormat::kJpeg, std::nullopt, {}, false},
      {"other", png, ImageFormat::kOther, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = read_image_size(byte_span(c.bytes), c.format);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    // Stays zero when no size was read; image_decodes is still called then and has to answer
    // false.
    ImageSize given{};
    if (size) {
      EXPECT_EQ(std::make_pair(size->width, size->height), *c.size);
      given = *size;
    }
    EXPECT_EQ(image_decodes(byte_span(c.bytes), c.format, given, c.check), c.decodes);
  }
}

TEST(ImageCodecTest, RgbReadersKeepToTheirFormatAndDropTransparency) {
  const std::string png = png_of(gradient(5, 3, 255));
  const std::string jpeg = jpeg_of(6, 4);
  const auto from_png = decode_png_rgb(byte_span(png));
  ASSERT_TRUE(from_png);
  EXPECT_EQ(from_png->width, 5u);
  EXPECT_EQ(from_png->height, 3u);
  ASSERT_EQ(from_png->pixels.size(), 5u * 3 * 3);
  const RgbaImage source = gradient(5, 3);
  // PNG is lossless, so all 15 pixels must match exactly, three bytes a pixel on one side and four
  // on the other. The JPEG below is lossy, so only its byte count is compared.
  for (std::size_t p = 0; p < 15; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_EQ(from_png->pixels[p * 3 + c], source.pixels[p * 4 + c]) << p;
    }
  }
  const auto from_jpeg = decode_jpeg_rgb(byte_span(jpeg));
  ASSERT_TRUE(from_jpeg);
  EXPECT_EQ(from_jpeg->pixels.size(), 6u * 4 * 3);
  // Each reader has to refuse the other formats instead of sniffing and decoding them anyway.
  EXPECT_FALSE(decode_png_rgb(byte_span(jpeg)));
  EXPECT_FALSE(decode_jpeg_rgb(byte_span(png)));
  EXPECT_FALSE(decode_jpeg_rgb(byte_span(webp_of(gradient(2, 2)))));

  // A half-transparent PNG still comes back as three bytes a pixel.
  const auto faded = decode_png_rgb(byte_span(png_of(gradient(4, 4, 128))));
  ASSERT_TRUE(faded);
  // Only the size is asserted, so the test does not fix how transparency affects the colours.
  EXPECT_EQ(faded->pixels.size(), 4u * 4 * 3);
}

TEST(ImageCodecTest, SvgDrawingNamesTheStageThatFailed) {
  const std::string square = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4">)"
                             R"(<rect width="4" height="4" fill="red"/></svg>)";
  const auto drawn = draw_svg_png(square, 8, 8);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(sniff_image_format(byte_span(*drawn)), ImageFormat::kPng);
  // Both entry points must give the same bytes; they differ in how they report failure, one with a
  // stage and a message, the other with a single text.
  EXPECT_EQ(*drawn, *render_svg_png(square, 8, 8));

  const auto unparsed = draw_svg_png("<svg", 8, 8);
  // The assertion stops the test here, since error() is read next and needs a failed result.
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().stage, SvgDrawFailure::Stage::kParse);
  EXPECT_FALSE(unparsed.error().message.empty());
  EXPECT_TRUE(render_svg_png("<svg", 8, 8).error().text().starts_with("cannot parse: "));

  // Beyond what an image surface can hold.
  const auto too_large = draw_svg_png(square, 100000, 8);
  ASSERT_FALSE(too_large);
  // The same square parsed and drew at 8 by 8 above, so only the requested width can make this
  // fail, at a later stage than the parse.
  EXPECT_EQ(too_large.error().stage, SvgDrawFailure::Stage::kSurface);
  EXPECT_EQ(render_svg_png(square, 100000, 8).error().text(), "cannot allocate the surface");
}

}  // namespace
}  // namespace nuvra::image_codec
