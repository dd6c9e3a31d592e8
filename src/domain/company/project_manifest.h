// The project manifest "project.nuvra.json": its document, its inspection and writing, the
// publication step into a project's workspace, and the check of a project's claim on a root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/manifest_recovery.h"
#include "domain/company/records.h"
#include "domain/company/workspace_paths.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

inline constexpr std::string_view kManifestFileName = "project.nuvra.json";
inline constexpr std::string_view kPreviousManifestPrefix = "project.nuvra.previous-";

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

// <state>/project-manifests: the lock of every publication and each project's recovery folder.
std::filesystem::path project_manifest_publication_root();

// The publication context of a project's manifest in its trimmed workspace root.
ManifestContext project_manifest_context(const Project& project, RootVerdict verdict);

// Inspects the manifest in the project's root (kInspectOnly) or publishes it in the mode the
// reason names. A failed publication's state code is passed on bare for modes 1 and 2, as
// "project_manifest_repair_<code>" for mode 4, and otherwise as the manifest error it stands
// for ("project_manifest_reconciliation_required", "workspace_project_duplicate_owners",
// "workspace_project_manifest_conflict" or "workspace_project_manifest_invalid").
// A project without a root is "workspace_project_manifest_invalid" at once. An external
// project's manifest, once published in modes 0 to 2 outside read-only mode, is added to the
// exclude file of the git repository around its folder.
Result<ManifestOutcome> write_project_manifest(const Project& project, RootVerdict verdict,
                                               ManifestPublicationReason reason);

// Appends "/<folder relative to the repository root>/<file name>" under "# <comment>" to the
// ".git/info/exclude" of the repository the folder is in, unless a line already holds it. A
// folder outside a repository, or in one whose ".git" is a file, is left alone; a failed
// write is logged, never returned.
void add_git_exclude_entry(const std::filesystem::path& folder, std::string_view file_name,
                           std::string_view comment);

// Publishes the project's manifest into its workspace root; see the codes of
// write_project_manifest, plus "workspace_project_manifest_invalid" (unsafe folder),
// "workspace_project_duplicate_owners" (root not this project's alone) and
// "publication_pending" (an external folder that is missing, for reasons 1 and 2). Creating
// the folder passes the read-only guard "opc.project.workspace_create".
Status publish_workspace_manifest(storage::Connection& connection, const Project& project,
                                  bool managed_same_root, ManifestPublicationReason reason);

// Checks the project's current and requested roots against the other projects and against the
// manifests in those folders; writes nothing.
Status verify_project_workspace_claim(storage::Connection& connection, const Project& stored,
                                      const std::optional<std::string>& requested_root);

}  // namespace nuvra::domain::company
