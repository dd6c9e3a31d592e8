// Target input checks as a table of inputs against targets, compared by the issue codes.
#include "commands/capability_runtime/capability_target_checks.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;

// Runs validate_target_input once and returns the issue codes in the order they were added.
// Without input_text the request keeps its default input_json, which is a different case from
// passing an empty object. The severity is checked here for each issue, so the tables below need
// to name codes only.
std::vector<std::string> codes_for(const std::optional<std::string>& input_text,
                                   const CapabilityTarget& target,
                                   std::optional<std::vector<std::string>> refs = std::nullopt) {
  ValidateCapabilityRequestInput request;
  request.capability_id = "c";
  // The parse result is dereferenced unchecked, so the table texts have to be valid JSON.
  if (input_text) request.input_json = *json::parse(*input_text);
  request.resource_refs = std::move(refs);
  std::vector<CapabilityValidationIssue> issues;
  validate_target_input(request, target, issues);
  std::vector<std::string> codes;
  for (const auto& issue : issues) {
    EXPECT_EQ(issue.severity, "error");
    codes.push_back(issue.code);
  }
  return codes;
}

using Codes = std::vector<std::string>;

// Compares whole issues, so the severity, field path and message are pinned as well as the code.
// The order is prompt, required fields in list order, then the write intent rules.
TEST(CapabilityTargetChecks, NoInputReportsEveryPresenceRuleInOrder) {
  CapabilityTarget target;
  target.input.prompt_required = true;
  target.input.required_fields = {"a", "b.c"};
  // With no input there are zero images and assets, and zero does not exceed a limit of 0, so
  // neither limit adds an issue to the expected list.
  target.input.max_reference_images = 0;
  target.input.max_media_assets = 0;
  target.policy.write_intent_required = true;
  ValidateCapabilityRequestInput request;
  // An issue already in the vector must still come first afterwards: the check appends to the
  // caller's list and does not clear it.
  std::vector<CapabilityValidationIssue> issues = {
      validation_issue("warning", "earlier", "f", "kept")};
  validate_target_input(request, target, issues);
  const std::vector<CapabilityValidationIssue> expected = {
      validation_issue("warning", "earlier", "f", "kept"),
      {"error", "prompt_required", "input.prompt", "Prompt is required for this capability target."},
      {"error", "input_field_required", "input.a", "Required input field is missing."},
      {"error", "input_field_required", "input.b.c", "Required input field is missing."},
      {"error", "write_intent_confirmation_required", "input.writeIntent",
       "Write targets require confirmed write intent and accepted risk."},
      {"error", "write_intent_reason_required", "input.writeIntent.reason",
       "Write targets require an audit reason."},
  };
  EXPECT_EQ(issues, expected);
}

