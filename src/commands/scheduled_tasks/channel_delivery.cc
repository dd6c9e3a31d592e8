// The finish of a run and its guarded channel send.
#include "commands/scheduled_tasks/channel_delivery.h"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>

#include "commands/scheduled_tasks/delivery_escalation.h"
#include "commands/scheduled_tasks/run_finish.h"
#include "domain/company/workspace_access.h"
#include "domain/loop_contract/loop_contract.h"
#include "domain/scheduled_tasks/channel_dispatch.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace lc = domain::loop_contract;
namespace st = domain::scheduled_tasks;
// The ceiling for counters read from stored JSON; they stop here instead of wrapping.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Returns null when the path does not exist; the error_code overload reports that without
// throwing. The pointer leads into v, so it is valid only while v lives and is not changed.
const json::value* at(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// A whole non-negative number at the pointer, capped at the u32 maximum; none otherwise.
std::optional<std::uint32_t> counter_at(const json::value& output, std::string_view pointer) {
  const json::value* v = at(output, pointer);
  if (!v) return std::nullopt;
  // Boost.JSON keeps signed, unsigned and floating numbers as separate kinds, and its parser uses
  // the unsigned kind only for integers too large for the signed one. All three are handled so
  // that a counter reads the same whether it was parsed or built in code.
  if (v->is_uint64())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get_uint64(), kU32Max));
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v->get_int64(), kU32Max));
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (d < 0 || d != static_cast<double>(static_cast<std::uint64_t>(d))) return std::nullopt;
    return d >= kU32Max ? kU32Max : static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

// Stays at the maximum instead of wrapping to 0, which would make a used-up counter look fresh.
std::uint32_t plus_one(std::uint32_t n) { return n == kU32Max ? n : n + 1; }

// A missing path and a value that is not a string both give none, so a test such as != "sent"
// treats them alike as not sent.
std::optional<std::string> text_at(const json::value& v, std::string_view pointer) {
  const json::value* found = at(v, pointer);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// A whole number from 1 to 100.
std::optional<std::uint32_t> daily_send_budget(const json::object& delivery) {
  const json::value* v = delivery.if_contains("dailySendBudget");
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    // Anything above 100 becomes 101 before the cast, which keeps the conversion in range and
    // still lets the final check refuse it.
    n = v->get_uint64() > 100 ? 101 : static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    // A double counts when it is whole: 5.0 gives 5, while 5.5 is refused because truncating it
    // changes the value. The range test is written as a negation so that NaN fails it too.
    const double d = v->get_double();
    // Range first: converting a double beyond the integers is undefined.
    if (!(d >= 1 && d <= 100) || d != static_cast<double>(static_cast<std::int64_t>(d))) {
      return std::nullopt;
    }
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > 100) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A missing or non-string field gives none, but a blank string gives an empty string. Callers that
// need real text have to test for both, as the conversation and connection checks do with value_or
// and empty().
std::optional<std::string> trimmed_text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// The message id, channel and time come from the connector's receipt, while the idempotency key
// and resource id come from the binding. has_matching_delivery_receipt compares these same fields
// on a later pass, so a renamed key here would stop a sent run from being recognised.
json::value stored_receipt(const ChannelSendReceipt& receipt,
                           const LoopExternalWriteApprovalBinding& binding) {
  return json::object{{"messageId", std::string(trim(receipt.message_id))},
                      {"channelId", std::string(trim(receipt.channel_id))},
                      {"sentAt", std::string(trim(receipt.sent_at))},
                      {"idempotencyKey", binding.idempotency_key},
                      {"resourceId", binding.resource_id},
                      {"redaction", json::object{{"rawConnectorPayloadIncluded", false},
                                                 {"rawProviderPayloadIncluded", false}}}};
}

// Used when the evidence cannot be verified. It carries no evidence reference, so the contract
// built from it lists none.
ScheduledInspectionEvidence fallback_inspection() {
  return ScheduledInspectionEvidence{.summary_text = {},
                                     .evidence_ref = std::nullopt,
                                     .inspection_summary = fallback_inspection_summary()};
}

// The finish of a task that asks for no channel.
Result<ScheduledTaskRun> finish_without_channel(const ScheduledTask& task,
                                                const ScheduledTaskRun& run,
                                                const ScheduledTaskExecutionOutcome& outcome,
                                                bool reschedule) {
  // The outcome is copied because only its output changes: the run's context links are added,
  // while status, error and execution reference stay as reported.
  ScheduledTaskExecutionOutcome end = outcome;
  end.output = attach_run_context_links(task, run, outcome.status, outcome.output);
  // The terminal state is committed before the attempt is recorded, so a failed commit leaves no
  // attempt counted for a run that has not ended.
  NUVRA_TRY_LET(ScheduledTaskRun finished, st::commit_scheduled_run_terminal_state(run.id, end));
  NUVRA_TRY(st::record_scheduled_task_attempt(task.id, attempt_status_of(outcome.status),
                                              outcome.error, reschedule));
  return finished;
}

// The checkpoint, the successful terminal write and the attempt: a sent run ends.
Result<ScheduledTaskRun> complete_sent_run(const ScheduledTask& task, const ScheduledTaskRun& run,
                                           const ScheduledTaskExecutionOutcome& outcome,
                                           const json::value& output, bool reschedule) {
  // The output holding the receipt is stored before the terminal write. If that write fails, the
  // run is still running but its receipt is on record, and the next pass completes it without
  // sending again.
  NUVRA_TRY(st::checkpoint_scheduled_run_output(run.id, output));
  // Success is written whatever status the execution outcome has, and the error is cleared,
  // because the confirmed send decides how this run ends.
  NUVRA_TRY_LET(ScheduledTaskRun finished,
                st::commit_scheduled_run_terminal_state(
                    run.id, {"success", outcome.execution_ref_kind, outcome.execution_ref_id,
                             std::nullopt, output}));
  NUVRA_TRY(st::record_scheduled_task_attempt(task.id, "success", std::nullopt, reschedule));
  return finished;
}

}  // namespace

