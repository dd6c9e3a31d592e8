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
#include "domain/company/workspace_ownership.h"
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
ManifestContext project_manifest_context(const Project& project, WorkspaceRootOwner proof);

// Inspects the manifest in the project's root (kInspectOnly) or publishes it in the mode the
// reason names. A failed publication's state code is passed on bare for modes 1 and 2, as
// "project_manifest_repair_<code>" for mode 4, and otherwise as the manifest error it stands
// for ("project_manifest_reconciliation_required", "workspace_project_duplicate_owners",
// "workspace_project_manifest_conflict" or "workspace_project_manifest_invalid").
// A project without a root is "workspace_project_manifest_invalid" at once. An external
// project's manifest, once published in modes 0 to 2 outside read-only mode, is added to the
// exclude file of the git repository around its folder.
Result<ManifestOutcome> write_project_manifest(const Project& project, WorkspaceRootOwner proof,
                                               ManifestPublicationReason reason);

// Appends "/<folder relative to the repository root>/<file name>" under "# <comment>" to the
// ".git/info/exclude" of the repository the folder is in, unless a line already holds it. A
// folder outside a repository, or in one whose ".git" is a file, is left alone; a failed
// write is logged, never returned.
void add_git_exclude_entry(const std::filesystem::path& folder, std::string_view file_name,
                           std::string_view comment);

// Publishes the project's manifest into its workspace root; see the codes of
// write_project_manifest, plus "workspace_project_manifest_invalid" (unsafe folder) and
// "workspace_project_duplicate_owners" (two projects claim the root, or a folder to be made
// that is not this project's registered root). A missing folder: modes 0 (external) and 3 and
// above leave it, modes 1 and 2 fail "publication_pending" for an external one; the others make
// it, past the read-only guard "opc.project.workspace_create". The index's classification is
// the manifest's ownership proof; the flag lets a pending publication of a managed project
// that stays in place repair an unreadable manifest.
Status publish_project_workspace(storage::Connection& connection, const Project& project,
                                 bool owner_claim_allowed, ManifestPublicationReason reason);

// Checks the project's current and requested roots against the other projects and against the
// manifests in those folders; writes nothing.
Status verify_project_workspace_roots(storage::Connection& connection, const Project& stored,
                                     const std::optional<std::string>& requested_root);

}  // namespace nuvra::domain::company
