// The program's edits of the managed OpenClaw gateway's compiled files before each launch: run
// progress sent to the desktop as "chat.exec" events, and on loading the configuration the
// providers chat cannot use dropped and the managed model gateway of the side file merged in.
// Each edit replaces one exact anchor and leaves a marker, so it is applied once and upgraded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::tool_launch {

inline constexpr std::string_view kChatExecMarker = "NUVRA_CHAT_EXEC_PATCH_V1";
inline constexpr std::string_view kSidecarMarkerV2 = "NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V2";
inline constexpr std::string_view kSidecarMarkerV1 = "NUVRA_DEFAULT_MODEL_SIDECAR_PATCH_V1";

struct RuntimePatchCounts {
  std::uint32_t scanned = 0;
  std::uint32_t patched = 0;
  std::uint32_t already_patched = 0;
};

// The first occurrence of `anchor` replaced by `inserted`; "Gateway runtime patch failed:
// missing {label}" when the text does not hold it.
Result<std::string> replace_patch_anchor(std::string_view text, std::string_view anchor,
                                         std::string_view inserted, std::string_view label);

// The text of one ".js" file of the gateway's "dist" folder after the edits its name and
// content call for (unchanged when it needs none).
Result<std::string> patch_gateway_bundle_text(std::string_view file_name, std::string_view text);

// Every ".js" file of "dist" beside `entry` (openclaw.mjs). A file whose anchors do not match
// stops the run and is left as it was; files are replaced whole, through a temporary file.
Result<RuntimePatchCounts> apply_gateway_runtime_patches(const std::filesystem::path& entry);
// The same for the installation's managed gateway.
Result<RuntimePatchCounts> apply_gateway_runtime_patches();

}  // namespace nuvra::tool_launch
