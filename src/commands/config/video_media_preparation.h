// The video editor's ingest cache (one folder per cache key): the subtitle track an entry's
// media uses, relinking a moved source file by name, size and digest, and the clean-up of
// unreferenced entries, planned first and carried out only when confirmed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

inline constexpr std::uint64_t kDefaultUnusedAgeSeconds = 2'592'000;
inline constexpr int kRelinkMaxDepth = 8;
inline constexpr std::size_t kRelinkMaxFiles = 5'000;

struct VideoSubtitleTrackSelectionInput {
  std::string cache_key;
  std::string track_id;
};
NUVRA_RECORD(VideoSubtitleTrackSelectionInput, "VideoSubtitleTrackSelectionInput",
             field("cacheKey", &T::cache_key), field("trackId", &T::track_id))

struct VideoSubtitleTrackSelection {
  std::string cache_key;
  std::string track_id;
  std::string selection_path;
  std::string selected_at;
};
NUVRA_RECORD(VideoSubtitleTrackSelection, "VideoSubtitleTrackSelection",
             field("cacheKey", &T::cache_key), field("trackId", &T::track_id),
             field("selectionPath", &T::selection_path), field("selectedAt", &T::selected_at))

struct VideoMissingMediaScanInput {
  std::string directory;
  std::string filename;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> content_hash;
  friend bool operator==(const VideoMissingMediaScanInput&,
                         const VideoMissingMediaScanInput&) = default;
};
NUVRA_RECORD(VideoMissingMediaScanInput, "VideoMissingMediaScanInput",
             field("directory", &T::directory), field("filename", &T::filename),
             field("sizeBytes", &T::size_bytes), field("contentHash", &T::content_hash))

struct VideoMissingMediaCandidate {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_hash;
  std::string confidence;  // "exact" or "review"
  std::string reason;      // "content-hash" or "basename-and-size"
};
NUVRA_RECORD(VideoMissingMediaCandidate, "VideoMissingMediaCandidate", field("path", &T::path),
             field("sizeBytes", &T::size_bytes), field("contentHash", &T::content_hash),
             field("confidence", &T::confidence), field("reason", &T::reason))

struct VideoMediaCachePlanInput {
  std::vector<std::string> referenced_cache_keys;
  std::optional<std::uint64_t> max_unused_age_days;
  friend bool operator==(const VideoMediaCachePlanInput&,
                         const VideoMediaCachePlanInput&) = default;
};
NUVRA_RECORD(VideoMediaCachePlanInput, "VideoMediaCachePlanInput",
             field("referencedCacheKeys", &T::referenced_cache_keys).defaulted(),
             field("maxUnusedAgeDays", &T::max_unused_age_days))

struct VideoMediaCacheEntry {
  std::string cache_key;
  std::string path;
  std::uint64_t size_bytes = 0;
  bool referenced = false;
  bool cleanup_candidate = false;
};
NUVRA_RECORD(VideoMediaCacheEntry, "VideoMediaCacheEntry", field("cacheKey", &T::cache_key),
             field("path", &T::path), field("sizeBytes", &T::size_bytes),
             field("referenced", &T::referenced), field("cleanupCandidate", &T::cleanup_candidate))

struct VideoMediaCacheCleanupPlan {
  std::string cache_root;
  std::vector<VideoMediaCacheEntry> entries;
  std::uint64_t cleanup_bytes = 0;
  std::string generated_at;
};
NUVRA_RECORD(VideoMediaCacheCleanupPlan, "VideoMediaCacheCleanupPlan",
             field("cacheRoot", &T::cache_root), field("entries", &T::entries),
             field("cleanupBytes", &T::cleanup_bytes), field("generatedAt", &T::generated_at))

struct VideoMediaCacheCleanupInput {
  std::vector<std::string> cache_keys;
  std::vector<std::string> referenced_cache_keys;
  bool confirmed = false;
  friend bool operator==(const VideoMediaCacheCleanupInput&,
                         const VideoMediaCacheCleanupInput&) = default;
};
NUVRA_RECORD(VideoMediaCacheCleanupInput, "VideoMediaCacheCleanupInput",
             field("cacheKeys", &T::cache_keys),
             field("referencedCacheKeys", &T::referenced_cache_keys).defaulted(),
             field("confirmed", &T::confirmed))

struct VideoMediaCacheCleanupResult {
  std::vector<std::string> removed_cache_keys;
  std::uint64_t reclaimed_bytes = 0;
  std::string completed_at;
};
NUVRA_RECORD(VideoMediaCacheCleanupResult, "VideoMediaCacheCleanupResult",
             field("removedCacheKeys", &T::removed_cache_keys),
             field("reclaimedBytes", &T::reclaimed_bytes), field("completedAt", &T::completed_at))

// <local application data>/Nuvra/video-ingest, else <system temp>/Nuvra/video-ingest; not
// created here.
std::filesystem::path video_ingest_cache_root();
// The trimmed key joined to the root; "Invalid video ingest cache key." for an empty key, "."
// or "..", or one holding a slash or backslash.
Result<std::filesystem::path> resolve_video_ingest_cache_entry(std::string_view cache_key);
// A file's length, a folder's files summed (links not followed); anything unreadable is 0.
std::uint64_t path_size_bytes(const std::filesystem::path& path);
// Up to 5,000 files at most 8 levels below the folder; the error of the first unreadable one.
Result<std::vector<std::filesystem::path>> walk_relink_files(const std::filesystem::path& folder);

Result<VideoSubtitleTrackSelection> select_video_subtitle_track(
    const VideoSubtitleTrackSelectionInput& input);
Result<std::vector<VideoMissingMediaCandidate>> scan_relink_directory(
    const VideoMissingMediaScanInput& input);
Result<VideoMediaCacheCleanupPlan> plan_video_cache_cleanup(const VideoMediaCachePlanInput& input);
// Every key is checked before the first removal, so a referenced or invalid key removes
// nothing; a folder already gone is skipped.
Result<VideoMediaCacheCleanupResult> execute_video_cache_cleanup(
    const VideoMediaCacheCleanupInput& input);

Status register_video_media_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::config
