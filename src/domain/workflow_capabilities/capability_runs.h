// The capability run store: one row per execution of a capability in `capability_runs`, its
// ordered events in `capability_run_events`, and its execution run of kind "capability" in the
// ledger, created, moved and read together in immediate transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
class Statement;
}  // namespace nuvra::storage

namespace nuvra::domain::workflow_capabilities {

// Adds the store's app.db steps to the process-wide list.
Status register_capability_run_migrations();

struct CapabilityRunRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::optional<std::string> execution_run_id;
  std::string capability_id;
  std::string status;
  std::optional<std::string> target_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> execution_target_id;
  std::optional<std::string> route_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_id;
  std::vector<std::string> resource_refs;
  boost::json::value input;
  boost::json::value output;
  boost::json::value metadata;
  boost::json::value provenance;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};
NUVRA_RECORD(CapabilityRunRecord, "CapabilityRunRecord", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("executionRunId", &T::execution_run_id),
             field("capabilityId", &T::capability_id), field("status", &T::status),
             field("targetId", &T::target_id), field("providerId", &T::provider_id),
             field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id), field("routeId", &T::route_id),
             field("roleId", &T::role_id), field("projectId", &T::project_id),
             field("sourceKind", &T::source_kind), field("sourceId", &T::source_id),
             field("resourceRefs", &T::resource_refs), field("inputJson", &T::input),
             field("outputJson", &T::output), field("metadataJson", &T::metadata),
             field("provenanceJson", &T::provenance), field("errorMessage", &T::error_message),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at))

struct CreateCapabilityRunInput {
  std::optional<std::string> id;
  std::string capability_id;
  std::optional<std::string> status;
  std::optional<std::string> target_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> execution_target_id;
  std::optional<std::string> route_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_id;
  std::optional<std::vector<std::string>> resource_refs;
  std::optional<boost::json::value> input;
  std::optional<boost::json::value> metadata;
  std::optional<boost::json::value> provenance;
};
NUVRA_RECORD(CreateCapabilityRunInput, "CreateCapabilityRunInput", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("status", &T::status),
             field("targetId", &T::target_id), field("providerId", &T::provider_id),
             field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id), field("routeId", &T::route_id),
             field("roleId", &T::role_id), field("projectId", &T::project_id),
             field("sourceKind", &T::source_kind), field("sourceId", &T::source_id),
             field("resourceRefs", &T::resource_refs), field("inputJson", &T::input),
             field("metadataJson", &T::metadata), field("provenanceJson", &T::provenance))

struct CapabilityRunTransitionInput {
  std::string run_id;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> event_type;
  std::optional<std::string> event_artifact_id;
  std::optional<std::string> event_message;
  std::optional<boost::json::value> output;
  std::optional<boost::json::value> metadata_patch;
  std::optional<boost::json::value> provenance_patch;
  std::optional<boost::json::value> event_payload;
};
NUVRA_RECORD(CapabilityRunTransitionInput, "CapabilityRunTransitionInput",
             field("runId", &T::run_id), field("status", &T::status),
             field("outputJson", &T::output), field("metadataPatch", &T::metadata_patch),
             field("provenancePatch", &T::provenance_patch),
             field("errorMessage", &T::error_message), field("eventType", &T::event_type),
             field("message", &T::event_message), field("payloadJson", &T::event_payload),
             field("artifactId", &T::event_artifact_id))

struct AppendCapabilityRunEventInput {
  std::string run_id;
  std::string event_type;
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<boost::json::value> payload;
  std::optional<std::string> artifact_id;
};
NUVRA_RECORD(AppendCapabilityRunEventInput, "AppendCapabilityRunEventInput",
             field("runId", &T::run_id), field("eventType", &T::event_type),
             field("status", &T::status), field("message", &T::message),
             field("payloadJson", &T::payload), field("artifactId", &T::artifact_id))

