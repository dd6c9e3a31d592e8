// Trigger triage's rule table.
#include "domain/execution/trigger_triage.h"

#include <algorithm>

#include <boost/json.hpp>

#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::execution {

namespace {

// Turns a background event into a decision by fixed rules and stores both as one context memory
// record. The entry function trims and checks a copy of the event, takes the status from the end
// of its type and the target from its scope, and lets the rule table choose action, priority and
// wording. The record is written before anything is returned, so a caller holding a result knows
// the store accepted it. The builder at the end prepares an event for a connection sync, whose
// sync kind becomes the status when it is triaged.
Status normalize_member(std::string& member, std::string_view name) {
  const std::string_view t = trim(member);
  if (t.empty()) return fail("trigger envelope {} cannot be empty", name);
  member = std::string(t);
  return ok();
}

// The plain pointers refer to string literals and need no owner; only the summary is formatted per
// event and so owned. with_target says whether the decision carries the target's id, which the
// summary may mention either way.
struct Rule {
  const char* action;
  const char* priority;
  const char* reason;
  const char* target_kind;
  bool with_target;
  std::string summary;
};

// Kinds and statuses are compared exactly, in lower case for statuses. Within each known kind the
// last return takes every status not named before it, "unknown" included, so each event gets a
// rule.
Rule decide(const TriggerEvent& e, const std::string& status, const std::string& target) {
  const std::string& kind = e.source_kind;
  if (kind == "connectionSync") {
    if (status == "succeeded") {
      return {"record",
              "low",
              "connection_sync_succeeded",
              "contextMemory",
              false,
              fmt::format("Connection sync for {} produced a summary record.", target)};
    }
    if (status == "failed") {
      return {"notify",     "normal", "connection_sync_failed",
              "connection", true,     fmt::format("Connection sync for {} failed.", target)};
    }
    return {
        "record",        "low", "connection_sync_no_action",
        "contextMemory", false, fmt::format("Connection sync for {} ended as {}.", target, status)};
  }
  if (kind == "scheduledTask") {
    if (status == "skipped") {
      return {"record",        "low", "scheduled_task_skipped",
              "contextMemory", false, fmt::format("Scheduled task {} was skipped.", target)};
    }
    if (status == "failed") {
      return {"notify",
              "high",
              "scheduled_task_failed",
              "inbox",
              false,
              fmt::format("Scheduled task {} failed and should be reviewed.", target)};
    }
    return {"record",
            "normal",
            "scheduled_task_completed",
            "contextMemory",
            false,
            fmt::format("Scheduled task {} completed with status {}.", target, status)};
  }
  if (kind == "workflowRun") {
    if (status == "partial_success") {
      return {"notify",
              "normal",
              "workflow_partial_success",
              "workflowRun",
              true,
              fmt::format("Workflow run {} partially succeeded; downstream review is recommended.",
                          target)};
    }
    // The only rule that escalates; a failed scheduled task has the same priority but notifies.
    if (status == "failed" || status == "canceled") {
      return {
          "escalate",
          "high",
          "workflow_terminal_failure",
          "workflowRun",
          true,
          fmt::format("Workflow run {} ended as {} and needs operator review.", target, status)};
    }
    return {"record",
            "normal",
            "workflow_terminal_success",
            "workflowRun",
            true,
            fmt::format("Workflow run {} completed with status {}.", target, status)};
  }
  return {"record",        "normal", "unknown_trigger_source",
          "contextMemory", false,    fmt::format("Recorded trigger event {}.", e.id)};
}

// Null means the kind has no member of its own; a pointer to an empty optional means the scope
// didn't give the id. The pointer refers into the event, so it is valid only while the event
// lives.
const std::optional<std::string>* target_member(const TriggerEvent& e) {
  if (e.source_kind == "connectionSync") return &e.scope.connection_instance_id;
  if (e.source_kind == "scheduledTask") return &e.scope.scheduled_task_id;
  if (e.source_kind == "workflowRun") return &e.scope.run_id;
  return nullptr;
}

std::vector<std::string> source_refs(const TriggerEventScope& s) {
  // The fixed entry means the list is never empty, even for an empty scope.
  std::vector<std::string> refs{"trigger:triage"};
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"org:", &s.company_id},
      {"project:", &s.project_id},
      {"role:", &s.role_id},
      {"workflow:", &s.workflow_id},
      {"run:", &s.run_id},
      {"scheduledTask:", &s.scheduled_task_id},
      {"connection:", &s.connection_instance_id}};
  for (const auto& [prefix, value] : members) {
    // The first star reaches the optional and the second its text. A blank id adds no reference,
    // and " p1 " as project gives "project:p1".
    if (*value && !is_blank(**value)) refs.push_back(prefix + std::string(trim(**value)));
  }
  std::sort(refs.begin(), refs.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

}  // namespace

