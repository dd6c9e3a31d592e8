// The poster of a ready video job: a JPEG still of its file, extracted with ffmpeg and handed
// back as a data URL, for files inside the folders media may be read from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::uint64_t kImagePreviewByteLimit = 12582912;

// "data:<type>;base64,..." of an allowed local picture of at most 12 MiB; none for anything
// else. Only a metadata read failure is an error.
Result<std::optional<std::string>> image_preview_data_url(std::string_view path,
                                                          std::optional<std::string_view> mime);
// A still of the video as a JPEG under the cache's "video-record-covers" folder. The program is
// NUVRA_VIDEO_FFMPEG when set, else "ffmpeg".
Result<std::filesystem::path> extract_video_record_cover(const std::filesystem::path& video);

// None for a missing job, one that is not a ready video, or a file that cannot be used.
Result<std::optional<std::string>> read_media_job_video_poster(std::string_view job_id);

}  // namespace nuvra::commands::capability_runtime