// Stands in for the inspection result when there is no verified one, so the operator sees one
// inspection_not_delivered entry and is directed to the inbox instead of finding an empty summary.
json::value fallback_inspection_summary() {
  return json::object{
      {"classifications",
       json::array{json::object{{"label", "inspection_not_delivered"}, {"count", 1}}}},
      {"nextAction", "review_inbox_escalation"},
      {"evidenceLabels", json::array{"Owner run checkpoint"}},
      {"rawResultIncluded", false}};
}

// Decides whether an earlier pass already delivered this run's message. The two resource arguments
// are different things: the binding's resource id is matched with the receipt's resourceId, and
// the resolved channel resource with its channelId. One field that is missing or differs is enough
// for false.
bool has_matching_delivery_receipt(const json::value& output, std::string_view idempotency_key,
                                   std::string_view binding_resource_id,
                                   std::string_view channel_resource_id) {
  if (text_at(output, "/loopContractV1/delivery/status") != "sent") return false;
  const json::value* receipt = at(output, "/loopContractV1/delivery/receipt");
  if (!receipt || !receipt->is_object()) return false;
  const json::object& r = receipt->get_object();
  auto is = [&](std::string_view key, std::string_view expected) {
    const json::value* v = r.if_contains(key);
    return v && v->is_string() && v->get_string() == expected;
  };
  // There is no expected message id to compare with, so it only has to be text that is not blank.
  const json::value* message = r.if_contains("messageId");
  return is("idempotencyKey", idempotency_key) && is("resourceId", binding_resource_id) &&
         is("channelId", channel_resource_id) && message && message->is_string() &&
         !is_blank(message->get_string());
}

