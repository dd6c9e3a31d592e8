// The loop contract of a bounded agent loop: what one run may do, its budget and counters,
// recovery, progress and verifier state, built from a scheduled task. Every identifier it holds
// is an opaque reference (a hash under a fixed grammar), never the identifier itself.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::loop_contract {

// Defines the vocabulary and records of one bounded loop run, and declares the functions that
// derive them from a scheduled task. build_scheduled_loop_source reads the task and its trigger
// into a LoopSource with plain identifiers, limits and kill switch state; build_loop_contract
// turns that into a LoopContract, which keeps hashed references beside the budget, recovery,
// verifier and lifecycle. build_scheduled_loop_contract goes from the task to the contract in one
// call. The records are plain values without shared state, and the text functions and NUVRA_RECORD
// lists give the words and member names they take in JSON.
enum class LoopReasonCode : std::uint8_t {
  kAdmitted,
  kRedactionPolicyInvalid,
  kTerminalVerdictInvalid,
  kLifecycleTerminal,
  kKillSwitchTaskDisabled,
  kKillSwitchConsecutiveFailures,
  kKillSwitchActive,
  kAcceptanceCriterionRequired,
  kAdmissionRequirementsMissing,
  kBudgetExhausted,
  kWithinBudget,
  kRetryBudgetExhausted,
  kRetryIdempotencyKeyRequired,
  kRetryBackoffRequired,
  kRetryBackoffPending,
  kRecoveryNotRequired,
  kVerifierFailed,
  kVerifierPending,
  kVerifierInvalid,
  kRequiredEvidenceMissing,
  kCompletionVerified,
};
// The one-byte value of a text that names no decision code.
inline constexpr std::uint8_t kUnknownDecisionCode = 255;

// Criteria, next actions, verdicts and the verifier hold one of these codes in place of free text,
// so no run content can slip in through a summary. The text form is the snake case of the name:
// kScheduledLoopBlockedByKillSwitch reads "scheduled_loop_blocked_by_kill_switch".
enum class LoopCriterionSummary : std::uint8_t {
  kScheduledOperationOutcome,
  kInteractiveTaskOutcome,
  kEvidenceBackedCompletion,
  kVerifierNotYetEvaluated,
  kAdmissionRequirementsSatisfied,
  kRawExecutionContentExcluded,
  kOwnerAlreadyTerminal,
  kLifecycleTerminalBeforeDispatch,
  kInteractiveAcceptanceCriterionRequired,
  kAdmissionRequirementsMissing,
  kBudgetPreventsAnotherAction,
  kBudgetAllowsAnotherAction,
  kTerminalVerdictRequiresTerminalState,
  kSafeRetryBudgetExhausted,
  kRetryRequiresIdempotencyKey,
  kRetryRequiresBackoff,
  kRetryBackoffPending,
  kNoRecoveryRequired,
  kVerifierRejectedEvidence,
  kCompletionWaitsForVerifier,
  kCompletionRequiresAcceptanceCriterion,
  kCompletionRequiresEvidence,
  kVerifierAcceptedEvidence,
  kScheduledLoopBlockedByKillSwitch,
};

// A phase and a next action can share a word: kVerify is "verify" here and in LoopNextActionKind.
// The text alone therefore does not tell which enumeration it came from.
enum class LoopPhase : std::uint8_t {
  kDiscovery,
  kPlan,
  kExecute,
  kVerify,
  kDeliver,
  kComplete,
  kHandoff
};
enum class LoopNextActionKind : std::uint8_t {
  kExecute,
  kVerify,
  kReplan,
  kDeliver,
  kAwaitApproval,
  kHandoff
};
// Pending is the starting value of both a criterion and the verifier, so work that nobody has
// judged yet is not mistaken for a failure.
enum class LoopCriterionStatus : std::uint8_t { kPending, kPassed, kFailed };
enum class LoopEvidenceKind : std::uint8_t {
  kArtifact,
  kDeliveryReceipt,
  kDiff,
  kInspectionSummary,
  kRuntimeSummary,
  kTestPlan,
  kTestResult
};
// The contract stores scopes as texts such as "tool:read_only", not as these values.
enum class LoopToolScope : std::uint8_t { kReadOnly, kDraftArtifact, kChannelMessageSend };
// The kind becomes the prefix of the opaque reference and does not enter the hash. "task-0" has
// the same digest as an owner and as a run, and only the part before ":sha256:" differs.
enum class LoopIdentifierKind : std::uint8_t {
  kOwnerId,
  kRunId,
  kEvidence,
  kIdempotencyKey,
  kApproval,
  kGrant,
  kOperation,
  kResource,
  kExpiresAt
};

