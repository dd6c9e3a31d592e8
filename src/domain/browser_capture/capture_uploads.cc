/*
 * Keeps uploaded capture pictures on disk until they are used, one folder per upload.
 * store_capture_upload makes quick checks on size and format, clears out stale uploads and returns
 * a reference; capture_upload_path turns that reference back into a file path. load_stored_upload
 * later does the costly part, decoding the whole picture before its bytes and dimensions are
 * handed on. The folder tree is the only state, so references stay usable across restarts until
 * they are removed or purged.
 */
#include "domain/browser_capture/capture_uploads.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "domain/browser_extension/bridge_state.h"
#include "storage/atomic_file.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/logging.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace fs = std::filesystem;
using storage::nuvra_note_capture::NoteCaptureError;
using Kind = NoteCaptureError::Kind;

constexpr std::string_view kUploadPrefix = "upload-";

// Width times height, checked apart from the file size because a small file can unpack into a huge
// picture: 8000 x 5000 just passes, 8000 x 5001 does not.
constexpr std::uint64_t kCapturePixelLimit = 40'000'000;
constexpr long kDecodeMemoryLimit = 512L * 1024 * 1024;

// Written out case by case, so the two enums need not share values or order.
image_codec::ImageFormat codec_format(CaptureImageFormat format) {
  switch (format) {
    case CaptureImageFormat::kPng:
      return image_codec::ImageFormat::kPng;
    case CaptureImageFormat::kJpeg:
      return image_codec::ImageFormat::kJpeg;
    case CaptureImageFormat::kWebp:
      return image_codec::ImageFormat::kWebp;
    case CaptureImageFormat::kOther:
      break;
  }
  return image_codec::ImageFormat::kOther;
}

// The whole picture decoded once and dropped: a header alone does not prove the data. A JPEG
// that stops before its end fails too, where the library alone would pad it out.
bool capture_image_decodes(CaptureImageFormat format, std::string_view bytes,
                           std::pair<std::uint32_t, std::uint32_t> size) {
  // The size read from the header goes along with the bytes, so callers need to have read it
  // first.
  return image_codec::image_decodes(
      image_codec::byte_span(bytes), codec_format(format), {size.first, size.second},
      {.jpeg_memory_limit = kDecodeMemoryLimit, .jpeg_short_data_fails = true});
}

}  // namespace

CaptureImageFormat detect_capture_image_format(std::string_view b) {
  switch (image_codec::sniff_image_format(image_codec::byte_span(b))) {
    case image_codec::ImageFormat::kPng:
      return CaptureImageFormat::kPng;
    case image_codec::ImageFormat::kJpeg:
      return CaptureImageFormat::kJpeg;
    case image_codec::ImageFormat::kWebp:
      return CaptureImageFormat::kWebp;
    case image_codec::ImageFormat::kOther:
      break;
  }
  return CaptureImageFormat::kOther;
}

