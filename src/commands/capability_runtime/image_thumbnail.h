// Small previews of stored images for the interface: rendered once (at most 640 pixels on the
// longer edge, JPEG or PNG with transparency), cached on disk under a key of the file's path,
// modification time and size, and handed back as a data URI. The cache folder is bounded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::uint64_t kMaxThumbnailSourceBytes = 67108864;  // 64 MiB
inline constexpr std::uint64_t kMaxThumbnailPixels = 80000000;
inline constexpr std::uint64_t kThumbnailDecodeMemoryBytes = 536870912;  // 512 MiB
inline constexpr std::uint32_t kThumbnailEdge = 640;
inline constexpr int kThumbnailJpegQuality = 82;
inline constexpr std::uint64_t kThumbnailCacheBytes = 268435456;  // 256 MiB

// A thumbnail that could not be made: "too_large", "unsupported", "io" or "decode", and the
// reader's text.
struct ImageThumbnailError {
  std::string code;
  std::string message;
  const std::string& text() const { return message; }
};
template <class T>
using ThumbnailResult = std::expected<T, ImageThumbnailError>;

struct RenderedThumbnail {
  std::string bytes;
  std::string mime_type;  // "image/jpeg" or "image/png"
  std::string extension;  // "jpg" or "png"
};

// Whether the path lies inside the data directory or its workspace folder, the workspace root
// of a project that is not archived, or the artifacts of a project folder under the projects
// directory. The path is
// compared as given (absolute and normalised), its folders canonical.
bool is_path_in_allowed_workspace(const std::filesystem::path& path);

// The 64 hex digits of SHA-256 over "v1", the path, the modification time in nanoseconds
// (16 bytes little-endian) and the size (8 bytes little-endian).
std::string thumbnail_cache_key(std::string_view canonical_path, unsigned __int128 mtime_ns,
                                std::uint64_t size);

ThumbnailResult<RenderedThumbnail> render_image_thumbnail(const std::filesystem::path& source);

// None when there is nothing to preview (a blank, relative, missing or not allowed path, a
// folder or a link); an error for a source over its limits or one that does not decode. A
// cache that cannot be written still gives the thumbnail.
ThumbnailResult<std::optional<std::string>> image_thumbnail_data_uri(
    std::string_view source_path, const std::filesystem::path& cache_folder);

// Deletes the oldest files of the folder until they add up to at most 256 MiB; folders and
// links are left out, a file that cannot be deleted is skipped.
void prune_thumbnail_cache(const std::filesystem::path& cache_folder);

}  // namespace nuvra::commands::capability_runtime