// Each row sends one input to one target and expects the exact code list. An empty list means the
// input passes or the value is ignored.
TEST(CapabilityTargetChecks, RulesAgainstTheirEdgeCases) {
  CapabilityTarget prompt;
  prompt.input.prompt_required = true;
  // Three spaces break both prompt rules: the presence rule treats them as blank, while the length
  // rule counts them untrimmed, and 3 is more than 2.
  prompt.input.prompt_max_chars = 2;
  CapabilityTarget ten_chars;
  // Ten Chinese characters take 30 bytes in UTF-8 and still fit a limit of 10, so the limit counts
  // characters and not bytes.
  ten_chars.input.prompt_max_chars = 10;
  CapabilityTarget duration;
  // The narrow range exposes values that are wrongly counted. If 5.5 or -3 were used they would be
  // too short, and 4294967296, which is 2 to the power 32, would be too long or wrap to 0; all
  // three must give no code.
  duration.input.duration_seconds_min = 10;
  duration.input.duration_seconds_max = 11;
  CapabilityTarget ratio;
  ratio.input.allowed_aspect_ratios = {"16:9"};
  CapabilityTarget padded_ratio;
  // The input ratio is trimmed before the comparison but the allowed entry is not, so "16:9" does
  // not match " 16:9".
  padded_ratio.input.allowed_aspect_ratios = {" 16:9"};
  CapabilityTarget counts;
  // The string under referenceImages is skipped and the three entries of referenceImagePaths are
  // counted against 2. Two media assets exceed 1 in the same way.
  counts.input.max_reference_images = 2;
  counts.input.max_media_assets = 1;
  CapabilityTarget fields;
  // A dotted path walks objects by key and arrays by index, so "scene.shots.0" needs a first
  // element in shots. An empty object or a null still counts as present.
  fields.input.required_fields = {"scene.shots.0", "n"};
  CapabilityTarget write;
  write.policy.write_intent_required = true;

  // The target is held by reference, so the targets above must outlive the table.
  struct Case {
    const char* name;
    const CapabilityTarget& target;
    std::optional<std::string> input;
    Codes codes;
  };
  const std::vector<Case> cases = {
      {"blank prompt is missing and too long", prompt, R"({"prompt":"   "})",
       {"prompt_required", "prompt_too_long"}},
      {"ten Chinese characters fit", ten_chars, R"({"prompt":"一二三四五六七八九十"})", {}},
      {"eleven do not", ten_chars, R"({"prompt":"一二三四五六七八九十一"})", {"prompt_too_long"}},
      {"number prompt passed over for text", prompt, R"({"prompt":5,"text":"ab"})", {}},
      {"fractional duration ignored", duration, R"({"durationSeconds":5.5})", {}},
      {"negative duration ignored", duration, R"({"durationSeconds":-3})", {}},
      {"string duration falls to snake case", duration,
       R"({"durationSeconds":"5","duration_seconds":12})", {"duration_too_long"}},
      {"too short", duration, R"({"duration_seconds":9})", {"duration_too_short"}},
      {"integral float counts", duration, R"({"durationSeconds":10.0})", {}},
      {"beyond 32 bits skips", duration, R"({"durationSeconds":4294967296})", {}},
      {"ratio trimmed", ratio, R"({"aspectRatio":" 16:9 "})", {}},
      {"ratio refused", ratio, R"({"aspect_ratio":"4:3"})", {"aspect_ratio_unsupported"}},
      {"allowed entry not trimmed", padded_ratio, R"({"aspectRatio":"16:9"})",
       {"aspect_ratio_unsupported"}},
      {"absent ratio passes", ratio, R"({})", {}},
      {"text passed over for the next array", counts,
       R"({"referenceImages":"x","referenceImagePaths":["a","b","c"]})",
       {"reference_images_too_many"}},
      {"assets counted", counts, R"({"media_assets":[1,2]})", {"media_assets_too_many"}},
      {"field at an array index", fields, R"({"scene":{"shots":[{}]},"n":null})", {}},
      {"missing index reported", fields, R"({"scene":{"shots":[]},"n":1})",
       {"input_field_required"}},
      {"string confirmation is missing", write,
       R"({"writeIntent":{"confirmed":"true","riskAccepted":true,"reason":"r"}})",
       {"write_intent_confirmation_required"}},
      {"snake case intent", write,
       R"({"write_intent":{"confirmed":true,"risk_accepted":true,"purpose":"audit"}})", {}},
      {"blank reason", write,
       R"({"writeIntent":{"confirmed":true,"riskAccepted":true,"reason":" "}})",
       {"write_intent_reason_required"}},
  };
  // The row name is printed on a mismatch, since the code lists alone would not tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(codes_for(c.input, c.target), c.codes) << c.name;

  // The table compares codes only, so the missing index is run once more to check that the issue
  // names the full dotted path.
  ValidateCapabilityRequestInput request;
  request.input_json = *json::parse(R"({"scene":{"shots":[]},"n":1})");
  std::vector<CapabilityValidationIssue> issues;
  validate_target_input(request, fields, issues);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].field, "input.scene.shots.0");
}

// A required resource may come from the request's own list or from the input under either spelling
// of the key. Blank refs do not count, but one usable ref beside a blank one is enough.
TEST(CapabilityTargetChecks, ResourceFromTheListOrTheInput) {
  CapabilityTarget target;
  target.resources.resource_required = true;
  const Codes missing = {"resource_required"};
  EXPECT_EQ(codes_for(std::nullopt, target, Codes{" ", ""}), missing);
  EXPECT_EQ(codes_for(R"({"resourceRefs":[]})", target), missing);
  EXPECT_EQ(codes_for(R"({"resource_refs":["x"]})", target), Codes{});
  EXPECT_EQ(codes_for(std::nullopt, target, Codes{" ", "doc:1"}), Codes{});
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