// Turns a connector result into a receipt only if all of its evidence is there; a blank field
// counts as missing. The values are returned untrimmed, and stored_receipt trims the ones it
// saves.
std::optional<ChannelSendReceipt> read_channel_send_receipt(const ChannelSendOutcome& outcome) {
  const json::value& result = outcome.result;
  auto text = [&](std::string_view pointer) -> std::optional<std::string> {
    auto t = text_at(result, pointer);
    if (!t || is_blank(*t)) return std::nullopt;
    return t;
  };
  if (text_at(result, "/status") != "sent") return std::nullopt;
  auto message = text("/output/messageId");
  auto channel = text("/output/channelId");
  auto resource = text("/resourceId");
  auto sent_at = text("/output/sentAt");
  auto connector = text("/connectorId");
  auto conversation = text("/conversationRef");
  if (!message || !channel || !resource || !sent_at || !connector || !conversation) {
    return std::nullopt;
  }
  // The send time has to parse as RFC 3339, so a placeholder word in that field does not count as
  // evidence of a send.
  if (!parse_rfc3339(trim(*sent_at))) return std::nullopt;
  return ChannelSendReceipt{*message, *channel, *resource, *sent_at, *connector, *conversation};
}

// The outcome that the connector declares in its details wins over the general status. With status
// failed and a declared not_attempted, the result is kNotAttempted; without the declaration, the
// same status gives kUnknown. A declared word outside the four known ones is ignored and the
// status decides.
ChannelSendOutcomeClass classify_channel_send_outcome(const ChannelSendOutcome& outcome) {
  if (auto declared = text_at(outcome.details, "/deliveryOutcome")) {
    if (*declared == "sent") return ChannelSendOutcomeClass::kSent;
    if (*declared == "unknown") return ChannelSendOutcomeClass::kUnknown;
    if (*declared == "rejected") return ChannelSendOutcomeClass::kRejected;
    if (*declared == "not_attempted") return ChannelSendOutcomeClass::kNotAttempted;
  }
  if (outcome.status == "sent") return ChannelSendOutcomeClass::kSent;
  // A reported failure does not prove that the message stayed unsent, since the connection can
  // break after the provider took it. It is therefore unknown, which the caller records as
  // ambiguous.
  if (outcome.status == "failed") return ChannelSendOutcomeClass::kUnknown;
  if (outcome.error_code == "connection_executor_failed") return ChannelSendOutcomeClass::kUnknown;
  return ChannelSendOutcomeClass::kNotAttempted;
}

