// Work Pack instances: one concrete use of a work pack inside the local company (a copy of the
// pack's definition, the capabilities chosen for it, a runtime snapshot and, once assigned, the
// project, role, workflow and agent assignment that carry it out), and the tables of the
// instances, their runs and their reusable revisions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct WorkPackInstance {
  std::int64_t schema_version = 1;
  std::string id;
  std::string tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> agent_assignment_id;
  std::string work_pack_id;
  std::string title;
  std::optional<std::string> summary;
  std::string status;
  boost::json::value work_pack;
  std::vector<std::string> selected_capability_ids;
  boost::json::value runtime_snapshot;
  std::optional<boost::json::value> artifact_manifest;
  std::optional<boost::json::value> review_json;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  // The stored text of `runtime_snapshot`, kept by the row reader only when it names a key
  // twice: the parsed snapshot kept the last value of such a key, while a record that a run
  // reads out of the snapshot refuses it. Not part of the record's JSON.
  std::optional<std::string> runtime_snapshot_text;
  friend bool operator==(const WorkPackInstance&, const WorkPackInstance&) = default;
};
NUVRA_RECORD(WorkPackInstance, "WorkPackInstance", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("workflowId", &T::workflow_id),
             field("agentAssignmentId", &T::agent_assignment_id),
             field("workPackId", &T::work_pack_id), field("title", &T::title),
             field("summary", &T::summary), field("status", &T::status),
             field("workPack", &T::work_pack),
             field("selectedCapabilityIds", &T::selected_capability_ids),
             field("runtimeSnapshot", &T::runtime_snapshot),
             field("artifactManifest", &T::artifact_manifest), field("reviewJson", &T::review_json),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at),
             field("runtimeSnapshotText", &T::runtime_snapshot_text).skip())

struct WorkPackInstanceCreate {
  std::string tenant_id;
  std::string work_pack_id;
  std::string title;
  std::string status;
  std::vector<std::string> selected_capability_ids;
  std::string created_by;
  std::string updated_by;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> summary;
  boost::json::value work_pack = boost::json::object();
  boost::json::value runtime_snapshot = boost::json::object();
};

struct WorkPackInstanceListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> status;
  // 100 when absent; 0 counts as 1 and anything above 500 as 500.
  std::optional<std::uint32_t> limit;
  bool include_archived = false;
};

