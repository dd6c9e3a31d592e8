// The scheduled task and scheduled run records as the store hands them out (and as they cross
// the invoke boundary), and the create and update inputs of the task commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::scheduled_tasks {

// Plain data records for scheduled tasks and their runs, each followed by a field list that ties
// its members to camelCase JSON keys. A task holds what to run, when and against which target; a
// run holds one execution of it, pointing back through task_id. The create input leaves id, status
// and timestamps out, since a caller does not supply them, and the update input is the same set of
// fields with an id added. create_fields_of narrows an update to the create shape, so both can
// pass through the same checks.
struct ScheduledTask {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string prompt;
  std::string schedule_type;
  std::string schedule_value;
  std::optional<std::string> timezone;
  std::optional<std::string> next_run_at;
  std::optional<std::string> last_run_at;
  std::string status;
  // Its CHECK set is not that of a run's status: the column takes 'queued' and has no 'blocked',
  // so a run's status cannot be copied here unchanged in every case. Empty means NULL, which the
  // CHECK lets through.
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::uint32_t consecutive_failures = 0;
  std::string backend;
  boost::json::value backend_config_json;
  // For 'workflow' the migrations copy target_ref into the ledger run's workflow_id; for the other
  // kinds that column stays NULL.
  std::string target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  boost::json::value execution_payload_json;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  // The column's status set has no archived value, so this mark stands apart from status.
  std::optional<std::string> archived_at;
  // The stored text of `execution_payload_json`, kept by the store only when it names a key
  // twice: the parsed payload kept the last value of such a key, while a record that a run
  // reads out of the payload refuses it. Not part of the record's JSON.
  std::optional<std::string> execution_payload_text;
};
// Keys are spelled out by hand, so renaming a member does not rename its key: next_run_at stays
// "nextRunAt" until the string is changed too.
NUVRA_RECORD(ScheduledTask, "ScheduledTask", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("title", &T::title), field("description", &T::description),
             field("prompt", &T::prompt), field("scheduleType", &T::schedule_type),
             field("scheduleValue", &T::schedule_value), field("timezone", &T::timezone),
             field("nextRunAt", &T::next_run_at), field("lastRunAt", &T::last_run_at),
             field("status", &T::status), field("lastStatus", &T::last_status),
             field("lastError", &T::last_error),
             field("consecutiveFailures", &T::consecutive_failures), field("backend", &T::backend),
             field("backendConfigJson", &T::backend_config_json),
             field("targetKind", &T::target_kind), field("targetRef", &T::target_ref),
             field("projectId", &T::project_id), field("companyId", &T::company_id),
             field("executionPayloadJson", &T::execution_payload_json),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at),
             field("executionPayloadText", &T::execution_payload_text).skip())

struct ScheduledTaskRun {
  std::uint32_t schema_version = 2;
  std::string id;
  // The column is nullable, and old rows that could not be linked keep NULL. Once the ledger
  // guards are in place, a new row without a link is refused.
  std::optional<std::string> execution_run_id;
  std::string task_id;
  std::string trigger_kind;
  // A unique index allows one run with trigger kind 'scheduled' per task and key. Rows without a
  // key, or with another trigger kind, are not held to it.
  std::optional<std::string> schedule_slot_key;
  // What a reader gets can differ from the table's text: the schema test stores 'skipped' and
  // lists the run as 'success', because its ledger run ended as completed.
  std::string status;
  std::string backend;
  std::optional<std::string> execution_ref_kind;
  std::optional<std::string> execution_ref_id;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::int64_t> duration_ms;
  // Written in its stored order, which keeps a loop contract's members in theirs.
  OrderedJson output_json;
  std::optional<std::string> error;
  std::string created_at;
};
NUVRA_RECORD(ScheduledTaskRun, "ScheduledTaskRun", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("executionRunId", &T::execution_run_id),
             field("taskId", &T::task_id), field("triggerKind", &T::trigger_kind),
             field("scheduleSlotKey", &T::schedule_slot_key), field("status", &T::status),
             field("backend", &T::backend), field("executionRefKind", &T::execution_ref_kind),
             field("executionRefId", &T::execution_ref_id), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("durationMs", &T::duration_ms),
             field("outputJson", &T::output_json), field("error", &T::error),
             field("createdAt", &T::created_at))

struct ScheduledTaskCreateInput {
  std::string title;
  std::optional<std::string> description;
  std::string prompt;
  std::string schedule_type;
  std::string schedule_value;
  std::optional<std::string> timezone;
  // An empty optional says that the caller gave no value. The columns behind backend, its config,
  // the target kind and the payload are NOT NULL, with defaults 'nuvra_local', '{}', 'chat' and
  // '{}', so an absent value cannot be written as NULL.
  std::optional<std::string> backend;
  std::optional<boost::json::value> backend_config_json;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::optional<boost::json::value> execution_payload_json;
};
NUVRA_RECORD(ScheduledTaskCreateInput, "ScheduledTaskCreateInput", field("title", &T::title),
             field("description", &T::description), field("prompt", &T::prompt),
             field("scheduleType", &T::schedule_type), field("scheduleValue", &T::schedule_value),
             field("timezone", &T::timezone), field("backend", &T::backend),
             field("backendConfigJson", &T::backend_config_json),
             field("targetKind", &T::target_kind), field("targetRef", &T::target_ref),
             field("projectId", &T::project_id), field("companyId", &T::company_id),
             field("executionPayloadJson", &T::execution_payload_json))

struct ScheduledTaskUpdateInput {
  // Has no counterpart in the create input, so it is lost in create_fields_of and must be taken
  // from the update itself.
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string prompt;
  std::string schedule_type;
  std::string schedule_value;
  std::optional<std::string> timezone;
  std::optional<std::string> backend;
  std::optional<boost::json::value> backend_config_json;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::optional<boost::json::value> execution_payload_json;
};
// Matches the create list apart from "id". A field added to one input needs its member and key in
// the other, and a place in create_fields_of.
NUVRA_RECORD(ScheduledTaskUpdateInput, "ScheduledTaskUpdateInput", field("id", &T::id),
             field("title", &T::title), field("description", &T::description),
             field("prompt", &T::prompt), field("scheduleType", &T::schedule_type),
             field("scheduleValue", &T::schedule_value), field("timezone", &T::timezone),
             field("backend", &T::backend), field("backendConfigJson", &T::backend_config_json),
             field("targetKind", &T::target_kind), field("targetRef", &T::target_ref),
             field("projectId", &T::project_id), field("companyId", &T::company_id),
             field("executionPayloadJson", &T::execution_payload_json))

// The create fields of an update, for the store's shared validation.
ScheduledTaskCreateInput create_fields_of(const ScheduledTaskUpdateInput& input);

}  // namespace nuvra::domain::scheduled_tasks
