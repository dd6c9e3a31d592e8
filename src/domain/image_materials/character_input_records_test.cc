// The character anchor and sheet inputs read at the invoke boundary: strict keys, the array
// form with its defaulted tail, exact integers and the two sheet layouts.
#include <gtest/gtest.h>

#include "domain/image_materials/candidate_acceptance.h"
#include "domain/image_materials/character_anchors.h"
#include "domain/image_materials/character_sheets.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::image_materials {
namespace {

using testing::expect_record_cases;

// A std::string, so the tests can splice it into larger texts with plus. It lives for the whole
// program, which keeps the c_str pointer taken from it below valid.
const std::string kSource =
    R"({"kind":"direct_job_output","jobId":"j","artifactId":"a","path":"/p.png"})";

// The tag comes first, then the variant's three members, each always written.
TEST(CharacterInputRecords, ReferenceImageSourcesAreWrittenTagFirst) {
  // The second case leaves its members at their defaults: they must still be written, as empty
  // strings, and not left out.
  const struct {
    ImageMaterialCandidateSource source;
    const char* text;
    std::vector<std::string> keys;
  } cases[] = {
      {DirectJobOutputSource{.job_id = "j", .artifact_id = "a", .path = "/p.png"}, kSource.c_str(),
       {"kind", "jobId", "artifactId", "path"}},
      {DirectJobOutputSource{}, R"({"kind":"direct_job_output","jobId":"","artifactId":"","path":""})",
       {"kind", "jobId", "artifactId", "path"}},
      {MaterialRevisionEvidenceSource{.set_id = "s", .revision = 3, .reference_id = "r"},
       R"({"kind":"material_revision_evidence","setId":"s","revision":3,"referenceId":"r"})",
       {"kind", "setId", "revision", "referenceId"}},
  };
  for (const auto& c : cases) {
    // Comparing the whole text fixes the member order and the spacing as well as the values.
    EXPECT_EQ(to_json_text(c.source), c.text);
    const boost::json::value value = to_json_value(c.source);
    std::vector<std::string> keys;
    // A Boost.JSON object is walked in insertion order, so this also checks the order in the value
    // itself, before any writer has touched it.
    for (const auto& member : value.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, c.keys) << c.text;
    // Reading the text back must give an equal source, so writer and reader agree on the names and
    // the tag.
    auto back = from_json_text<ImageMaterialCandidateSource>(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.source);
  }
}

// With the kind at the end, the reader meets the other members before it knows which variant they
// belong to.
TEST(CharacterInputRecords, TheKindMayStandAnywhereAndOtherMembersAreRefused) {
  auto last = from_json_text<ImageMaterialCandidateSource>(
      R"({"setId":"s","revision":2,"referenceId":"r","kind":"material_revision_evidence"})");
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(std::get<MaterialRevisionEvidenceSource>(*last), (MaterialRevisionEvidenceSource{"s", 2, "r"}));
  auto first = from_json_text<ImageMaterialCandidateSource>(
      R"({"kind":"direct_job_output","jobId":"j","artifactId":"a","path":"p"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<DirectJobOutputSource>(*first), (DirectJobOutputSource{"j", "a", "p"}));
  // In order: a member foreign to the variant and placed ahead of the kind, an unknown kind, no
  // kind at all, and the kind given twice. The first can be judged only once the kind has been
  // read.
  for (
      std::string_view text :
      {R"({"setId":"s","revision":2,"referenceId":"r","extra":1,"kind":"material_revision_evidence"})",
       R"({"kind":"other","jobId":"j"})", R"({"jobId":"j","artifactId":"a","path":"p"})",
       R"({"kind":"direct_job_output","kind":"direct_job_output","jobId":"j","artifactId":"a","path":"p"})"}) {
    EXPECT_FALSE(from_json_text<ImageMaterialCandidateSource>(text)) << text;
  }
  auto unknown = from_json_text<ImageMaterialCandidateSource>(R"({"kind":"other"})");
  ASSERT_FALSE(unknown);
  // An unknown kind is answered with the names that would have been accepted, and one of them is
  // enough to look for.
  EXPECT_NE(unknown.error().text().find("direct_job_output"), std::string::npos);
}

TEST(CharacterInputRecords, AnchorCandidatesAndAcceptance) {
  // In the array form the place decides the member: source, client key, then the job it depends
  // on. Two elements are enough because the last may be left out, one is not, and the message
  // still counts all three.
  expect_record_cases<CharacterAnchorCandidateInput>({
      {R"({"source":)" + kSource + R"(,"clientKey":"k"})", ""},
      {R"({"source":)" + kSource + R"(,"clientKey":"k","dependsOnJobId":null})", ""},
      {"[" + kSource + R"(,"k"])", ""},
      {"[" + kSource + R"(,"k","job-1"])", ""},
      {"[" + kSource + "]",
       "invalid length 1, expected struct CharacterAnchorCandidateInput with 3 elements"},
      {R"({"source":)" + kSource + R"(,"clientKey":"k","role":"x"})",
       "unknown field `role`, expected one of `source`, `clientKey`, `dependsOnJobId`"},
  });
  auto short_form = from_json_text<CharacterAnchorCandidateInput>("[" + kSource + R"(,"k"])");
  ASSERT_TRUE(short_form) << short_form.error().text();
  // Leaving out the tail reads as no job.
  EXPECT_FALSE(short_form->depends_on_job_id);

  const std::string candidate = R"({"source":)" + kSource + R"(,"clientKey":"k"})";
  // Left without its closing brace so that each case can add its own members and close the object.
  const std::string head = R"({"operationId":"o","projectId":"p","description":"d",)"
                           R"("portrait":)" +
                           candidate + R"(,"fullBody":)" + candidate;
  // The number cases sit at the edges of 32 unsigned bits: 4294967295 is the largest value and
  // passes, while one more is refused instead of wrapping to 0. A list may be missing but may not
  // be null, unlike the optional job id above.
  expect_record_cases<AcceptCharacterAnchorsInput>({
      {head + R"(,"title":"Noor"})", ""},
      {head + R"(,"title":"Noor","setId":"s","expectedRevision":4294967295})", ""},
      {head + "}", "missing field `title`"},
      {head + R"(,"title":"Noor","expectedRevision":-1})",
       "invalid value: integer `-1`, expected u32"},
      {head + R"(,"title":"Noor","expectedRevision":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {head + R"(,"title":"Noor","expectedRevision":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"(,"title":"Noor","replaceReferenceIds":null})",
       "invalid type: null, expected a sequence"},
  });
  auto read = from_json_text<AcceptCharacterAnchorsInput>(head + R"(,"title":"Noor"})");
  ASSERT_TRUE(read) << read.error().text();
  // Absent optional members stay empty instead of taking a default such as revision 0.
  EXPECT_FALSE(read->set_id || read->expected_revision || read->profile);
  EXPECT_TRUE(read->replace_reference_ids.empty());

  // No member here is optional, so the array form needs all six elements and five are refused.
  expect_record_cases<ConfirmCharacterAnchorsInput>({
      {R"(["o","p","s",2,"a","b"])", ""},
      {R"({"operationId":"o","projectId":"p","setId":"s","expectedRevision":2,)"
       R"("portraitReferenceId":"a","fullBodyReferenceId":"b","note":"x"})",
       "unknown field `note`, expected one of `operationId`, `projectId`, `setId`, "
       "`expectedRevision`, `portraitReferenceId`, `fullBodyReferenceId`"},
      {R"(["o","p","s",2,"a"])",
       "invalid length 5, expected struct ConfirmCharacterAnchorsInput with 6 elements"},
  });
}

TEST(CharacterInputRecords, SheetLayoutsAreExactNames) {
  const std::string head = R"({"projectId":"p","source":)" + kSource + R"(,"layout":)";
  // A layout may be a plain name or an object with the name as its one key and null as its value.
  // Names match by exact case, so Turnaround_Five is unknown.
  expect_record_cases<PreviewCharacterSheetGridInput>({
      {head + R"("turnaround_five"})", ""},
      {head + R"({"expression_nine":null}})", ""},
      {head + R"("Turnaround_Five"})",
       "unknown variant `Turnaround_Five`, expected `turnaround_five` or `expression_nine`"},
      {R"({"projectId":"p","layout":"expression_nine"})", "missing field `source`"},
  });
  // Reads from a parsed value instead of text, and the message is compared whole, with no position
  // after it.
  auto numbered = from_json_value<PreviewCharacterSheetGridInput>(json::parse(head + "5}").value());
  ASSERT_FALSE(numbered);
  EXPECT_EQ(numbered.error().text(), "invalid type: integer `5`, expected string or map");
  // Nine elements pass and eight fail: the client key prefix at the end has no default.
  expect_record_cases<AcceptCharacterSheetCropsInput>({
      {R"(["o","p","s",3,)" + kSource + R"(,"expression_nine","d","expression","face-"])", ""},
      {R"(["o","p","s",3,)" + kSource + R"(,"expression_nine","d","expression"])",
       "invalid length 8, expected struct AcceptCharacterSheetCropsInput with 9 elements"},
  });
}

}  // namespace
}  // namespace nuvra::domain::image_materials
