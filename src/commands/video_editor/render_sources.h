// Render sources before the encode: analysis samples of web media replaced by the full-quality
// copy in their ingest cache (downloaded with yt-dlp when missing), and an audio source found for
// every clip. Nothing here fails a render: a clip that cannot be promoted keeps its sample and the
// job's diagnostics say why.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/video_editor/render_graph.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

// The file directly in `dir` with one of the extensions (any ASCII case) modified last; a file
// whose time cannot be read loses to one with a time; on equal times the later listed wins.
std::optional<std::filesystem::path> find_newest_media_file(
    const std::filesystem::path& dir, std::initializer_list<std::string_view> extensions);
// A separately downloaded audio track beside a video: the ".f134." name turned ".f140." ".m4a",
// else the first ".m4a" file of the folder.
std::optional<std::filesystem::path> sibling_audio_file(const std::filesystem::path& video);
// "remote_resolver_audio_only_no_video_stream: ..." naming the newest audio file, else `fallback`.
std::string audio_only_download_error(const std::filesystem::path& dir, std::string_view fallback);

// NUVRA_VIDEO_YT_DLP when it names a file, else the video runtime's "remote-resolver" yt-dlp, else
// the one on PATH.
std::optional<std::filesystem::path> resolve_yt_dlp_executable();
// Whether this yt-dlp's help lists `option`. Releases differ in the options they take and an
// older one refuses a newer option outright, so such options are passed only where listed.
// The help is read once per executable.
bool yt_dlp_takes_option(const std::filesystem::path& yt_dlp, std::string_view option);
void append_yt_dlp_ffmpeg_location(std::vector<std::string>& args);
void push_yt_dlp_request_headers(std::vector<std::string>& args, std::string_view url,
                                 const std::filesystem::path& yt_dlp);
std::string render_source_format_selector();

std::optional<std::filesystem::path> ingest_cache_dir_for_clip(const RenderGraphClip& clip);
std::optional<std::string> resolve_clip_audio_source(const RenderGraphClip& clip);
// Scales the clip's framing crop to the promoted source's size, read by ffprobe.
void rescale_clip_crop_to_source(std::string_view job_id, RenderGraphClip& clip);
void resolve_render_sources(std::string_view job_id, RenderGraph& graph);

}  // namespace nuvra::commands::video_editor
