// The reference media of a video request in the form the multimodal reference route takes:
// each asset's kind and role normalised, its source picked (URL, asset id or a local file read
// into a data URL), and the route's limits on counts, sizes and combinations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/config/media_records.h"
#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::uint64_t kMaxReferenceVideoBytes = 94371840;  // 90 MiB
inline constexpr std::uint64_t kMaxReferenceAudioBytes = 15728640;  // 15 MiB
// A reference picture is read whole into memory; this bounds one (30 MiB, inclusive).
inline constexpr std::uint64_t kMaxReferenceImageBytes = 31457280;

// The hint, trimmed and lower-cased, when it is an "image/" type; else by the path's
// extension; none for any other extension.
std::optional<std::string> image_mime_for_reference(std::string_view path,
                                                    const std::optional<std::string>& hint);

// One local picture named by a request asset, read into a "data:" URL. `path` is the caller's
// trimmed, non-blank path; the texts speak of a video reference image.
struct InlineReferenceImage {
  std::string canonical_path;
  std::string mime_type;
  std::string data_url;
};
Result<InlineReferenceImage> inline_reference_image(const MediaInputAsset& asset,
                                                    std::string_view path);

struct PreparedVideoReference {
  std::string kind;                 // "image", "video", "audio" or "draft_task"
  std::optional<std::string> role;  // none for a draft task
  std::string source_kind;          // "url", "id" or "path"
  std::string value;
  std::string label;
  std::optional<std::string> mime_type;
  std::optional<std::string> local_path;
  std::optional<std::string> source_job_id, source_artifact_id;
};

// Empty for a request that is not a video request or has no assets; the first failing asset
// or rule otherwise. Files are only read, and a file over its limit is refused unread.
Result<std::vector<PreparedVideoReference>> prepare_video_reference_inputs(
    bool is_video, const GenerateMediaArtifactInput& request);

}  // namespace nuvra::commands::config
