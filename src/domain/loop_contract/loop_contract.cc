// Codes, the identifier grammar and the contract builders.
#include "domain/loop_contract/loop_contract.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "domain/scheduled_tasks/work_pack_runs.h"
#include "domain/workflow/definitions_store.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::loop_contract {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 21> kDecisionTexts = {
    "admitted",
    "redaction_policy_invalid",
    "terminal_verdict_invalid",
    "lifecycle_terminal",
    "kill_switch_task_disabled",
    "kill_switch_consecutive_failures",
    "kill_switch_active",
    "acceptance_criterion_required",
    "admission_requirements_missing",
    "budget_exhausted",
    "within_budget",
    "retry_budget_exhausted",
    "retry_idempotency_key_required",
    "retry_backoff_required",
    "retry_backoff_pending",
    "recovery_not_required",
    "verifier_failed",
    "verifier_pending",
    "verifier_invalid",
    "required_evidence_missing",
    "completion_verified",
};

constexpr std::array<std::string_view, 24> kSummaryTexts = {
    "scheduled_operation_outcome",
    "interactive_task_outcome",
    "evidence_backed_completion",
    "verifier_not_yet_evaluated",
    "admission_requirements_satisfied",
    "raw_execution_content_excluded",
    "owner_already_terminal",
    "lifecycle_terminal_before_dispatch",
    "interactive_acceptance_criterion_required",
    "admission_requirements_missing",
    "budget_prevents_another_action",
    "budget_allows_another_action",
    "terminal_verdict_requires_terminal_state",
    "safe_retry_budget_exhausted",
    "retry_requires_idempotency_key",
    "retry_requires_backoff",
    "retry_backoff_pending",
    "no_recovery_required",
    "verifier_rejected_evidence",
    "completion_waits_for_verifier",
    "completion_requires_acceptance_criterion",
    "completion_requires_evidence",
    "verifier_accepted_evidence",
    "scheduled_loop_blocked_by_kill_switch",
};

constexpr std::array<std::string_view, 7> kPhaseTexts = {
    "discovery", "plan", "execute", "verify", "deliver", "complete", "handoff"};
constexpr std::array<std::string_view, 6> kNextActionTexts = {
    "execute", "verify", "replan", "deliver", "await_approval", "handoff"};
constexpr std::array<std::string_view, 3> kCriterionTexts = {"pending", "passed", "failed"};
constexpr std::array<std::string_view, 7> kEvidenceTexts = {
    "artifact",        "delivery_receipt", "diff",       "inspection_summary",
    "runtime_summary", "test_plan",        "test_result"};
constexpr std::array<std::string_view, 3> kToolScopeTexts = {
    "tool:read_only", "tool:draft_artifact", "tool:channel_message_send"};
constexpr std::array<std::string_view, 9> kIdentifierTexts = {
    "owner_id", "run_id",    "evidence", "idempotency_key", "approval",
    "grant",    "operation", "resource", "expires_at"};

constexpr std::array<std::string_view, 14> kSegmentPrefixes = {
    "run",      "task",     "chat",     "role",      "grant",      "project",     "receipt",
    "artifact", "approval", "resource", "operation", "capability", "idempotency", "conversation"};

// Words an opaque identifier may never carry, the last the start of one vendor's API keys.
constexpr std::array<std::string_view, 13> kForbiddenWords = {
    "secret",  "token",     "prompt",  "summarize", "summary",  "user",   "provider",
    "payload", "connector", "adapter", "reasoning", "password", "sk-ant-"};

constexpr std::uint32_t kMaxIterations = 8;
constexpr std::uint64_t kMaxTokens = 100'000;
constexpr std::uint64_t kMaxCostMicros = 5'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

