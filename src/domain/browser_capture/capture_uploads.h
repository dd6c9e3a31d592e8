// Pictures uploaded ahead of a capture save: one folder per upload under
// <data>/state/extension/capture-uploads, the bytes as sent, pruned after 24 hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite/nuvra_note_capture/note_capture_store.h"

namespace nuvra::domain::browser_capture {

inline constexpr std::size_t kCaptureImageLimit = 20'971'520;  // 20 MiB, that size included

enum class CaptureImageFormat { kPng, kJpeg, kWebp, kOther };

// From the leading bytes only; GIF and everything else is kOther.
CaptureImageFormat detect_capture_image_format(std::string_view bytes);
// "png", "jpg", "webp"; empty for kOther.
std::string_view capture_image_extension(CaptureImageFormat format);
// The pixel size from the picture's header, none when the header cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_image_size(CaptureImageFormat format,
                                                                          std::string_view bytes);

std::filesystem::path capture_uploads_root();

// The reference "upload-<id>", or one of the codes "bad_request", "image_too_large",
// "image_unsupported", "capture_storage_failed".
std::expected<std::string, std::string> store_capture_upload(std::string_view upload_id,
                                                             std::string_view bytes);
// The path of image.bin of a valid reference; none for an invalid one.
std::optional<std::filesystem::path> capture_upload_path(std::string_view reference);
// Removes the upload's folder; every failure is ignored.
void remove_capture_upload(std::string_view reference);
// Removes uploads whose image.bin (or folder) was last written more than 24 hours before now.
void purge_capture_uploads(std::chrono::system_clock::time_point now);

struct StoredUpload {
  std::string bytes;
  std::string extension;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
storage::nuvra_note_capture::NoteCaptureResult<StoredUpload> load_stored_upload(
    const std::filesystem::path& path);

}  // namespace nuvra::domain::browser_capture