// Ordinal of the exact text, or kUnknownDecisionCode.
std::uint8_t parse_loop_decision_code(std::string_view text);
// Unknown ordinals read as "redaction_policy_invalid".
std::string_view loop_decision_code_text(std::uint8_t ordinal);
// The cast relies on declaration order: kAdmitted is 0 and kCompletionVerified is 20. An
// enumerator inserted in the middle shifts every later ordinal, and with it the meaning of codes
// held as plain bytes, such as the decision_code of a verdict.
inline std::string_view loop_decision_code_text(LoopReasonCode code) {
  return loop_decision_code_text(static_cast<std::uint8_t>(code));
}
std::string_view loop_summary_code_text(LoopCriterionSummary code);
std::string_view loop_phase_text(LoopPhase phase);
std::string_view loop_next_action_kind_text(LoopNextActionKind kind);
std::string_view loop_criterion_status_text(LoopCriterionStatus status);
std::string_view loop_evidence_kind_text(LoopEvidenceKind kind);
std::string_view loop_tool_scope(LoopToolScope scope);
std::string_view loop_identifier_kind_text(LoopIdentifierKind kind);

// Lifecycle ordinals: 0 open, from 6 terminal, 7 blocked by a kill switch.
inline constexpr std::uint8_t kLifecycleOpen = 0;
inline constexpr std::uint8_t kLifecycleTerminalFrom = 6;
// Since 7 is not below kLifecycleTerminalFrom, a blocked loop also counts as terminal.
inline constexpr std::uint8_t kLifecycleBlocked = 7;

// Effect classes: 0 no outside delivery, 1 a channel delivery, 3 not eligible for a loop.
inline constexpr std::uint8_t kEffectNone = 0;
inline constexpr std::uint8_t kEffectChannel = 1;
// A contract with this class can still be built. The chat task on the other backend in the tests
// gets it together with an empty list of tool scopes.
inline constexpr std::uint8_t kEffectIneligible = 3;

// Limits come first, then the matching counters of what was used. A limit of zero is a real limit
// and does not mean unlimited: with max_iterations at 0 the gate answers "budget_exhausted" before
// anything has run.
struct LoopRunBudget {
  std::uint32_t max_actions_per_run = 0;
  std::uint32_t max_external_sends_per_run = 0;
  std::uint32_t max_media_generations_per_run = 0;
  std::uint32_t max_consecutive_failures = 0;
  std::uint64_t watchdog_timeout_ms = 0;
  std::uint32_t max_iterations = 0;
  // Empty and zero differ: an absent limit is written as null, while 0 is a limit that leaves no
  // room.
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_cost_micros;
  std::uint32_t actions_used = 0;
  std::uint32_t external_sends_used = 0;
  std::uint32_t media_generations_used = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t iterations_used = 0;
  std::optional<std::uint64_t> tokens_used;
  std::optional<std::uint64_t> cost_micros_used;
};
// The order of this list is the order of the keys in the JSON text, and absent optional values are
// written as null instead of being left out. Renaming or moving an entry changes the stored text.
NUVRA_RECORD(LoopRunBudget, "LoopRunBudget", field("maxActionsPerRun", &T::max_actions_per_run),
             field("maxExternalSendsPerRun", &T::max_external_sends_per_run),
             field("maxMediaGenerationsPerRun", &T::max_media_generations_per_run),
             field("maxConsecutiveFailures", &T::max_consecutive_failures),
             field("watchdogTimeoutMs", &T::watchdog_timeout_ms),
             field("maxIterations", &T::max_iterations), field("maxTokens", &T::max_tokens),
             field("maxCostMicros", &T::max_cost_micros), field("actionsUsed", &T::actions_used),
             field("externalSendsUsed", &T::external_sends_used),
             field("mediaGenerationsUsed", &T::media_generations_used),
             field("consecutiveFailures", &T::consecutive_failures),
             field("elapsedMs", &T::elapsed_ms), field("iterationsUsed", &T::iterations_used),
             field("tokensUsed", &T::tokens_used), field("costMicrosUsed", &T::cost_micros_used))

struct LoopRetryPolicy {
  std::uint32_t max_safe_retries = 0;
  std::uint32_t retry_count = 0;
  std::uint64_t backoff_ms = 0;
  // Holds a reference to the key, not the key itself, and is written as null when there is none.
  std::optional<std::string> idempotency_key_ref;
};
NUVRA_RECORD(LoopRetryPolicy, "LoopRetryPolicy", field("maxSafeRetries", &T::max_safe_retries),
             field("retryCount", &T::retry_count), field("backoffMs", &T::backoff_ms),
             field("idempotencyKeyRef", &T::idempotency_key_ref))

