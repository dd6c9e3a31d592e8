// Chat decision adjudication: validation, the prompt, the one structured model request and
// the strict check of its reply.
#include "commands/chat/chat_decision.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string_view>

#include "commands/chat/runtime_text_prompt.h"
#include "invoke/handler_frame.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace {

// The text ends with "STATE:\n", so the serialized input has to follow it directly. The limits it
// sets on candidates and skill ids are enforced again on the reply by check_decision_model_output;
// change the two together.
constexpr std::string_view kInstruction =
    "You are Nuvra's bounded decision adjudicator. Return one JSON object only. Choose only "
    "from the supplied intent candidates and skill candidate ids. Do not invent tools, "
    "capabilities, permissions, skills, or actions. An empty skill orderedIds array means none. "
    "Use strength clear only when evidenceCodes from the supplied state directly support the "
    "choice; otherwise use lean or ambiguous. No tools or external actions are available.\n"
    "STATE:\n";
// Output cap for the single model request. A reply reported as truncated ends as outcome
// "invalid", so a larger reply format needs this raised too.
constexpr std::uint64_t kOutputTokens = 384;

// Matching is exact and case-sensitive: "zh-CN" passes while "zh-cn" or a bare "zh" fails the
// whole input. A language outside the list has to be sent as "mixed/unknown".
constexpr std::array kLanguageBuckets = {
    std::string_view("en"),           std::string_view("ja"),    std::string_view("es"),
    std::string_view("ko"),           std::string_view("vi"),    std::string_view("de"),
    std::string_view("zh-CN"),        std::string_view("zh-TW"), std::string_view("pt-BR"),
    std::string_view("mixed/unknown")};
// Checked only against the input's intent candidates. The baseline type and the model's choice are
// compared with those candidates, so they fall within this list indirectly.
constexpr std::array kTaskTypes = {std::string_view("media"),
                                   std::string_view("office"),
                                   std::string_view("research"),
                                   std::string_view("artifact"),
                                   std::string_view("code_edit"),
                                   std::string_view("coordinator"),
                                   std::string_view("conversation"),
                                   std::string_view("local_operation"),
                                   std::string_view("code_diagnostics"),
                                   std::string_view("browser_automation"),
                                   std::string_view("permission_followup")};
constexpr std::array kConfidences = {std::string_view("low"), std::string_view("medium"),
                                     std::string_view("high")};
constexpr std::array kAuthorities = {std::string_view("explicit_ref"),
                                     std::string_view("catalog_match"),
                                     std::string_view("user_selected_context")};
// Applied to the model's reply only; the input carries a confidence instead.
constexpr std::array kStrengths = {std::string_view("lean"), std::string_view("clear"),
                                   std::string_view("ambiguous")};

