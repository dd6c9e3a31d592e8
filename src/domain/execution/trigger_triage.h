// Trigger triage: background events (a workflow run's end, a scheduled task's result, a
// connection sync) normalised and decided by one fixed rule table (record, notify or
// escalate), the decision written into the context memory for agents to see later. No agent
// runs and no model is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::execution {

inline constexpr std::string_view kTriggerTriagePolicy = "nuvra-trigger-triage-v1";

struct TriggerEventScope {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> run_id;
  std::optional<std::string> scheduled_task_id;
  std::optional<std::string> scheduled_task_run_id;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> grant_id;
  friend bool operator==(const TriggerEventScope&, const TriggerEventScope&) = default;
};
NUVRA_RECORD(TriggerEventScope, "TriggerEventScope",
             field("companyId", &T::company_id).omit_if_none(),
             field("projectId", &T::project_id).omit_if_none(),
             field("roleId", &T::role_id).omit_if_none(),
             field("workflowId", &T::workflow_id).omit_if_none(),
             field("runId", &T::run_id).omit_if_none(),
             field("scheduledTaskId", &T::scheduled_task_id).omit_if_none(),
             field("scheduledTaskRunId", &T::scheduled_task_run_id).omit_if_none(),
             field("connectionInstanceId", &T::connection_instance_id).omit_if_none(),
             field("grantId", &T::grant_id).omit_if_none())

struct TriggerEvent {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string source_kind;
  std::string source_id;
  std::string event_type;
  std::string occurred_at;
  TriggerEventScope scope;
  boost::json::value payload;
  friend bool operator==(const TriggerEvent&, const TriggerEvent&) = default;
};
NUVRA_RECORD(TriggerEvent, "TriggerEvent", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("sourceKind", &T::source_kind),
             field("sourceId", &T::source_id), field("eventType", &T::event_type),
             field("occurredAt", &T::occurred_at), field("scope", &T::scope).defaulted(),
             field("payload", &T::payload).defaulted())

struct TriggerTriageMetadata {
  std::string policy{kTriggerTriagePolicy};
  std::string source_kind;
  std::string event_type;
  bool agent_runtime_action = false;
  friend bool operator==(const TriggerTriageMetadata&, const TriggerTriageMetadata&) = default;
};
NUVRA_RECORD(TriggerTriageMetadata, "TriggerTriageMetadata", field("policy", &T::policy),
             field("sourceKind", &T::source_kind), field("eventType", &T::event_type),
             field("agentRuntimeAction", &T::agent_runtime_action))

struct TriggerTriageDecision {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string envelope_id;
  std::string action;
  std::string priority;
  std::string reason;
  std::string target_kind;
  std::optional<std::string> target_id;
  std::string summary;
  std::vector<std::string> source_refs;
  TriggerTriageMetadata metadata;
  std::string created_at;
  friend bool operator==(const TriggerTriageDecision&, const TriggerTriageDecision&) = default;
};
NUVRA_RECORD(TriggerTriageDecision, "TriggerTriageDecision",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("envelopeId", &T::envelope_id), field("action", &T::action),
             field("priority", &T::priority), field("reason", &T::reason),
             field("targetKind", &T::target_kind), field("targetId", &T::target_id).omit_if_none(),
             field("summary", &T::summary), field("sourceRefs", &T::source_refs),
             field("metadata", &T::metadata), field("createdAt", &T::created_at))

struct TriggerTriageResult {
  TriggerEvent event;
  TriggerTriageDecision decision;
};

// One context memory record as trigger triage writes it; the memory store keeps its other
// members (references, namespaces, retention) by its own rules.
struct ContextMemoryRecord {
  std::string id;
  std::string kind;
  std::string title;
  boost::json::value content;
  TriggerEventScope scope;
};

// The context memory store's write. Refuses the kind "user_reading" ("a reading of the user is
// recorded through note_reading").
class ContextMemoryStore {
 public:
  virtual ~ContextMemoryStore() = default;
  virtual Status remember_context_record(const ContextMemoryRecord& record) = 0;
  // For a store that refuses every record (a user reading aside, which has its own text): the
  // error text each write gets, so a caller can skip building records nobody keeps.
  virtual std::optional<std::string> refusal() const { return std::nullopt; }
};

// Fails with "trigger envelope {field} cannot be empty" or the memory store's error; nothing
// is returned without the record written.
Result<TriggerTriageResult> triage_trigger_envelope(ContextMemoryStore& memory,
                                                    const TriggerEvent& event);

// The event of a finished connection sync; never fails.
TriggerEvent build_connection_sync_trigger(std::string_view connection_instance_id,
                                           std::string_view connector_id,
                                           std::string_view sync_kind,
                                           const boost::json::value& metadata,
                                           const TriggerEventScope& scope);

}  // namespace nuvra::domain::execution
