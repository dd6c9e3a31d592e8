// The video engines' health report and the probes of the render sidecar and the resolver.
#include "domain/video_runtime/runtime_health.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json/value.hpp>

#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/tool_runners.h"
#include "utils/json_reader.h"
#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::video_runtime {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Looks for the render sidecar and the remote resolver on disk and turns what it finds into one
// record per engine. Both checks go in the same order: an environment variable, the engine's own
// folder, then PATH; the first place that yields an executable path settles the answer, even when
// that executable proves unusable. The sentinel is looked up beforehand, because it feeds the
// mode, the diagnostics and the version. The collector runs three probes one after the other, each
// inside a guard that turns an exception into a missing record.
constexpr std::string_view kPanicked = "Video runtime health probe panicked.";

std::optional<std::string> display(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return utf8_lossy(p->string());
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

// A variable holding only blanks counts as unset, so the search moves on to the next place. The
// trimmed text is copied because the memory getenv returns may change with the environment.
std::optional<std::string> env_text(const char* name) {
  const char* set = std::getenv(name);
  if (set == nullptr || is_blank(set)) return std::nullopt;
  return std::string(trim(set));
}

// Links are followed, so a link to a regular file passes while a folder does not. With the error
// code a failed lookup gives false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec)) && !ec;
}

// The payload's stamp of an engine: its "version" member, trimmed, when it is text.
std::optional<std::string> sentinel_version(const fs::path& sentinel) {
  std::ifstream in(sentinel, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  // The object test has to come before as_object, which throws on another kind of value. A
  // sentinel holding an array or broken JSON thus gives no version.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::value* version = parsed->as_object().if_contains("version");
  if (version == nullptr || !version->is_string() || is_blank(version->as_string())) {
    return std::nullopt;
  }
  return std::string(trim(std::string_view(version->as_string())));
}

// The executable a variable names outright: usable when it is a file. The variable's finding
// and, without a sentinel, `no_sentinel` are added.
bool named_executable(std::string_view variable, const fs::path& exe, bool has_sentinel,
                      std::string_view no_sentinel, std::vector<std::string>& diagnostics) {
  const bool usable = is_file(exe);
  if (!usable) {
    diagnostics.push_back(std::string(variable) +
                          " points to a missing executable: " + utf8_lossy(exe.string()));
  }
  if (!has_sentinel) diagnostics.emplace_back(no_sentinel);
  return usable;
}

// Common step 4: the sentinel's version for an engine found in its own folder, else the
// executable's "--version" line.
std::optional<std::string> engine_version(const std::optional<fs::path>& sentinel,
                                          const std::optional<fs::path>& exe, bool managed) {
  // For an executable named by a variable or found on PATH the sentinel may describe another
  // program, so its version is used only for a managed one.
  if (sentinel && managed) {
    // A sentinel without a usable version falls through to the executable: with {} as its content
    // and a program printing "melt 7.22.0", the result is "melt 7.22.0".
    if (auto version = sentinel_version(*sentinel)) return version;
  }
  if (!exe) return std::nullopt;
  return probe_program_version(exe->string());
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
  e.version = std::move(version);
  e.executable_path = display(exe);
  e.sentinel_path = display(sentinel);
  e.diagnostics = std::move(diagnostics);
  return e;
}

// The id, label and source are passed in beside the probe because a probe that throws leaves no
// record to take them from. An empty probe skips the call and ends in the same failed record.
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
  // The label and source are repeated in collect_video_runtime_health for the guard. Change both
  // places together, or the engine is named differently when its probe throws.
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
  // Error output is read only when standard output has no bytes at all. A single blank line there
  // is enough to hide a version printed to the error output.
  const std::string text =
      utf8_lossy(run->stdout_bytes.empty() ? run->stderr_bytes : run->stdout_bytes);
  std::size_t start = 0;
  // The last line may lack its newline; end then becomes the text's size and the next start lies
  // one past it, ending the loop. In "\nffmpeg 6" (9 bytes) the first line runs from 0 to 0 and is
  // blank, the second from 1 to 9 and is returned.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim(std::string_view(text).substr(start, end - start));
    // The limit counts characters: 130 three-byte characters come back as 120, which is 360 bytes.
    if (!line.empty()) return std::string(truncate_chars(line, 120));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program_on_path(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string_view list(path);
  std::size_t start = 0;
  // Stopping only beyond the size keeps a trailing empty entry. "/a::/b" gives /a, the current
  // folder and /b; "/a:" gives /a and the current folder; an empty PATH gives the current folder
  // alone.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    // An empty entry is the current folder, as the shell takes it.
    const fs::path dir(end == start ? std::string_view(".") : list.substr(start, end - start));
    // Folders are the outer loop, so their order outranks the order of the names: melt-7 in the
    // first folder is chosen over melt in the second.
    for (const std::string& name : names) {
      if (is_file(dir / name)) return dir / name;
      if (is_file(dir / (name + ".exe"))) return dir / (name + ".exe");
    }
    start = end + 1;
  }
  return std::nullopt;
}