// One row of `work_pack_reusable_revisions`: a delivered run promoted into a reusable pack.
struct WorkPackReusableRevision {
  std::int64_t schema_version = 1;
  std::string id;
  std::string source_instance_id;
  std::string source_run_id;
  std::string parent_pack_id;
  std::string title;
  std::string status;
  boost::json::value pack_json;
  boost::json::value artifact_manifest_json;
  boost::json::value review_json;
  std::string review_status;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const WorkPackReusableRevision&,
                         const WorkPackReusableRevision&) = default;
};
NUVRA_RECORD(WorkPackReusableRevision, "WorkPackReusableRevision",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("sourceInstanceId", &T::source_instance_id),
             field("sourceRunId", &T::source_run_id), field("parentPackId", &T::parent_pack_id),
             field("title", &T::title), field("status", &T::status),
             field("packJson", &T::pack_json),
             field("artifactManifestJson", &T::artifact_manifest_json),
             field("reviewJson", &T::review_json), field("reviewStatus", &T::review_status),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

// Unarchived revisions, newest update first: every one of the parent pack (the id as given),
// else at most 500 of all packs. JSON columns that do not parse read as {}.
Result<std::vector<WorkPackReusableRevision>> list_reusable_work_pack_revisions(
    const std::optional<std::string>& parent_pack_id);

// Maps a "SELECT *" row by column name. JSON columns never fail the row: the definition and the
// snapshot read as {} when they do not parse, the manifest and the review as null, and the
// capability ids as [] unless they are a JSON array of strings.
Result<WorkPackInstance> map_work_pack_instance_row(const storage::Statement& row);

// Archived rows included, no tenant filter; "Failed to query work pack instance: " and the cause
// ("Query returned no rows" for an unknown id).
Result<WorkPackInstance> read_work_pack_instance(storage::Connection& c,
                                                 std::string_view instance_id);
Result<WorkPackInstance> get_work_pack_instance(std::string_view instance_id);
// The same read on the caller's connection (inside its transaction) for the personal
// delegation: every failure is "personal_delegation_preparation_not_found".
Result<WorkPackInstance> get_work_pack_instance_in_tx(storage::Connection& c,
                                                      std::string_view instance_id);

// The tenant's instances, most recently updated first. The limit applies before the filters,
// which keep a row only when its value is present and equal byte for byte: a filtered list can
// be shorter than the limit although more matching rows exist.
Result<std::vector<WorkPackInstance>> list_work_pack_instances(
    std::string_view tenant_id, const WorkPackInstanceListQuery& query);

// A new "work-pack-instance-<uuid>" with no workflow, assignment, manifest or review yet.
Result<WorkPackInstance> create_work_pack_instance(const WorkPackInstanceCreate& input);

// A new definition for a live instance: every field below replaces the stored one, except a
// review left absent. "Work Pack instance not found or archived." for none; "Failed to update
// work pack instance definition: " and the cause for a store failure.
struct WorkPackInstanceDefinitionUpdate {
  std::string instance_id;
  std::string work_pack_id;
  std::string title;
  std::optional<std::string> summary;
  boost::json::value work_pack;
  std::vector<std::string> selected_capability_ids;
  boost::json::value runtime_snapshot = boost::json::object();
  std::optional<boost::json::value> review;
  std::string acting_user_id;
};
Result<WorkPackInstance> update_work_pack_instance_definition_row(
    const WorkPackInstanceDefinitionUpdate& in);

// Stamps a live instance archived (status, archivedAt, updater); an unknown or already archived
// one gives "Work Pack instance not found or already archived.", a store failure "Failed to
// archive work pack instance: " and the cause.
Result<WorkPackInstance> archive_work_pack_instance_row(std::string_view instance_id,
                                                        std::string_view acting_user_id);

struct WorkPackInstanceAssign {
  std::string instance_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::string workflow_id;
  std::string agent_assignment_id;
  std::vector<std::string> selected_capability_ids;
  boost::json::value runtime_snapshot = boost::json::object();
  std::optional<boost::json::value> review;  // none clears the stored review
  std::string acting_user_id;
};

// Binds a live instance to its workflow and agent assignment with status "assigned"; an
// archived one is left as it is. Either way the instance as read back ("Failed to assign work
// pack instance: " and the cause on a store failure).
Result<WorkPackInstance> assign_work_pack_instance_row(const WorkPackInstanceAssign& assign);

// Moves a live instance to a lifecycle state; an absent manifest or review keeps the stored
// one. The instance as read back; "Failed to update work pack instance: " and the cause.
struct WorkPackInstanceStateUpdate {
  std::string instance_id;
  std::string status;
  std::optional<boost::json::value> artifact_manifest;
  std::optional<boost::json::value> review;
  std::string acting_user_id;
};
Result<WorkPackInstance> update_work_pack_instance_state(const WorkPackInstanceStateUpdate& in);

struct WorkPackReusableRevisionCreate {
  std::string source_instance_id;
  std::string source_run_id;
  std::string parent_pack_id;
  std::string title;
  std::string status = "active";
  boost::json::value pack_json;
  boost::json::value artifact_manifest_json;
  std::optional<boost::json::value> review_json;  // "{}" when absent
  std::string review_status;
  std::string acting_user_id;
  std::string now;
};
// A new "work-pack-revision-<uuid>", read back; "Failed to create work pack reusable revision: "
// or "Failed to query work pack reusable revision: " and the cause.
Result<WorkPackReusableRevision> create_work_pack_reusable_revision(
    const WorkPackReusableRevisionCreate& in);

// Whether a reusable revision of that id exists, archived or not; "Failed to check Work Pack
// reusable revision: " and the cause.
Result<bool> reusable_work_pack_revision_exists(std::string_view revision_id);

// The definition digest recorded at the instance's last assignment, if any.
Result<std::optional<std::string>> read_assigned_definition_digest(storage::Connection& c,
                                                                   std::string_view instance_id);
// Inserts or replaces the instance's row, stamped now.
Status write_assigned_definition_digest(storage::Connection& c, std::string_view instance_id,
                                        std::string_view digest);

// Adds the Work Pack tables and their execution-ledger link steps to the app.db list.
Status register_work_pack_migrations();

}  // namespace nuvra::domain::company
