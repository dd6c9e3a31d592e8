// The checks the artifact template host makes before it runs a plugin's entrypoint: the
// request's fields, the entrypoint resolved strictly inside the package folder, and a
// fingerprint of the whole package folder that shows any changed file or link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::plugins {

// One template host call as the host assembled it from the ticket, the pinned contract and the
// caller's input, before anything runs.
struct ArtifactTemplateOperation {
  std::filesystem::path package_dir;
  std::string entrypoint;
  std::string entrypoint_digest;
  std::string source_tree_digest;
  std::filesystem::path staging_dir;
  std::filesystem::path node_executable;
  std::string tool_id;  // "create" or "update"
  std::string idempotency_key;
  std::string display_name;
  std::string description;
  std::string kind;
  std::string reference_file_name;
  std::string reference_bytes;
  std::string preview_bytes;
  std::optional<std::string> gallery_kind;
  std::optional<std::string> target_skill_id;
  std::optional<std::filesystem::path> target_skill_dir;
};

inline constexpr std::size_t kArtifactTemplateFileLimit = 8388608;

// "provider_request_invalid", naming no rule, when any field breaks its rule.
Status validate_artifact_template_operation(const ArtifactTemplateOperation& operation);
// The canonical entrypoint file below the canonical package folder: "provider_entrypoint_invalid"
// for a path that is not plain names or leads outside or to no regular file,
// "provider_entrypoint_unavailable" for one that does not resolve.
Result<std::filesystem::path> resolve_provider_entrypoint(const std::filesystem::path& package_dir,
                                                          std::string_view relative_entrypoint);
// "sha256:" over the compact JSON list of the package's files (path, digest) and links (path,
// target), subfolders' entries before a folder's own, each level in name order; links are
// never followed. "provider_package_unavailable" when the folder has no canonical form, is no
// folder or something below it cannot be read.
Result<std::string> plugin_package_tree_digest(const std::filesystem::path& package_dir);

}  // namespace nuvra::domain::plugins
