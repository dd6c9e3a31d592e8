// The payload's source folder, index and marker, and the readiness judgement.
#include "runtime_payload/status.h"

#include "audio_runtime/whisper_runner/whisper_runner.h"
#include "platform/executable.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "utils/time.h"

#ifndef NUVRA_SOURCE_DIR
#define NUVRA_SOURCE_DIR "."
#endif

namespace nuvra::runtime_payload {

namespace fs = std::filesystem;

std::vector<fs::path> runtime_payload_source_candidates() {
  std::vector<fs::path> out;
  if (auto exe = platform::current_executable_path()) {
    const fs::path dir = exe->parent_path();
    out.push_back(dir / "runtime-payload");
    out.push_back(dir / "resources" / "runtime-payload");
  }
  // The source tree the program was built from, for a program run from its build folder.
  out.push_back(fs::path(NUVRA_SOURCE_DIR) / "resources" / "runtime-payload");
  return out;
}

std::optional<fs::path> find_runtime_payload_folder(const std::vector<fs::path>& candidates,
                                                    const std::optional<std::string>& target) {
  std::optional<fs::path> first_with_manifest;
  for (const fs::path& candidate : candidates) {
    const fs::path manifest = candidate / "manifest.json";
    if (!path_exists(manifest)) continue;
    if (!first_with_manifest) first_with_manifest = candidate;
    if (!target) continue;
    auto text = storage::read_file_if_exists(manifest);
    if (!text || !*text) continue;
    auto index = from_json_text<RuntimePayloadIndex>(**text);
    if (!index) continue;
    auto asset = index->targets.find(*target);
    if (asset != index->targets.end() && path_exists(candidate / asset->second.archive_file)) {
      return candidate;
    }
  }
  return first_with_manifest;
}

std::optional<fs::path> find_runtime_payload_folder(const std::vector<fs::path>& candidates) {
  Result<std::string> target = runtime_payload_target();
  return find_runtime_payload_folder(
      candidates, target ? std::optional<std::string>(std::move(*target)) : std::nullopt);
}

std::optional<fs::path> resolve_runtime_payload_source_dir() {
  return find_runtime_payload_folder(runtime_payload_source_candidates());
}

Result<std::optional<LoadedIndex>> read_runtime_payload_manifest(
    const std::optional<fs::path>& source_dir) {
  if (!source_dir) return std::optional<LoadedIndex>();
  const fs::path manifest = *source_dir / "manifest.json";
  auto text = storage::read_file_if_exists(manifest);
  if (!text || !*text) {
    return fail("读取 runtime payload manifest 失败({}): {}", manifest.string(),
                text ? std::string("No such file or directory (os error 2)") : text.error().text());
  }
  auto index = from_json_text<RuntimePayloadIndex>(**text);
  if (!index) {
    return fail("解析 runtime payload manifest 失败({}): {}", manifest.string(), index.error());
  }
  return std::optional<LoadedIndex>(LoadedIndex{std::move(*index), *source_dir});
}

Result<std::optional<LoadedIndex>> load_payload_manifest() {
  return read_runtime_payload_manifest(resolve_runtime_payload_source_dir());
}

Result<std::optional<RuntimePayloadInstallMarker>> read_runtime_payload_install_marker() {
  const fs::path path = runtime_payload_install_file();
  if (!path_exists(path)) return std::optional<RuntimePayloadInstallMarker>();
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("读取 runtime payload 安装标记失败({}): {}", path.string(), text.error());
  if (!*text) return std::optional<RuntimePayloadInstallMarker>();
  auto marker = from_json_text<RuntimePayloadInstallMarker>(**text);
  if (!marker) {
    return fail("解析 runtime payload 安装标记失败({}): {}", path.string(), marker.error());
  }
  return std::optional<RuntimePayloadInstallMarker>(std::move(*marker));
}

RuntimePayloadInstallMarker build_runtime_payload_install_marker(std::string_view payload_version,
                                                                 std::string_view target,
                                                                 const RuntimePayloadAsset& asset,
                                                                 std::string_view source) {
  RuntimePayloadInstallMarker marker;
  marker.version = 1;
  marker.payload_version = std::string(payload_version);
  marker.target = std::string(target);
  marker.installed_at = now_rfc3339();
  marker.source = std::string(source);
  marker.node_version = asset.node_version;
  marker.openclaw_version = asset.openclaw_version;
  if (asset.video_runtime) {
    marker.video_remote_resolver_version = asset.video_runtime->remote_resolver_version;
    marker.video_render_sidecar_version = asset.video_runtime->render_sidecar_version;
    marker.video_ffmpeg_version = asset.video_runtime->ffmpeg_version;
  }
  marker.audio_runtime_installed = asset.audio_runtime.has_value();
  marker.core_tools_installed = asset.core_tools.has_value();
  marker.status = "ready";
  return marker;
}

Status write_runtime_payload_install_marker(const RuntimePayloadInstallMarker& marker) {
  const fs::path path = runtime_payload_install_file();
  const std::string text = to_json_text(marker, json::Style::kPretty);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return fail("写入 runtime payload 安装标记失败({}): {} (os error {})", path.string(),
                ec.message(), ec.value());
  }
  if (Status written = storage::write_file_atomic(path, text); !written) {
    return fail("写入 runtime payload 安装标记失败({}): {}", path.string(), written.error());
  }
  return ok();
}