Result<TriggerTriageResult> triage_trigger_envelope(ContextMemoryStore& memory,
                                                    const TriggerEvent& input) {
  TriggerEvent event = input;
  // The first empty member ends the call with its name in the error, before anything is written.
  NUVRA_TRY(normalize_member(event.id, "id"));
  NUVRA_TRY(normalize_member(event.source_kind, "sourceKind"));
  NUVRA_TRY(normalize_member(event.source_id, "sourceId"));
  NUVRA_TRY(normalize_member(event.event_type, "eventType"));
  if (is_blank(event.occurred_at)) event.occurred_at = now_rfc3339();

  // "workflow.run.failed" gives "failed", and a type without a dot is its own status. A type
  // ending in a dot leaves nothing and becomes "unknown" below.
  const auto dot = event.event_type.rfind('.');
  std::string status(trim(dot == std::string::npos
                              ? std::string_view(event.event_type)
                              : std::string_view(event.event_type).substr(dot + 1)));
  if (status.empty()) status = "unknown";
  const std::optional<std::string>* member = target_member(event);
  // The id in the scope goes before source_id, which serves when the scope has none or the kind is
  // not known.
  const std::string target = member != nullptr && *member ? **member : event.source_id;
  Rule rule = decide(event, status, target);

  // The decision's id is new on every call, while the record's id below comes from the event's id:
  // triaging one event twice gives two decision ids but one record id.
  TriggerTriageDecision decision{
      .id = "triage-" + new_uuid_v4(),
      .envelope_id = event.id,
      .action = rule.action,
      .priority = rule.priority,
      .reason = rule.reason,
      .target_kind = rule.target_kind,
      .summary = std::move(rule.summary),
      .source_refs = source_refs(event.scope),
      .metadata = {.source_kind = event.source_kind, .event_type = event.event_type},
      .created_at = now_rfc3339()};
  if (rule.with_target) decision.target_id = target;

  // The record copies the event and the decision, so it must be built before both are moved into
  // the result.
  ContextMemoryRecord record{.id = "ctxmem-trigger-triage-" + event.id,
                             .kind = "triggerTriageDecision",
                             .title = "Trigger triage " + event.event_type,
                             .content = boost::json::object{{"envelope", to_json_value(event)},
                                                            {"decision", to_json_value(decision)}},
                             .scope = event.scope};
  NUVRA_TRY(memory.remember_context_record(record));
  return TriggerTriageResult{std::move(event), std::move(decision)};
}

TriggerEvent build_connection_sync_trigger(std::string_view connection_instance_id,
                                           std::string_view connector_id,
                                           std::string_view sync_kind,
                                           const boost::json::value& metadata,
                                           const TriggerEventScope& scope) {
  TriggerEvent event;
  // The random part keeps two syncs of one connection apart, and with it their memory record ids.
  event.id = fmt::format("trigger:connection-sync:{}:{}", connection_instance_id, new_uuid_v4());
  event.source_kind = "connectionSync";
  event.source_id = std::string(connection_instance_id);
  event.event_type = fmt::format("connection.sync.{}", trim(sync_kind));
  event.occurred_at = now_rfc3339();
  event.scope = scope;
  if (const auto* given = metadata.if_object()) {
    // connectorId goes in first, so a member of the same name in the metadata replaces it.
    boost::json::object merged{{"connectorId", connector_id}};
    for (const auto& member : *given) merged[member.key()] = member.value();
    event.payload = std::move(merged);
  } else {
    // Metadata that isn't an object has no place for connectorId and is passed on as it is.
    event.payload = metadata;
  }
  return event;
}

}  // namespace nuvra::domain::execution
