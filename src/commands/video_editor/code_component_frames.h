// Code component frame sets: the component sources a render may use, the check of a finished
// frame set against its render request, and the asset record the editor keeps for it with the
// facts derived from its frames (stillness, motion, cover, layout findings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/video_editor/code_components.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

inline constexpr std::string_view kCodeComponentFramesSchema = "nuvra.video.code-component.frames.v1";
inline constexpr std::string_view kCodeComponentFrameSetsFolder = "Artifacts/code-components";

// 21 to 128 bytes beginning "video_code_component_" or "video_rvml_component_".
bool is_code_component_error_code(std::string_view word);

// "video_rvml_component_source_path_invalid" for an anchored path or a component that is not a
// plain name; an empty relative path is the base itself.
Result<std::filesystem::path> join_component_relative_path(const std::filesystem::path& base,
                                                           std::string_view relative);

Status validate_component_source_files(const std::vector<VideoProjectComponentFileInput>& files,
                                       const boost::json::value& request);
// The files of the entry source's folder, in name order.
Result<std::vector<VideoProjectComponentFileInput>> collect_component_source_files(
    const std::filesystem::path& video_project_folder, std::string_view source_path);

// The asset the renderer printed against its request; "video_rvml_component_asset_invalid".
Status check_renderer_frame_asset(const boost::json::value& asset, const boost::json::value& request);

// Every frame's name and digest and the frame set hash of the folder's manifest.
Status verify_code_component_frames(const std::filesystem::path& frame_set_folder);

struct FrameStillness {
  std::optional<double> longest_seconds;
  std::optional<double> start_seconds;
};
FrameStillness frame_stillness(const boost::json::value& manifest, double fps);
// The motion measurement of a "%06d.png" frame folder (installed by the module that samples
// frames with ffmpeg); spans in seconds, nothing when it could not measure.
using FrameMotionMeasure = std::function<std::optional<std::vector<std::pair<double, double>>>(
    const std::filesystem::path& frames_folder, double fps, std::uint64_t frame_count,
    std::uint64_t width, std::uint64_t height)>;
void install_frame_motion_measure(FrameMotionMeasure measure);
// The first 40 spans; nothing without a measurement or for a still or empty set.
std::optional<std::vector<std::pair<double, double>>> frame_activity_spans(
    const std::filesystem::path& frames_folder, double fps, std::uint64_t frame_count,
    std::uint64_t width, std::uint64_t height);
std::optional<boost::json::value> summarize_frame_layout(const boost::json::value& manifest);

Result<boost::json::value> build_code_component_frame_asset(
    const std::filesystem::path& video_project_folder, const std::filesystem::path& frame_set_folder,
    const boost::json::value& request);

// A failed renderer run's standard error as one error text.
std::string map_renderer_failure(std::string_view stderr_bytes);

}  // namespace nuvra::commands::video_editor