Result<RuntimePayloadStatus> compute_runtime_payload_status(
    const RuntimePayloadIndex* index, const std::optional<RuntimePayloadInstallMarker>& marker) {
  NUVRA_TRY_LET(const std::string target, runtime_payload_target());
  RuntimePayloadStatus status;
  const RuntimePayloadAsset* asset = nullptr;
  if (index != nullptr) {
    auto found = index->targets.find(target);
    if (found != index->targets.end()) asset = &found->second;
  }
  RuntimePayloadExpected& expected = status.expected;
  expected.available = asset != nullptr;
  expected.target = target;
  if (index != nullptr) expected.payload_version = index->payload_version;
  if (asset != nullptr) {
    expected.node_version = asset->node_version;
    expected.openclaw_version = asset->openclaw_version;
    expected.openclaw_required = asset->openclaw_version.has_value();
    if (asset->video_runtime) {
      expected.video_remote_resolver_version = asset->video_runtime->remote_resolver_version;
      expected.video_render_sidecar_version = asset->video_runtime->render_sidecar_version;
      expected.video_ffmpeg_version = asset->video_runtime->ffmpeg_version;
    }
    expected.audio_runtime_required = asset->audio_runtime.has_value();
    expected.core_tools_required = asset->core_tools.has_value();
  }
  if (marker) {
    RuntimePayloadInstalledView& installed = status.installed;
    installed.payload_version = marker->payload_version;
    installed.target = marker->target;
    installed.installed_at = marker->installed_at;
    installed.source = marker->source;
    installed.status = marker->status;
    installed.node_version = marker->node_version;
    installed.openclaw_version = marker->openclaw_version;
    installed.video_remote_resolver_version = marker->video_remote_resolver_version;
    installed.video_render_sidecar_version = marker->video_render_sidecar_version;
    installed.video_ffmpeg_version = marker->video_ffmpeg_version;
    installed.audio_runtime_installed = marker->audio_runtime_installed;
    installed.core_tools_installed = marker->core_tools_installed;
  }

  const fs::path root = runtime_root();
  RuntimePayloadDrift& drift = status.drift;
  drift.missing_node_runtime = !path_exists(root / "node-runtime");
  drift.missing_openclaw_runtime = expected.openclaw_required && !path_exists(root / "runtime");
  drift.missing_audio_runtime =
      expected.audio_runtime_required && !audio_runtime::whisper_runner::verify_whisper_runner_dir(
                                             root / "audio_runtime" / "bin" / "whisper-cpp");
  drift.missing_core_tools =
      expected.core_tools_required &&
      (!path_exists(root / "core_tools" / "python") || !path_exists(root / "core_tools" / "git"));
  drift.version_mismatch =
      expected.payload_version.has_value() &&
      !(marker && marker->payload_version == *expected.payload_version && marker->target == target);

  const fs::path node = root / "node-runtime" / "node.exe";
  const fs::path entry = root / "runtime" / "node_modules" / "openclaw" / "openclaw.mjs";
  if (!expected.available) {
    status.effective.source = "unknown";
    return status;
  }
  const bool has_node = path_exists(node);
  const bool has_entry = path_exists(entry);
  if (has_node) status.effective.node_path = node.string();
  if (has_entry) status.effective.openclaw_path = entry.string();
  if (has_node && (has_entry || !expected.openclaw_required)) {
    status.effective.source = "bundled";
  } else if (has_node || has_entry) {
    status.effective.source = "mixed";
  } else {
    status.effective.source = "system";
  }
  drift.runtime_source_contaminated = status.effective.source != "bundled";

  const bool blocked = drift.missing_node_runtime || drift.missing_openclaw_runtime ||
                       drift.missing_audio_runtime || drift.missing_core_tools ||
                       drift.version_mismatch;
  if (!blocked && marker) {
    status.ready = true;
    return status;
  }
  status.needs_hydration = true;
  status.message = std::string(marker ? kMessageNeedsRepair : kMessageNotInstalled);
  return status;
}

Result<RuntimePayloadStatus> runtime_payload_status() {
  NUVRA_TRY_LET(auto loaded, load_payload_manifest());
  NUVRA_TRY_LET(auto marker, read_runtime_payload_install_marker());
  return compute_runtime_payload_status(loaded ? &loaded->index : nullptr, marker);
}

std::string serialize_runtime_payload_status(const RuntimePayloadStatus& status) {
  return to_json_text(status);
}

}  // namespace nuvra::runtime_payload
