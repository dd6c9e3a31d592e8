// Inline knowledge sources: only the text is needed, metadata is held as sent, unknown keys
// are skipped, a missing text is named and a wrong type fails the source.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

TEST(KnowledgeInlineSource, ReadingRules) {
  auto only_text = from_json_text<KnowledgeInlineSourceInput>(R"({"text":"hello","extra":1})");
  ASSERT_TRUE(only_text) << only_text.error().text();
  EXPECT_EQ(only_text->text, "hello");
  EXPECT_FALSE(only_text->source_id || only_text->title || only_text->metadata_json);

  for (const char* metadata : {R"("a string")", "42", R"({"k":[1]})"}) {
    auto held = from_json_text<KnowledgeInlineSourceInput>(
        std::string(R"({"text":"t","metadataJson":)") + metadata + "}");
    ASSERT_TRUE(held) << metadata;
    EXPECT_EQ(*held->metadata_json, bj::parse(metadata));
  }
  auto null_meta =
      from_json_text<KnowledgeInlineSourceInput>(R"({"text":"t","metadataJson":null})");
  ASSERT_TRUE(null_meta);
  EXPECT_FALSE(null_meta->metadata_json);

  auto missing = from_json_text<KnowledgeInlineSourceInput>(R"({"title":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("text"), std::string::npos) << missing.error().text();
  EXPECT_FALSE(from_json_text<KnowledgeInlineSourceInput>(R"({"text":null})"));
  EXPECT_FALSE(from_json_text<KnowledgeInlineSourceInput>(R"({"text":"t","uri":5})"));
  // The array form needs all eight elements, null standing for an absent one.
  EXPECT_TRUE(from_json_text<KnowledgeInlineSourceInput>(
      R"([null,null,null,"t",null,null,null,null])"));
  EXPECT_EQ(from_json_text<KnowledgeInlineSourceInput>(R"([null,null,null,"t"])").error().text(),
            "invalid length 4, expected struct KnowledgeInlineSourceInput with 8 elements at "
            "line 1 column 20");
}

}  // namespace
}  // namespace nuvra::domain::knowledge
