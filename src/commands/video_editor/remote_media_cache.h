// Web media fetched by yt-dlp into a cache directory: the full-quality download, kept once per
// address (in the caller's project folder under the address's key when one is named), the
// low-resolution analysis sample that the ingest may take where only analysis is allowed, and
// the address's captions as a WebVTT file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::commands::video_editor {

// The first 24 hex digits of the SHA-256 of the trimmed address.
std::string remote_media_key(std::string_view url);
// The first file of the listing whose name without extension is the key.
std::optional<std::filesystem::path> find_kept_download(
    const std::vector<std::filesystem::directory_entry>& listing, std::string_view key);

// The video of a web address: the copy kept in `project_folder` under its key when there is one,
// else the newest video of "<folder>/media", else fetched there by yt-dlp; with a project folder
// the download is then moved into it (kept in the cache when that fails). Inside an ingest job
// yt-dlp runs as one of the job's tools, so a cancel ends it.
Result<std::filesystem::path> download_remote_media_to_cache(
    std::string_view url, const std::filesystem::path& folder,
    const std::optional<std::filesystem::path>& project_folder);

// "<folder>/sample-media": its newest video, else one fetched there by yt-dlp at no more than
// 480 lines. The render later replaces such a sample by the full download where a clip asks.
Result<std::filesystem::path> download_remote_analysis_sample(std::string_view url,
                                                              const std::filesystem::path& folder);

// "<folder>/captions/caption.<language>.vtt": the address's captions fetched by yt-dlp without
// the media (the uploader's subtitles, else automatic captions, turned into WebVTT where the
// site serves another format), in `language` when one is given, else in yt-dlp's own choice.
// Earlier captions in that folder are removed first. Fails with why there is none:
// "yt-dlp is not installed or NUVRA_VIDEO_YT_DLP is not configured", "spawn yt-dlp captions
// failed: …", yt-dlp's error output, or "no caption track was found" ("no caption track in
// {language} was found").
Result<std::filesystem::path> download_remote_captions(std::string_view url,
                                                       const std::filesystem::path& folder,
                                                       const std::optional<std::string>& language);

}  // namespace nuvra::commands::video_editor