// A template because each constant array above has its own length and therefore its own type.
template <class List>
bool one_of(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool all_distinct(const std::vector<std::string>& list) {
  // The set holds views into the list, so no string is copied, and repeats collapse: {"a", "b",
  // "a"} gives 2 against 3 and fails. An empty list counts as distinct.
  return std::set<std::string_view>(list.begin(), list.end()).size() == list.size();
}

bool valid_code(std::string_view code) { return !is_blank(code) && char_count(code) <= 160; }

// Checks each code but not how many there are; an empty list passes. bounded_codes adds the limit
// of 24.
bool valid_codes(const std::vector<std::string>& codes) {
  return std::all_of(codes.begin(), codes.end(),
                     [](const std::string& c) { return valid_code(c); });
}

bool bounded_codes(const std::vector<std::string>& codes) {
  return codes.size() <= 24 && valid_codes(codes);
}

bool bounded_text(std::string_view text, std::size_t max) {
  return !is_blank(text) && char_count(text) <= max;
}

// Needs 1 to 4 distinct candidates, each a known task type. The baseline must be one of them,
// which is why it gets no separate check against kTaskTypes.
bool intent_valid(const ChatIntentDecisionSliceInput& intent) {
  if (intent.schema_version != 1) return false;
  if (intent.candidates.empty() || intent.candidates.size() > 4 || !all_distinct(intent.candidates))
    return false;
  for (const std::string& c : intent.candidates) {
    if (!one_of(kTaskTypes, c)) return false;
  }
  return contains(intent.candidates, intent.baseline_task_type) &&
         one_of(kConfidences, intent.local_confidence) && bounded_codes(intent.reason_codes) &&
         bounded_codes(intent.evidence_codes);
}

bool candidate_valid(const SkillDecisionCandidateInput& c) {
  return bounded_text(c.name, 160) && bounded_text(c.id, 160) &&
         (!c.description || char_count(*c.description) <= 220) && c.local_score >= -10000 &&
         c.local_score <= 10000 && one_of(kAuthorities, c.authority) &&
         bounded_codes(c.match_reason_codes) && valid_codes(c.tags) &&
         valid_codes(c.capabilities) && valid_codes(c.inputs) && valid_codes(c.outputs);
}

// Unlike the intent slice, this one may have no candidates at all. The baseline and protected
// lists must then be empty too, since each id in them has to belong to a candidate.
bool skills_valid(const SkillSelectionDecisionSliceInput& skills) {
  if (skills.schema_version != 1 || skills.candidates.size() > 12) return false;
  std::vector<std::string> ids;
  for (const auto& c : skills.candidates) ids.push_back(c.id);
  // The reply refers to skills by id alone, so a repeated id would leave a choice ambiguous.
  if (!all_distinct(ids)) return false;
  if (!one_of(kConfidences, skills.local_confidence) || !bounded_codes(skills.reason_codes))
    return false;
  for (const auto* list : {&skills.baseline_selected_ids, &skills.protected_skill_ids}) {
    for (const std::string& id : *list) {
      if (!contains(ids, id)) return false;
    }
  }
  return static_cast<bool>(check_skill_decision_candidates(skills.candidates));
}

// Cited codes: at most 24, each valid and each one the input offered.
bool cites_only(const std::vector<std::string>& cited, const std::vector<std::string>& offered) {
  // An empty cited list passes; a code that was not offered fails the whole list.
  if (!bounded_codes(cited)) return false;
  return std::all_of(cited.begin(), cited.end(),
                     [&](const std::string& c) { return contains(offered, c); });
}

// Builds the answer for a request that ran but gave no usable decision. Only the outcome and
// latency are set; intent, skill selection and usage keep their defaults.
ChatDecisionAdjudicationCommandOutput without_choice(std::string outcome, std::uint64_t latency) {
  ChatDecisionAdjudicationCommandOutput out;
  out.outcome = std::move(outcome);
  out.latency_ms = latency;
  return out;
}

}  // namespace

// Stops at the first bad candidate and does not say which one it was. An empty list is ok. Count
// and id uniqueness are checked by skills_valid, not here.
Status check_skill_decision_candidates(const std::vector<SkillDecisionCandidateInput>& candidates) {
  if (!std::all_of(candidates.begin(), candidates.end(), candidate_valid)) {
    return fail("invalid_input");
  }
  return ok();
}

// At least one of the two slices must be present, and each one present must be valid. The deadline
// runs from 250 to 5000 ms inclusive, and the locale may be empty. Every failure gives the same
// "invalid_input", so callers cannot tell which rule broke.
Status validate_decision_input(const ChatDecisionAdjudicationCommandInput& input) {
  const bool valid =
      input.schema_version == 1 && bounded_text(input.turn_id, 160) &&
      bounded_text(input.effective_request, 4000) && char_count(input.ui_locale) <= 32 &&
      one_of(kLanguageBuckets, input.request_language_bucket) && input.deadline_ms >= 250 &&
      input.deadline_ms <= 5000 && (!input.intent || intent_valid(*input.intent)) &&
      (!input.skill_selection || skills_valid(*input.skill_selection)) &&
      (input.intent || input.skill_selection);
  if (!valid) return fail("invalid_input");
  return ok();
}

Result<std::string> build_decision_prompt(const ChatDecisionAdjudicationCommandInput& input) {
  // The whole input is serialized, not just the slices, so any field added to the input type's
  // JSON also reaches the model.
  return std::string(kInstruction) + to_json_text(input);
}

