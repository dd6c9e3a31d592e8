// Bounded adjudication of a chat turn's intent and skill choices by the runtime text model:
// the records, the checks before and after the one model request, and the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/chat_intent_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct ChatIntentDecisionSliceInput {
  std::uint8_t schema_version = 0;
  std::string baseline_task_type;
  std::vector<std::string> candidates;
  std::string local_confidence;
  std::vector<std::string> reason_codes;
  std::vector<std::string> evidence_codes;
  bool authoritative = false;
};
NUVRA_RECORD(ChatIntentDecisionSliceInput, "ChatIntentDecisionSliceInput",
             field("schemaVersion", &T::schema_version),
             field("baselineTaskType", &T::baseline_task_type), field("candidates", &T::candidates),
             field("localConfidence", &T::local_confidence), field("reasonCodes", &T::reason_codes),
             field("evidenceCodes", &T::evidence_codes), field("authoritative", &T::authoritative),
             deny_unknown_fields())

struct SkillDecisionCandidateInput {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<std::string> capabilities;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::int64_t local_score = 0;
  std::vector<std::string> match_reason_codes;
  std::string authority;
};
NUVRA_RECORD(SkillDecisionCandidateInput, "SkillDecisionCandidateInput", field("id", &T::id),
             field("name", &T::name), field("description", &T::description),
             field("tags", &T::tags), field("capabilities", &T::capabilities),
             field("inputs", &T::inputs), field("outputs", &T::outputs),
             field("localScore", &T::local_score),
             field("matchReasonCodes", &T::match_reason_codes), field("authority", &T::authority),
             deny_unknown_fields())

struct SkillSelectionDecisionSliceInput {
  std::uint8_t schema_version = 0;
  std::vector<SkillDecisionCandidateInput> candidates;
  std::vector<std::string> baseline_selected_ids;
  std::vector<std::string> protected_skill_ids;
  std::string local_confidence;
  std::vector<std::string> reason_codes;
};
NUVRA_RECORD(SkillSelectionDecisionSliceInput, "SkillSelectionDecisionSliceInput",
             field("schemaVersion", &T::schema_version), field("candidates", &T::candidates),
             field("baselineSelectedIds", &T::baseline_selected_ids),
             field("protectedSkillIds", &T::protected_skill_ids),
             field("localConfidence", &T::local_confidence), field("reasonCodes", &T::reason_codes),
             deny_unknown_fields())

struct ChatDecisionAdjudicationCommandInput {
  std::uint8_t schema_version = 0;
  std::string turn_id;
  std::string effective_request;
  std::string ui_locale;
  std::string request_language_bucket;
  std::uint64_t deadline_ms = 0;
  std::optional<ChatIntentDecisionSliceInput> intent;
  std::optional<SkillSelectionDecisionSliceInput> skill_selection;
};
NUVRA_RECORD(ChatDecisionAdjudicationCommandInput, "ChatDecisionAdjudicationCommandInput",
             field("schemaVersion", &T::schema_version), field("turnId", &T::turn_id),
             field("effectiveRequest", &T::effective_request), field("uiLocale", &T::ui_locale),
             field("requestLanguageBucket", &T::request_language_bucket),
             field("deadlineMs", &T::deadline_ms), field("intent", &T::intent),
             field("skillSelection", &T::skill_selection), deny_unknown_fields())

// The model's reply records are the chat store's (chat_intent_records.h).
using domain::chat_store::ChatDecisionModelOutput;
using domain::chat_store::ChatIntentAdjudicationOutput;
using domain::chat_store::SkillSelectionAdjudicationOutput;

struct ChatDecisionUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};
NUVRA_RECORD(ChatDecisionUsage, "ChatDecisionUsage", field("inputTokens", &T::input_tokens),
             field("outputTokens", &T::output_tokens))

struct ChatDecisionAdjudicationCommandOutput {
  std::uint8_t schema_version = 1;
  std::string outcome;
  std::optional<ChatIntentAdjudicationOutput> intent;
  std::optional<SkillSelectionAdjudicationOutput> skill_selection;
  std::uint64_t latency_ms = 0;
  ChatDecisionUsage usage;
};
NUVRA_RECORD(ChatDecisionAdjudicationCommandOutput, "ChatDecisionAdjudicationCommandOutput",
             field("schemaVersion", &T::schema_version), field("outcome", &T::outcome),
             field("intent", &T::intent), field("skillSelection", &T::skill_selection),
             field("latencyMs", &T::latency_ms), field("usage", &T::usage))

// "invalid_input" unless every rule of the request holds.
// "invalid_input" when a candidate has a blank or over-long (160) id or name, a description over
// 220 characters, a score outside -10000..10000, an unknown authority, more than 24 match
// reason codes, or a code (reason, tag, capability, input, output) that is blank or over 160.
Status check_skill_decision_candidates(const std::vector<SkillDecisionCandidateInput>& candidates);
Status validate_decision_input(const ChatDecisionAdjudicationCommandInput& input);
// The fixed instruction, "\nSTATE:\n" and the input as compact JSON.
Result<std::string> build_decision_prompt(const ChatDecisionAdjudicationCommandInput& input);
// The parsed reply (a key its text gave twice counted once, with its last value) decoded and
// checked against what the input offered, else "invalid".
Result<ChatDecisionModelOutput> check_decision_model_output(
    const boost::json::value& reply, const ChatDecisionAdjudicationCommandInput& input);

// `chat_decision_adjudicate`.
Status register_chat_decision_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
