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

struct ArtifactTemplateHostRequest {
  std::string operation;  // "create" or "update"
  std::string request_id;
  std::string display_name;
  std::string description;
  std::string artifact_kind;
  std::string reference_file_name;
  std::string reference_content;
  std::string preview_png;
  std::optional<std::string> gallery_kind;
  std::optional<std::string> target_skill_id;
  std::optional<std::filesystem::path> target_skill_dir;
};

inline constexpr std::size_t kArtifactTemplateFileLimit = 8388608;

// "provider_request_invalid", naming no rule, when any field breaks its rule.
Status validate_artifact_template_request(const ArtifactTemplateHostRequest& request);
// The canonical entrypoint file below the canonical package folder: "provider_entrypoint_invalid"
// for a path that is not plain names or leads outside or to no regular file,
// "provider_entrypoint_unavailable" for one that does not resolve.
Result<std::filesystem::path> resolve_provider_entrypoint(const std::filesystem::path& package_dir,
                                                          std::string_view relative_entrypoint);
// "sha256:" over the compact JSON list of the package's files (path, digest) and links (path,
// target), subfolders' entries before a folder's own, each level in name order; links are
// never followed. "provider_package_unavailable" when the folder cannot be read.
Result<std::string> compute_provider_package_digest(const std::filesystem::path& package_dir);

}  // namespace nuvra::domain::plugins
