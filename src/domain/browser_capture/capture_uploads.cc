#include "domain/browser_capture/capture_uploads.h"

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "domain/browser_extension/bridge_state.h"
#include "storage/atomic_file.h"
#include "utils/logging.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace fs = std::filesystem;
using storage::nuvra_note_capture::NoteCaptureError;
using Kind = NoteCaptureError::Kind;

constexpr std::string_view kUploadPrefix = "upload-";

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::string_view bytes) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = &jpeg_fail;
  error.manager.output_message = [](j_common_ptr) {};
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  std::pair<std::uint32_t, std::uint32_t> size{info.image_width, info.image_height};
  jpeg_destroy_decompress(&info);
  return size;
}

constexpr std::uint64_t kCapturePixelLimit = 40'000'000;
constexpr long kDecodeMemoryLimit = 512L * 1024 * 1024;

struct JpegDecodeError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool ended_early = false;
};

// Every scan line decoded into one reused row; data that stops before its end fails too,
// where the library alone would pad it out.
bool jpeg_decodes(std::string_view bytes) {
  jpeg_decompress_struct info{};
  JpegDecodeError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegDecodeError*>(c->err)->jump, 1);
  };
  error.manager.emit_message = [](j_common_ptr c, int level) {
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
      reinterpret_cast<JpegDecodeError*>(c->err)->ended_early = true;
    }
  };
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kDecodeMemoryLimit;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height && !error.ended_early) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  if (!error.ended_early) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return !error.ended_early;
}

// The whole picture decoded once and dropped: a header alone does not prove the data.
bool capture_image_decodes(CaptureImageFormat format, std::string_view bytes,
                           std::pair<std::uint32_t, std::uint32_t> size) {
  const auto pixels = static_cast<std::size_t>(size.first) * size.second;
  switch (format) {
    case CaptureImageFormat::kPng: {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
      image.format = PNG_FORMAT_GRAY;  // one byte a pixel: the least memory that decodes all
      std::vector<std::uint8_t> gray(pixels);
      const bool read = png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr) != 0;
      png_image_free(&image);
      return read;
    }
    case CaptureImageFormat::kJpeg:
      return jpeg_decodes(bytes);
    case CaptureImageFormat::kWebp: {
      std::vector<std::uint8_t> rgba(pixels * 4);
      return WebPDecodeRGBAInto(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                rgba.data(), rgba.size(),
                                static_cast<int>(size.first) * 4) != nullptr;
    }
    case CaptureImageFormat::kOther:
      break;
  }
  return false;
}

}  // namespace

CaptureImageFormat detect_capture_image_format(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return CaptureImageFormat::kPng;
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return CaptureImageFormat::kJpeg;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    return CaptureImageFormat::kWebp;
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
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_image_size(CaptureImageFormat format,
                                                                          std::string_view bytes) {
  switch (format) {
    case CaptureImageFormat::kPng: {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        return std::nullopt;
      }
      std::pair<std::uint32_t, std::uint32_t> size{image.width, image.height};
      png_image_free(&image);
      return size;
    }
    case CaptureImageFormat::kJpeg:
      return jpeg_size(bytes);
    case CaptureImageFormat::kWebp: {
      int width = 0;
      int height = 0;
      if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width,
                       &height)) {
        return std::nullopt;
      }
      return std::pair<std::uint32_t, std::uint32_t>(width, height);
    }
    case CaptureImageFormat::kOther:
      break;
  }
  return std::nullopt;
}

fs::path capture_uploads_root() {
  return browser_extension::extension_state_dir() / "capture-uploads";
}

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
  fs::remove_all(path->parent_path(), ignored);
}

void purge_capture_uploads(std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(capture_uploads_root(), ec);
  if (ec) return;
  const auto limit = std::chrono::seconds(86'400);
  for (const fs::directory_entry& entry : it) {
    if (!entry.path().filename().string().starts_with(kUploadPrefix)) continue;
    std::error_code time_error;
    auto written = fs::last_write_time(entry.path() / "image.bin", time_error);
    if (time_error) written = fs::last_write_time(entry.path(), time_error);
    if (time_error) continue;
    const auto when = std::chrono::file_clock::to_sys(written);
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
  if (detect_capture_image_format(bytes) == CaptureImageFormat::kOther) {
    return std::unexpected("image_unsupported");
  }
  purge_capture_uploads(std::chrono::system_clock::now());
  std::string reference = std::string(kUploadPrefix) + std::string(upload_id);
  auto path = capture_upload_path(reference);
  if (!path) return std::unexpected("bad_request");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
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
  if (!dimensions || dimensions->first == 0 || dimensions->second == 0) {
    return std::unexpected(NoteCaptureError{Kind::kImageUnsupported, {}});
  }
  if (static_cast<std::uint64_t>(dimensions->first) * dimensions->second > kCapturePixelLimit) {
    return std::unexpected(NoteCaptureError{Kind::kImageTooLarge, {}});
  }
  if (!capture_image_decodes(format, upload.bytes, *dimensions)) {
    return std::unexpected(NoteCaptureError{Kind::kImageUnsupported, {}});
  }
  upload.extension = std::string(capture_image_extension(format));
  upload.width = dimensions->first;
  upload.height = dimensions->second;
  return upload;
}

}  // namespace nuvra::domain::browser_capture