// Builds the contract JSON from the task's base contract and the counters in the run's previous
// output. It stores nothing; the callers checkpoint or reserve with the result. The reason is
// written under both lifecycle and delivery, and an absent delivery status becomes JSON null.
json::value project_scheduled_loop_contract(
    const ScheduledTask& task, const ScheduledTaskRun& run, std::string_view state,
    std::optional<std::string_view> delivery_status,
    const std::optional<LoopExternalWriteApprovalBinding>& binding,
    const ScheduledInspectionEvidence& inspection, bool verified,
    const std::optional<json::value>& receipt, const std::optional<std::string>& reason,
    bool inspection_failure) {
  const lc::LoopContract base = lc::build_scheduled_loop_contract(task, run.trigger_kind);
  const json::value& previous = run.output_json;
  const std::string_view status = delivery_status.value_or("");

  lc::LoopRunBudget budget = base.budget;
  budget.actions_used = 1;
  // A send counts as used as soon as the message may have left, so the two uncertain statuses
  // count as well as dispatching and sent.
  budget.external_sends_used = status == "dispatching" || status == "sent" ||
                                       status == "delivery_ambiguous" ||
                                       status == "delivery_receipt_mismatch"
                                   ? 1
                                   : 0;
  budget.consecutive_failures = task.consecutive_failures;
  // Counts on from the stored output: 2 becomes 3, and a first pass without a stored contract gets
  // 1.
  budget.iterations_used =
      plus_one(counter_at(previous, "/loopContractV1/budget/iterationsUsed").value_or(0));
  // A binding can lower the per-run send limit but not raise it above the base contract's.
  if (binding && binding->max_external_sends < budget.max_external_sends_per_run) {
    budget.max_external_sends_per_run = binding->max_external_sends;
  }

  lc::LoopRetryPolicy recovery = base.recovery;
  const std::uint32_t retries =
      counter_at(previous, "/loopContractV1/recovery/retryCount").value_or(0);
  // An inspection failure adds one to the stored retries; any other pass takes the larger of the
  // stored retries and the task's consecutive failures. With 1 stored, 3 consecutive failures and
  // a limit of 5, that gives 2 in the first case and 3 in the second. The limit caps both.
  recovery.retry_count = std::min(
      recovery.max_safe_retries,
      inspection_failure ? plus_one(retries) : std::max(retries, task.consecutive_failures));

  json::array evidence;
  std::vector<lc::LoopEvidenceRef> evidence_refs;
  // The same reference is kept in two forms: JSON for the contract's own list and typed for the
  // criteria in the checklist.
  if (inspection.evidence_ref) {
    evidence_refs.push_back(*inspection.evidence_ref);
    evidence.push_back(lc::loop_evidence_ref_json(*inspection.evidence_ref));
  }

  // Verified evidence overrides the failure flag, so such a run is shown as waiting for
  // verification rather than as re-planning.
  const bool failed_inspection = inspection_failure && !verified;
  json::value progress = nullptr;
  if (base.progress) {
    lc::LoopIterationState p = *base.progress;
    p.iteration = budget.iterations_used;
    // The checklist is not judged item by item: the single inspection result sets all criteria to
    // passed, failed or pending, with the same evidence.
    for (lc::LoopAcceptanceCriterion& criterion : p.acceptance_checklist) {
      criterion.status = verified             ? lc::LoopCriterionStatus::kPassed
                         : inspection_failure ? lc::LoopCriterionStatus::kFailed
                                              : lc::LoopCriterionStatus::kPending;
      criterion.evidence_refs = evidence_refs;
    }
    using K = lc::LoopNextActionKind;
    using D = lc::LoopReasonCode;
    using S = lc::LoopCriterionSummary;
    // The order of these branches matters. A running state after an unverified inspection failure
    // falls through to the last branch and plans again, while a blocked one is caught just before
    // it and handed off.
    if (state == "delivering" || (state != "completed" && status == "dispatching")) {
      p.phase = lc::LoopPhase::kDeliver;
      p.next_action =
          lc::LoopNextAction{K::kDeliver, D::kWithinBudget, S::kBudgetAllowsAnotherAction};
    } else if (state == "completed") {
      p.phase = lc::LoopPhase::kComplete;
      p.next_action = std::nullopt;
    } else if (!failed_inspection && state != "blocked") {
      p.phase = lc::LoopPhase::kVerify;
      p.next_action =
          lc::LoopNextAction{K::kVerify, D::kVerifierPending, S::kCompletionWaitsForVerifier};
    } else if (state == "blocked") {
      p.phase = lc::LoopPhase::kHandoff;
      p.next_action =
          lc::LoopNextAction{K::kHandoff, D::kRecoveryNotRequired, S::kNoRecoveryRequired};
    } else {
      p.phase = lc::LoopPhase::kPlan;
      p.next_action =
          lc::LoopNextAction{K::kReplan, D::kVerifierFailed, S::kVerifierRejectedEvidence};
    }
    progress = lc::loop_progress_json(p);
  }

  std::string next_action = "review_owner_run";
  // Uncertainty about the delivery is tested before the state, so a blocked run with an ambiguous
  // send asks for a delivery review and not just a general one.
  if (status == "delivery_ambiguous" || status == "delivery_receipt_mismatch") {
    next_action = "review_delivery_uncertain";
  } else if (state == "delivering") {
    next_action = "await_delivery_receipt";
  } else if (state == "completed" && status.size() == 4) {
    next_action = status == "sent" ? "review_completed_run" : "review_owner_run";
  } else if (status == "dispatching") {
    next_action = "await_delivery_receipt";
  }

  // Stays null for failures that occur before the approval binding has been built.
  json::value approval = nullptr;
  if (binding) {
    approval = json::object{{"approvalRecordId", binding->approval_record_id},
                            {"grantId", binding->grant_id},
                            {"resourceId", binding->resource_id},
                            {"connectorId", binding->connector_id},
                            {"capabilityId", binding->capability_id}};
  }
  // Absent text becomes JSON null, so readers find the key present in either case.
  auto text_or_null = [](const std::optional<std::string>& t) -> json::value {
    return t ? json::value(*t) : json::value();
  };
  // The redaction flags are constants, not the result of a check. Whoever adds a field here has to
  // keep raw prompts, payloads and stderr out of it, or the flags become untrue.
  json::object contract{
      {"schemaVersion", 1},
      {"profile", "scheduled_operations"},
      {"safeSummary", "Scheduled loop run recorded. Review the bounded operator summary."},
      {"lifecycle", json::object{{"state", state}, {"reasonCode", text_or_null(reason)}}},
      {"budget", lc::loop_budget_record_json(budget)},
      {"recovery", lc::loop_recovery_json(recovery)},
      {"progress", std::move(progress)},
      {"nextAction", next_action},
      {"approvalBinding", std::move(approval)},
      {"verifier", verified
                       ? json::object{{"status", "passed"}, {"reasonCode", "completion_verified"}}
                       : json::object{{"status", "failed"}, {"reasonCode", "verifier_failed"}}},
      {"evidenceRefs", std::move(evidence)},
      {"inspectionSummary", inspection.inspection_summary},
      {"delivery",
       json::object{
           {"status", delivery_status ? json::value(*delivery_status) : json::value()},
           {"idempotencyKey", binding ? json::value(binding->idempotency_key) : json::value()},
           {"receipt", receipt ? *receipt : json::value()},
           {"reasonCode", text_or_null(reason)}}},
      {"redaction", json::object{{"rawPromptIncluded", false},
                                 {"rawConnectorPayloadIncluded", false},
                                 {"rawProviderPayloadIncluded", false},
                                 {"rawStderrIncluded", false}}},
  };
  // The wrapper key is part of the stored format: the counters, the delivery status and the
  // receipt are read back through paths beginning with /loopContractV1.
  return json::object{{"loopContractV1", std::move(contract)}};
}

