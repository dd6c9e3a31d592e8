// Image checks of MCP results, and the image files.
#include "domain/mcp/result_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <boost/json.hpp>

#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/text.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Takes images out of MCP results, checks them and stores them as files, leaving text items in
// their place. persist_mcp_result_images walks the lists, image_of recognises an image item, and
// check_and_save tests it from the cheapest check to the full pixel decode before writing
// anything. A failed check comes back as a short reason that ends up in the replacement text, so
// one bad image does not stop the others. The format names returned here are compared with the
// table of accepted formats.
std::optional<std::string> sniff_image_format(std::string_view bytes) {
  switch (image_codec::sniff_image_format(image_codec::byte_span(bytes))) {
    case image_codec::ImageFormat::kPng:
      return "png";
    case image_codec::ImageFormat::kJpeg:
      return "jpeg";
    case image_codec::ImageFormat::kWebp:
      return "webp";
    case image_codec::ImageFormat::kOther:
      break;
  }
  return std::nullopt;
}

namespace {

using Dimensions = image_codec::ImageSize;

// Ties a declared media type to what the bytes must prove. The name has to equal the one
// sniff_image_format returns, or all images of that format would be refused.
struct Format {
  std::string_view mime;
  std::string_view name;
  std::string_view extension;
  image_codec::ImageFormat codec;
};
constexpr Format kFormats[] = {{"image/png", "png", ".png", image_codec::ImageFormat::kPng},
                               {"image/jpeg", "jpeg", ".jpg", image_codec::ImageFormat::kJpeg},
                               {"image/webp", "webp", ".webp", image_codec::ImageFormat::kWebp}};

// Compares exactly, so "image/jpg" and "image/PNG" are not accepted. The pointer leads into a
// constant table and stays valid.
const Format* accepted_format(std::string_view mime) {
  for (const Format& f : kFormats) {
    if (f.mime == mime) return &f;
  }
  return nullptr;
}

// The RGBA conversion is kept so that a JPEG without one (CMYK) is refused as before.
bool decode_pixels(const std::string& data, image_codec::ImageFormat format, const Dimensions& d) {
  // Widened to 64 bits before multiplying, at four bytes a pixel. The limit of 100,663,296 bytes
  // is 25,165,824 pixels, above the cap of 20,000,000 checked earlier, so it comes into play only
  // if that cap is raised.
  if (static_cast<std::uint64_t>(d.width) * d.height * 4 > kImagePixelMemory) return false;
  return image_codec::image_decodes(image_codec::byte_span(data), format, d,
                                    {.jpeg_as_rgba = true});
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread, so concurrent calls need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both ends are included, hence the minus one: indexes run from 0 to 61.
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
  // Checked before decoding to bound the memory used. 5,333,336 characters are the padded Base64
  // of 4,000,000 bytes, but can decode to as many as 4,000,002, so the decoded size is checked
  // again below.
  if (base64.empty() || base64.size() > kMaxImageBase64Chars) {
    return std::unexpected("image exceeds the 4 MB limit or is empty");
  }
  auto decoded = base64_decode(base64);
  if (!decoded) return std::unexpected("invalid image encoding");
  const std::string& data = *decoded;
  if (data.size() > kMaxImageBytes) return std::unexpected("image exceeds the 4 MB limit");
  // The declared type alone is not enough: PNG bytes labelled image/jpeg stop here.
  if (sniff_image_format(data) != std::optional<std::string>(std::string(format->name))) {
    return std::unexpected("image bytes do not match the declared format");
  }
  // Reads the size from the header, so oversized pictures are refused before their pixels are
  // unpacked.
  const std::optional<Dimensions> dims =
      image_codec::read_image_size(image_codec::byte_span(data), format->codec);
  if (!dims) return std::unexpected("invalid image");
  // Sides and area are limited separately: 5000 x 5000 has allowed sides but 25,000,000 pixels,
  // and is refused.
  if (dims->width < kMinImageSide || dims->height < kMinImageSide || dims->width > kMaxImageSide ||
      dims->height > kMaxImageSide ||
      static_cast<std::uint64_t>(dims->width) * dims->height > kMaxImagePixels) {
    return std::unexpected("image dimensions exceed visual-review limits");
  }
  if (!decode_pixels(data, format->codec, *dims)) {
    return std::unexpected("invalid or over-budget image pixels");
  }
  // A new folder for each image keeps equal images from the same result apart.
  const fs::path folder = storage_plane::temp_dir() / "mcp-images" / new_uuid_v4();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("could not create the MCP image directory");
  const fs::path file =
      folder / (sha256_hex_of_bytes(data) + "-" + random_suffix() + std::string(format->extension));
  // O_EXCL makes the call fail instead of opening an existing file or following a link. Mode 0600
  // limits access to the owner, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("could not create the MCP image file");
  std::size_t written = 0;
  // write() may take only part of the data, so the loop continues from what was written. An
  // interrupted call is retried; zero counts as failure, since it would otherwise loop for ever.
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
  // close() can report a write error that came late, so the file counts as saved only after it
  // succeeds.
  if (::close(fd) != 0) {
    fs::remove(file, ec);
    return std::unexpected("could not retain the MCP image");
  }
  // The path goes into JSON text, which must be UTF-8.
  return utf8_lossy(file.string());
}

std::string text_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The media type and Base64 data of an image item, or none for any other item.
std::optional<std::pair<std::string, std::string>> image_of(const bj::object& item) {
  // An item of type "image" counts even when its members are missing. They read as empty strings,
  // so it is later replaced with a reason instead of being passed over.
  if (text_member(item, "type") == "image") {
    return std::make_pair(text_member(item, "mimeType"), text_member(item, "data"));
  }
  // Otherwise the media type and blob sit in the item itself, as in resource contents, or in its
  // "resource" member when it is an embedded resource.
  const bj::object* holder = &item;
  if (text_member(item, "type") == "resource") {
    const bj::value* resource = item.if_contains("resource");
    holder = resource ? resource->if_object() : nullptr;
    if (!holder) return std::nullopt;
  }
  const bj::value* mime = holder->if_contains("mimeType");
  if (!mime || !mime->is_string()) return std::nullopt;
  const std::string_view type = mime->get_string();
  // A blob is required, so a resource with an image type but only text is left as it is.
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
  // A tool-call object wraps the server's result in "result", while a resource read has its
  // contents at the top, so the search moves inward only when that member exists.
  bj::value* target = &result;
  if (bj::object* object = result.if_object()) {
    if (bj::value* inner = object->if_contains("result")) target = inner;
  }
  bj::object* searched = target->if_object();
  if (!searched) return saved;
  // Counts across both lists and includes images that fail a check. With one bad image and four
  // good ones, two are saved and the last two are refused unchecked.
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
      // The text is built before the path is moved into the list. Assigning the item also destroys
      // the object that was inspected, which is possible because image_of returned copies.
      item = text_item("MCP image saved at " + *file + ". Use view_image to inspect it.");
      saved.push_back(std::move(*file));
    }
  }
  return saved;
}

}  // namespace nuvra::domain::mcp
