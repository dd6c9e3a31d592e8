// Project deliverables: their two app.db tables, the records the invoke commands read and
// write, the idempotent store and the creation body shared by the command and the workflow
// delivery node.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

enum class DeliverableStatus { kActive, kPendingApproval, kApproved, kCompleted, kBlocked };
NUVRA_STRING_ENUM(DeliverableStatus, "DeliverableStatus",
                  value(DeliverableStatus::kActive, "active"),
                  value(DeliverableStatus::kPendingApproval, "pending_approval"),
                  value(DeliverableStatus::kApproved, "approved"),
                  value(DeliverableStatus::kCompleted, "completed"),
                  value(DeliverableStatus::kBlocked, "blocked"))
std::string_view deliverable_status_text(DeliverableStatus status);

struct DeliverableSourceRef {
  std::string source_kind;
  std::string source_id;
  std::optional<std::string> label;
  friend bool operator==(const DeliverableSourceRef&, const DeliverableSourceRef&) = default;
};
NUVRA_RECORD(DeliverableSourceRef, "DeliverableSourceRef", field("sourceKind", &T::source_kind),
             field("sourceId", &T::source_id), field("label", &T::label))

struct OpcCreateDeliverableCommandInput {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> role_title;
  std::string kind;
  std::string title;
  std::optional<std::string> summary;
  std::optional<DeliverableStatus> status;
  std::optional<std::string> source_path;
  std::optional<std::string> approval_record_id;
  std::optional<std::string> approval_business_kind;
  std::optional<std::string> approval_business_title;
  std::optional<std::string> approval_business_urgency;
  std::optional<boost::json::value> details_json;
  std::optional<std::vector<DeliverableSourceRef>> source_refs;
  std::optional<std::string> source_event;
  std::optional<std::string> idempotency_key;
};
NUVRA_RECORD(OpcCreateDeliverableCommandInput, "OpcCreateDeliverableCommandInput",
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("roleTitle", &T::role_title),
             field("kind", &T::kind), field("title", &T::title), field("summary", &T::summary),
             field("status", &T::status), field("sourcePath", &T::source_path),
             field("approvalRecordId", &T::approval_record_id),
             field("approvalBusinessKind", &T::approval_business_kind),
             field("approvalBusinessTitle", &T::approval_business_title),
             field("approvalBusinessUrgency", &T::approval_business_urgency),
             field("detailsJson", &T::details_json), field("sourceRefs", &T::source_refs),
             field("sourceEvent", &T::source_event), field("idempotencyKey", &T::idempotency_key))

// One `deliverables` row with its references. The tenant, key, authors, creation time and
// archive mark are stored but not part of the record the commands answer with.
struct Deliverable {
  std::string id;
  std::string kind;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> role_title;
  std::string title;
  std::optional<std::string> summary;
  std::string status = "active";
  std::string updated_at;
  std::optional<std::string> source_path;
  std::optional<std::string> approval_record_id;
  std::optional<std::string> approval_business_kind;
  std::optional<std::string> approval_business_title;
  std::optional<std::string> approval_business_urgency;
  boost::json::value details_json = boost::json::object();
  std::vector<DeliverableSourceRef> source_refs;
  std::optional<std::string> source_event;
  std::string tenant_id;
  std::string idempotency_key;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::optional<std::string> archived_at;
};
NUVRA_RECORD(Deliverable, "Deliverable", field("id", &T::id), field("kind", &T::kind),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("roleTitle", &T::role_title),
             field("title", &T::title), field("summary", &T::summary), field("status", &T::status),
             field("updatedAt", &T::updated_at), field("sourcePath", &T::source_path),
             field("approvalRecordId", &T::approval_record_id),
             field("approvalBusinessKind", &T::approval_business_kind),
             field("approvalBusinessTitle", &T::approval_business_title),
             field("approvalBusinessUrgency", &T::approval_business_urgency),
             field("detailsJson", &T::details_json), field("sourceRefs", &T::source_refs),
             field("sourceEvent", &T::source_event), field("tenantId", &T::tenant_id).skip(),
             field("idempotencyKey", &T::idempotency_key).skip(),
             field("createdBy", &T::created_by).skip(), field("updatedBy", &T::updated_by).skip(),
             field("createdAt", &T::created_at).skip(), field("archivedAt", &T::archived_at).skip())
