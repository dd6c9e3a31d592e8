// What the video editor's runtime status reports of an optional engine, the check of the
// external scene preview engine (it looks at files only; nothing is started) and the check of
// the managed ffmpeg's timeline render filters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::video_runtime {

enum class VideoEditorRuntimeEngineMode { kReal, kStub, kMissing };
NUVRA_STRING_ENUM(VideoEditorRuntimeEngineMode, "VideoEditorRuntimeEngineMode",
                  value(VideoEditorRuntimeEngineMode::kReal, "real"),
                  value(VideoEditorRuntimeEngineMode::kStub, "stub"),
                  value(VideoEditorRuntimeEngineMode::kMissing, "missing"));

struct VideoEditorRuntimeEngine {
  std::string engine_id;
  std::string label;
  std::string source;
  VideoEditorRuntimeEngineMode mode = VideoEditorRuntimeEngineMode::kMissing;
  std::vector<std::string> capabilities;
  std::optional<std::string> executable_path;
  std::optional<std::string> sentinel_path;
  std::optional<std::string> version;
  std::vector<std::string> diagnostics;
};
NUVRA_RECORD(VideoEditorRuntimeEngine, "VideoEditorRuntimeEngine", field("engineId", &T::engine_id),
             field("label", &T::label), field("source", &T::source), field("mode", &T::mode),
             field("capabilities", &T::capabilities), field("executablePath", &T::executable_path),
             field("sentinelPath", &T::sentinel_path), field("version", &T::version),
             field("diagnostics", &T::diagnostics))

// NUVRA_SCENE_COMPAT_RUNTIME_DIR (trimmed; blank counts as unset), else "scene-compat" in the
// video runtime folder.
std::filesystem::path scene_compat_runtime_dir();
VideoEditorRuntimeEngine check_scene_compat_engine();

// The timeline filters the managed ffmpeg lacks, in the required order (empty when it has them
// all); none without a path, or when ffmpeg cannot start or does not answer within 2 s.
std::optional<std::vector<std::string>> validate_video_filter_names(
    const std::optional<std::filesystem::path>& ffmpeg);
// Zero or one diagnostic of the render sidecar's ffmpeg.
std::vector<std::string> check_render_graph_filters(
    const std::optional<std::filesystem::path>& ffmpeg);

}  // namespace nuvra::domain::video_runtime
