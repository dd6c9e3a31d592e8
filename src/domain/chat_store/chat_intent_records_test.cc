// Intent, adjudication, skill revision and practice records: which keys are required, which
// unknown keys are refused, the positional forms and what is written back.
#include "domain/chat_store/chat_intent_records.h"

#include <limits>

#include <gtest/gtest.h>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

// Feeds small JSON texts and edited values to the record readers and checks the exact or partial
// error text, or the record and its written form. Envelope texts come from one builder, and
// value_error folds parsing and reading into one string, so a table of cases can hold good and bad
// inputs side by side. The envelope test changes members of one parsed value and puts each back
// before the next fault, so a failure has a single cause. The last test goes the other way, from a
// record in memory to JSON.
constexpr std::string_view kSelection = R"({"requiresApproval":false,"approvalKinds":[]})";

// Both arguments are spliced in verbatim between contextCounts and selection, so a non-empty one
// must end with its own comma. Passing "" for the plan removes the key altogether, which differs
// from passing a null plan. Braces are doubled only in the format text; the arguments keep single
// ones.
std::string envelope(std::string_view extra, std::string_view plan = R"("plan":{"steps":[]},)") {
  return fmt::format(
      R"({{"kind":"nuvra.intent","schemaVersion":1,"createdAt":"t","owner":"desktop",)"
      R"("planner":"rules","confidence":0.5,"explicitToolIntent":false,)"
      R"("previousWebSearchContextAvailable":true,)"
      R"("contextCounts":{{"skillMatches":1,"mcpContexts":0,"knowledgeContexts":2}},{}{})"
      R"("selection":{}}})",
      plan, extra, kSelection);
}

// Reads by way of a parsed value, not straight from text, and returns "ok" or the error's text.
// Text that does not parse gives "bad test json: ...", so a test that only asks for a result other
// than "ok" needs well-formed input.
template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad test json: " + std::string(text);
  auto r = from_json_value<T>(*v);
  return r ? "ok" : r.error().text();
}