VideoEngineHealth check_render_sidecar_readiness() {
  const fs::path dir = video_runtime_folder() / "render-sidecar";
  std::vector<fs::path> sentinels;
  // A sentinel named by the variable is only the first candidate; when that path does not exist,
  // the two in the engine's folder are still tried.
  if (auto set = env_text("NUVRA_RENDER_SIDECAR_SENTINEL")) sentinels.emplace_back(*set);
  sentinels.push_back(dir / ".nuvra-render-sidecar-ready.json");
  sentinels.push_back(dir / "nuvra-render-sidecar.ready.json");
  const std::optional<fs::path> sentinel = first_existing(sentinels);
  // The ffmpeg comes from the engine's folder alone, even when the sidecar itself is named by the
  // variable.
  const std::optional<fs::path> ffmpeg =
      first_existing({dir / "bin" / "ffmpeg.exe", dir / "ffmpeg.exe"});
  std::vector<std::string> diagnostics;
  // Called separately in two branches so that these findings come after the one about the
  // sentinel. It fills diagnostics by reference and so must run before that vector is moved into
  // the record.
  auto add_ffmpeg_findings = [&] {
    for (std::string& d : check_render_graph_filters(ffmpeg)) diagnostics.push_back(std::move(d));
  };

  // A non-blank variable ends the search here. When it names a missing file, the payload and PATH
  // are not tried in its place.
  if (auto set = env_text("NUVRA_RENDER_SIDECAR_BIN")) {
    const fs::path exe(*set);
    const bool usable = named_executable(
        "NUVRA_RENDER_SIDECAR_BIN", exe, sentinel.has_value(),
        "No Nuvra render sidecar sentinel found; portable packaging is not proven yet.",
        diagnostics);
    // The filter findings are only listed here; unlike for the payload's own executable, they do
    // not change the mode.
    add_ffmpeg_findings();
    return render_sidecar_engine_health(usable ? VideoEngineMode::kReal : VideoEngineMode::kMissing,
                                        exe, sentinel, std::move(diagnostics),
                                        engine_version(sentinel, exe, false));
  }

  // The payload's launcher of the runtime payload check stands beside the executables.
  std::vector<fs::path> candidates;
  // The folder is the outer loop, so the four names in bin are tried first: bin/melt.exe is chosen
  // over a nuvra-render.exe lying directly in the engine's folder.
  for (const fs::path& folder : {dir / "bin", dir}) {
    for (const char* name : {"nuvra-render.exe", "nuvra-render.cmd", "melt.exe", "melt-7.exe"}) {
      candidates.push_back(folder / name);
    }
  }
  // An executable in the payload keeps PATH from being searched, even when the mode ends up as
  // missing for want of a sentinel or filters.
  if (const std::optional<fs::path> exe = first_existing(candidates)) {
    if (!sentinel) {
      diagnostics.emplace_back(
          "Managed render sidecar binary exists, but the Nuvra sentinel is missing.");
    }
    const std::optional<std::vector<std::string>> missing = validate_video_filter_names(ffmpeg);
    const bool filters_ready = ffmpeg && missing && missing->empty();
    add_ffmpeg_findings();
    const bool usable = filters_ready && is_file(*exe) && sentinel;
    return render_sidecar_engine_health(usable ? VideoEngineMode::kReal : VideoEngineMode::kMissing,
                                        exe, sentinel, std::move(diagnostics),
                                        engine_version(sentinel, exe, true));
  }

  // Found on PATH, melt is real without a sentinel or an ffmpeg check; find_program_on_path has
  // already made sure it is a regular file.
  if (const std::optional<fs::path> exe = find_program_on_path({"melt", "melt-7"})) {
    return render_sidecar_engine_health(
        VideoEngineMode::kReal, exe, sentinel,
        {"System render executable detected outside the Nuvra portable payload; license and "
         "packaging gates still need review."},
        engine_version(sentinel, exe, false));
  }
  return render_sidecar_engine_health(
      VideoEngineMode::kMissing, std::nullopt, sentinel,
      {"Render sidecar executable was not found in NUVRA_RENDER_SIDECAR_BIN, Nuvra video_runtime, "
       "or PATH."},
      std::nullopt);
}