// Ends a refused or uncertain delivery in one of two ways: the run stays open for another pass, or
// it is blocked and escalated. The evidence is verified again here because many callers fail
// before they have an inspection of their own.
Result<ScheduledTaskRun> record_channel_delivery_failure(
    const ScheduledTask& task, const ScheduledTaskRun& run,
    const ScheduledTaskExecutionOutcome& outcome, bool reschedule, std::string_view code,
    std::string_view delivery_status,
    const std::optional<LoopExternalWriteApprovalBinding>& binding) {
  auto checked = verify_scheduled_inspection_evidence(task, run, outcome);
  const ScheduledInspectionEvidence inspection = checked ? *checked : fallback_inspection();
  const bool verified = checked && checked->evidence_ref.has_value();
  // The classified reason is what gets stored and audited, while the code as received still
  // decides below whether this was an inspection failure.
  const std::string reason = classify_scheduled_delivery_failure(code);
  const std::uint32_t retries =
      counter_at(run.output_json, "/loopContractV1/recovery/retryCount").value_or(0);
  const std::uint32_t iterations =
      counter_at(run.output_json, "/loopContractV1/budget/iterationsUsed").value_or(0);
  const lc::LoopContract base = lc::build_scheduled_loop_contract(task, run.trigger_kind);
  const bool inspection_failure = is_inspection_failure_code(code);
  // All three conditions are needed. The counters are the stored ones from before this failure:
  // with a limit of 2 safe retries, a stored 1 allows another pass, recorded as 2, and a stored 2
  // blocks the run.
  const bool replan = retries < base.recovery.max_safe_retries && inspection_failure &&
                      iterations < base.budget.max_iterations;
  // Every failure that re-plans comes before the reservation: no send was reserved, and the
  // next pass must be able to reserve it, so no delivery status is recorded.
  json::value contract = project_scheduled_loop_contract(
      task, run, replan ? "running" : "blocked",
      replan ? std::nullopt : std::optional<std::string_view>(delivery_status), binding, inspection,
      verified, std::nullopt, reason, inspection_failure);
  // A re-plan only audits and checkpoints. No terminal state, attempt or escalation is written on
  // this path.
  if (replan) {
    storage::append_manager_audit_line(
        "scheduled_task.verifier_replan",
        fmt::format("task_id={}, run_id={}, reason_code={}, retry_count={}", task.id, run.id,
                    reason, plus_one(retries)));
    return st::checkpoint_scheduled_run_output(run.id, contract);
  }
  // The escalation is marked pending and checkpointed before it is carried out, so the stored run
  // already shows that one is owed if the next step fails. The inbox task id is null because no
  // inbox task has been created at this point.
  contract.get_object()["loopContractV1"].get_object()["escalation"] =
      json::object{{"status", "pending"},
                   {"reasonCode", reason},
                   {"sourceMessageId", run.id},
                   {"inboxTaskId", nullptr}};
  NUVRA_TRY(st::checkpoint_scheduled_run_output(run.id, contract));
  return escalate_scheduled_loop_failure(task, run, outcome.execution_ref_kind,
                                         outcome.execution_ref_id, reschedule, reason,
                                         std::move(contract));
}

