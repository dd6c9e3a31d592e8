// The project manifest "project.nuvra.json": its document, its inspection and writing, the
// publication step into a project's workspace, and the check of a project's claim on a root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "domain/company/workspace_paths.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

inline constexpr std::string_view kManifestFileName = "project.nuvra.json";
inline constexpr std::string_view kPreviousManifestPrefix = "project.nuvra.previous-";

struct ProjectManifestHealthEntry {
  std::string project_id;
  std::string project_name;
  std::string manifest_path;
  std::string reason;
  bool can_repair = false;
  std::optional<std::string> backup_path;
  std::optional<std::string> recovered_at;
  friend bool operator==(const ProjectManifestHealthEntry&,
                         const ProjectManifestHealthEntry&) = default;
};
NUVRA_RECORD(ProjectManifestHealthEntry, "ProjectManifestHealthEntry",
             field("projectId", &T::project_id), field("projectName", &T::project_name),
             field("manifestPath", &T::manifest_path), field("reason", &T::reason),
             field("canRepair", &T::can_repair), field("backupPath", &T::backup_path),
             field("recoveredAt", &T::recovered_at))

struct ManifestOutcome {
  std::string status;
  bool publishable = false;
  boost::json::value details;
  ProjectManifestHealthEntry health;
};

// The manifest document of a project, its keys in ascending order.
boost::json::object build_project_manifest(const Project& project);

inline constexpr std::size_t kManifestByteCap = 16777216;
// Two-space JSON; compact when that would pass 16 MiB; "too_large" when even that would.
Result<std::string> serialize_manifest_pretty(const boost::json::value& value);

// <state>/project-manifests/<project id>.json, the copy kept of every written manifest.
std::filesystem::path project_manifest_snapshot_path(std::string_view project_id);

// Inspects the manifest in the project's root and, unless the reason is kInspectOnly, writes
// it. The error is a code: "conflict" (the file names another project, or cannot be read as a
// manifest), "ambiguous" (the root is not this project's alone), "unsafe_path", "io", or
// "snapshot_pending" (the manifest was written, its kept copy not yet). A repair (reason 4)
// sets an unreadable manifest aside before writing.
Result<ManifestOutcome> write_project_manifest(const Project& project, RootVerdict verdict,
                                               ManifestPublicationReason reason);

// Publishes the project's manifest into its workspace root; see the codes of
// write_project_manifest, plus "workspace_project_manifest_invalid" (unsafe folder),
// "workspace_project_duplicate_owners" (root not this project's alone) and
// "publication_pending" (an external folder that is missing, for reasons 1 and 2). Creating
// the folder passes the read-only guard "opc.project.workspace_create".
Status publish_project_manifest(storage::Connection& connection, const Project& project,
                                bool managed_same_root, ManifestPublicationReason reason);

// Checks the project's current and requested roots against the other projects and against the
// manifests in those folders; writes nothing.
Status verify_project_workspace_claim(storage::Connection& connection, const Project& stored,
                                      const std::optional<std::string>& requested_root);

}  // namespace nuvra::domain::company
