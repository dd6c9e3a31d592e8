// The external scene preview engine's check and the timeline filter check.
#include "domain/video_runtime/video_engines.h"

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "platform/process.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/extended_path.h"
#include "utils/text.h"

namespace nuvra::domain::video_runtime {
namespace {

namespace fs = std::filesystem;

// Two separate checks turn what is found on this machine into diagnostics. The scene check
// resolves a folder, probes it for a sentinel, a bundle and package.json, and reports the engine
// as real when all three are there. The filter check runs ffmpeg once and looks for these names
// among the words it prints; check_render_graph_filters then turns the answer of
// validate_video_filter_names into at most one sentence. Nothing is cached, so a new call looks
// again. The order of this list is also the order in which missing filters are named.
constexpr std::string_view kTimelineFilters[] = {
    "overlay", "drawtext", "rotate", "colorlevels", "hue", "fade", "lut3d", "split", "blend"};

// A path counts when its status can be read, whatever its kind, so a folder passes too. The
// error_code overload makes a path that cannot be examined read as absent instead of throwing.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

// Candidates are tried in the order written, so when several exist the earliest is the one
// reported.
std::optional<fs::path> first_existing(std::initializer_list<fs::path> candidates) {
  for (const fs::path& p : candidates) {
    if (metadata_readable(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const std::optional<fs::path>& p) {
  return p ? std::optional<std::string>(p->string()) : std::nullopt;
}

}  // namespace

fs::path scene_compat_runtime_dir() {
  // A value that is not valid UTF-8 is ignored just like a blank one, and the default folder is
  // used.
  if (const char* set = std::getenv("NUVRA_SCENE_COMPAT_RUNTIME_DIR");
      set != nullptr && is_valid_utf8(set) && !is_blank(set)) {
    return fs::path(std::string(trim(set)));
  }
  return storage_plane::video_runtime_dir(storage::runtime_root()) / "scene-compat";
}

VideoEditorRuntimeEngine check_scene_compat_engine() {
  const fs::path dir = scene_compat_runtime_dir();
  VideoEditorRuntimeEngine engine;
  engine.engine_id = "nuvra.video.scene-compat-preview";
  engine.label = "External Scene Preview";
  engine.source = "external-scene";
  engine.capabilities = {"video.preview.render"};
  const std::optional<fs::path> sentinel = first_existing(
      {dir / ".nuvra-scene-compat-ready.json", dir / "nuvra-scene-compat.ready.json"});
  const std::optional<fs::path> bundle =
      first_existing({dir / "scene_runtime_bg.wasm", dir / "scene_runtime.wasm",
                      dir / "pkg" / "scene_runtime_bg.wasm"});
  std::error_code ec;
  // Unlike the sentinel and the bundle, this must be a regular file. An error gives false through
  // ec, so it ends up as the "not found" diagnostic.
  const bool package = fs::is_regular_file(dir / "package.json", ec);
  // An absent folder also fails the three checks after it, so that case yields four diagnostics.
  if (!metadata_readable(dir)) {
    engine.diagnostics.push_back("External scene runtime directory is missing: " + dir.string());
  }
  if (!sentinel) engine.diagnostics.emplace_back("External scene runtime sentinel is missing.");
  if (!bundle) engine.diagnostics.emplace_back("External scene runtime bundle was not found.");
  if (!package) {
    engine.diagnostics.emplace_back("External scene runtime package.json was not found.");
  }
  engine.mode = sentinel && bundle && package ? VideoEditorRuntimeEngineMode::kReal
                                              : VideoEditorRuntimeEngineMode::kMissing;
  engine.executable_path = text_of(bundle);
  engine.sentinel_path = text_of(sentinel);
  return engine;
}

std::optional<std::vector<std::string>> validate_video_filter_names(
    const std::optional<fs::path>& ffmpeg) {
  if (!ffmpeg) return std::nullopt;
  platform::SpawnRequest request;
  request.program = ffmpeg->string();
  request.args = {"-hide_banner", "-filters"};
  request.env = {{"PATH", tool_launch::get_shell_extended_path()}};
  auto run = platform::run_captured(request, std::chrono::seconds(2));
  // A listing from an ffmpeg that then failed proves nothing.
  if (!run || !run->status.success()) return std::nullopt;
  // The newline between the streams keeps the last word of one from joining the first word of the
  // other.
  std::istringstream words(utf8_lossy(run->out) + "\n" + utf8_lossy(run->err));
  std::vector<std::string> seen;
  for (std::string word; words >> word;) seen.push_back(std::move(word));
  std::vector<std::string> missing;
  for (std::string_view filter : kTimelineFilters) {
    bool found = false;
    // Whole words are compared, so "lut3dx" does not stand for "lut3d".
    for (const std::string& word : seen) found = found || word == filter;
    if (!found) missing.emplace_back(filter);
  }
  return missing;
}

std::vector<std::string> check_render_graph_filters(const std::optional<fs::path>& ffmpeg) {
  if (!ffmpeg) {
    return {"Managed render sidecar is missing ffmpeg; timeline render graph cannot execute."};
  }
  const std::optional<std::vector<std::string>> missing = validate_video_filter_names(ffmpeg);
  // No value means there was no usable listing; an empty list, handled next, means that no filter
  // is missing.
  if (!missing) {
    return {"Could not inspect ffmpeg filters for managed render sidecar: " + ffmpeg->string()};
  }
  if (missing->empty()) return {};
  std::string names;
  for (const std::string& name : *missing) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return {fmt::format("Managed ffmpeg is missing timeline render graph filters: {}.", names)};
}

}  // namespace nuvra::domain::video_runtime
