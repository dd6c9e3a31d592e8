// The render's effective encoder settings (defaults, the request metadata's render options and
// export preset, the request's own options), the encoder arguments they give ffmpeg, the
// checks around the encode, and which filters and encoders the ffmpeg in use offers.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/video_editor/render_graph.h"
#include "domain/video_records/render_job.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorRenderEncodeOptions;
using domain::video_records::VideoEditorStartRenderJobInput;

// "libopenh264" when the ffmpeg in use lists it among its encoders, else "libx264" (Debian's
// ffmpeg has no libopenh264). Read once per ffmpeg path.
std::string default_render_encoder();
VideoEditorRenderEncodeOptions default_render_encode_options();
void merge_render_encode_options(VideoEditorRenderEncodeOptions& options,
                                 const boost::json::value& value);
boost::json::object encode_options_json(const VideoEditorRenderEncodeOptions& options);
VideoEditorRenderEncodeOptions resolve_render_encode_options(
    const VideoEditorStartRenderJobInput& request);
std::string render_encode_options_summary(const VideoEditorRenderEncodeOptions& options);
std::optional<std::string> render_audio_mix_path_from_metadata(
    const std::optional<boost::json::value>& metadata);
Status check_render_video_segments(const RenderGraph& graph, bool strict);
bool path_has_sample_media_component(std::string_view path);
// The video encoder arguments ("-an", "-c:v", then the rate or quality arguments).
void apply_video_encode_options(std::vector<std::string>& args,
                                const VideoEditorRenderEncodeOptions& options);

// The filters of an ffmpeg build, read once per executable ("-hide_banner -filters").
std::set<std::string> parse_ffmpeg_filter_list(std::string_view text);
Result<std::set<std::string>> ffmpeg_filter_set(const std::string& ffmpeg);
// "{label} unsupported: missing ffmpeg filters {names}" for what the build lacks.
Status ensure_ffmpeg_filters(const std::string& ffmpeg, const std::vector<std::string>& names,
                             std::string_view label);

}  // namespace nuvra::commands::video_editor
