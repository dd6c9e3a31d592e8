// Pending manifest publications: the project_manifest_publications rows registered with a
// workspace change, finishing them, the project listing that retries them first, the manifest
// health listing and setting aside a previous installation's default manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/project_manifest.h"
#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

inline constexpr std::string_view kManifestPublicationLogTarget =
    "nuvra::storage::sqlite::opc_repository::manifest_publication";

struct ManifestPublication {
  std::optional<std::string> original_root;
  std::optional<std::string> target_root;
  bool previously_managed = false;
  std::string publication_phase;
  friend bool operator==(const ManifestPublication&, const ManifestPublication&) = default;
};

struct ProjectListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(ProjectListQuery, "ProjectListQuery", field("companyId", &T::company_id),
             field("ownerRoleId", &T::owner_role_id), field("status", &T::status),
             field("limit", &T::limit))

struct ProjectManifestHealth {
  std::vector<ProjectManifestHealthEntry> attention;
  std::vector<ProjectManifestHealthEntry> recovered;
};
NUVRA_RECORD(ProjectManifestHealth, "ProjectManifestHealth", field("issues", &T::attention),
             field("recoveries", &T::recovered))

// The phase written for a publication attempt's error code; none (written) deletes the row.
std::string publication_phase_for(std::string_view outcome);

// Inside the caller's transaction: inserts the project's row, or re-arms one for the same
// target root. Another target still pending: "project_manifest_publication_pending".
Status register_manifest_publication(storage::Connection& connection, const Project& project,
                                     const std::optional<std::string>& original_root,
                                     bool previously_managed);
Result<bool> has_manifest_publication(storage::Connection& connection, std::string_view project_id);
Result<std::optional<ManifestPublication>> load_manifest_publication(
    storage::Connection& connection, std::string_view project_id);
Result<std::optional<std::string>> record_publication_outcome(
    storage::Connection& connection, std::string_view project_id,
    const std::optional<std::string>& outcome);

// Completes one pending publication in its own BEGIN IMMEDIATE transaction. Success when
// nothing was pending, when the manifest was written, or when only its kept copy waits;
// otherwise "project_manifest_<phase>" with the phase left in the table for a later pass.
Status finish_manifest_publication(storage::Connection& connection, std::string_view project_id);

// Retries the tenant's pending publications (not while read-only; single failures are only
// logged), then lists its live projects, newest first, at most `limit` (default 100).
Result<std::vector<Project>> list_projects(storage::Connection& connection,
                                           std::string_view tenant_id,
                                           const ProjectListQuery& query);

Result<ProjectManifestHealth> list_project_manifest_health(storage::Connection& connection);

// Repairs one live project's manifest in one BEGIN IMMEDIATE transaction: without a pending
// publication through the repair mode; with one only when it stays in its managed place and
// the inspection allows it, settling the publication. "project_manifest_repair_read_only"
// while read-only, "workspace_project_unavailable" for no live project with a root.
Result<ProjectManifestHealthEntry> repair_project_manifest(storage::Connection& connection,
                                                           std::string_view project_id);

// Inside the caller's transaction: renames a default-workspace manifest whose ids this
// database does not know to "project.nuvra.previous-<uuid>.json".
Status set_aside_previous_install_manifest(storage::Connection& connection, const Project& project);

// Whether the publication and its project stay managed in the same place.
bool managed_same_root(const ManifestPublication& publication, const Project& project);

}  // namespace nuvra::domain::company
