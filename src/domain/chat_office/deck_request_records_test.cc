// The two office deck requests as the interface sends them.
#include <gtest/gtest.h>

#include "domain/chat_office/office_live_artifact_package.h"
#include "testing/record_cases.h"

namespace nuvra::domain::chat_office {
namespace {

using ::nuvra::testing::expect_record_cases;

TEST(DeckRequestRecords, ExportRequestsNeedTheirIdsAndADeckSourceThatMayBeNull) {
  expect_record_cases<CreateNativePresentationPptxExportInput>({
      {R"({"artifactId":"a","policyId":"p","deckSource":{"slides":[]},"other":1})", ""},
      {R"({"artifactId":"a","policyId":"p","deckSource":null,"requireTemplate":null})", ""},
      {R"([null,"a","p",null,null,true,[1,2]])", ""},
      {R"({"artifactId":"a","deckSource":{}})", "missing field `policyId`"},
      {R"({"deckSource":{}})", "missing field `artifactId`"},
      {R"({"artifactId":"a","policyId":"p"})", "missing field `deckSource`"},
      {R"({"artifactId":"a","policyId":"p","deckSource":{},"requireTemplate":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([null,"a","p",null,null,true])",
       "invalid length 6, expected struct CreateNativePresentationPptxExportInput with 7 elements"},
  });
  auto nulled = from_json_text<CreateNativePresentationPptxExportInput>(
      R"({"artifactId":"a","policyId":"p","deckSource":null})");
  ASSERT_TRUE(nulled);
  EXPECT_TRUE(nulled->deck_source.is_null());
  EXPECT_FALSE(nulled->require_template);
}

TEST(DeckRequestRecords, RenderRequestsNeedFourKeysAndMayStopAfterThem) {
  expect_record_cases<OfficeDeckRenderInput>({
      {R"({"artifactId":"a","sourcePath":"/d.pptx","packageDir":"/p","workspaceId":"w"})", ""},
      {R"(["a","/d.pptx","/p","w"])", ""},
      {R"(["a","/d.pptx","/p","w","T",null,null,null,null,null,null,"runner"])", ""},
      {R"(["a","/d.pptx","/p"])",
       "invalid length 3, expected struct OfficeDeckRenderInput with 12 elements"},
      {R"({"artifactId":"a","sourcePath":"/d.pptx","packageDir":"/p"})",
       "missing field `workspaceId`"},
      {R"({"artifactId":"a","workspaceId":"w"})", "missing field `sourcePath`"},
  });
}

}  // namespace
}  // namespace nuvra::domain::chat_office
