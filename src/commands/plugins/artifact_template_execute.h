// The host side of an artifact template tool call: the caller's preflight, the binding's pinned
// host-execution contract, the requested operation, the staging folder and the digests of the
// package and its entrypoint are all checked. The entrypoint is never run, because no sandbox
// for plugin code exists yet: a call that passes every check still ends with an error code.
#pragma once

#include <optional>
#include <string>

#include "domain/plugins/provider_contract/provider_tool_gate.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::plugins {

struct PluginArtifactTemplateHostExecuteInput {
  domain::plugins::PluginProviderToolPreflightInput preflight;
  std::string display_name;
  std::string description;
  std::string kind;
  std::optional<std::string> gallery_kind;
  std::string reference_file_name;
  std::string reference_base64;
  std::string preview_png_base64;
  std::optional<std::string> target_skill_id;
};
NUVRA_RECORD(PluginArtifactTemplateHostExecuteInput, "PluginArtifactTemplateHostExecuteInput",
             field("preflight", &T::preflight), field("displayName", &T::display_name),
             field("description", &T::description), field("kind", &T::kind),
             field("galleryKind", &T::gallery_kind),
             field("referenceFileName", &T::reference_file_name),
             field("referenceBase64", &T::reference_base64),
             field("previewPngBase64", &T::preview_png_base64),
             field("targetSkillId", &T::target_skill_id))

// Base64 texts longer than this are refused before they are decoded.
inline constexpr std::size_t kArtifactTemplateBase64Limit = 12582912;

// Always an error: the first failed check's code, else "provider_sandbox_unavailable" when the
// runtime's Node executable exists and "provider_runtime_unavailable" when it does not.
Status plugin_artifact_template_host_execute(const PluginArtifactTemplateHostExecuteInput& input);

}  // namespace nuvra::commands::plugins
