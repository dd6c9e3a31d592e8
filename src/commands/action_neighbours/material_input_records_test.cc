// The records a material set save, deletion and candidate acceptance read: the shared reading
// rules, the typed brand kit and profile a save refuses at the argument, the tagged sources.
#include <gtest/gtest.h>

#include "commands/action_neighbours/neighbour_reads.h"
#include "domain/image_materials/candidate_acceptance.h"
#include "testing/record_cases.h"

namespace nuvra::commands::action_neighbours {
namespace {

namespace im = domain::image_materials;
using testing::expect_record_cases;

// The expected messages tell close cases apart: a missing description and a null one are refused
// in different words, and `Brand` is refused because variant names are matched with their case.
TEST(MaterialInputRecords, SaveInputReadsTypedKitAndProfile) {
  // The array form is read by position, so its length must match the record's 11 fields; the row
  // with ten elements is refused for its length. Revisions must fit an unsigned 32-bit number:
  // 4294967296 is one above the largest and is refused as a value, while 1.5 is refused as a type.
  // The brand kit answers the unknown key `x` with the list of keys it accepts.
  expect_record_cases<SaveImageMaterialSetInput>({
      {R"({"title":"T","description":"","images":[]})", ""},
      {R"({"title":"T","description":"","images":[],"note":"skipped"})", ""},
      {R"({"title":"T","description":"d","kind":{"brand":null},"brandKit":{},"images":[]})", ""},
      {R"({"title":"T","description":"d","kind":"character",)"
       R"("profile":{"kind":"character","story_role":"lead"},"images":[]})",
       ""},
      {R"({"title":"T","description":"d","images":[{"path":"/a.png","purpose":"front",)"
       R"("clientKey":"k","extra":1}]})",
       ""},
      {R"([null,null,null,null,"product",null,null,"T","d",null,[]])", ""},
      {R"({"title":"T","images":[]})", "missing field `description`"},
      {R"({"title":"T","description":null,"images":[]})",
       "invalid type: null, expected a string"},
      {R"({"title":"T","description":"","images":[],"kind":"Brand"})",
       "unknown variant `Brand`, expected one of `brand`, `character`, `product`, `custom`"},
      {R"({"title":"T","description":"","images":[],"brandKit":{"tone":"calm","x":1}})",
       "unknown field `x`, expected one of `website`, `colors`, `darkColors`, `colorRecords`, "
       "`fonts`, `tone`, `audience`, `guidance`"},
      {R"({"title":"T","description":"","images":[],"brandKit":{"tone":null}})",
       "invalid type: null, expected a string"},
      {R"({"title":"T","description":"","images":[],"expectedRevision":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"title":"T","description":"","images":[],"expectedRevision":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"title":"T","description":"","images":[{"path":"/a.png"}]})",
       "missing field `purpose`"},
      {R"([null,null,null,null,"product",null,null,"T","d",null])",
       "invalid length 10, expected struct SaveImageMaterialSetInput with 11 elements"},
  });
  // Reads the smallest input again to look at the parsed value, since the table compares outcomes
  // and not fields.
  auto bare = from_json_text<SaveImageMaterialSetInput>(
      R"({"title":"T","description":"","images":[]})");
  // Must be fatal, because the lines below dereference the result.
  ASSERT_TRUE(bare);
  // An input that names no kind is taken as a product.
  EXPECT_EQ(bare->kind, im::ImageMaterialKind::kProduct);
  // One expectation covers the whole chain: a single optional that came out set makes it fail.
  EXPECT_FALSE(bare->brand_kit || bare->profile || bare->id || bare->expected_revision ||
               bare->cover_client_key || bare->cover_reference_id);
}

// The profile's own table covers the tag, duplicates and the product variant's keys; these are
// the cases across variants and in the array form.
TEST(MaterialInputRecords, ProfilesAreTaggedWithAliasesAndRefuseStrangers) {
  // The `kind` tag picks the variant, and the remaining keys are then checked against that variant
  // alone. So `price`, used with a product above, is refused under `character` with the
  // character's own key list. That list names each key in camel and in snake form, since both
  // spellings are read. The brand's revision is unsigned, so -1 is refused as a value.
  expect_record_cases<im::ImageMaterialProfile>({
      {R"({"kind":"product"})", ""},
      {R"({"kind":"product","selling_points":["light"],"price":"9",)"
       R"("brand":{"setId":"b","revision":2}})",
       ""},
      {R"({"kind":"product","brand":null})", ""},
      {R"(["character","hero"])", ""},
      {R"({"kind":"character","price":"9"})",
       "unknown field `price`, expected one of `identityType`, `identity_type`, `storyRole`, "
       "`story_role`, `visualIdentity`, `visual_identity`, `faceHairWardrobe`, "
       "`face_hair_wardrobe`, `signatureTraits`, `signature_traits`, "
       "`personalityAndExpression`, `personality_and_expression`, `immutableTraits`, "
       "`immutable_traits`, `permittedVariations`, `permitted_variations`, "
       "`generationGuidance`, `generation_guidance`"},
      {R"({"kind":"product","brand":{"setId":"b","revision":-1}})",
       "invalid value: integer `-1`, expected u32"},
  });
  // Checks that the snake-case spelling fills the same field, not merely that the key is
  // tolerated.
  auto aliased = from_json_text<im::ImageMaterialProfile>(
      R"({"kind":"product","selling_points":["light"]})");
  ASSERT_TRUE(aliased);
  // get_if answers null when another variant is held, so the fatal check below has to come before
  // `product` is read.
  const auto* product = std::get_if<im::ProductMaterialProfile>(&*aliased);
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->selling_points, std::vector<std::string>{"light"});
}

TEST(MaterialInputRecords, CandidateAcceptanceAndDeletion) {
  // `head` leaves its brace open and both prefixes end in a comma, so each case adds the remaining
  // fields and the closing brace.
  const std::string head =
      R"({"operationId":"op","projectId":"p","setId":"s","expectedRevision":3,)";
  const std::string direct = R"("source":{"kind":"direct_job_output","jobId":"j",)"
                             R"("artifactId":"a","path":"/x.png"},)";
  // The source is a tagged record inside the input: without `kind` it is refused, even with a
  // `jobId` present. Unknown keys are refused at both levels, each with the key list of its own
  // level, so `note` gives a different message inside the source than beside it.
  expect_record_cases<im::AcceptImageMaterialCandidateInput>({
      {head + direct + R"("clientKey":"c","targetRole":"front","mode":"append"})", ""},
      {head + R"("source":["material_revision_evidence","s2",4,"r1"],)"
              R"("clientKey":"c","targetRole":"front","mode":"replace",)"
              R"("replaceReferenceIds":["r0"]})",
       ""},
      {head + direct + R"("clientKey":"c","targetRole":"front","mode":"merge"})",
       "unknown variant `merge`, expected `append` or `replace`"},
      {head + direct + R"("clientKey":"c","targetRole":"front","mode":"append","note":1})",
       "unknown field `note`, expected one of `operationId`, `projectId`, `setId`, "
       "`expectedRevision`, `source`, `clientKey`, `targetRole`, `mode`, "
       "`replaceReferenceIds`"},
      {head + R"("source":{"kind":"direct_job_output","jobId":"j","artifactId":"a"},)"
              R"("clientKey":"c","targetRole":"front","mode":"append"})",
       "missing field `path`"},
      {head + R"("source":{"kind":"direct_job_output","jobId":"j","artifactId":"a",)"
              R"("path":"/x.png","note":1},"clientKey":"c","targetRole":"front","mode":"append"})",
       "unknown field `note`, expected one of `jobId`, `artifactId`, `path`"},
      {head + R"("source":{"jobId":"j"},"clientKey":"c","targetRole":"front","mode":"append"})",
       "missing field `kind`"},
      {head + direct + R"("clientKey":"c","targetRole":"front","mode":"append",)"
                       R"("replaceReferenceIds":null})",
       "invalid type: null, expected a sequence"},
  });
  // Leaving `replaceReferenceIds` out gives an empty list, while the explicit null in the last row
  // above is refused: absent and null are not the same here.
  auto defaulted = from_json_text<im::AcceptImageMaterialCandidateInput>(
      head + direct + R"("clientKey":"c","targetRole":"front","mode":"append"})");
  // The streamed text is evaluated just when the assertion fails, so error() is not reached after
  // a good read.
  ASSERT_TRUE(defaulted) << defaulted.error().text();
  EXPECT_TRUE(defaulted->replace_reference_ids.empty());

  // The revision has to arrive as an unsigned whole number. -1 is refused as a value, while 1.5
  // and the string "2" are refused as types; text is not converted to a number.
  expect_record_cases<DeleteImageMaterialSetInput>({
      {R"({"projectId":"p","setId":"s","expectedRevision":0})", ""},
      {R"({"projectId":"p","setId":"s","expectedRevision":2,"why":"tidy"})", ""},
      {R"(["p","s",2])", ""},
      {R"({"projectId":"p","setId":"s","expectedRevision":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"projectId":"p","setId":"s","expectedRevision":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"projectId":"p","setId":"s","expectedRevision":"2"})",
       "invalid type: string \"2\", expected u32"},
      {R"({"projectId":"p","expectedRevision":2})", "missing field `setId`"},
  });
}

}  // namespace
}  // namespace nuvra::commands::action_neighbours