struct LoopEvidenceRef {
  LoopEvidenceKind kind = LoopEvidenceKind::kArtifact;
  std::string reference;
};

// A new criterion is pending and has no evidence. Evidence is attached as a kind and a reference,
// so the checklist never carries the evidence content.
struct LoopAcceptanceCriterion {
  std::string criterion_ref;
  LoopCriterionSummary summary = LoopCriterionSummary::kEvidenceBackedCompletion;
  LoopCriterionStatus status = LoopCriterionStatus::kPending;
  std::vector<LoopEvidenceRef> evidence_refs;
};

// The three defaults belong together and describe an admitted run that may execute. Changing only
// the kind would leave a reason and a summary that tell another story.
struct LoopNextAction {
  LoopNextActionKind kind = LoopNextActionKind::kExecute;
  LoopReasonCode reason_code = LoopReasonCode::kAdmitted;
  LoopCriterionSummary summary = LoopCriterionSummary::kAdmissionRequirementsSatisfied;
};

// A fresh state starts at kPlan, although kDiscovery is the first enumerator, so zero-initialising
// the phase would not give the same start. An empty next_action means that none has been chosen.
struct LoopIterationState {
  LoopPhase phase = LoopPhase::kPlan;
  std::uint32_t iteration = 0;
  std::vector<LoopAcceptanceCriterion> acceptance_checklist;
  std::optional<LoopNextAction> next_action;
};

// Ten flags, all false in every contract this system builds.
struct LoopRedactionPolicy {
  // A default policy is the one that passes. Setting a flag, for example secrets_included, makes
  // check_loop_admission answer "redaction_policy_invalid".
  bool raw_input_included = false;
  bool raw_prompt_included = false;
  bool raw_reasoning_included = false;
  bool raw_adapter_payload_included = false;
  bool raw_connector_payload_included = false;
  bool raw_provider_payload_included = false;
  bool raw_tool_output_included = false;
  bool raw_stderr_included = false;
  bool raw_artifact_bytes_included = false;
  bool secrets_included = false;
  bool any() const;
};
NUVRA_RECORD(LoopRedactionPolicy, "LoopRedactionPolicy",
             field("rawInputIncluded", &T::raw_input_included),
             field("rawPromptIncluded", &T::raw_prompt_included),
             field("rawReasoningIncluded", &T::raw_reasoning_included),
             field("rawAdapterPayloadIncluded", &T::raw_adapter_payload_included),
             field("rawConnectorPayloadIncluded", &T::raw_connector_payload_included),
             field("rawProviderPayloadIncluded", &T::raw_provider_payload_included),
             field("rawToolOutputIncluded", &T::raw_tool_output_included),
             field("rawStderrIncluded", &T::raw_stderr_included),
             field("rawArtifactBytesIncluded", &T::raw_artifact_bytes_included),
             field("secretsIncluded", &T::secrets_included))

// The owner side of a contract, before any identifier is made opaque.
struct LoopSource {
  std::uint32_t max_actions_per_run = 0;
  std::uint32_t max_external_sends_per_run = 0;
  std::uint32_t max_media_generations_per_run = 0;
  std::uint32_t max_consecutive_failures = 0;
  std::uint64_t watchdog_timeout_ms = 0;
  // Comes from "loopPolicy" in the task payload and is capped: a request for 50 becomes 8, while 0
  // stays 0.
  std::uint32_t max_iterations = 0;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_cost_micros;
  std::uint32_t iterations_used = 0;
  std::optional<std::uint64_t> tokens_used;
  std::optional<std::uint64_t> cost_micros_used;
  // Built as "scheduled:<task id>:<trigger>", for example
  // "scheduled:task-1234567890123456:scheduled". It still contains the plain task id, so it must
  // be made opaque or sanitised before it leaves the source.
  std::string loop_run_id;
  std::string source_kind;
  std::string source_id;
  std::string trigger_kind;
  std::string state_word;
  // One target at most. When the payload asks for both channel and chat, this is "channel".
  std::optional<std::string> delivery_target;
  // Uses the same texts as the decision codes, such as "kill_switch_task_disabled", and goes with
  // kill_switch_active being true.
  std::optional<std::string> kill_switch_reason;
  bool kill_switch_active = false;
  boost::json::value redaction_policy;
  std::uint32_t schema_version = 1;
  std::uint32_t retry_count = 0;
  std::uint32_t consecutive_failures = 0;
};

// The defaults for state and summary describe a kill switch block, but decision_code 0 is the
// ordinal of kAdmitted. Code that fills a verdict has to set the decision code as well.
struct LoopTerminalVerdict {
  std::uint8_t lifecycle_state = kLifecycleBlocked;
  std::uint8_t decision_code = 0;
  LoopCriterionSummary summary = LoopCriterionSummary::kScheduledLoopBlockedByKillSwitch;
};

