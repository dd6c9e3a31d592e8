// The health of the three outside video engines (render sidecar, scene preview, remote
// resolver) as one report: where each was found, its mode and its version line.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/video_runtime/video_engines.h"
#include "utils/record.h"

namespace nuvra::domain::video_runtime {

// One engine's record is the editor's runtime status record.
using VideoEngineHealth = VideoEditorRuntimeEngine;
using VideoEngineMode = VideoEditorRuntimeEngineMode;

struct VideoEditorRuntimeStatus {
  std::uint32_t schema_version = 1;
  std::string checked_at;
  std::vector<VideoEngineHealth> engines;
};
NUVRA_RECORD(VideoEditorRuntimeStatus, "VideoEditorRuntimeStatus",
             field("schemaVersion", &T::schema_version), field("checkedAt", &T::checked_at),
             field("engines", &T::engines))

inline constexpr std::string_view kRenderSidecarEngineId = "nuvra.video.render-sidecar-export";
inline constexpr std::string_view kSceneCompatEngineId = "nuvra.video.scene-compat-preview";
inline constexpr std::string_view kRemoteResolverEngineId = "nuvra.video.remote-resolver";

// Blocking (it starts each engine found with "--version"); never fails. The engines come in
// the order render sidecar, scene preview, remote resolver.
VideoEditorRuntimeStatus collect_video_runtime_health();

// The same with the three probes given, for the guard's sake: a probe that throws is listed
// as missing with the "panicked" diagnostic and the others still run.
struct VideoEngineProbes {
  std::function<VideoEngineHealth()> render_sidecar;
  std::function<VideoEngineHealth()> scene_compat;
  std::function<VideoEngineHealth()> remote_resolver;
};
VideoEditorRuntimeStatus collect_video_runtime_health(const VideoEngineProbes& probes);

VideoEngineHealth render_sidecar_engine_health(VideoEngineMode mode,
                                               const std::optional<std::filesystem::path>& exe,
                                               const std::optional<std::filesystem::path>& sentinel,
                                               std::vector<std::string> diagnostics,
                                               std::optional<std::string> version);
VideoEngineHealth remote_resolver_engine_health(
    VideoEngineMode mode, const std::optional<std::filesystem::path>& exe,
    const std::optional<std::filesystem::path>& sentinel, std::vector<std::string> diagnostics,
    std::optional<std::string> version);
VideoEngineHealth failed_probe_engine_health(std::string engine_id, std::string label,
                                             std::string source);

// "<program> --version" within 2 s: the first non-blank line of its output (of its error
// output when it printed nothing), trimmed and cut to 120 characters; the exit code is not
// looked at. None when it cannot start, times out or prints nothing.
std::optional<std::string> probe_program_version(const std::string& program);

// The first PATH folder holding one of `names` (in their order) as a regular file, the name
// itself before the name with ".exe".
std::optional<std::filesystem::path> find_program_on_path(const std::vector<std::string>& names);

// Never fail; every problem is a diagnostic. Real only with a usable executable: for the
// payload's own, with its sentinel too (and, for the sidecar, an ffmpeg with every timeline
// filter). NUVRA_RENDER_SIDECAR_BIN / NUVRA_VIDEO_YT_DLP name the executable outright; an
// engine found only on PATH is real with a packaging warning.
VideoEngineHealth check_render_sidecar_readiness();
VideoEngineHealth check_remote_resolver_readiness();

}  // namespace nuvra::domain::video_runtime