TEST(ChatIntentRecords, EnvelopeReadingRules) {
  struct Case {
    std::string text;
    std::string result;
  };
  // An unknown key passes here, unlike in the adjudication records below. The plan key must be
  // present, yet null satisfies it. The last row repeats schemaVersion after the fixed 1, and
  // neither the repetition nor the negative number is refused.
  const Case cases[] = {
      {envelope(""), "ok"},
      {envelope(R"("notes":"ignored",)"), "ok"},
      {envelope("", ""), "missing field `plan`"},
      {envelope("", R"("plan":null,)"), "ok"},
      {envelope(R"("schemaVersion":-3,)"), "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_error<NuvraNormalizedChatIntentEnvelope>(c.text), c.result) << c.text;
  }
  // Success alone does not show what became of the null, so the record is read again and its plan
  // inspected. The knowledge count is 2 where its neighbours are 1 and 0, so a mixed-up field
  // would show.
  auto read = from_json_text<NuvraNormalizedChatIntentEnvelope>(envelope("", R"("plan":null,)"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->plan.is_null());
  EXPECT_EQ(read->context_counts.knowledge_contexts, 2);

  // Editing the parsed value fixes the kind of each number: 1 is stored as an integer, 1.0 as a
  // floating-point number.
  auto integral = json::parse(envelope("")).value();
  integral.as_object()["confidence"] = 1;
  // An integer is accepted for the floating-point confidence and becomes 1.0; the reverse, a
  // floating-point schemaVersion, is refused below even when it is whole.
  auto converted = from_json_value<NuvraNormalizedChatIntentEnvelope>(integral);
  ASSERT_TRUE(converted) << converted.error().text();
  EXPECT_EQ(converted->confidence, 1.0);
  integral.as_object()["confidence"] = "high";
  EXPECT_NE(value_error<NuvraNormalizedChatIntentEnvelope>(json::write(integral)), "ok");
  // Confidence is made valid again first, otherwise its fault could be the one reported instead of
  // the version's.
  integral.as_object()["confidence"] = 0.5;
  integral.as_object()["schemaVersion"] = 1.0;
  // The value passes through text here, so 1.0 has to be written in a form that still reads back
  // as floating point.
  EXPECT_NE(value_error<NuvraNormalizedChatIntentEnvelope>(json::write(integral))
                .find("invalid type: floating point"),
            std::string::npos);
  integral.as_object().erase("previousWebSearchContextAvailable");
  // With the version valid again, the erased key is the only fault left.
  integral.as_object()["schemaVersion"] = 1;
  // This reader puts its own sentence about the contract before the cause that the plain reader
  // gives.
  auto missing = read_normalized_chat_intent(integral);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "normalizedIntentJson does not match Nuvra normalized intent contract: missing field "
            "`previousWebSearchContextAvailable`");
}

TEST(ChatIntentRecords, SelectionStepIdsAreOptionalButPositionalFormsNeedEveryElement) {
  // The text holds just the two required members; the step ids are left out and read as nothing.
  auto selection = from_json_text<NuvraNormalizedChatIntentSelection>(kSelection);
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_EQ(selection->browser_step_id, std::nullopt);
  // Absent ids are written as explicit nulls, not dropped, and searchStepId comes first in the
  // written order.
  const std::string written = to_json_text(*selection);
  EXPECT_NE(written.find(R"("browserStepId":null)"), std::string::npos) << written;
  EXPECT_TRUE(written.starts_with(R"({"searchStepId":null,)")) << written;

  // Builds 15 elements: thirteen nulls for the optional members, then the boolean and the list.
  // The three-element array below is refused although the object form may omit those same optional
  // members.
  std::string positional = "[";
  for (int i = 0; i < 13; ++i) positional += "null,";
  EXPECT_EQ(value_error<NuvraNormalizedChatIntentSelection>(positional + "true,[\"tool\"]]"), "ok");
  EXPECT_NE(value_error<NuvraNormalizedChatIntentSelection>("[null,true,[]]"), "ok");
  EXPECT_EQ(value_error<NuvraNormalizedChatIntentContextCounts>("[1,2]"),
            "invalid length 2, expected struct NuvraNormalizedChatIntentContextCounts with 3 "
            "elements");
}

TEST(ChatIntentRecords, AdjudicationOutputsRefuseUnknownKeys) {
  // Only schemaVersion is required; the intent and the skill selection may both be missing.
  EXPECT_EQ(value_error<ChatDecisionModelOutput>(R"({"schemaVersion":1})"), "ok");
  EXPECT_EQ(value_error<ChatDecisionModelOutput>(R"({"schemaVersion":1,"notes":"x"})"),
            "unknown field `notes`, expected one of `schemaVersion`, `intent`, `skillSelection`");
  // 256 is one more than an unsigned 8-bit number can hold (255), and the error names that type.
  EXPECT_NE(value_error<ChatDecisionModelOutput>(R"({"schemaVersion":256})").find("u8"),
            std::string::npos);
  EXPECT_EQ(value_error<ChatIntentAdjudicationOutput>(
                R"({"choice":"chat","strength":"strong","evidenceCodes":[],"why":1})"),
            "unknown field `why`, expected one of `choice`, `alternative`, `strength`, "
            "`evidenceCodes`");
  // An explicit null intent reads the same as a missing one. The nested selection lacks
  // primaryLoadRequiredId, which comes back as null in its place between the other members.
  auto output = from_json_value<ChatDecisionModelOutput>(
      json::parse(R"({"schemaVersion":1,"skillSelection":{"orderedIds":["a"],"strength":"weak",)"
                  R"("evidenceCodes":["e"]},"intent":null})")
          .value());
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_FALSE(output->intent);
  EXPECT_EQ(to_json_text(*output->skill_selection),
            R"({"orderedIds":["a"],"primaryLoadRequiredId":null,"strength":"weak",)"
            R"("evidenceCodes":["e"]})");
}

TEST(ChatIntentRecords, AdjudicationOutputsReportTheirFirstFault) {
  struct Case {
    std::string_view json;
    std::string_view intent;     // error of ChatIntentAdjudicationOutput, or "ok"
    std::string_view selection;  // error of SkillSelectionAdjudicationOutput, or a prefix
  };
  // Each text is read as both records. Unknown keys and bad values are reported while the keys are
  // walked, missing fields only afterwards and in declared order: a lone choice lacks strength and
  // evidenceCodes, and strength is named. Null for a required string is a type error, not a
  // missing field. In the positional rows elements are read in order, so with three elements the
  // selection fails on "c" before the length matters, while the intent accepts the three and then
  // reports the length.
  const Case cases[] = {
      {R"({"choice":"chat"})", "missing field `strength`", "unknown field `choice`"},
      {R"({"choice":"chat","strength":"s"})", "missing field `evidenceCodes`",
       "unknown field `choice`"},
      {R"({"strength":"s","evidenceCodes":[]})", "missing field `choice`",
       "missing field `orderedIds`"},
      {R"({"choice":"chat","alternative":null,"strength":"s","evidenceCodes":[]})", "ok",
       "unknown field `alternative`"},
      {R"({"choice":null,"strength":"s","evidenceCodes":[]})",
       "invalid type: null, expected a string", "unknown field `choice`"},
      {R"({"choice":"c","strength":"s","evidenceCodes":"e"})",
       "invalid type: string \"e\", expected a sequence", "unknown field `choice`"},
      // evidenceCodes sorts first, so its bad element is met before the unknown orderedIds.
      {R"({"orderedIds":[],"strength":"s","evidenceCodes":[null]})",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      // Keys are read in ascending order: "Choice" sorts before "evidenceCodes".
      {R"({"evidenceCodes":7,"Choice":"c"})", "unknown field `Choice`", "unknown field `Choice`"},
      {R"(["c", null, "s", ["e"]])", "ok", "invalid type: string \"c\", expected a sequence"},
      {R"([["a"], null, "s", ["e"]])", "invalid type: sequence", "ok"},
      {R"(["c", null, "s"])", "invalid length 3", "invalid type: string \"c\""},
  };
  // Both expectations are compared as prefixes, so the rows can leave out the list of expected
  // keys that ends an unknown-field error; the check after the loop covers that list in full.
  for (const Case& c : cases) {
    const std::string intent = value_error<ChatIntentAdjudicationOutput>(c.json);
    const std::string selection = value_error<SkillSelectionAdjudicationOutput>(c.json);
    EXPECT_TRUE(intent.starts_with(c.intent)) << c.json << " -> " << intent;
    EXPECT_TRUE(selection.starts_with(c.selection)) << c.json << " -> " << selection;
  }
  EXPECT_EQ(value_error<SkillSelectionAdjudicationOutput>(R"({"strength":"s","why":1})"),
            "unknown field `why`, expected one of `orderedIds`, `primaryLoadRequiredId`, "
            "`strength`, `evidenceCodes`");
  // The keys are given in reverse, which shows that the written order comes from the record and
  // not from the input.
  auto intent = from_json_value<ChatIntentAdjudicationOutput>(
      json::parse(R"({"evidenceCodes":[],"strength":"weak","choice":"chat"})").value());
  ASSERT_TRUE(intent);
  EXPECT_EQ(to_json_text(*intent),
            R"({"choice":"chat","alternative":null,"strength":"weak","evidenceCodes":[]})");
}

TEST(ChatIntentRecords, SkillGovernanceRevisions) {
  // The status is stored as snake-case text and becomes an enum value; recordedAt is not given and
  // is written as null.
  auto revision = from_json_text<SkillGovernanceRevision>(
      R"({"skillId":"s","logicalName":"n","revisionRef":"r","contentDigest":"d",)"
      R"("status":"project_or_role_published","requiredCapabilityRefs":[]})");
  ASSERT_TRUE(revision) << revision.error().text();
  EXPECT_EQ(revision->status, SkillGovernanceRevisionStatus::kProjectOrRolePublished);
  EXPECT_NE(to_json_text(*revision).find(R"("recordedAt":null)"), std::string::npos);
}

// The value form keeps null for a confidence that is no finite number, and once written out
// lists its members in key order; a finite confidence stays a number.
TEST(ChatIntentRecords, NormalizedEnvelopeValueForm) {
  struct Case {
    double confidence;
    const char* written;
  };
  // JSON has no notation for NaN or infinity, so these two must turn into null; 0.5 shows that
  // ordinary values are left alone.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {0.5, "0.5"},
  };
  for (const Case& c : cases) {
    NuvraNormalizedChatIntentEnvelope envelope;
    envelope.kind = "nuvra.normalized_intent";
    envelope.schema_version = 1;
    envelope.confidence = c.confidence;
    const std::string text = nuvra::json::write(to_json_value(envelope));
    // The comma after the value marks its end, so a longer number that merely begins with 0.5
    // would fail. Confidence leads because "conf" sorts before "cont" and "crea", although kind
    // was assigned first.
    EXPECT_TRUE(text.starts_with(std::string(R"({"confidence":)") + c.written + ","))
        << c.written << ": " << text;
    EXPECT_LT(text.find(R"("contextCounts")"), text.find(R"("createdAt")")) << text;
  }
}

}  // namespace
}  // namespace nuvra::domain::chat_store
