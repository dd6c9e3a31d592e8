// The video engines' health report and the probes of the render sidecar and the resolver.
#include "domain/video_runtime/runtime_health.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/tool_runners.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::video_runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPanicked = "Video runtime health probe panicked.";

std::optional<std::string> display(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return utf8_lossy(p->string());
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* set = std::getenv(name);
  if (set == nullptr || is_blank(set)) return std::nullopt;
  return std::string(trim(set));
}

struct Found {
  VideoEngineMode mode = VideoEngineMode::kMissing;
  std::optional<fs::path> exe;
  std::optional<fs::path> sentinel;
  std::vector<std::string> diagnostics;
};

// The one search both engines share: the variable, the folder's sentinels and executables,
// then PATH.
Found find_engine(const char* variable, const fs::path& folder,
                  const std::vector<std::string>& sentinels,
                  const std::vector<std::string>& executables,
                  const std::vector<std::string>& path_names, std::string_view what) {
  Found found;
  if (auto set = env_text(variable)) {
    if (path_exists(*set)) {
      found.exe = fs::path(*set);
    } else {
      found.diagnostics.push_back(std::string(variable) + " points to a missing file: " + *set);
    }
  }
  std::vector<fs::path> sentinel_paths;
  for (const auto& name : sentinels) sentinel_paths.push_back(folder / name);
  found.sentinel = first_existing(sentinel_paths);
  if (!found.exe) {
    std::vector<fs::path> exe_paths;
    for (const auto& name : executables) exe_paths.push_back(folder / "bin" / name);
    found.exe = first_existing(exe_paths);
  }
  if (!found.exe) {
    for (const auto& name : path_names) {
      if (auto on_path = tool_launch::find_command_on_path(name)) {
        found.exe = *on_path;
        break;
      }
    }
  }
  if (found.exe) {
    found.mode = VideoEngineMode::kReal;
  } else if (found.sentinel) {
    found.mode = VideoEngineMode::kStub;
    found.diagnostics.push_back(std::string(what) +
                                " sentinel is present but no executable was found.");
  } else {
    found.diagnostics.push_back(std::string(what) + " was not found in " +
                                utf8_lossy(folder.string()) + " or on PATH.");
  }
  return found;
}

VideoEngineHealth engine_health(std::string_view id, std::string_view label,
                                std::string_view source, std::vector<std::string> capabilities,
                                VideoEngineMode mode, const std::optional<fs::path>& exe,
                                const std::optional<fs::path>& sentinel,
                                std::vector<std::string> diagnostics,
                                std::optional<std::string> version) {
  VideoEngineHealth e;
  e.engine_id = std::string(id);
  e.label = std::string(label);
  e.source = std::string(source);
  e.capabilities = std::move(capabilities);
  e.mode = mode;
  if (!version && exe) version = probe_program_version(exe->string());
  e.version = std::move(version);
  e.executable_path = display(exe);
  e.sentinel_path = display(sentinel);
  e.diagnostics = std::move(diagnostics);
  return e;
}

VideoEngineHealth guarded(const std::function<VideoEngineHealth()>& probe, std::string_view id,
                          std::string_view label, std::string_view source) {
  try {
    if (probe) return probe();
  } catch (...) {
  }
  return failed_probe_engine_health(std::string(id), std::string(label), std::string(source));
}

fs::path video_runtime_folder() {
  return storage_plane::video_runtime_dir(storage::runtime_root());
}

}  // namespace

VideoEngineHealth render_sidecar_engine_health(VideoEngineMode mode,
                                               const std::optional<fs::path>& exe,
                                               const std::optional<fs::path>& sentinel,
                                               std::vector<std::string> diagnostics,
                                               std::optional<std::string> version) {
  return engine_health(kRenderSidecarEngineId, "Nuvra Render Sidecar", "render-sidecar",
                       {"video.export.render", "video.render.filter.overlay",
                        "video.render.filter.drawtext", "video.render.filter.rotate"},
                       mode, exe, sentinel, std::move(diagnostics), std::move(version));
}

VideoEngineHealth remote_resolver_engine_health(VideoEngineMode mode,
                                                const std::optional<fs::path>& exe,
                                                const std::optional<fs::path>& sentinel,
                                                std::vector<std::string> diagnostics,
                                                std::optional<std::string> version) {
  return engine_health(kRemoteResolverEngineId, "Nuvra Remote Video Resolver", "yt-dlp",
                       {"video.remote.metadata", "video.remote.captions", "video.remote.cache"},
                       mode, exe, sentinel, std::move(diagnostics), std::move(version));
}

VideoEngineHealth failed_probe_engine_health(std::string engine_id, std::string label,
                                             std::string source) {
  VideoEngineHealth e;
  e.engine_id = std::move(engine_id);
  e.label = std::move(label);
  e.source = std::move(source);
  e.mode = VideoEngineMode::kMissing;
  e.diagnostics = {std::string(kPanicked)};
  return e;
}

std::optional<std::string> probe_program_version(const std::string& program) {
  auto run =
      tool_launch::run_command_with_node_path(program, {"--version"}, std::chrono::seconds(2));
  if (!run) return std::nullopt;
  const std::string text =
      utf8_lossy(run->stdout_bytes.empty() ? run->stderr_bytes : run->stdout_bytes);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) return std::string(truncate_chars(line, 120));
    start = end + 1;
  }
  return std::nullopt;
}

VideoEngineHealth probe_render_sidecar() {
  Found f = find_engine("NUVRA_RENDER_SIDECAR_BIN", video_runtime_folder() / "render-sidecar",
                        {".nuvra-render-sidecar-ready.json", "nuvra-render-sidecar.ready.json"},
                        // The payload ships a .cmd launcher beside the executables.
                        {"nuvra-render.exe", "nuvra-render.cmd", "melt.exe", "melt-7.exe"},
                        {"nuvra-render", "melt", "melt-7"}, "Render sidecar");
  return render_sidecar_engine_health(f.mode, f.exe, f.sentinel, std::move(f.diagnostics),
                                      std::nullopt);
}

VideoEngineHealth probe_remote_resolver() {
  Found f = find_engine("NUVRA_VIDEO_YT_DLP", video_runtime_folder() / "remote-resolver",
                        {".nuvra-remote-resolver-ready.json", "nuvra-remote-resolver.ready.json"},
                        {"yt-dlp.exe"}, {"yt-dlp"}, "yt-dlp");
  return remote_resolver_engine_health(f.mode, f.exe, f.sentinel, std::move(f.diagnostics),
                                       std::nullopt);
}

VideoRuntimeHealth collect_video_runtime_health(const VideoEngineProbes& probes) {
  VideoRuntimeHealth health;
  health.checked_at = now_rfc3339();
  health.engines.push_back(guarded(probes.render_sidecar, kRenderSidecarEngineId,
                                   "Nuvra Render Sidecar", "render-sidecar"));
  health.engines.push_back(guarded(probes.scene_compat, kSceneCompatEngineId,
                                   "External Scene Preview", "external-scene"));
  health.engines.push_back(guarded(probes.remote_resolver, kRemoteResolverEngineId,
                                   "Nuvra Remote Video Resolver", "yt-dlp"));
  return health;
}

VideoRuntimeHealth collect_video_runtime_health() {
  return collect_video_runtime_health(
      {probe_render_sidecar, check_scene_compat_engine, probe_remote_resolver});
}

}  // namespace nuvra::domain::video_runtime