bool rest_passes(std::string_view rest) {
  if (rest.empty() || rest.size() > 64) return false;
  for (std::string_view word : kForbiddenWords) {
    if (rest.find(word) != std::string_view::npos) return false;
  }
  if (std::all_of(rest.begin(), rest.end(), is_digit)) return true;
  if (is_lowercase_uuid(rest)) return true;
  return rest.size() >= 16 && std::all_of(rest.begin(), rest.end(), is_lower_hex);
}

bool segment_passes(std::string_view segment) {
  if (segment.empty()) return false;
  if (segment == "manual" || segment == "scheduled") return true;
  if (is_lowercase_uuid(segment)) return true;
  const std::size_t dash = segment.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view prefix = segment.substr(0, dash);
  if (std::find(kSegmentPrefixes.begin(), kSegmentPrefixes.end(), prefix) ==
      kSegmentPrefixes.end()) {
    return false;
  }
  return rest_passes(segment.substr(dash + 1));
}

const json::object* object_member(const json::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const json::value* member = value.get_object().if_contains(key);
  return member && member->is_object() ? &member->get_object() : nullptr;
}

bool is_true(const json::value& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const json::value* v = payload.get_object().if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// A non-negative whole number (an integral float counts), else none.
std::optional<std::uint64_t> whole_number(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d >= 18446744073709551616.0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

json::value criterion_json(const LoopAcceptanceCriterion& c) {
  json::array evidence;
  for (const LoopEvidenceRef& e : c.evidence_refs) evidence.push_back(loop_evidence_ref_json(e));
  return json::object{{"criterionRef", c.criterion_ref},
                      {"summary", loop_summary_code_text(c.summary)},
                      {"status", loop_criterion_status_text(c.status)},
                      {"evidenceRefs", std::move(evidence)}};
}

bool workflow_target_ready(const std::optional<std::string>& target_ref) {
  if (!target_ref || is_blank(*target_ref)) return false;
  auto found = workflow::find_workflow_definition(trim(*target_ref));
  return found && *found && !(*found)->nodes.empty();
}

bool work_pack_target_ready(const std::optional<std::string>& target_ref) {
  if (!target_ref || is_blank(*target_ref)) return false;
  auto instance = scheduled_tasks::get_work_pack_instance(trim(*target_ref));
  if (!instance || !instance->workflow_id || is_blank(*instance->workflow_id)) return false;
  const std::set<std::string> required = parse_artifact_contracts(instance->work_pack_json);
  if (required.empty()) return false;
  auto definition = workflow::find_workflow_definition(trim(*instance->workflow_id));
  if (!definition || !*definition) return false;
  for (const std::string& id : required) {
    const auto& nodes = (*definition)->nodes;
    if (std::none_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id == id; })) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint8_t parse_loop_decision_code(std::string_view text) {
  for (std::size_t i = 0; i < kDecisionTexts.size(); ++i) {
    if (kDecisionTexts[i] == text) return static_cast<std::uint8_t>(i);
  }
  return kUnknownDecisionCode;
}

std::string_view loop_decision_code_text(std::uint8_t ordinal) {
  if (ordinal >= kDecisionTexts.size()) return kDecisionTexts[1];
  return kDecisionTexts[ordinal];
}
std::string_view loop_summary_code_text(LoopCriterionSummary code) {
  return kSummaryTexts[static_cast<std::size_t>(code)];
}
std::string_view loop_phase_text(LoopPhase phase) {
  return kPhaseTexts[static_cast<std::size_t>(phase)];
}
std::string_view loop_next_action_kind_text(LoopNextActionKind kind) {
  return kNextActionTexts[static_cast<std::size_t>(kind)];
}
std::string_view loop_criterion_status_text(LoopCriterionStatus status) {
  return kCriterionTexts[static_cast<std::size_t>(status)];
}
std::string_view loop_evidence_kind_text(LoopEvidenceKind kind) {
  return kEvidenceTexts[static_cast<std::size_t>(kind)];
}
std::string_view loop_tool_scope(LoopToolScope scope) {
  return kToolScopeTexts[static_cast<std::size_t>(scope)];
}
std::string_view loop_identifier_kind_text(LoopIdentifierKind kind) {
  return kIdentifierTexts[static_cast<std::size_t>(kind)];
}

bool LoopRedactionPolicy::any() const {
  return raw_input_included || raw_prompt_included || raw_reasoning_included ||
         raw_adapter_payload_included || raw_connector_payload_included ||
         raw_provider_payload_included || raw_tool_output_included || raw_stderr_included ||
         raw_artifact_bytes_included || secrets_included;
}

bool is_lowercase_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

Result<std::string> validate_loop_identifier(LoopIdentifierKind kind, std::string_view text) {
  const std::size_t count = char_count(text);
  if (count == 0 || count > 160) {
    return fail("Loop source identifier must be 1-160 characters.");
  }
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == ':' || c == '_';
    if (!allowed)
      return fail("Loop source identifier must use lower-case opaque identifier syntax.");
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view segment = text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!segment_passes(segment)) {
      return fail("Loop source identifier must use an approved opaque identifier grammar.");
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return fmt::format("{}:sha256:{}", loop_identifier_kind_text(kind), sha256_hex_of_bytes(text));
}

std::string choose_loop_identifier(std::string_view text, std::string_view fallback) {
  if (validate_loop_identifier(LoopIdentifierKind::kOwnerId, text)) return std::string(text);
  return std::string(fallback);
}

json::value loop_redaction_policy_json() { return to_json_value(LoopRedactionPolicy{}); }

json::value loop_budget_record_json(const LoopRunBudget& budget) { return to_json_value(budget); }

json::value loop_recovery_json(const LoopRetryPolicy& recovery) { return to_json_value(recovery); }

json::value loop_evidence_ref_json(const LoopEvidenceRef& evidence) {
  return json::object{{"kind", loop_evidence_kind_text(evidence.kind)},
                      {"reference", evidence.reference}};
}

json::value loop_progress_json(const LoopIterationState& progress) {
  json::array checklist;
  for (const auto& c : progress.acceptance_checklist) checklist.push_back(criterion_json(c));
  json::value next = nullptr;
  if (progress.next_action) {
    next = json::object{{"kind", loop_next_action_kind_text(progress.next_action->kind)},
                        {"reasonCode", loop_decision_code_text(progress.next_action->reason_code)},
                        {"summary", loop_summary_code_text(progress.next_action->summary)}};
  }
  return json::object{{"phase", loop_phase_text(progress.phase)},
                      {"iteration", progress.iteration},
                      {"acceptanceChecklist", std::move(checklist)},
                      {"nextAction", std::move(next)}};
}

LoopSource build_scheduled_loop_source(const scheduled_tasks::ScheduledTask& task,
                                       std::string_view trigger_kind) {
  const json::value& payload = task.execution_payload_json;
  LoopSource s;
  std::uint64_t iterations = kMaxIterations;
  std::uint64_t tokens = kMaxTokens;
  std::uint64_t cost = kMaxCostMicros;
  if (const json::object* policy = object_member(payload, "loopPolicy")) {
    if (auto v = whole_number(policy->if_contains("maxIterations"))) {
      iterations = *v > std::numeric_limits<std::uint32_t>::max() ? kMaxIterations
                                                                  : std::min<std::uint64_t>(*v, 8);
    }
    if (auto v = whole_number(policy->if_contains("maxTokens"))) {
      tokens = std::min<std::uint64_t>(*v, kMaxTokens);
    }
    if (auto v = whole_number(policy->if_contains("maxCostMicros"))) {
      cost = std::min<std::uint64_t>(*v, kMaxCostMicros);
    }
  }
  if (is_true(payload, "deliverToChannel")) {
    s.delivery_target = "channel";
  } else if (is_true(payload, "deliverToChat")) {
    s.delivery_target = "chat";
  } else if (is_true(payload, "deliverToInbox")) {
    s.delivery_target = "inbox";
  }
  const bool stopped = task.status == "paused" || task.status == "disabled";
  s.kill_switch_active = stopped || task.consecutive_failures >= 3;
  if (stopped) {
    s.kill_switch_reason = "kill_switch_task_disabled";
  } else if (task.consecutive_failures >= 3) {
    s.kill_switch_reason = "kill_switch_consecutive_failures";
  }
  s.loop_run_id = fmt::format("scheduled:{}:{}", task.id, trigger_kind);
  s.source_kind = "scheduled_task";
  s.source_id = task.id;
  s.trigger_kind = std::string(trigger_kind);
  s.state_word = s.kill_switch_active ? "blocked" : "ready";
  s.schema_version = 1;
  s.retry_count = task.consecutive_failures;
  s.consecutive_failures = task.consecutive_failures;
  s.max_actions_per_run = 8;
  s.max_external_sends_per_run = 1;
  s.max_media_generations_per_run = 1;
  s.max_consecutive_failures = 3;
  s.watchdog_timeout_ms = 600'000;
  s.max_iterations = static_cast<std::uint32_t>(iterations);
  s.max_tokens = tokens;
  s.max_cost_micros = cost;
  s.iterations_used = 0;
  s.redaction_policy = loop_redaction_policy_json();
  return s;
}

LoopContract build_loop_contract(const LoopSource& source) {
  LoopContract c;
  const std::string owner = choose_loop_identifier(source.source_id, "task-0");
  const std::string run = choose_loop_identifier(source.loop_run_id, "scheduled:task-0:manual");
  // Both passed the grammar just now, so neither reference can fail.
  c.owner_ref = validate_loop_identifier(LoopIdentifierKind::kOwnerId, owner).value_or("");
  c.run_ref = validate_loop_identifier(LoopIdentifierKind::kRunId, run).value_or("");
  LoopAcceptanceCriterion criterion;
  criterion.criterion_ref =
      validate_loop_identifier(LoopIdentifierKind::kEvidence, "artifact-1").value_or("");
  c.budget.max_actions_per_run = source.max_actions_per_run;
  c.budget.max_external_sends_per_run = source.max_external_sends_per_run;
  c.budget.max_media_generations_per_run = source.max_media_generations_per_run;
  c.budget.max_consecutive_failures = source.max_consecutive_failures;
  c.budget.watchdog_timeout_ms = source.watchdog_timeout_ms;
  c.budget.max_iterations = source.max_iterations;
  c.budget.max_tokens = source.max_tokens;
  c.budget.max_cost_micros = source.max_cost_micros;
  c.budget.tokens_used = source.tokens_used;
  c.budget.cost_micros_used = source.cost_micros_used;
  c.budget.iterations_used = source.iterations_used;
  c.budget.consecutive_failures = source.consecutive_failures;
  c.tool_scopes = {std::string(loop_tool_scope(LoopToolScope::kReadOnly))};
  c.schedule_recognised = true;
  c.target_ready = true;
  c.budget_bounded = true;
  c.effect_class = kEffectNone;
  c.unattended = true;
  c.completion_criterion =
      std::pair{LoopCriterionStatus::kPending, LoopCriterionSummary::kEvidenceBackedCompletion};
  c.recovery = LoopRetryPolicy{2, source.retry_count, 1'000, std::nullopt};
  LoopIterationState progress;
  progress.phase = LoopPhase::kPlan;
  progress.iteration = 0;
  progress.acceptance_checklist = {criterion};
  progress.next_action = LoopNextAction{LoopNextActionKind::kExecute, LoopReasonCode::kAdmitted,
                                        LoopCriterionSummary::kAdmissionRequirementsSatisfied};
  c.progress = std::move(progress);
  c.verifier = LoopVerifier{};
  if (source.kill_switch_active) {
    c.lifecycle_state = kLifecycleBlocked;
    std::optional<std::uint8_t> reason;
    if (source.kill_switch_reason) {
      const std::uint8_t code = parse_loop_decision_code(*source.kill_switch_reason);
      if (code == static_cast<std::uint8_t>(LoopReasonCode::kKillSwitchTaskDisabled) ||
          code == static_cast<std::uint8_t>(LoopReasonCode::kKillSwitchConsecutiveFailures) ||
          code == static_cast<std::uint8_t>(LoopReasonCode::kKillSwitchActive)) {
        reason = code;
      }
    }
    c.lifecycle_reason = reason;
    c.terminal_verdict = LoopTerminalVerdict{
        kLifecycleBlocked,
        reason.value_or(static_cast<std::uint8_t>(LoopReasonCode::kKillSwitchActive)),
        LoopCriterionSummary::kScheduledLoopBlockedByKillSwitch};
  }
  return c;
}

LoopContract build_scheduled_loop_contract(const scheduled_tasks::ScheduledTask& task,
                                           std::string_view trigger_kind) {
  LoopContract c = build_loop_contract(build_scheduled_loop_source(task, trigger_kind));
  const std::string& kind = task.target_kind;
  const bool eligible = (kind == "chat" || kind == "role" || kind == "workflow" ||
                         kind == "capability" || kind == "work_pack_instance") &&
                        task.backend != "openclaw_cron";
  c.schedule_recognised = task.schedule_type == "interval" || task.schedule_type == "once" ||
                          task.schedule_type == "cron";
  const bool channel = is_true(task.execution_payload_json, "deliverToChannel");
  if (!eligible) {
    c.tool_scopes.clear();
  } else if (channel) {
    c.tool_scopes = {std::string(loop_tool_scope(LoopToolScope::kReadOnly)),
                     std::string(loop_tool_scope(LoopToolScope::kChannelMessageSend))};
  } else if (kind == "work_pack_instance" || kind == "capability" || kind == "workflow") {
    c.tool_scopes = {std::string(loop_tool_scope(LoopToolScope::kDraftArtifact))};
  } else {
    c.tool_scopes = {std::string(loop_tool_scope(LoopToolScope::kReadOnly))};
  }
  c.budget_bounded = c.budget.max_actions_per_run > 0 && c.budget.max_iterations > 0 &&
                     c.budget.max_tokens.value_or(0) > 0 &&
                     c.budget.max_cost_micros.value_or(0) > 0;
  if (!eligible) {
    c.target_ready = false;
  } else if (kind == "chat" || kind == "role") {
    c.target_ready = true;
  } else if (kind == "workflow") {
    c.target_ready = workflow_target_ready(task.target_ref);
  } else if (kind == "work_pack_instance") {
    c.target_ready = work_pack_target_ready(task.target_ref);
  } else {
    c.target_ready = false;
  }
  c.effect_class = !eligible ? kEffectIneligible : channel ? kEffectChannel : kEffectNone;
  return c;
}

std::set<std::string> parse_artifact_contracts(const json::value& work_pack) {
  std::set<std::string> ids;
  if (!work_pack.is_object()) return ids;
  const json::value* contracts = work_pack.get_object().if_contains("artifactContracts");
  if (!contracts || !contracts->is_array()) return ids;
  for (const json::value& element : contracts->get_array()) {
    if (!element.is_object()) continue;
    const json::object& o = element.get_object();
    const json::value* required = o.if_contains("required");
    const json::value* delivery = o.if_contains("projectDeliveryRequired");
    const bool wanted = (required && required->is_bool() && required->get_bool()) ||
                        (delivery && delivery->is_bool() && delivery->get_bool());
    if (!wanted) continue;
    const json::value* id = o.if_contains("id");
    if (id && id->is_string() && !is_blank(id->get_string())) {
      ids.insert(std::string(trim(id->get_string())));
    }
  }
  return ids;
}

}  // namespace nuvra::domain::loop_contract