std::string_view capture_image_extension(CaptureImageFormat format) {
  switch (format) {
    case CaptureImageFormat::kPng:
      return "png";
    case CaptureImageFormat::kJpeg:
      return "jpg";
    case CaptureImageFormat::kWebp:
      return "webp";
    case CaptureImageFormat::kOther:
      break;
  }
  // A format that is not accepted has no extension; the result is empty, not a guess.
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_image_size(CaptureImageFormat format,
                                                                          std::string_view bytes) {
  const auto size =
      image_codec::read_image_size(image_codec::byte_span(bytes), codec_format(format));
  if (!size) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>(size->width, size->height);
}

fs::path capture_uploads_root() {
  return browser_extension::extension_state_dir() / "capture-uploads";
}

// The one place where a reference becomes a path. The rest after the prefix must be a valid
// operation id, so arbitrary text is not joined onto the uploads folder.
std::optional<fs::path> capture_upload_path(std::string_view reference) {
  if (!reference.starts_with(kUploadPrefix)) return std::nullopt;
  if (!storage::nuvra_note_capture::is_capture_operation_id(
          reference.substr(kUploadPrefix.size()))) {
    return std::nullopt;
  }
  return capture_uploads_root() / std::string(reference) / "image.bin";
}

void remove_capture_upload(std::string_view reference) {
  auto path = capture_upload_path(reference);
  if (!path) return;
  std::error_code ignored;
  // Removes the upload's own folder, not just image.bin. Failures are ignored; what is left over
  // is up for the next purge.
  fs::remove_all(path->parent_path(), ignored);
}

void purge_capture_uploads(std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(capture_uploads_root(), ec);
  // The folder may not exist before the first upload, and then there is nothing to purge.
  if (ec) return;
  const auto limit = std::chrono::seconds(86'400);
  for (const fs::directory_entry& entry : it) {
    if (!entry.path().filename().string().starts_with(kUploadPrefix)) continue;
    std::error_code time_error;
    auto written = fs::last_write_time(entry.path() / "image.bin", time_error);
    // A folder without image.bin, as an interrupted upload can leave, is aged by its own time
    // instead. If that cannot be read either, the entry stays.
    if (time_error) written = fs::last_write_time(entry.path(), time_error);
    if (time_error) continue;
    const auto when = std::chrono::file_clock::to_sys(written);
    // Only uploads more than 86,400 seconds old go: one of exactly a day stays, and so does one
    // whose time lies in the future.
    if (when > now || now - when <= limit) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

std::expected<std::string, std::string> store_capture_upload(std::string_view upload_id,
                                                             std::string_view bytes) {
  if (!storage::nuvra_note_capture::is_capture_operation_id(upload_id)) {
    return std::unexpected("bad_request");
  }
  if (bytes.size() > kCaptureImageLimit) return std::unexpected("image_too_large");
  // Only the leading format is checked here; damaged picture data is found when the upload is
  // loaded.
  if (detect_capture_image_format(bytes) == CaptureImageFormat::kOther) {
    return std::unexpected("image_unsupported");
  }
  // Purging happens as part of storing, after the checks, so a rejected upload does not trigger
  // it.
  purge_capture_uploads(std::chrono::system_clock::now());
  // The reference follows from the upload id alone, so storing the same id again leads to the same
  // file.
  std::string reference = std::string(kUploadPrefix) + std::string(upload_id);
  auto path = capture_upload_path(reference);
  if (!path) return std::unexpected("bad_request");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // A failure to create the folder is turned into a Status, so it shares the log line and the
  // error code of a failed write.
  Status written = ec ? Status(std::unexpected(Error(ec.message()))) : ok();
  if (written) written = storage::write_file_atomic(*path, bytes);
  if (!written) {
    log::log(log::Level::kWarn, "nuvra::domain::browser_capture::uploads",
             "[BrowserCapture] upload was not stored: {}", written.error().text());
    return std::unexpected("capture_storage_failed");
  }
  return reference;
}

storage::nuvra_note_capture::NoteCaptureResult<StoredUpload> load_stored_upload(
    const fs::path& path) {
  std::error_code ec;
  // Asked before reading, so an oversized file is refused without loading it into memory.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(NoteCaptureError{Kind::kStorage, ec.message()});
  if (size > kCaptureImageLimit) return std::unexpected(NoteCaptureError{Kind::kImageTooLarge, {}});
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(NoteCaptureError{Kind::kStorage, "cannot read " + path.string()});
  }
  StoredUpload upload;
  upload.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(NoteCaptureError{Kind::kStorage, "cannot read " + path.string()});
  }
  const CaptureImageFormat format = detect_capture_image_format(upload.bytes);
  auto dimensions = capture_image_size(format, upload.bytes);
  // A zero side is refused along with an unreadable size, as neither gives a picture to work with.
  if (!dimensions || dimensions->first == 0 || dimensions->second == 0) {
    return std::unexpected(NoteCaptureError{Kind::kImageUnsupported, {}});
  }
  // Widened before multiplying: in 32 bits 65536 x 65536 would wrap to 0 and pass the limit.
  if (static_cast<std::uint64_t>(dimensions->first) * dimensions->second > kCapturePixelLimit) {
    return std::unexpected(NoteCaptureError{Kind::kImageTooLarge, {}});
  }
  // Decoding comes after the pixel limit, so an oversized picture is turned away before the work
  // is spent on it.
  if (!capture_image_decodes(format, upload.bytes, *dimensions)) {
    return std::unexpected(NoteCaptureError{Kind::kImageUnsupported, {}});
  }
  // Taken from the detected bytes, since the stored file is always called image.bin and its name
  // says nothing about the format.
  upload.extension = std::string(capture_image_extension(format));
  upload.width = dimensions->first;
  upload.height = dimensions->second;
  return upload;
}

}  // namespace nuvra::domain::browser_capture
