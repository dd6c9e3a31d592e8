// Triage candidates built from the decision records and their state records, and the four
// triage commands.
#include "commands/scheduled_tasks/inbox_triage.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "commands/scheduled_tasks/inbox_delivery.h"
#include "commands/scheduled_tasks/run_finish.h"
#include "domain/company/local_tenant.h"
#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/context_memory/services/memory_services.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/neighbour_records.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "utils/json_helpers.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {

namespace bj = boost::json;
namespace cm = domain::context_memory;
namespace inbox = domain::inbox;

namespace {

// Applies to decisions and to states separately. A decision outside the latest 100 is neither
// listed nor found by its id.
constexpr std::size_t kRecordsRead = 100;
// Bounds the Inbox tasks searched for one that was already made from a decision.
constexpr std::uint32_t kTasksRead = 500;
constexpr std::uint64_t kDefaultLimit = 12;
constexpr std::uint64_t kMaxLimit = 50;
constexpr std::size_t kTitleMaxChars = 120;
// Written on each task made from a decision and matched again by find_triage_decision_task. It
// must stay equal to the entry in kUserSources in inbox_edit.cc, which is what lets the user edit
// and delete these tasks.
constexpr std::string_view kTriageSource = "nuvra_triage_decision";
constexpr std::string_view kStatePrefix = "ctxmem-inbox-candidate-state-";

// One snapshot read per load or listing. The lookups return pointers into these vectors, so they
// must stay alive and unchanged while such a pointer is in use.
struct TriageRecords {
  std::vector<cm::NuvraContextMemoryRecord> decisions;
  std::vector<cm::NuvraContextMemoryRecord> states;
  std::vector<inbox::InboxTask> tasks;
};

cm::ContextMemoryStore memory_store() {
  return cm::unscoped_context_memory_store(cm::context_memory_records_path());
}

// The trimmed text at the pointer when it is a string that is not blank.
std::optional<std::string> text_at(const bj::value& payload, std::string_view pointer) {
  // A missing value, a JSON null, another type and blank text all come back as absent, so callers
  // can give a default with value_or and never receive an empty string.
  const bj::value* v = json_at_pointer(payload, pointer);
  if (v == nullptr || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(std::string_view(v->as_string())));
}

// The 100 most recently updated records of one kind.
Result<std::vector<cm::NuvraContextMemoryRecord>> latest_records(std::string kind) {
  cm::NuvraContextMemoryQuery query;
  query.record_kinds = {std::move(kind)};
  query.limit = kRecordsRead;
  NUVRA_TRY_LET(cm::ContextMemoryQueryResult found,
                cm::query_context_memory(memory_store(), query));
  return std::move(found.records);
}

// Fails as a whole if any of the reads fails, so a candidate is never built from decisions without
// their states and tasks.
Result<TriageRecords> read_triage_records() {
  TriageRecords out;
  NUVRA_TRY_ASSIGN(out.decisions, latest_records("triggerTriageDecision"));
  NUVRA_TRY_ASSIGN(out.states, latest_records("inboxCandidateState"));
  {
    // The Inbox belongs to the local workspace, made on first use.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // The tenant must exist before the tasks are listed. The block ends the connection's scope
    // first, since list_inbox_tasks is not handed one.
    NUVRA_TRY(domain::company::ensure_local_tenant(c));
  }
  inbox::InboxTaskListQuery query;
  query.limit = kTasksRead;
  NUVRA_TRY_ASSIGN(out.tasks, inbox::list_inbox_tasks(query));
  return out;
}

}  // namespace

// The map points into `states`, which must outlive it. States without a decisionId are skipped,
// and when two name the same decision the later one in the vector wins.
std::map<std::string, const cm::NuvraContextMemoryRecord*> index_inbox_candidate_states(
    const std::vector<cm::NuvraContextMemoryRecord>& states) {
  std::map<std::string, const cm::NuvraContextMemoryRecord*> out;
  for (const cm::NuvraContextMemoryRecord& state : states) {
    if (auto id = text_at(state.metadata, "/decisionId")) out[*id] = &state;
  }
  return out;
}