// Expects an input that validate_decision_input has accepted. A reply that does not decode and one
// that breaks a rule both give "invalid"; nothing is repaired or partly kept.
Result<ChatDecisionModelOutput> check_decision_model_output(
    const boost::json::value& reply, const ChatDecisionAdjudicationCommandInput& input) {
  auto decoded = from_json_value<ChatDecisionModelOutput>(reply);
  if (!decoded) return fail("invalid");
  const ChatDecisionModelOutput& out = *decoded;
  // The reply must carry exactly the slices that were asked for: with only an intent in the input,
  // a reply that adds a skill selection fails. This equality also makes it safe to dereference the
  // input's optionals below.
  bool valid = out.schema_version == 1 && out.intent.has_value() == input.intent.has_value() &&
               out.skill_selection.has_value() == input.skill_selection.has_value();
  if (valid && out.intent) {
    const auto& offered = *input.intent;
    const auto& chosen = *out.intent;
    valid = contains(offered.candidates, chosen.choice) &&
            (!chosen.alternative || contains(offered.candidates, *chosen.alternative)) &&
            one_of(kStrengths, chosen.strength) &&
            cites_only(chosen.evidence_codes, offered.evidence_codes);
  }
  if (valid && out.skill_selection) {
    const auto& offered = *input.skill_selection;
    const auto& chosen = *out.skill_selection;
    std::vector<std::string> ids;
    for (const auto& c : offered.candidates) ids.push_back(c.id);
    // An empty order passes and means no skill, in which case the primary id must be absent. With
    // a, b and c offered, the order [c, a] is fine, but adding primary b fails because b was not
    // chosen.
    valid = chosen.ordered_ids.size() <= 12 && all_distinct(chosen.ordered_ids) &&
            std::all_of(chosen.ordered_ids.begin(), chosen.ordered_ids.end(),
                        [&](const std::string& id) { return contains(ids, id); }) &&
            (!chosen.primary_load_required_id ||
             contains(chosen.ordered_ids, *chosen.primary_load_required_id)) &&
            one_of(kStrengths, chosen.strength) &&
            cites_only(chosen.evidence_codes, offered.reason_codes);
  }
  if (!valid) return fail("invalid");
  return std::move(*decoded);
}

Status register_chat_decision_commands(invoke::CommandTable& table) {
  // The input, like the model's reply, is read from its parsed value: a key that its text names
  // twice counts once, with its last value.
  return table.doubled_keys_last_value().add(
      "chat_decision_adjudicate", invoke::CommandMode::kAsync, [](invoke::Invocation&& invocation) {
        auto input =
            invoke::json_arg<ChatDecisionAdjudicationCommandInput>("input").read(invocation);
        // Bad input rejects the call before any model request is made. Once the model has been
        // asked, a failed answer instead resolves with an outcome word.
        if (!input) {
          invocation.resolver.reject(input.error().text());
          return;
        }
        if (!validate_decision_input(*input)) {
          invocation.resolver.reject("invalid_input");
          return;
        }
        auto prompt = build_decision_prompt(*input);
        if (!prompt) {
          invocation.resolver.reject("invalid_input");
          return;
        }
        // Taken before the work is handed over, so the reported latency includes any wait before
        // the request starts.
        const auto started = std::chrono::steady_clock::now();
        // Copied out so that the work lambda needs nothing from the input, which is moved into the
        // completion lambda.
        const std::uint64_t deadline = input->deadline_ms;
        // The deadline is kept inside the model request; this task only waits for it.
        run_blocking(
            "chat_decision_adjudicate",
            [prompt = std::move(*prompt), deadline] {
              return run_structured_runtime_prompt(prompt, deadline, kOutputTokens);
            },
            [resolver = std::move(invocation.resolver), input = std::move(*input),
             started](auto outcome) mutable {
              // There are two layers of failure: no outcome at all rejects the call, while an
              // outcome holding a StructuredPromptFailure resolves below with a word for it.
              if (!outcome) {
                resolver.reject("provider_unavailable");
                return;
              }
              const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started);
              // Clamped at zero before the cast, since a negative count would wrap to a huge
              // unsigned value.
              const std::uint64_t latency =
                  static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
              auto& answer = *outcome;
              if (!answer) {
                // Truncation is grouped with unusable replies as "invalid"; failures other than it
                // and a timeout become "provider_unavailable".
                const char* word = answer.error() == StructuredPromptFailure::kTimedOut ? "timeout"
                                   : answer.error() == StructuredPromptFailure::kOutputTruncated
                                       ? "invalid"
                                       : "provider_unavailable";
                resolver.resolve(to_json_text(without_choice(word, latency)));
                return;
              }
              // Exactly one JSON value: a fence or prose around it is refused by the parse.
              auto parsed = json::parse(answer->text);
              // A parse failure is turned into the same "invalid" result as a failed check, so one
              // branch handles both.
              auto checked = parsed ? check_decision_model_output(*parsed, input)
                                    : Result<ChatDecisionModelOutput>(fail("invalid"));
              if (!checked) {
                resolver.resolve(to_json_text(without_choice("invalid", latency)));
                return;
              }
              // Token usage is reported only on this path; the other outcomes carry latency alone.
              ChatDecisionAdjudicationCommandOutput out;
              out.outcome = "success";
              out.intent = std::move(checked->intent);
              out.skill_selection = std::move(checked->skill_selection);
              out.latency_ms = latency;
              out.usage = ChatDecisionUsage{answer->input_tokens, answer->output_tokens};
              resolver.resolve(to_json_text(out));
            });
      });
}

}  // namespace nuvra::commands::chat