// Runs the guards in order, reserves the send, makes it once and records how it ended. A refused
// delivery normally comes back as a run, through record_channel_delivery_failure, and not as an
// error; errors are left for steps such as loading, checkpointing or reserving.
Result<ScheduledTaskRun> deliver_scheduled_run_to_channel(
    const ScheduledTask& task, std::string_view run_id,
    const ScheduledTaskExecutionOutcome& outcome, bool reschedule) {
  NUVRA_TRY_LET(ScheduledTaskRun run, st::load_scheduled_task_run(run_id));
  // A run that has already ended is returned unchanged, so calling this again for it neither sends
  // nor records an attempt.
  if (run.status != "running") return run;
  if (Status admitted = admit_scheduled_task_execution(task.project_id); !admitted) {
    return block_run_on_admission_failure(task, run, reschedule, admitted.error().text(), outcome);
  }
  // A pending escalation is looked at before the delivery settings, so when there is one to
  // resume, this pass goes no further towards a send.
  NUVRA_TRY_LET(std::optional<ScheduledTaskRun> pending,
                resume_pending_loop_escalation(task, run, reschedule));
  if (pending) return std::move(*pending);
  if (!payload_flag(task.execution_payload_json, "deliverToChannel")) {
    return finish_without_channel(task, run, outcome, reschedule);
  }

  std::optional<LoopExternalWriteApprovalBinding> binding;
  // Captures the binding by reference: failures before it is built record a null approval, and
  // later ones name the approval they were checked against. The default word marks a refusal where
  // no send is in doubt.
  auto failure = [&](std::string_view code, std::string_view word = "blocked") {
    return record_channel_delivery_failure(task, run, outcome, reschedule, code, word, binding);
  };
  const json::value* delivery_value = at(task.execution_payload_json, "/channelDelivery");
  if (!delivery_value || !delivery_value->is_object()) {
    return failure("scheduled_channel_delivery_missing");
  }
  const json::object& delivery = delivery_value->get_object();
  const std::optional<std::string> channel = trimmed_text(delivery, "channelId");
  if (!channel || (*channel != "slack" && *channel != "wechat")) {
    return failure("scheduled_channel_unsupported");
  }
  auto built = build_channel_approval_binding(task, run, *channel);
  if (!built) return failure(built.error().text());
  binding = *built;
  const std::string conversation = trimmed_text(delivery, "conversationRef").value_or("");
  // This id is compared twice further down: with the channel in a stored receipt, and with the
  // channel in the receipt of a new send.
  const std::optional<std::string> resource = resolve_channel_resource_id(*channel, conversation);
  if (conversation.empty() || !resource) return failure("scheduled_channel_resource_required");

  // An earlier pass sent the message and stored its receipt but did not finish the run. It is
  // completed here without a second send. This has to come before the stored status check, which
  // would report the same sent status as a mismatch.
  if (has_matching_delivery_receipt(run.output_json, binding->idempotency_key, binding->resource_id,
                                    *resource)) {
    json::value output = run.output_json;
    json::value& contract = output.get_object()["loopContractV1"];
    json::value& lifecycle = contract.get_object()["lifecycle"];
    // operator[] inserts null for a missing key, so the lifecycle has to be made an object before
    // its state is set.
    if (!lifecycle.is_object()) lifecycle = json::object();
    lifecycle.get_object()["state"] = "completed";
    return complete_sent_run(task, run, outcome, output, reschedule);
  }
  // A delivery status without a matching receipt means that an earlier pass got at least as far as
  // a recorded delivery result. A leftover dispatching, for example, becomes delivery_ambiguous,
  // because sending again could post the summary twice.
  if (!run_awaits_replan(run)) {
    if (auto stored = text_at(run.output_json, "/loopContractV1/delivery/status")) {
      if (*stored == "sent")
        return failure("delivery_receipt_mismatch", "delivery_receipt_mismatch");
      return failure("delivery_ambiguous", "delivery_ambiguous");
    }
  }
  // The verified summary text from this step is what is sent later, so nothing can be reserved
  // without it.
  auto inspection = verify_scheduled_inspection_evidence(task, run, outcome);
  if (!inspection) return failure(inspection.error().text());
  auto scope = resolve_channel_owner_scope(*binding);
  if (!scope) return failure(scope.error().text());
  const std::string connection = trimmed_text(delivery, "connectionId").value_or("");
  // Empty covers a connection id that is missing, not a string or blank.
  if (connection.empty()) return failure("scheduled_channel_connection_required");

  // The shared pointer is held until the function returns, so the services stay alive through the
  // route, approval and send calls.
  const std::shared_ptr<ScheduledChannelServices> services = scheduled_channel_services();
  ConnectionActionRequest route_request{.action_id = "message.send",
                                        .role_id = scope->role_id,
                                        .project_id = scope->project_id,
                                        .owner_kind = scope->owner_kind,
                                        .owner_id = scope->owner_id,
                                        .resource_refs = {conversation},
                                        .connection_id = connection,
                                        .target = std::nullopt};
  auto route = run_labelled_step("scheduled_task.channel_route", [&] {
    return services->execute_connection_action_request(route_request);
  });
  // The route's own error text is dropped; the run records only a fixed code for the channel.
  if (!route) {
    return failure(*channel == "slack" ? "scheduled_slack_route_unavailable"
                                       : "scheduled_channel_route_unavailable");
  }
  // A failed read is not reported separately: the approval stays empty and check_loop_approval
  // decides with that.
  std::optional<ApprovalRecordView> approval;
  if (auto read = run_labelled_step("scheduled_task.approval_record", [&] {
        return services->get_approval_record(binding->approval_record_id);
      })) {
    approval = std::move(*read);
  }
  // The time is taken here, after the route lookup, so the approval is judged at the moment of
  // sending and not at the start of the run.
  if (auto refusal = check_loop_approval(binding, approval, *route, nuvra::now())) {
    return failure(*refusal);
  }
  // The last guard before the reservation. The limit is read from the task's present payload.
  const std::optional<std::uint32_t> budget = daily_send_budget(delivery);
  if (!budget) return failure("scheduled_daily_send_budget_required");

  const json::value reservation =
      project_scheduled_loop_contract(task, run, "delivering", "dispatching", binding, *inspection,
                                      true, std::nullopt, std::nullopt, false);
  // The contract passed in already says delivering and dispatching, so the stored run shows a send
  // under way before one is attempted. An error from the reservation is returned as it is, without
  // a failure record.
  NUVRA_TRY_LET(st::ChannelDispatchReservation reserved,
                st::reserve_channel_dispatch(task.id, run.id, *budget, reservation));
  if (reserved == st::ChannelDispatchReservation::kBudgetExhausted) {
    return failure("scheduled_daily_send_budget_exhausted");
  }
  // A conflict does not tell whether another pass has sent the message, so it is recorded as
  // uncertain and not as a plain refusal.
  if (reserved == st::ChannelDispatchReservation::kConflict) {
    return failure("delivery_ambiguous", "delivery_ambiguous");
  }
  // From here on the stored delivery status is "dispatching": whatever happens to the send, it
  // is never made again for this run.
  ChannelMessageSendInput send{
      .channel_id = *channel,
      .text = inspection->summary_text,
      .connection_id = connection,
      .conversation_ref = conversation,
      .attachments = std::nullopt,
      .project_id = scope->project_id,
      .role_id = scope->role_id,
      .owner_kind = scope->owner_kind,
      .owner_id = scope->owner_id,
      .grant_id = binding->grant_id,
      .binding = *binding,
      .parameters = json::object{{"source", "scheduled_task"},
                                 {"confirmed", true},
                                 {"riskAccepted", true},
                                 {"reason", "Scheduled Channel inspection summary"},
                                 {"taskId", task.id},
                                 {"runId", run.id},
                                 {"rawPayloadIncluded", false},
                                 {"rawOutputIncluded", false}},
  };
  // The run entry already runs on a blocking-pool thread; the send is made here, never on an
  // event-loop thread.
  auto sent = run_labelled_step("scheduled_task.channel_send",
                                [&] { return services->run_blocking_channel_action(send); });
  // The call may have failed after the message went out, so the error counts as ambiguous and
  // leads to a review instead of a retry.
  if (!sent) {
    NUVRA_LOG_WARN(kScheduledTasksLog, "[ScheduledTasks] channel send of run {} failed: {}", run.id,
                   sent.error());
    return failure("delivery_ambiguous", "delivery_ambiguous");
  }
  // A status of sent is not enough. The receipt has to name the channel, resource, connector and
  // conversation that were approved; a difference in one of them is a mismatch, which still counts
  // as a used send.
  if (sent->status == "sent") {
    const std::optional<ChannelSendReceipt> receipt = read_channel_send_receipt(*sent);
    if (!receipt || receipt->channel_id != *resource ||
        receipt->resource_id != binding->resource_id ||
        receipt->connector_id != binding->connector_id ||
        receipt->conversation_ref != conversation || sent->connector_id != binding->connector_id) {
      return failure("delivery_receipt_mismatch", "delivery_receipt_mismatch");
    }
    // The run has not been reloaded since the reservation, so this projection counts from the same
    // earlier output. A stored iteration count of 2 gives 3 in both contracts, not 3 and then 4.
    const json::value contract =
        project_scheduled_loop_contract(task, run, "completed", "sent", binding, *inspection, true,
                                        stored_receipt(*receipt, *binding), std::nullopt, false);
    return complete_sent_run(task, run, outcome, contract, reschedule);
  }
  if (classify_channel_send_outcome(*sent) == ChannelSendOutcomeClass::kUnknown) {
    return failure("delivery_ambiguous", "delivery_ambiguous");
  }
  // Recorded with the default word blocked, so the contract shows no external send as used.
  return failure("scheduled_channel_dispatch_failed");
}

