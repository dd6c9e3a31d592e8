// Image checks with libpng, libjpeg-turbo and libwebp, and the image files.
#include "domain/mcp/result_images.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <random>

#include <boost/json.hpp>

#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::optional<std::string> sniff_image_format(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return "png";
  }
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 &&
      static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return "jpeg";
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return "webp";
  }
  return std::nullopt;
}

namespace {

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Format {
  std::string_view mime;
  std::string_view name;
  std::string_view extension;
};
constexpr Format kFormats[] = {
    {"image/png", "png", ".png"}, {"image/jpeg", "jpeg", ".jpg"}, {"image/webp", "webp", ".webp"}};

const Format* accepted_format(std::string_view mime) {
  for (const Format& f : kFormats) {
    if (f.mime == mime) return &f;
  }
  return nullptr;
}

const unsigned char* bytes_of(const std::string& data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// ---- PNG ----
std::optional<Dimensions> png_header(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  Dimensions d{image.width, image.height};
  png_image_free(&image);
  return d;
}

bool png_pixels(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  const bool read = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return read;
}

// ---- JPEG ----
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_jump(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void jpeg_silent(j_common_ptr) {}

// Reads the header and, when asked, every scan line into one reused row. No object with a
// destructor lives between setjmp and the decoder calls.
bool jpeg_read(const std::string& data, Dimensions& dims, bool decode) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = &jpeg_jump;
  errors.manager.output_message = &jpeg_silent;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes_of(data), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  dims = {info.image_width, info.image_height};
  if (decode) {
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The row comes from the decoder's own pool: a longjmp must not skip a destructor.
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                info.output_width * 4, 1);
    while (info.output_scanline < info.output_height) {
      if (jpeg_read_scanlines(&info, rows, 1) != 1) {
        jpeg_destroy_decompress(&info);
        return false;
      }
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- WebP ----
std::optional<Dimensions> webp_header(const std::string& data) {
  int w = 0;
  int h = 0;
  if (!WebPGetInfo(bytes_of(data), data.size(), &w, &h) || w <= 0 || h <= 0) return std::nullopt;
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

bool webp_pixels(const std::string& data, const Dimensions& d) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(d.width) * d.height * 4);
  return WebPDecodeRGBAInto(bytes_of(data), data.size(), pixels.data(), pixels.size(),
                            static_cast<int>(d.width * 4)) != nullptr;
}

std::optional<Dimensions> read_header(const std::string& data, std::string_view format) {
  if (format == "png") return png_header(data);
  if (format == "webp") return webp_header(data);
  Dimensions d;
  if (!jpeg_read(data, d, false)) return std::nullopt;
  return d;
}

bool decode_pixels(const std::string& data, std::string_view format, const Dimensions& d) {
  if (static_cast<std::uint64_t>(d.width) * d.height * 4 > kImagePixelMemory) return false;
  if (format == "png") return png_pixels(data);
  if (format == "webp") return webp_pixels(data, d);
  Dimensions ignored;
  return jpeg_read(data, ignored, true);
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[pick(engine)]);
  return out;
}

// The saved file's path, or the reason of the not-available item.
std::expected<std::string, std::string_view> check_and_save(std::string_view mime,
                                                            std::string_view base64) {
  const Format* format = accepted_format(mime);
  if (!format) return std::unexpected("only PNG, JPEG and WebP images can be reviewed");
  if (base64.empty() || base64.size() > kMaxImageBase64Chars) {
    return std::unexpected("image exceeds the 4 MB limit or is empty");
  }
  auto decoded = base64_decode(base64);
  if (!decoded) return std::unexpected("invalid image encoding");
  const std::string& data = *decoded;
  if (data.size() > kMaxImageBytes) return std::unexpected("image exceeds the 4 MB limit");
  if (sniff_image_format(data) != std::optional<std::string>(std::string(format->name))) {
    return std::unexpected("image bytes do not match the declared format");
  }
  const std::optional<Dimensions> dims = read_header(data, format->name);
  if (!dims) return std::unexpected("invalid image");
  if (dims->width < kMinImageSide || dims->height < kMinImageSide || dims->width > kMaxImageSide ||
      dims->height > kMaxImageSide ||
      static_cast<std::uint64_t>(dims->width) * dims->height > kMaxImagePixels) {
    return std::unexpected("image dimensions exceed visual-review limits");
  }
  if (!decode_pixels(data, format->name, *dims)) {
    return std::unexpected("invalid or over-budget image pixels");
  }
  const fs::path folder = storage_plane::temp_dir() / "mcp-images" / new_uuid_v4();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("could not create the MCP image directory");
  const fs::path file =
      folder / (sha256_hex_of_bytes(data) + "-" + random_suffix() + std::string(format->extension));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("could not create the MCP image file");
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fs::remove(file, ec);
      return std::unexpected("could not save the MCP image");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    fs::remove(file, ec);
    return std::unexpected("could not retain the MCP image");
  }
  return utf8_lossy(file.string());
}

std::string text_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The media type and Base64 data of an image item, or none for any other item.
std::optional<std::pair<std::string, std::string>> image_of(const bj::object& item) {
  if (text_member(item, "type") == "image") {
    return std::make_pair(text_member(item, "mimeType"), text_member(item, "data"));
  }
  const bj::object* holder = &item;
  if (text_member(item, "type") == "resource") {
    const bj::value* resource = item.if_contains("resource");
    holder = resource ? resource->if_object() : nullptr;
    if (!holder) return std::nullopt;
  }
  const bj::value* mime = holder->if_contains("mimeType");
  if (!mime || !mime->is_string()) return std::nullopt;
  const std::string_view type = mime->get_string();
  if (type.size() <= 5 || !type.starts_with("image/") || !holder->contains("blob")) {
    return std::nullopt;
  }
  return std::make_pair(std::string(type), text_member(*holder, "blob"));
}

bj::value text_item(std::string text) {
  return bj::object{{"type", "text"}, {"text", std::move(text)}};
}

}  // namespace

std::vector<std::string> persist_mcp_result_images(bj::value& result) {
  std::vector<std::string> saved;
  bj::value* target = &result;
  if (bj::object* object = result.if_object()) {
    if (bj::value* inner = object->if_contains("result")) target = inner;
  }
  bj::object* searched = target->if_object();
  if (!searched) return saved;
  std::size_t seen = 0;
  for (std::string_view key : {"content", "contents"}) {
    bj::value* list = searched->if_contains(key);
    if (!list || !list->is_array()) continue;
    for (bj::value& item : list->get_array()) {
      const bj::object* object = item.if_object();
      if (!object) continue;
      auto image = image_of(*object);
      if (!image) continue;
      if (++seen > kMaxImagesPerResult) {
        item = text_item("Image not available: at most three images per MCP result.");
        continue;
      }
      auto file = check_and_save(image->first, image->second);
      if (!file) {
        item = text_item("Image not available: " + std::string(file.error()) + ".");
        continue;
      }
      item = text_item("MCP image saved at " + *file + ". Use view_image to inspect it.");
      saved.push_back(std::move(*file));
    }
  }
  return saved;
}

}  // namespace nuvra::domain::mcp
