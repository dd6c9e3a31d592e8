// Result images: the checks in their order with real PNG, JPEG and WebP bytes made here, the
// three-image limit, where the files go, and items left alone.
#include "domain/mcp/result_images.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include "domain/mcp/mcp_test_support.h"
#include "utils/hash.h"

namespace nuvra::domain::mcp {
namespace {

namespace fs = std::filesystem;

using test_support::McpTest;
namespace bj = boost::json;

// Checks the image handling on pictures encoded by the real PNG, JPEG and WebP libraries, so
// signatures, headers and pixel data are genuine. The helpers build single-colour images of a
// chosen size and wrap them as MCP items, which the tests pass through persist_mcp_result_images.
// The tests then compare the text left in each item with the returned paths and the files on disk.
// The fixture gives each test its own data directory, where the images are stored.
std::string png_bytes(std::uint32_t w, std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 0x7f);
  png_alloc_size_t size = 0;
  // With no buffer, libpng only works out the size needed; the second call writes into a string of
  // that length.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second call sets size to the bytes really written, so the string is cut to match.
  out.resize(size);
  return out;
}

std::string jpeg_bytes(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error handler must be in place before jpeg_create_compress, which may already report
  // through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer and size zero makes the library allocate and grow the memory
  // itself. Both variables are final only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  // One row serves all scanlines, so a 5000 x 5000 image needs 15,000 bytes of input instead of
  // 75,000,000.
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3, 0x40);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Copied before the free below: destroying the compressor does not release the output buffer,
  // which belongs to the caller.
  std::string out(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return out;
}

std::string webp_bytes(int w, int h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3, 0x20);
  std::uint8_t* out = nullptr;
  // The stride is w * 3 because the RGB rows follow each other without padding. The library
  // allocates the output, and WebPFree has to release it.
  const std::size_t size = WebPEncodeLosslessRGB(pixels.data(), w, h, w * 3, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

// Always encodes the bytes correctly, so the case with invalid Base64 builds its item by hand.
bj::value image_item(std::string_view mime, std::string_view bytes) {
  return bj::object{{"type", "image"}, {"mimeType", mime}, {"data", base64_encode(bytes)}};
}

std::string item_text(const bj::value& item) { return std::string(item.at("text").as_string()); }

class McpResultImages : public McpTest {};

// Each refused case is built to pass the checks before the one it names, so its reason also shows
// the order in which they run.
TEST_F(McpResultImages, ChecksInOrder) {
  const std::string png = png_bytes(64, 64);
  // Forty bytes keep the PNG signature, so the format check passes and the failure comes from
  // reading the header.
  std::string truncated_png = png.substr(0, 40);
  struct Case {
    std::string name;
    bj::value item;
    std::string reason;  // empty: saved
  };
  std::vector<Case> cases;
  cases.push_back(
      {"gif", image_item("image/gif", "GIF89a"), "only PNG, JPEG and WebP images can be reviewed"});
  cases.push_back(
      {"empty", image_item("image/png", ""), "image exceeds the 4 MB limit or is empty"});
  cases.push_back({"bad base64",
                   bj::object{{"type", "image"}, {"mimeType", "image/png"}, {"data", "@@@@"}},
                   "invalid image encoding"});
  // 4,000,001 bytes encode to exactly 5,333,336 characters, which the Base64 limit still allows,
  // so only the check after decoding catches them.
  cases.push_back({"too big", image_item("image/png", std::string(4'000'001, 'x')),
                   "image exceeds the 4 MB limit"});
  cases.push_back({"png as jpeg", image_item("image/jpeg", png),
                   "image bytes do not match the declared format"});
  cases.push_back({"broken header", image_item("image/png", truncated_png), "invalid image"});
  // One pixel below the minimum side of 64, with a height that is allowed.
  cases.push_back({"too narrow", image_item("image/png", png_bytes(63, 100)),
                   "image dimensions exceed visual-review limits"});
  // Both sides are within 8192, but 25,000,000 pixels exceed the cap of 20,000,000.
  cases.push_back({"too many pixels", image_item("image/jpeg", jpeg_bytes(5000, 5000)),
                   "image dimensions exceed visual-review limits"});
  cases.push_back({"64x64 png", image_item("image/png", png), ""});
  // The widest side allowed, and 8192 x 2441 = 19,996,672 pixels; one more row would make
  // 20,004,864 and go over the cap.
  cases.push_back({"wide jpeg", image_item("image/jpeg", jpeg_bytes(8192, 2441)), ""});
  cases.push_back({"webp", image_item("image/webp", webp_bytes(64, 80)), ""});
  for (Case& c : cases) {
    bj::value result = bj::object{{"result", bj::object{{"content", bj::array{c.item}}}}};
    const std::vector<std::string> saved = persist_mcp_result_images(result);
    const bj::value& item = result.at("result").at("content").at(0);
    // Two members, type and text, show that the media type and Base64 data are gone from the item,
    // whether it was saved or refused.
    EXPECT_EQ(item.as_object().size(), 2u) << c.name;
    if (c.reason.empty()) {
      ASSERT_EQ(saved.size(), 1u) << c.name << ": " << item_text(item);
      EXPECT_EQ(item_text(item),
                "MCP image saved at " + saved[0] + ". Use view_image to inspect it.");
      EXPECT_TRUE(fs::is_regular_file(saved[0])) << c.name;
      // Two levels up from the file, past the folder made for this image alone.
      EXPECT_EQ(fs::path(saved[0]).parent_path().parent_path(), data_dir() / "temp" / "mcp-images");
    } else {
      EXPECT_TRUE(saved.empty()) << c.name;
      EXPECT_EQ(item_text(item), "Image not available: " + c.reason + ".") << c.name;
    }
  }
}

TEST_F(McpResultImages, AtMostThreeAndFilesOfTheirOwn) {
  const std::string png = png_bytes(64, 64);
  bj::array content{bj::object{{"type", "text"}, {"text", "keep me"}},
                    image_item("image/gif", "x")};
  // The list now holds the text at 0, the GIF at 1 and equal PNG images at 2 to 5.
  for (int i = 0; i < 4; ++i) content.push_back(image_item("image/png", png));
  bj::value result = bj::object{{"serverId", "s"}, {"result", bj::object{{"content", content}}}};
  const std::vector<std::string> saved = persist_mcp_result_images(result);
  // The broken one counts: two saved, the last refused by the limit.
  ASSERT_EQ(saved.size(), 2u);
  // The same bytes give the same hash, so only the folder and the random suffix can keep the two
  // files apart.
  EXPECT_NE(saved[0], saved[1]);
  EXPECT_NE(fs::path(saved[0]).parent_path(), fs::path(saved[1]).parent_path());
  const std::string name = fs::path(saved[0]).filename().string();
  EXPECT_TRUE(name.starts_with(sha256_hex_of_bytes(png) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".png"));
  // 64 hex digits, a dash, six random characters and ".png" make 75.
  EXPECT_EQ(name.size(), 64 + 1 + 6 + 4);
  const auto& items = result.at("result").at("content").as_array();
  EXPECT_EQ(item_text(items[0]), "keep me");
  EXPECT_EQ(item_text(items[5]), "Image not available: at most three images per MCP result.");
  EXPECT_EQ(item_text(items[4]), "Image not available: at most three images per MCP result.");
}

TEST_F(McpResultImages, ResourceContentsAndItemsLeftAlone) {
  const std::string png = png_bytes(64, 64);
  // There is no "result" member, so the top level is searched. The first item carries its blob
  // directly, the second has only text, and the third holds its blob in an embedded resource.
  bj::value read = bj::object{
      {"action", "resource.read"},
      {"contents",
       bj::array{bj::object{{"uri", "u"}, {"mimeType", "image/png"}, {"blob", base64_encode(png)}},
                 bj::object{{"uri", "u"}, {"mimeType", "image/png"}, {"text", "x"}},
                 bj::object{{"type", "resource"},
                            {"resource", bj::object{{"mimeType", "image/png"},
                                                    {"blob", base64_encode(png)}}}}}}};
  const std::vector<std::string> saved = persist_mcp_result_images(read);
  EXPECT_EQ(saved.size(), 2u);
  // Despite its image type, the item without a blob keeps its own text and is not counted.
  EXPECT_EQ(read.at("contents").at(1).at("text"), bj::value("x"));
  // Content that is no array is skipped, and comparing with a copy taken beforehand shows that
  // nothing in the value changed.
  bj::value plain = bj::object{{"result", bj::object{{"content", "not a list"}}}};
  const bj::value before = plain;
  EXPECT_TRUE(persist_mcp_result_images(plain).empty());
  EXPECT_EQ(plain, before);
}

}  // namespace
}  // namespace nuvra::domain::mcp
