// The crash-safe publication of a project manifest into its workspace and its inspection:
// the binding check, the reading and classification of the file that is there, the journal
// of a repair and the one lock all publications of all processes take. Every failure is a
// short state code ("missing", "malformed", "conflict", "io", ...); none is a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/company/manifest_recovery.h"
#include "utils/error.h"

namespace nuvra::domain::company {

inline constexpr std::string_view kProjectionLockFile = "projection.lock";

enum class ManifestMode : std::uint8_t {
  kPublish = 0,
  kPublishFlush = 1,
  kPublishRepair = 2,
  kCheck = 3,
  kCheckRepair = 4,
};

// What the workspace holds: no file, a manifest of this project, or damaged bytes.
struct WorkspaceManifest {
  enum class Kind { kAbsent, kPresent, kDamaged };
  Kind kind = Kind::kAbsent;
  boost::json::value value;
  std::string bytes;
  std::string reason;  // "empty", "zeroed" or "malformed" for damaged bytes
};

// None for a managed, safe, writable binding; else "external", "ambiguous", "unsafe_path",
// "io" or "read_only".
std::optional<std::string> project_workspace_mode_status(const ManifestContext& context);

Result<WorkspaceManifest> read_workspace_manifest(const ManifestContext& context);

// Whether a journal belongs to this binding and project.
std::optional<std::string> check_project_manifest_conflict(const ManifestContext& context,
                                                           const UnfinishedRecovery& journal);

ProjectManifestHealthEntry project_manifest_health(const ManifestContext& context,
                                                   std::string reason, bool can_repair);

// Publishes the projection of the expected manifest under the publication lock, resuming an
// interrupted repair first. The file of another project is never overwritten.
Result<ProjectManifestHealthEntry> publish_project_manifest(const ManifestContext& context,
                                                            ManifestMode mode);

// Reads only, takes no lock; every failure becomes the record's reason.
ProjectManifestHealthEntry inspect_project_manifest(const ManifestContext& context);

// Whether the workspace file exists as a regular file of at most 16 MiB that is empty or
// starts with a NUL byte. Reads at most one byte.
bool workspace_manifest_is_torn(const std::filesystem::path& workspace);

// Whether a repair of this project left its journal behind.
bool has_unfinished_recovery(const std::filesystem::path& recovery_root,
                             std::string_view project_id);

}  // namespace nuvra::domain::company
