// Admission, budget, the decision and its evidence.
#include "domain/loop_contract/loop_layer.h"

#include <algorithm>

#include <boost/json.hpp>

#include "utils/time.h"

namespace nuvra::domain::loop_contract {
namespace {

namespace json = boost::json;

// Decides whether a loop run may start and builds the JSON that records that decision. Admission
// runs first and the budget check follows only when it passes; both just read the contract, so no
// usage is counted here. The evidence and heartbeat builders work from the source and the finished
// decision, and pass its free text through the normalize and sanitize functions, which swap
// anything unknown for a fixed word or none. The functions share no mutable state, so the one
// order that matters is the order of checks, which picks the reason a denied run reports.
constexpr std::array<std::string_view, 7> kLanes = {
    "worker",          "workflow",          "chat_run",          "scheduled_task",
    "channel_runtime", "browser_extension", "runtime_query_loop"};
// The order the heartbeat's lane counts are listed in.
constexpr std::array<std::string_view, 7> kLaneCountOrder = {
    "chat_run",        "runtime_query_loop", "workflow",      "worker",
    "channel_runtime", "browser_extension",  "scheduled_task"};
// Whole segments that sanitize_loop_reference lets through between colons. The match is exact and
// case-sensitive, so "slack" passes and "Slack" does not.
constexpr std::array<std::string_view, 11> kSessionWords = {
    "slack",    "qqbot",    "feishu",       "wechat",          "discord",          "unpaired",
    "telegram", "whatsapp", "message-send", "channel-runtime", "browser-extension"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The granted scopes stay empty and the passed flags stay false, so a refusal hands out nothing,
// whichever check made it and whatever the contract asked for.
LoopAdmission blocked_admission(std::uint8_t code, LoopCriterionSummary summary) {
  LoopAdmission a;
  a.blocked = true;
  a.effect_class = kEffectIneligible;
  a.decision_code = code;
  a.summary = summary;
  return a;
}

std::uint8_t ordinal(LoopReasonCode code) { return static_cast<std::uint8_t>(code); }

// A reason text read as a decision code; unknown texts show as "redaction_policy_invalid".
std::string_view code_text_of(std::string_view text) {
  // Parsing the text and printing the code again keeps the caller's own wording out of the result.
  return loop_decision_code_text(parse_loop_decision_code(text));
}

// Accepts a listed word, or one of three prefixes followed by ASCII digits alone: "run-42" passes,
// "run-4a" does not.
bool is_session_segment(std::string_view segment) {
  if (one_of(kSessionWords, segment)) return true;
  for (std::string_view prefix : {"session-", "task-", "run-"}) {
    if (!segment.starts_with(prefix)) continue;
    const std::string_view digits = segment.substr(prefix.size());
    // The empty test is needed because all_of is true for an empty range; without it a bare
    // "task-" would pass.
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

// The first failing check sets the reason, so a contract that has ended and also lacks tool scopes
// reports the ending, not the missing scopes.
LoopAdmission check_loop_admission(const LoopContract& contract) {
  if (contract.redaction.any()) {
    return blocked_admission(ordinal(LoopReasonCode::kRedactionPolicyInvalid),
                             LoopCriterionSummary::kRawExecutionContentExcluded);
  }
  // The owner's verdict already carries a decision code, and that code is passed on unchanged
  // instead of a general one.
  if (contract.terminal_verdict) {
    return blocked_admission(contract.terminal_verdict->decision_code,
                             LoopCriterionSummary::kOwnerAlreadyTerminal);
  }
  // This relies on the numbering of the lifecycle states: terminal ones sit at or above the
  // threshold, so a new state that may still run must be numbered below it. A recorded reason wins
  // over the general terminal code.
  if (contract.lifecycle_state >= kLifecycleTerminalFrom) {
    return blocked_admission(
        contract.lifecycle_reason.value_or(ordinal(LoopReasonCode::kLifecycleTerminal)),
        LoopCriterionSummary::kLifecycleTerminalBeforeDispatch);
  }
  // Only attended runs need a completion criterion; an unattended one goes on to the next check
  // without it.
  if (!contract.unattended && !contract.completion_criterion) {
    return blocked_admission(ordinal(LoopReasonCode::kAcceptanceCriterionRequired),
                             LoopCriterionSummary::kInteractiveAcceptanceCriterionRequired);
  }
  // Five requirements share one reason code, so the result does not tell which was missing. An
  // empty scope list counts as missing: a run that may use no tools is not admitted.
  if (!contract.schedule_recognised || !contract.target_ready || !contract.budget_bounded ||
      contract.tool_scopes.empty() || contract.effect_class == kEffectIneligible) {
    return blocked_admission(ordinal(LoopReasonCode::kAdmissionRequirementsMissing),
                             LoopCriterionSummary::kAdmissionRequirementsMissing);
  }
  LoopAdmission a;
  a.granted_tool_scopes = contract.tool_scopes;
  a.passed = {true, true, true};
  a.blocked = false;
  a.effect_class = contract.effect_class;
  a.decision_code = ordinal(LoopReasonCode::kAdmitted);
  a.summary = LoopCriterionSummary::kAdmissionRequirementsSatisfied;
  return a;
}

// A limit is the number of uses allowed, and reaching it blocks. With a maximum of 3 iterations, 2
// used passes and 3 used blocks; a limit of 0 blocks from the start. One spent counter is enough
// to block. Tokens and cost count only when both the usage and its limit are known, so an absent
// value on either side leaves that measure out.
LoopBudgetCheck check_loop_budget(const LoopContract& contract) {
  const LoopRunBudget& b = contract.budget;
  const bool exhausted =
      b.actions_used >= b.max_actions_per_run ||
      b.external_sends_used >= b.max_external_sends_per_run ||
      b.media_generations_used >= b.max_media_generations_per_run ||
      b.iterations_used >= b.max_iterations || b.elapsed_ms >= b.watchdog_timeout_ms ||
      b.consecutive_failures >= b.max_consecutive_failures ||
      (b.tokens_used && b.max_tokens && *b.tokens_used >= *b.max_tokens) ||
      (b.cost_micros_used && b.max_cost_micros && *b.cost_micros_used >= *b.max_cost_micros);
  if (exhausted) {
    return {true, LoopReasonCode::kBudgetExhausted,
            LoopCriterionSummary::kBudgetPreventsAnotherAction};
  }
  return {false, LoopReasonCode::kWithinBudget, LoopCriterionSummary::kBudgetAllowsAnotherAction};
}

json::value loop_budget_json(const LoopSource& s) {
  // The return type is spelled out because the two returns differ in type. An absent value becomes
  // null, which keeps its key in the object.
  auto optional = [](const std::optional<std::uint64_t>& v) -> json::value {
    if (!v) return nullptr;
    return *v;
  };
  return json::object{{"maxActionsPerRun", s.max_actions_per_run},
                      {"maxExternalSendsPerRun", s.max_external_sends_per_run},
                      {"maxMediaGenerationsPerRun", s.max_media_generations_per_run},
                      {"maxConsecutiveFailures", s.max_consecutive_failures},
                      {"watchdogTimeoutMs", s.watchdog_timeout_ms},
                      {"maxIterations", s.max_iterations},
                      {"maxTokens", optional(s.max_tokens)},
                      {"maxCostMicros", optional(s.max_cost_micros)},
                      {"iterationsUsed", s.iterations_used},
                      {"tokensUsed", optional(s.tokens_used)},
                      {"costMicrosUsed", optional(s.cost_micros_used)}};
}

// Takes the budget figures it reports from the source but checks those in the contract, so both
// must describe the same run.
LoopLayerDecision decide_loop_layer(const LoopSource& source, LoopContract contract) {
  constexpr std::string_view kBlocked = "Loop Layer blocked execution before dispatch.";
  const LoopAdmission admission = check_loop_admission(contract);
  if (admission.blocked) {
    // Stays null without a reason. The reason is copied here as given, while
    // build_loop_layer_evidence turns it into a fixed code text.
    json::value reason = nullptr;
    if (source.kill_switch_reason) reason = json::value(*source.kill_switch_reason);
    return LoopLayerDecision{
        "deny",
        "blocked",
        std::string(loop_decision_code_text(admission.decision_code)),
        std::string(kBlocked),
        loop_budget_json(source),
        json::object{{"active", source.kill_switch_active}, {"reasonCode", std::move(reason)}}};
  }
  // Reached only by an admitted contract, so a finished run with a spent budget reports its ending
  // and not the budget.
  const LoopBudgetCheck budget = check_loop_budget(contract);
  if (budget.blocked) {
    return LoopLayerDecision{"deny",
                             "blocked",
                             std::string(loop_decision_code_text(budget.decision)),
                             std::string(kBlocked),
                             loop_budget_json(source),
                             json::object{{"active", false}}};
  }
  return LoopLayerDecision{"allow",
                           "running",
                           "within_budget",
                           "Loop Layer allowed execution within budget.",
                           loop_budget_json(source),
                           json::object{{"active", false}}};
}

// Source and contract are built from the same task and trigger, which keeps the reported figures
// and the checked ones in step.
LoopLayerDecision evaluate_scheduled_loop_layer(const scheduled_tasks::ScheduledTask& task,
                                                std::string_view trigger_kind) {
  return decide_loop_layer(build_scheduled_loop_source(task, trigger_kind),
                           build_scheduled_loop_contract(task, trigger_kind));
}

// Describes a single event, which is why both event counts are fixed at 1 and the lane counts add
// up to 1.
json::value build_loop_harness_heartbeat(std::string_view run_ref, std::string_view lane,
                                         std::string_view status, std::int64_t at_ms,
                                         const std::optional<std::string>& reason) {
  const std::string_view normalized_lane = normalize_loop_lane(lane);
  constexpr std::array<std::string_view, 7> kStatuses = {
      "alive", "stale", "failed", "waiting", "progress", "completed", "terminal_stale"};
  // An unknown status becomes "waiting", which is not a stale word, so a misspelt status cannot
  // mark a lane as stale.
  const std::string_view word = one_of(kStatuses, status) ? status : "waiting";
  const bool stale = word == "stale" || word == "terminal_stale";
  json::array stale_lanes;
  if (stale) stale_lanes.emplace_back(normalized_lane);
  json::object counts;
  // Each lane gets a key, in list order. The list holds the same seven names as kLanes, so exactly
  // one count is 1: an unknown lane has already become "worker" and is counted there. A lane added
  // to one list must be added to the other.
  for (std::string_view l : kLaneCountOrder) counts[l] = l == normalized_lane ? 1 : 0;
  json::value stale_reason = nullptr;
  // Depends on the reason alone, so a heartbeat that is not stale can carry a code here too.
  if (reason) stale_reason = json::value(code_text_of(*reason));
  return json::object{{"schemaVersion", 1},
                      {"ownerRunRef", sanitize_loop_reference(run_ref)},
                      {"totalEventCount", 1},
                      {"retainedEventCount", 1},
                      {"latestStatus", word},
                      {"latestLane", normalized_lane},
                      {"latestAt", at_ms},
                      {"staleLaneCount", stale ? 1 : 0},
                      {"staleLanes", std::move(stale_lanes)},
                      {"staleReasonCode", std::move(stale_reason)},
                      {"laneCounts", std::move(counts)},
                      {"redaction", pin_loop_redaction_flags(loop_redaction_policy_json())}};
}

// Builds its budget and kill switch from the source and takes only the status, decision and reason
// code from the decision. The decision's message is left out.
json::value build_loop_layer_evidence(const LoopSource& source, const LoopLayerDecision& decision) {
  const std::string_view status = normalize_loop_status(decision.status);
  // The branches below cover all five words normalize_loop_status can return, so "alive" would
  // remain only if that list gained a word with no branch here.
  std::string_view liveness = "alive";
  if (status == "ready" || status == "running") {
    liveness = "progress";
  } else if (status == "blocked") {
    liveness = "waiting";
  } else if (status == "failed") {
    liveness = "failed";
  } else if (status == "completed") {
    liveness = "completed";
  }
  json::object kill_switch{{"active", source.kill_switch_active}};
  // Without a reason the key is left out altogether, unlike the null written by decide_loop_layer.
  if (source.kill_switch_reason)
    kill_switch["reasonCode"] = code_text_of(*source.kill_switch_reason);
  json::value target = nullptr;
  if (auto t = normalize_delivery_target(source.delivery_target)) target = json::value(*t);
  // Normalized once so that the source kind and the heartbeat's lane agree. The heartbeat
  // normalizes it again, which leaves a known lane unchanged.
  const std::string_view lane = normalize_loop_lane(source.source_kind);
  return json::object{{"schemaVersion", source.schema_version},
                      {"loopRunId", sanitize_loop_reference(source.loop_run_id)},
                      {"sourceKind", lane},
                      {"sourceId", sanitize_loop_reference(source.source_id)},
                      {"triggerKind", normalize_loop_trigger_kind(source.trigger_kind)},
                      {"status", status},
                      {"decision", normalize_loop_decision(decision.decision)},
                      {"reasonCode", code_text_of(decision.reason_code)},
                      {"retryCount", source.retry_count},
                      {"consecutiveFailures", source.consecutive_failures},
                      {"deliveryTarget", std::move(target)},
                      {"budget", loop_budget_json(source)},
                      {"killSwitch", std::move(kill_switch)},
                      {"harnessHeartbeat",
                       build_loop_harness_heartbeat(source.loop_run_id, lane, liveness,
                                                    static_cast<std::int64_t>(now_epoch_millis()),
                                                    source.kill_switch_reason)},
                      {"redaction", pin_loop_redaction_flags(loop_redaction_policy_json())}};
}

// An unknown word falls back to "deny", so a garbled decision is not recorded as permission. The
// view returned may point into the argument, which must outlive it; the same holds for the three
// functions after this one.
std::string_view normalize_loop_decision(std::string_view text) {
  constexpr std::array<std::string_view, 4> kWords = {"allow", "retry", "escalate", "deny"};
  return one_of(kWords, text) ? text : "deny";
}

std::string_view normalize_loop_status(std::string_view text) {
  constexpr std::array<std::string_view, 5> kWords = {"ready", "failed", "running", "blocked",
                                                      "completed"};
  return one_of(kWords, text) ? text : "blocked";
}

std::string_view normalize_loop_trigger_kind(std::string_view text) {
  constexpr std::array<std::string_view, 3> kWords = {"manual", "scheduled", "retry"};
  return one_of(kWords, text) ? text : "manual";
}

std::string_view normalize_loop_lane(std::string_view text) {
  return one_of(kLanes, text) ? text : "worker";
}

// An unknown target becomes none instead of a default, so evidence shows null and does not name a
// channel nobody chose.
std::optional<std::string> normalize_delivery_target(const std::optional<std::string>& text) {
  if (text && (*text == "chat" || *text == "inbox" || *text == "channel")) return text;
  return std::nullopt;
}

// Any text that passes the run id grammar is kept, source ids included. Otherwise every
// colon-separated segment must be a session segment: "slack:session-12" is checked as "slack",
// then "session-12", and returned whole. One bad segment redacts the entire text.
std::string sanitize_loop_reference(std::string_view text) {
  if (validate_loop_identifier(LoopIdentifierKind::kRunId, text)) return std::string(text);
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view segment = text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty segment fails as well, so an empty text that is no valid run id, a doubled colon or
    // a trailing one ends in redaction.
    if (!is_session_segment(segment)) return "redacted:invalid";
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::string(text);
}

// Overwrites both flags or adds them when absent, so the policy object passed in cannot report raw
// content as included. A value that is not an object comes back unchanged.
json::value pin_loop_redaction_flags(json::value value) {
  if (value.is_object()) {
    value.get_object()["rawPromptIncluded"] = false;
    value.get_object()["rawProviderPayloadIncluded"] = false;
  }
  return value;
}

}  // namespace nuvra::domain::loop_contract