struct CapabilityRunListQuery {
  std::optional<std::string> capability_id;
  std::optional<std::string> status;
  std::optional<std::string> target_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(CapabilityRunListQuery, "CapabilityRunListQuery",
             field("capabilityId", &T::capability_id), field("status", &T::status),
             field("targetId", &T::target_id), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("sourceKind", &T::source_kind),
             field("sourceId", &T::source_id), field("limit", &T::limit))

struct CapabilityRunEvent {
  std::string id;
  std::string run_id;
  std::int64_t sequence = 0;
  std::string event_type;
  std::optional<std::string> status;
  std::optional<std::string> message;
  boost::json::value payload;
  std::optional<std::string> artifact_id;
  std::string occurred_at;
};
NUVRA_RECORD(CapabilityRunEvent, "CapabilityRunEventRecord", field("id", &T::id),
             field("runId", &T::run_id), field("sequence", &T::sequence),
             field("eventType", &T::event_type), field("status", &T::status),
             field("message", &T::message), field("payloadJson", &T::payload),
             field("artifactId", &T::artifact_id), field("occurredAt", &T::occurred_at))

// One row of a query that selects at least the event columns, found by name, in any order;
// a payload that is not JSON fails the row.
Result<CapabilityRunEvent> read_capability_run_event_row(const storage::Statement& row);

// The trimmed status, or "不支持的能力运行状态: {text}".
Result<std::string> parse_capability_run_status(std::string_view text);
bool is_finished_capability_run_status(std::string_view status);

// The run as its execution run tells it: refuses a run without a link (exempted or broken), one
// whose execution run is missing or owned by another scope, and one whose status disagrees with
// the ledger state; otherwise the run with its status, update, start and finish times taken from
// the ledger. Creation, reads by id and listings all go through it. Writes nothing.
Result<CapabilityRunRecord> link_capability_run_execution(storage::Connection& c,
                                                          CapabilityRunRecord run);

// On the caller's connection; each opens and commits its own immediate transaction.
Result<CapabilityRunRecord> create_capability_run(storage::Connection& c,
                                                  const CreateCapabilityRunInput& input);
Result<CapabilityRunRecord> transition_capability_run(storage::Connection& c,
                                                      const CapabilityRunTransitionInput& input);
// A terminal transition inside the caller's open transaction (restart recovery takes the
// execution over and finishes the run in one commit).
Status finish_capability_run(storage::Connection& c, const CapabilityRunTransitionInput& input);
Result<std::optional<CapabilityRunRecord>> get_capability_run(storage::Connection& c,
                                                              std::string_view id);
// One event on a run, in its own immediate transaction; the run itself is not changed.
Result<CapabilityRunEvent> append_capability_run_event_committed(
    storage::Connection& c, const AppendCapabilityRunEventInput& input);
// The runs matching the query's filters, newest first (created time, then id), at most its
// limit (80 when absent, 0 counts as 1, at most 200); a run whose execution ledger link is
// broken fails the list.
Result<std::vector<CapabilityRunRecord>> list_capability_runs_with_ledger_link(
    storage::Connection& c, const CapabilityRunListQuery& query);
// The run's events, oldest first.
Result<std::vector<CapabilityRunEvent>> list_capability_run_events(storage::Connection& c,
                                                                   std::string_view run_id);
// The runs a workflow run's nodes made, newest first (source kind "workflow").
Result<std::vector<CapabilityRunRecord>> list_workflow_capability_runs(
    storage::Connection& c, std::string_view workflow_run_id);

// The other media runs of a workflow node: not `leave_out`, metadata an object whose `nodeId`
// is the node id as a string and that has `workflowMediaArtifact`; in their order.
std::vector<CapabilityRunRecord> select_node_media_capability_runs(
    const std::vector<CapabilityRunRecord>& runs, std::string_view leave_out,
    std::string_view node_id);
// The "video.production.postflight" events of the artifact, in their order.
std::vector<CapabilityRunEvent> select_postflight_events_for_artifact(
    const std::vector<CapabilityRunEvent>& events, std::string_view artifact_id);

}  // namespace nuvra::domain::workflow_capabilities