using DeliverableRecord = Deliverable;

// Adds "0040_persistent_deliverables_v1" to the app.db migration list.
Status register_deliverable_migrations();

// Whether some reference has this kind and id (the first match ends the search).
bool has_deliverable_source(const std::vector<DeliverableSourceRef>& refs, std::string_view kind,
                            std::string_view id);
// The reference of kind "workflow_run" to this run.
bool has_workflow_run_source(const std::vector<DeliverableSourceRef>& refs,
                             std::string_view workflow_run_id);

// The promotion's evidence of a delivered file: what the file system says of the path (links
// followed), and its canonical form; none when no path is given or it cannot be examined.
struct PathMetadata {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::uintmax_t size = 0;  // of a regular file
  std::filesystem::file_time_type modified{};
};
std::optional<PathMetadata> path_metadata_if_present(
    const std::optional<std::filesystem::path>& path);
std::optional<std::filesystem::path> canonical_path_if_present(
    const std::optional<std::filesystem::path>& path);

// The stored status word, read exactly: any word but the four named ones is active.
DeliverableStatus deliverable_status_of_word(std::string_view word);

// Maps a `deliverables` row read by column name; its reference list is left empty. Details that
// do not parse read as an empty object.
Result<Deliverable> read_deliverable_row(const storage::Statement& statement);
// `source_kind`, `source_id` and the optional `label` of a `deliverable_source_refs` row.
Result<DeliverableSourceRef> read_deliverable_source_ref_row(const storage::Statement& statement);
// The same with the `deliverable_id` the reference belongs to.
Result<std::pair<std::string, DeliverableSourceRef>> read_deliverable_source_ref_batch_row(
    const storage::Statement& statement);

// In one BEGIN IMMEDIATE transaction: inserts the deliverable of (tenant, key) with a new
// "deliverable-<uuid>" id, or updates every field of the one that holds the key (keeping its
// id, rivovez and creation time, clearing its archive mark); then replaces its references and
// reads it back. `fields` gives everything but the id, tenant, key, authors and times. A new
// row takes the preferred id when one is given.
Result<Deliverable> record_deliverable(
    storage::Connection& connection, std::string_view tenant_id, std::string_view actor_user_id,
    const Deliverable& fields, std::string_view idempotency_key,
    const std::optional<std::string>& preferred_id = std::nullopt);

struct DeliverableListFilter {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> role_id;
  std::optional<std::string> kind;
  bool include_archived = false;
  std::optional<DeliverableStatus> status;
};
// The tenant's deliverables, newest change first, with references: archived ones only when
// asked; each text filter trimmed and left out when blank; at most the limit (500 when none,
// 1 to 1000).
Result<std::vector<Deliverable>> list_deliverables(storage::Connection& connection,
                                                   std::string_view tenant_id,
                                                   const DeliverableListFilter& filter);

// The artifact whose display title a listed deliverable shows: its first "chat_artifact"
// reference, else for a "chat_thin_path" source the details' `artifactId`, else its own id.
std::string deliverable_display_artifact_id(const Deliverable& deliverable);

// The one live deliverable of exactly that tenant, company, project and id.
Result<std::optional<Deliverable>> find_project_deliverable(storage::Connection& connection,
                                                            std::string_view tenant_id,
                                                            std::string_view company_id,
                                                            std::string_view project_id,
                                                            std::string_view deliverable_id);
// The record with its reference list replaced by the stored references, oldest first.
Result<Deliverable> list_deliverable_source_refs(storage::Connection& connection,
                                                 Deliverable record);

// Video deliverables gather their delivery evidence through the video editor, which installs
// this step; without it a video deliverable that names a video project is refused rather
// than stored without its evidence.
using VideoDeliverablePreparer =
    std::function<Result<OpcCreateDeliverableCommandInput>(OpcCreateDeliverableCommandInput)>;
void install_video_deliverable_preparer(VideoDeliverablePreparer preparer);
Result<OpcCreateDeliverableCommandInput> prepare_video_deliverable_input(
    OpcCreateDeliverableCommandInput input);

// The body of `opc_create_deliverable` and the last step of a delivery node.
Result<Deliverable> create_deliverable(OpcCreateDeliverableCommandInput input);

}  // namespace nuvra::domain::company
