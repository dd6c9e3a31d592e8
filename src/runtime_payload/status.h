// Reading the payload's documents (the source folder and its index, the install marker) and
// judging readiness from them and from what lies under the runtime root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_payload/records.h"
#include "utils/error.h"

namespace nuvra::runtime_payload {

struct LoadedIndex {
  RuntimePayloadIndex index;
  std::filesystem::path source_dir;
};

// <exe folder>/runtime-payload, then <exe folder>/resources/runtime-payload: where an
// installation keeps its payload (`make run` lays the packed one beside its desktop); then the
// resources/runtime-payload folder of the source tree the program was built from.
std::vector<std::filesystem::path> runtime_payload_source_candidates();

// The first candidate whose index names an existing archive for the platform key, else the
// first with a manifest.json at all, else none. Without a platform key no index is read.
std::optional<std::filesystem::path> find_runtime_payload_folder(
    const std::vector<std::filesystem::path>& candidates,
    const std::optional<std::string>& platform_key);
// The same for the running system's platform key.
std::optional<std::filesystem::path> find_runtime_payload_folder(
    const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> resolve_runtime_payload_source_dir();

// None for no folder; else the index with its folder, or "读取/解析 runtime payload manifest
// 失败({path}): {error}".
Result<std::optional<LoadedIndex>> read_runtime_payload_manifest(
    const std::optional<std::filesystem::path>& source_dir);
// The source resolved now and its index.
Result<std::optional<LoadedIndex>> load_payload_manifest();

// None when the marker's metadata cannot be read; "读取/解析 runtime payload 安装标记失败".
Result<std::optional<RuntimePayloadInstallMarker>> read_runtime_payload_install_marker();
RuntimePayloadInstallMarker build_runtime_payload_install_marker(std::string_view payload_version,
                                                                 std::string_view target,
                                                                 const RuntimePayloadAsset& asset,
                                                                 std::string_view source);
// Pretty, two-space indent, no trailing line feed; written through a temporary file so a
// crash never leaves half a marker.
Status write_runtime_payload_install_marker(const RuntimePayloadInstallMarker& marker);

inline constexpr std::string_view kMessageNotInstalled = "runtime payload 尚未安装";
inline constexpr std::string_view kMessageNeedsRepair = "runtime payload 需要修复或升级";

// Fails only when the platform has no target key.
Result<RuntimePayloadStatus> compute_runtime_payload_status(
    const RuntimePayloadIndex* index, const std::optional<RuntimePayloadInstallMarker>& marker);
// Loads the index and the marker and computes.
Result<RuntimePayloadStatus> runtime_payload_status();

// The status as the commands answer it (compact, keys in their fixed order).
std::string serialize_runtime_payload_status(const RuntimePayloadStatus& status);

}  // namespace nuvra::runtime_payload
