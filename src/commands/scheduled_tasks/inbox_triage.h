// Inbox triage: the trigger triage decisions that ask for the user (escalate, notify) offered
// as suggested Inbox items, which the user turns into a task, dismisses or snoozes; what was
// done with each is kept as a candidate state record in the context memory store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include <boost/json/value.hpp>

#include "domain/execution/trigger_triage.h"
#include "domain/inbox/inbox_records.h"
#include "domain/scheduled_tasks/task_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::context_memory {
struct NuvraContextMemoryRecord;
}

namespace nuvra::commands::scheduled_tasks {

// The candidate state records by the decision their payload names under "/decisionId"; records
// without one are left out, and of two records of one decision the later in the list stands.
std::map<std::string, const domain::context_memory::NuvraContextMemoryRecord*>
index_inbox_candidate_states(
    const std::vector<domain::context_memory::NuvraContextMemoryRecord>& states);

struct InboxTriageCandidateListInput {
  std::optional<std::uint64_t> limit;
  std::optional<bool> include_handled;
  std::optional<bool> include_snoozed;
};
NUVRA_RECORD(InboxTriageCandidateListInput, "InboxTriageCandidateListInput",
             field("limit", &T::limit), field("includeHandled", &T::include_handled),
             field("includeSnoozed", &T::include_snoozed))

struct InboxCreateFromTriageDecisionInput {
  std::string decision_id;
  std::optional<std::string> title;
  std::optional<std::string> body;
};
NUVRA_RECORD(InboxCreateFromTriageDecisionInput, "InboxCreateFromTriageDecisionInput",
             field("decisionId", &T::decision_id), field("title", &T::title),
             field("body", &T::body))

struct InboxDismissTriageCandidateInput {
  std::string decision_id;
};
NUVRA_RECORD(InboxDismissTriageCandidateInput, "InboxDismissTriageCandidateInput",
             field("decisionId", &T::decision_id))

struct InboxSnoozeTriageCandidateInput {
  std::string decision_id;
  std::optional<std::string> snoozed_until;
};
NUVRA_RECORD(InboxSnoozeTriageCandidateInput, "InboxSnoozeTriageCandidateInput",
             field("decisionId", &T::decision_id), field("snoozedUntil", &T::snoozed_until))

struct InboxTriageCandidate {
  std::uint32_t schema_version = 1;
  std::string decision_id;
  std::string source_envelope_id;
  std::string action;
  std::string priority;
  std::string suggested_inbox_title;
  std::string suggested_inbox_body;
  std::string source_kind;
  std::string event_type;
  std::string target_kind;
  std::optional<std::string> target_id;
  std::string status;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> snoozed_until;
  std::string created_at;
  std::string updated_at;
  std::string record_id;
  friend bool operator==(const InboxTriageCandidate&, const InboxTriageCandidate&) = default;
};
NUVRA_RECORD(InboxTriageCandidate, "InboxTriageCandidate",
             field("schemaVersion", &T::schema_version), field("decisionId", &T::decision_id),
             field("sourceEnvelopeId", &T::source_envelope_id), field("action", &T::action),
             field("priority", &T::priority),
             field("suggestedInboxTitle", &T::suggested_inbox_title),
             field("suggestedInboxBody", &T::suggested_inbox_body),
             field("sourceKind", &T::source_kind), field("eventType", &T::event_type),
             field("targetKind", &T::target_kind), field("targetId", &T::target_id),
             field("status", &T::status), field("inboxTaskId", &T::inbox_task_id),
             field("snoozedUntil", &T::snoozed_until), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("recordId", &T::record_id))

struct InboxTriageCreateResult {
  InboxTriageCandidate candidate;
  domain::inbox::InboxTask task;
  bool created = false;
};
NUVRA_RECORD(InboxTriageCreateResult, "InboxTriageCreateResult",
             field("candidate", &T::candidate), field("task", &T::task),
             field("created", &T::created))

// Escalate and notify candidates, latest update first; handled and snoozed ones only when
// asked for; at most the limit clamped to 1..50 (12 by default).
Result<std::vector<InboxTriageCandidate>> list_inbox_triage_candidates(
    const InboxTriageCandidateListInput& input);
// The task already made from the decision (created false), else a new one.
Result<InboxTriageCreateResult> create_inbox_task_from_triage_decision(
    const InboxCreateFromTriageDecisionInput& input);
Result<InboxTriageCandidate> dismiss_inbox_triage_candidate(
    const InboxDismissTriageCandidateInput& input);
// Until the given text (stored as given), else 24 hours from now.
Result<InboxTriageCandidate> snooze_inbox_triage_candidate(
    const InboxSnoozeTriageCandidateInput& input);

// The trigger envelope of a finished scheduled run.
domain::execution::TriggerEvent build_scheduled_run_trigger_envelope(
    std::string_view task_id, std::string_view run_id, std::string_view run_status,
    const std::optional<std::string>& project_id, const std::optional<std::string>& company_id,
    boost::json::value payload);
// The Inbox automation on one decision: none when it is off or its rules do not ask for a task,
// else the task made (or found) for the decision.
Result<std::optional<InboxTriageCreateResult>> apply_inbox_triage_automation(
    std::string_view decision_id);
// A finished run to trigger triage, then to the Inbox automation; failures are logged only.
void triage_scheduled_task_run(const domain::scheduled_tasks::ScheduledTask& task,
                               const domain::scheduled_tasks::ScheduledTaskRun& run,
                               std::string_view trigger_kind);

Status register_inbox_triage_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::scheduled_tasks