// Reports the budget for a task's channel delivery. With a filter only that channel is accepted;
// without one, both slack and wechat are.
Result<st::ChannelSendBudgetUsage> read_scheduled_channel_budget(
    std::string_view task_id, std::optional<std::string_view> channel_filter) {
  // The task is loaded first because the access check needs its project. Nothing from its payload
  // is examined until that check has passed.
  NUVRA_TRY_LET(ScheduledTask task, st::load_scheduled_task(task_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(domain::company::request_workspace_access(
      c, task.project_id, domain::company::MemberAction::kReadWorkspace));
  const json::value* delivery_value = at(task.execution_payload_json, "/channelDelivery");
  const json::object* delivery =
      delivery_value && delivery_value->is_object() ? &delivery_value->get_object() : nullptr;
  const std::optional<std::string> channel =
      delivery ? trimmed_text(*delivery, "channelId") : std::nullopt;
  // A missing delivery object leaves the channel empty, so supported implies that delivery is not
  // null. The dereference for the budget relies on this.
  const bool supported = channel && (channel_filter ? *channel == *channel_filter
                                                    : (*channel == "slack" || *channel == "wechat"));
  if (!supported) return fail("scheduled_loop_channel_delivery_required");
  const std::optional<std::uint32_t> budget = daily_send_budget(*delivery);
  if (!budget) return fail("scheduled_daily_send_budget_required");
  return st::read_channel_daily_send_budget(task.id, *budget);
}

}  // namespace nuvra::commands::scheduled_tasks