// Status, reason and summary start in agreement: pending and not yet evaluated. They need to be
// changed together.
struct LoopVerifier {
  LoopCriterionStatus status = LoopCriterionStatus::kPending;
  LoopReasonCode reason = LoopReasonCode::kVerifierPending;
  LoopCriterionSummary summary = LoopCriterionSummary::kVerifierNotYetEvaluated;
};

struct LoopContract {
  LoopRunBudget budget;
  std::string owner_ref;
  std::string run_ref;
  // Order matters to callers that compare the list: a role task that delivers to a channel has
  // "tool:read_only" first and "tool:channel_message_send" second.
  std::vector<std::string> tool_scopes;
  bool schedule_recognised = false;
  // False for a capability target and for a workflow without a usable definition; such tasks are
  // denied with "admission_requirements_missing".
  bool target_ready = false;
  bool budget_bounded = false;
  std::uint8_t effect_class = kEffectNone;
  bool unattended = true;
  // Empty when there is no completion criterion, which is not the same as a pending one.
  std::optional<std::pair<LoopCriterionStatus, LoopCriterionSummary>> completion_criterion;
  std::vector<LoopEvidenceRef> evidence_refs;
  LoopRetryPolicy recovery;
  std::optional<LoopIterationState> progress;
  LoopRedactionPolicy redaction;
  std::uint8_t lifecycle_state = kLifecycleOpen;
  std::optional<std::uint8_t> lifecycle_reason;
  LoopVerifier verifier;
  // Filled when the kill switch is active, in step with a lifecycle_state of kLifecycleBlocked.
  // Test it for a value before reading.
  std::optional<LoopTerminalVerdict> terminal_verdict;
};

// One outside write tied to the approval that allows it ("loopApprovalV1"); read back only with
// exactly these twelve members.
struct LoopExternalWriteApprovalBinding {
  std::string approval_record_id;
  std::string grant_id;
  std::string resource_id;
  std::string connector_id;
  std::string capability_id;
  std::string scheduled_task_id;
  std::string scheduled_task_run_id;
  std::string operation;
  std::string idempotency_key;
  std::uint32_t max_external_sends = 0;
  // This and role_id may be absent, but they are still written as null, so the text has twelve
  // members either way.
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
};
NUVRA_RECORD(LoopExternalWriteApprovalBinding, "LoopExternalWriteApprovalBinding",
             field("approvalRecordId", &T::approval_record_id), field("grantId", &T::grant_id),
             field("resourceId", &T::resource_id), field("connectorId", &T::connector_id),
             field("capabilityId", &T::capability_id),
             field("scheduledTaskId", &T::scheduled_task_id),
             field("scheduledTaskRunId", &T::scheduled_task_run_id),
             field("operation", &T::operation), field("idempotencyKey", &T::idempotency_key),
             field("maxExternalSends", &T::max_external_sends), field("projectId", &T::project_id),
             field("roleId", &T::role_id), deny_unknown_fields())

// The grammar check, then "<kind>:sha256:<64 hex of the identifier's bytes>".
Result<std::string> validate_loop_identifier(LoopIdentifierKind kind, std::string_view text);
// Capital hex digits are refused, so a caller must not expect the two spellings of one UUID to be
// treated alike.
bool is_lowercase_uuid(std::string_view text);
// The text when it passes the grammar, else the fallback.
std::string choose_loop_identifier(std::string_view text, std::string_view fallback);
boost::json::value loop_redaction_policy_json();

boost::json::value loop_budget_record_json(const LoopRunBudget& budget);
boost::json::value loop_recovery_json(const LoopRetryPolicy& recovery);
boost::json::value loop_evidence_ref_json(const LoopEvidenceRef& evidence);
boost::json::value loop_progress_json(const LoopIterationState& progress);

// Policy values that are negative, fractional, too large or of the wrong type do not fail the
// call; the default limits take their place. The trigger text ends up inside loop_run_id.
LoopSource build_scheduled_loop_source(const scheduled_tasks::ScheduledTask& task,
                                       std::string_view trigger_kind);
// LoopSource carries neither the schedule type nor the backend, so what depends on them, such as
// schedule_recognised, has to be settled by build_scheduled_loop_contract.
LoopContract build_loop_contract(const LoopSource& source);
LoopContract build_scheduled_loop_contract(const scheduled_tasks::ScheduledTask& task,
                                           std::string_view trigger_kind);

// Ids of the required artifact contracts of a Work Pack definition, sorted and unique.
std::set<std::string> parse_artifact_contracts(const boost::json::value& work_pack);

}  // namespace nuvra::domain::loop_contract