VideoEngineHealth check_remote_resolver_readiness() {
  const fs::path dir = video_runtime_folder() / "remote-resolver";
  const std::optional<fs::path> sentinel = first_existing(
      {dir / ".nuvra-remote-resolver-ready.json", dir / "nuvra-remote-resolver.ready.json"});
  std::vector<std::string> diagnostics;
  if (auto set = env_text("NUVRA_VIDEO_YT_DLP")) {
    const fs::path exe(*set);
    const bool usable = named_executable(
        "NUVRA_VIDEO_YT_DLP", exe, sentinel.has_value(),
        "No Nuvra remote resolver sentinel found; portable yt-dlp packaging is not proven yet.",
        diagnostics);
    return remote_resolver_engine_health(
        usable ? VideoEngineMode::kReal : VideoEngineMode::kMissing, exe, sentinel,
        std::move(diagnostics), engine_version(sentinel, exe, false));
  }
  if (const std::optional<fs::path> exe =
          first_existing({dir / "bin" / "yt-dlp.exe", dir / "yt-dlp.exe"})) {
    if (!sentinel) {
      diagnostics.emplace_back(
          "Managed yt-dlp binary exists, but the Nuvra remote resolver sentinel is missing.");
    }
    // Two conditions decide here, as the resolver has no filter check. When one fails, the path
    // and version are reported all the same.
    const bool usable = is_file(*exe) && sentinel;
    return remote_resolver_engine_health(
        usable ? VideoEngineMode::kReal : VideoEngineMode::kMissing, exe, sentinel,
        std::move(diagnostics), engine_version(sentinel, exe, true));
  }
  if (const std::optional<fs::path> exe = find_program_on_path({"yt-dlp"})) {
    return remote_resolver_engine_health(
        VideoEngineMode::kReal, exe, sentinel,
        {"System yt-dlp detected outside the Nuvra portable payload; package it before release "
         "smoke."},
        engine_version(sentinel, exe, false));
  }
  return remote_resolver_engine_health(
      VideoEngineMode::kMissing, std::nullopt, sentinel,
      {"yt-dlp was not found in NUVRA_VIDEO_YT_DLP, Nuvra video_runtime/remote-resolver, or "
       "PATH."},
      std::nullopt);
}

VideoEditorRuntimeStatus collect_video_runtime_health(const VideoEngineProbes& probes) {
  VideoEditorRuntimeStatus health;
  // Taken before the probes run, so it marks the start of the check, not its end.
  health.checked_at = now_rfc3339();
  health.engines.push_back(guarded(probes.render_sidecar, kRenderSidecarEngineId,
                                   "Nuvra Render Sidecar", "render-sidecar"));
  health.engines.push_back(guarded(probes.scene_compat, kSceneCompatEngineId,
                                   "External Scene Preview", "external-scene"));
  health.engines.push_back(guarded(probes.remote_resolver, kRemoteResolverEngineId,
                                   "Nuvra Remote Video Resolver", "yt-dlp"));
  return health;
}

VideoEditorRuntimeStatus collect_video_runtime_health() {
  // The probes fill the struct in the order of its fields. All three share one signature, so a
  // swapped pair would still compile and list an engine in another's place.
  return collect_video_runtime_health(
      {check_render_sidecar_readiness, check_scene_compat_engine, check_remote_resolver_readiness});
}

}  // namespace nuvra::domain::video_runtime
