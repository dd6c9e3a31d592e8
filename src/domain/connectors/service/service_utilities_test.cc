// Template identifiers, cache keys and event blocks.
#include "domain/connectors/service/service_utilities.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

// Fixes what the utilities give for sample inputs, edge cases included. The identifier table
// covers each fallback in turn: a usable name, then the file's stem, then the code points in hex.
TEST(ServiceUtilities, TemplateIdentifiersFallBackInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> source;
    std::string expected;
  } cases[] = {
      {"Sales Team", std::nullopt, "sales-team"}, {"中文", std::nullopt, "u4e2d-u6587"},
      {"Q3 中", std::nullopt, "q3-u4e2d"},        {"!!", "/packs/Retail.Pack.json", "retail-pack"},
      {"!!", "/packs/.hidden", "hidden"},         {"", std::nullopt, "template-"},
      {"!?", std::nullopt, "template-21-3f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(template_id_from_name(c.name, c.source), c.expected) << c.name;
  }
}

TEST(ServiceUtilities, CacheKeysSkipAnEmptyThirdPart) {
  EXPECT_EQ(scoped_cache_key("a", "b", std::string()), "a:b");
  EXPECT_EQ(scoped_cache_key("a", "b", std::nullopt), "a:b");
  EXPECT_EQ(scoped_cache_key("a", "b", std::string("c")), "a:b:c");
}

TEST(ServiceUtilities, EventBlocksJoinTheirDataLines) {
  auto one = parse_stream_event_json("event: x\ndata: {\"a\":1}");
  ASSERT_TRUE(one);
  EXPECT_EQ(json::write(*one), R"({"a":1})");
  // The two payloads join with a newline between them, which JSON allows between tokens, so the
  // halves parse as one object. The indent of the second line is dropped before its prefix is
  // tested.
  auto split = parse_stream_event_json("data: {\"a\":\n  data: 1}\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(json::write(*split), R"({"a":1})");
  EXPECT_FALSE(parse_stream_event_json("data: [DONE]"));
  // Without a data line the joined text stays empty, which gives none before the parser is
  // reached.
  EXPECT_FALSE(parse_stream_event_json("event: only"));
  EXPECT_FALSE(parse_stream_event_json("data: {broken"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