namespace {

// Listing and lookup both use this id, so an id handed out in a candidate leads back to the same
// record. A decision without its own id goes by its record's id.
std::string inbox_item_decision_id(const cm::NuvraContextMemoryRecord& record) {
  return text_at(record.metadata, "/decision/id").value_or(record.id);
}

// Both fields must match, because a task from another source could carry the same message id. The
// first match is returned, as a pointer into `tasks`.
const inbox::InboxTask* find_triage_decision_task(const std::vector<inbox::InboxTask>& tasks,
                                 std::string_view decision_id) {
  for (const inbox::InboxTask& task : tasks) {
    if (task.source == kTriageSource && task.source_message_id == decision_id) return &task;
  }
  return nullptr;
}

// Builds the candidate in layers without writing anything: first the decision's payload with
// defaults for what is missing, then the saved state, and last an existing Inbox task, which has
// the final word on the status.
std::optional<InboxTriageCandidate> build_inbox_triage_candidate(const cm::NuvraContextMemoryRecord& record,
                                                    const TriageRecords& all) {
  const bj::value& p = record.metadata;
  InboxTriageCandidate c;
  c.decision_id = inbox_item_decision_id(record);
  if (c.decision_id.empty()) return std::nullopt;
  // Tries the decision's envelope id, then the envelope's own id, then the record id, so the field
  // is filled even for a sparse payload.
  c.source_envelope_id = text_at(p, "/decision/envelopeId")
                             .or_else([&] { return text_at(p, "/envelope/id"); })
                             .value_or(record.id);
  c.action = text_at(p, "/decision/action").value_or("record");
  c.priority = text_at(p, "/decision/priority").value_or("normal");
  c.source_kind = text_at(p, "/envelope/sourceKind").value_or("unknown");
  c.event_type = text_at(p, "/envelope/eventType").value_or(record.record_kind);
  c.target_kind = text_at(p, "/decision/targetKind").value_or("contextMemory");
  c.target_id = text_at(p, "/decision/targetId");
  c.status = "pending";
  c.created_at = record.created_at;
  c.updated_at = record.updated_at;
  c.record_id = record.id;
  const auto state_by_decision = index_inbox_candidate_states(all.states);
  // Without a state record the candidate stays "pending" and keeps the decision's update time.
  // With one, the state's time replaces it, so a change of state also moves the candidate in the
  // sorted list.
  if (auto found = state_by_decision.find(c.decision_id); found != state_by_decision.end()) {
    const cm::NuvraContextMemoryRecord& state = *found->second;
    c.status = text_at(state.metadata, "/status").value_or("pending");
    c.inbox_task_id = text_at(state.metadata, "/inboxTaskId");
    c.snoozed_until = text_at(state.metadata, "/snoozedUntil");
    c.updated_at = state.updated_at;
  }
  // The task itself outranks the saved state. If a task was created but saving its state failed,
  // the candidate still comes out as "accepted" and keeps the link to that task.
  if (const inbox::InboxTask* task = find_triage_decision_task(all.tasks, c.decision_id)) c.inbox_task_id = task->id;
  if (c.inbox_task_id) c.status = "accepted";

  const std::string summary =
      text_at(p, "/decision/summary").value_or(std::string(trim(record.summary)));
  // For action "notify" and summary "Build broke" the title is "Follow up: Build broke"; for
  // "escalate" it starts with "Review". The prefix counts towards the 120 characters, and an empty
  // summary gives "Follow up Nuvra trigger" or "Review Nuvra trigger".
  const std::string_view prefix = c.action == "escalate" ? "Review" : "Follow up";
  c.suggested_inbox_title =
      summary.empty() ? fmt::format("{} Nuvra trigger", prefix)
                      : std::string(truncate_chars(fmt::format("{}: {}", prefix, summary),
                                                   kTitleMaxChars));
  std::string target = c.target_kind;
  if (c.target_id) target += " / " + *c.target_id;
  c.suggested_inbox_body = fmt::format(
      "{}\n\nNuvra suggested this Inbox item from a trigger triage decision.\nAction reason: "
      "{}\nSource: {} / {}\nTarget: {}\nDecision ID: {}\nEnvelope ID: {}",
      summary, text_at(p, "/decision/reason").value_or("-"), c.source_kind, c.event_type, target,
      c.decision_id, c.source_envelope_id);
  return c;
}

// A missing or unreadable time counts as not snoozed, so a malformed value shows the candidate
// instead of hiding it. A time equal to now has already ended.
bool snoozed_past_now(const std::optional<std::string>& until) {
  if (!until) return false;
  auto end = parse_rfc3339(trim(*until));
  return end && *end > now();
}

// Trims because the lookup compares ids exactly; an id of only spaces is refused before any record
// is read.
Result<std::string> require_decision_id(std::string_view id) {
  std::string trimmed(trim(id));
  if (trimmed.empty()) return fail("decisionId cannot be empty");
  return trimmed;
}

// Holds its own copy of the task, because the snapshot that the found pointer refers to is gone
// once load_inbox_triage_candidate returns.
struct FoundCandidate {
  InboxTriageCandidate candidate;
  std::optional<inbox::InboxTask> task;
};

// Finds a decision whatever its action or status, so a candidate that the listing leaves out can
// still be accepted, dismissed or snoozed by id.
Result<FoundCandidate> load_inbox_triage_candidate(std::string_view decision_id) {
  NUVRA_TRY_LET(TriageRecords all, read_triage_records());
  for (const cm::NuvraContextMemoryRecord& record : all.decisions) {
    if (inbox_item_decision_id(record) != decision_id) continue;
    std::optional<InboxTriageCandidate> candidate = build_inbox_triage_candidate(record, all);
    if (!candidate) return fail("triage decision cannot be converted to an inbox candidate");
    FoundCandidate found{std::move(*candidate), std::nullopt};
    if (const inbox::InboxTask* task = find_triage_decision_task(all.tasks, decision_id)) found.task = *task;
    return found;
  }
  return fail("triage decision {} not found", decision_id);
}

// Replaces the candidate's state record; the candidate comes back as the state now says.
Result<InboxTriageCandidate> save_inbox_candidate_state(InboxTriageCandidate candidate, std::string status,
                                         std::optional<std::string> task_id,
                                         std::optional<std::string> snoozed_until) {
  const std::string& id = candidate.decision_id;
  cm::NuvraContextMemoryPutInput put;
  // The record id is fixed by the decision id, so each save lands on the same record and a
  // decision does not gather several states.
  put.id = std::string(kStatePrefix) + id;
  put.primary_namespace = "inbox:candidate";
  put.namespaces = {"inbox:candidate", "triageDecision:" + id};
  put.record_kind = "inboxCandidateState";
  put.title = "Inbox candidate " + id;
  put.summary = fmt::format("Inbox candidate for {} is {}.", id, status);
  put.keywords = {id, status};
  put.searchable = true;
  // Only a workflow run target is recorded as a run reference; the id of another kind of target
  // would be mistaken for a run.
  if (candidate.target_kind == "workflowRun" && candidate.target_id) {
    cm::NuvraContextMemorySourceRefs refs;
    refs.run_id = candidate.target_id;
    put.source_refs = refs;
  }
  auto optional_text = [](const std::optional<std::string>& v) {
    // Absent values are written as explicit nulls, which text_at reads back as absent. A new state
    // therefore clears an old task link or snooze time unless the caller passes it again.
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  put.metadata = bj::object{{"decisionId", id},
                            {"sourceEnvelopeId", candidate.source_envelope_id},
                            {"status", status},
                            {"inboxTaskId", optional_text(task_id)},
                            {"snoozedUntil", optional_text(snoozed_until)}};
  // The candidate is changed only after the write succeeds, and it takes the stored record's
  // update time so that it agrees with a later read.
  NUVRA_TRY_LET(cm::NuvraContextMemoryRecord written, cm::put_memory_record(memory_store(), put));
  candidate.status = std::move(status);
  candidate.inbox_task_id = std::move(task_id);
  candidate.snoozed_until = std::move(snoozed_until);
  candidate.updated_at = written.updated_at;
  return candidate;
}

// Maps a decision's priority to the Inbox scale: "high" and "low" are kept, and anything else,
// such as "normal", becomes "medium".
std::string inbox_priority_of(std::string_view decision_priority) {
  if (decision_priority == "high" || decision_priority == "low") {
    return std::string(decision_priority);
  }
  return "medium";
}

}  // namespace

Result<std::vector<InboxTriageCandidate>> list_inbox_triage_candidates(
    const InboxTriageCandidateListInput& input) {
  NUVRA_TRY_LET(TriageRecords all, read_triage_records());
  std::vector<InboxTriageCandidate> out;
  for (const cm::NuvraContextMemoryRecord& record : all.decisions) {
    std::optional<InboxTriageCandidate> c = build_inbox_triage_candidate(record, all);
    // Other actions, including the default "record", are no suggestions for the Inbox and are left
    // out even when handled candidates are asked for.
    if (!c || (c->action != "escalate" && c->action != "notify")) continue;
    if (!input.include_handled.value_or(false) &&
        (c->status == "accepted" || c->status == "dismissed")) {
      continue;
    }
    // A snoozed candidate is still "pending", so it needs this test of its own. It shows up again
    // once the time has passed, with no write needed.
    if (!input.include_snoozed.value_or(false) && snoozed_past_now(c->snoozed_until)) continue;
    out.push_back(std::move(*c));
  }
  // Puts the largest updated_at first; the stable sort keeps the order of the read for equal
  // times. Sorting has to come before the cut below, or newer candidates could be dropped.
  std::stable_sort(out.begin(), out.end(),
                   [](const InboxTriageCandidate& a, const InboxTriageCandidate& b) {
                     return a.updated_at > b.updated_at;
                   });
  // A request for 0 gives 1, one for 200 gives 50, and none gives 12.
  const std::uint64_t limit = std::clamp<std::uint64_t>(input.limit.value_or(kDefaultLimit), 1,
                                                        kMaxLimit);
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// Can be repeated for the same decision: the first call creates the task, and a later one finds it
// by source and decision id and returns it with the created flag false.
Result<InboxTriageCreateResult> create_inbox_task_from_triage_decision(
    const InboxCreateFromTriageDecisionInput& input) {
  NUVRA_TRY_LET(std::string id, require_decision_id(input.decision_id));
  NUVRA_TRY_LET(FoundCandidate found, load_inbox_triage_candidate(id));
  if (found.task) {
    // The title and body of the input are not used here, as the task keeps its own. The state is
    // written again so that it names this task and says "accepted".
    NUVRA_TRY_LET(InboxTriageCandidate accepted,
                  save_inbox_candidate_state(found.candidate, "accepted", found.task->id, std::nullopt));
    return InboxTriageCreateResult{std::move(accepted), std::move(*found.task), false};
  }
  // A reference into `found`, which is why the save at the end copies the candidate instead of
  // moving it.
  const InboxTriageCandidate& c = found.candidate;
  auto given = [](const std::optional<std::string>& text, const std::string& otherwise) {
    // Text from the input is trimmed before use; blank or absent text falls back to the
    // suggestion.
    return text && !is_blank(*text) ? std::string(trim(*text)) : otherwise;
  };
  InboxTaskCreateCommandInput create;
  create.title = given(input.title, c.suggested_inbox_title);
  create.body = given(input.body, c.suggested_inbox_body);
  create.kind = "flow_action";
  create.priority = inbox_priority_of(c.priority);
  create.source = std::string(kTriageSource);
  create.source_session_key = c.source_envelope_id;
  // Together with the source this is the key by which later calls recognise the task. Changing
  // either would make a repeated call create a second one.
  create.source_message_id = c.decision_id;
  if (c.target_kind == "workflowRun" && c.target_id) create.workflow_run_id = c.target_id;
  // The task comes before the state, since the state must name its id. If saving the state then
  // fails, the caller gets an error but the task remains, and a repeated call finds it and
  // completes the state.
  NUVRA_TRY_LET(inbox::InboxTask task, create_inbox_task_command(create));
  NUVRA_TRY_LET(InboxTriageCandidate accepted,
                save_inbox_candidate_state(found.candidate, "accepted", task.id, std::nullopt));
  return InboxTriageCreateResult{std::move(accepted), std::move(task), true};
}

Result<InboxTriageCandidate> dismiss_inbox_triage_candidate(
    const InboxDismissTriageCandidateInput& input) {
  NUVRA_TRY_LET(std::string id, require_decision_id(input.decision_id));
  NUVRA_TRY_LET(FoundCandidate found, load_inbox_triage_candidate(id));
  // Clears the task link and any snooze time in the saved state.
  return save_inbox_candidate_state(std::move(found.candidate), "dismissed", std::nullopt, std::nullopt);
}

Result<InboxTriageCandidate> snooze_inbox_triage_candidate(
    const InboxSnoozeTriageCandidateInput& input) {
  NUVRA_TRY_LET(std::string id, require_decision_id(input.decision_id));
  NUVRA_TRY_LET(FoundCandidate found, load_inbox_triage_candidate(id));
  // Without a usable time the snooze lasts 24 hours from now. A given time is stored as sent, only
  // trimmed; it is first parsed when the list is filtered.
  std::string until = input.snoozed_until && !is_blank(*input.snoozed_until)
                          ? std::string(trim(*input.snoozed_until))
                          : format_rfc3339(now() + std::chrono::hours(24));
  // Copied before the candidate is moved, because the order in which the call's arguments are
  // evaluated is not fixed.
  std::optional<std::string> task = found.candidate.inbox_task_id;
  return save_inbox_candidate_state(std::move(found.candidate), "pending", std::move(task), std::move(until));
}

// The id is built from the task and run ids alone, so the same run gives the same envelope id each
// time, while occurred_at is the moment of this call. A run status of "failed" gives the event
// type "scheduled_task.run.failed", one of the two that apply_inbox_triage_automation accepts for
// scheduled tasks.
domain::execution::TriggerEvent build_scheduled_run_trigger_envelope(
    std::string_view task_id, std::string_view run_id, std::string_view run_status,
    const std::optional<std::string>& project_id, const std::optional<std::string>& company_id,
    bj::value payload) {
  domain::execution::TriggerEvent e;
  e.id = fmt::format("trigger:scheduled-task:{}:{}", task_id, run_id);
  e.source_kind = "scheduledTask";
  e.source_id = std::string(run_id);
  e.event_type = fmt::format("scheduled_task.run.{}", trim(run_status));
  e.occurred_at = format_rfc3339(now());
  e.scope.company_id = company_id;
  e.scope.project_id = project_id;
  e.scope.scheduled_task_id = std::string(task_id);
  e.scope.scheduled_task_run_id = std::string(run_id);
  e.payload = std::move(payload);
  return e;
}

// Has three outcomes: an error, an empty optional when the settings or the candidate do not call
// for a task, and the result of the creation.
Result<std::optional<InboxTriageCreateResult>> apply_inbox_triage_automation(
    std::string_view decision_id) {
  const domain::workflow::InboxTriageAutomationSettings settings =
      domain::workflow::load_inbox_triage_automation_settings();
  // Checked before any record is read, so a disabled automation costs no more than loading its
  // settings.
  if (!settings.enabled) return std::optional<InboxTriageCreateResult>();
  NUVRA_TRY_LET(FoundCandidate found, load_inbox_triage_candidate(decision_id));
  const InboxTriageCandidate& c = found.candidate;
  // Anything already accepted or dismissed is left alone, and only "high" priority goes further.
  if (c.status != "pending" || c.priority != "high") {
    return std::optional<InboxTriageCreateResult>();
  }
  const std::string_view source = trim(c.source_kind);
  const std::string_view event = trim(c.event_type);
  // The source and the event each have two accepted spellings; this file's own envelopes use
  // "scheduledTask" and "scheduled_task.run.failed". Both "notify" and "escalate" qualify here.
  const bool scheduled = settings.auto_create_scheduled_task_failed_high &&
                         (c.action == "notify" || c.action == "escalate") &&
                         (source == "scheduled_task" || source == "scheduledTask") &&
                         (event == "scheduled_task.failed" || event == "scheduled_task.run.failed");
  // Stricter than the scheduled rule, as only "escalate" qualifies, but a canceled run counts as
  // well as a failed one.
  const bool workflow = settings.auto_create_workflow_terminal_failure_high &&
                        c.action == "escalate" &&
                        (source == "workflow_run" || source == "workflowRun") &&
                        (event == "workflow.run.failed" || event == "workflow.run.canceled");
  if (!scheduled && !workflow) return std::optional<InboxTriageCreateResult>();
  // The creation loads the candidate afresh, so a task made in the meantime is found and not
  // duplicated. With no title or body given, the suggested ones are used.
  NUVRA_TRY_LET(InboxTriageCreateResult created,
                create_inbox_task_from_triage_decision({c.decision_id, std::nullopt, std::nullopt}));
  return std::optional<InboxTriageCreateResult>(std::move(created));
}

// Returns nothing: a failure in triage or automation is logged as a warning, so the caller has no
// error to handle.
void triage_scheduled_task_run(const domain::scheduled_tasks::ScheduledTask& task,
                               const domain::scheduled_tasks::ScheduledTaskRun& run,
                               std::string_view trigger_kind) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  bj::object payload{{"taskTitle", task.title},
                     {"targetKind", task.target_kind},
                     {"targetRef", optional_text(task.target_ref)},
                     {"backend", task.backend},
                     {"triggerKind", trigger_kind},
                     {"status", run.status},
                     {"executionRefKind", optional_text(run.execution_ref_kind)},
                     {"executionRefId", optional_text(run.execution_ref_id)},
                     {"error", optional_text(run.error)}};
  const domain::execution::TriggerEvent envelope = build_scheduled_run_trigger_envelope(
      task.id, run.id, run.status, task.project_id, task.company_id, std::move(payload));
  // Must run before the automation, which looks the decision up by the id this step returns.
  auto triaged = domain::execution::triage_trigger_envelope(
      domain::context_memory::context_memory_record_store(), envelope);
  if (!triaged) {
    NUVRA_LOG_WARN(kScheduledTasksLog,
                   "[TriggerTriage] failed to triage scheduled task run {}: {}", run.id,
                   triaged.error().text());
    // Without a decision there is no id to hand to the automation.
    return;
  }
  auto applied = apply_inbox_triage_automation(triaged->decision.id);
  if (!applied) {
    NUVRA_LOG_WARN(kScheduledTasksLog,
                   "[TriggerTriage] failed to apply Inbox automation for scheduled task run {}: {}",
                   run.id, applied.error().text());
  }
}

Status register_inbox_triage_commands(invoke::CommandTable& table) {
  using invoke::add_sync_command;
  using invoke::json_arg;
  NUVRA_TRY(add_sync_command(
      table, "inbox_list_triage_candidates",
      [](const std::optional<InboxTriageCandidateListInput>& input) {
        // The whole input may be left out, which lists with the defaults: up to 12 candidates,
        // none of them handled or still snoozed.
        return list_inbox_triage_candidates(input.value_or(InboxTriageCandidateListInput{}));
      },
      json_arg<std::optional<InboxTriageCandidateListInput>>("input")));
  NUVRA_TRY(add_sync_command(
      table, "inbox_create_from_triage_decision",
      [](const InboxCreateFromTriageDecisionInput& input) {
        return create_inbox_task_from_triage_decision(input);
      },
      json_arg<InboxCreateFromTriageDecisionInput>("input")));
  NUVRA_TRY(add_sync_command(
      table, "inbox_dismiss_triage_candidate",
      [](const InboxDismissTriageCandidateInput& input) {
        return dismiss_inbox_triage_candidate(input);
      },
      json_arg<InboxDismissTriageCandidateInput>("input")));
  return add_sync_command(
      table, "inbox_snooze_triage_candidate",
      [](const InboxSnoozeTriageCandidateInput& input) {
        return snooze_inbox_triage_candidate(input);
      },
      json_arg<InboxSnoozeTriageCandidateInput>("input"));
}

}  // namespace nuvra::commands::scheduled_tasks
