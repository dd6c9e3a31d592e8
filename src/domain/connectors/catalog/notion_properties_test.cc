// Notion property flattening: the per-type values, their limits, the page list and its flag.
#include "domain/connectors/catalog/notion_properties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Parses the typed member, flattens it and writes it back as text, so each case below can be
// compared as a plain string.
std::string flat(std::string_view type, const char* value) {
  return json::write(flatten_notion_property_value(type, bj::parse(value)));
}

// One row per type or edge case. In the date range row the expected text has "end" before "start"
// although the converter inserts "start" first, so the rows rely on the key order of json::write.
TEST(NotionProperties, ValuesByType) {
  struct Case {
    const char* type;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"title", R"([{"plain_text":"Pl"},{"plain_text":"an"}])", R"("Plan")"},
      {"title", "[]", "null"},
      {"url", R"("")", "null"},
      {"email", "3", "null"},
      {"number", "null", "null"},
      {"checkbox", "true", "true"},
      {"select", R"({"name":"Open"})", R"("Open")"},
      {"status", R"({"id":"x"})", "null"},
      {"date", R"({"start":"2025-03-01","end":null})", R"("2025-03-01")"},
      {"date", R"({"start":"2025-03-01","end":"2025-03-02","time_zone":"UTC"})",
       R"({"end":"2025-03-02","start":"2025-03-01"})"},
      {"files", R"([{"type":"file","name":"report.pdf","file":{"url":"https://s3/tmp"}},
                   {"type":"external","name":"site","external":{"url":"https://e"}},{}])",
       R"(["report.pdf",{"name":"site","url":"https://e"}])"},
      {"people", R"([{"id":"u1"},{"name":"  ","id":"u2"},{"name":"Ann"},{}])",
       R"([{"id":"u1"},{"id":"u2"},"Ann"])"},
      {"relation", R"([{"id":"a"},{"id":"b"},{"id":"c"}])", R"(["a","b","c"])"},
      {"created_by", R"({"name":"Bo","id":"u"})", R"("Bo")"},
      {"formula", R"({"type":"boolean","boolean":true})", "true"},
      {"formula", R"({"type":"string","string":null})", "null"},
      {"formula", R"({"type":"date","date":{"start":"2025"}})", R"("2025")"},
      {"unique_id", R"({"prefix":"TASK","number":12})", R"("TASK-12")"},
      {"unique_id", R"({"prefix":null,"number":12})", "12"},
      {"unique_id", R"({"number":1.5})", "null"},
      {"verification", R"({"state":"verified"})", R"("verified")"},
      {"button", R"({})", "null"},
      {"rollup", R"({"type":"number","number":4})", "4"},
  };
  // Type and input are added to the failure message because the loop runs all rows through one
  // assertion.
  for (const Case& c : cases) EXPECT_EQ(flat(c.type, c.value), c.expected) << c.type << c.value;
}

// Checks each limit at its edge: a text of exactly 4000 characters is unchanged, and one more
// character brings the cut and the ellipsis.
TEST(NotionProperties, TextAndListLimits) {
  const std::string exact(4000, 'a');
  EXPECT_EQ(cap_notion_text(exact), bj::value(exact));
  EXPECT_EQ(cap_notion_text(exact + "b"), bj::value(exact + "\xE2\x80\xA6"));
  // Characters, not bytes.
  std::string wide;
  // Each round adds one character of three bytes, so the text has 4001 characters in 12003 bytes.
  for (int i = 0; i < 4001; ++i) wide += "\xE5\xA5\xBD";
  // 4000 kept characters of 3 bytes plus the 3 bytes of the ellipsis make 12003. A limit counted
  // in bytes would give a far shorter text.
  EXPECT_EQ(cap_notion_text(wide).as_string().size(), 4000u * 3 + 3);

  bj::array options, numbers;
  // 60 elements, 10 over the list limit, built once as select options and once as typed numbers
  // for the rollup.
  for (int i = 0; i < 60; ++i) {
    options.push_back(bj::object{{"name", "o" + std::to_string(i)}});
    numbers.push_back(bj::object{{"type", "number"}, {"number", i}});
  }
  EXPECT_EQ(flatten_notion_multi_select(options).as_array().size(), 50u);
  bj::value rollup = bj::object{{"type", "array"}, {"array", numbers}};
  const bj::value flattened = flatten_notion_rollup_value(rollup);
  ASSERT_EQ(flattened.as_array().size(), 50u);
  // The numbers run from 0, so a last value of 49 shows that the first 50 were kept, in order.
  EXPECT_EQ(flattened.as_array().back(), 49);
}

TEST(NotionProperties, ThePageListAndItsFlag) {
  bj::object properties;
  for (int i = 0; i < 120; ++i) {
    // Names are inserted in descending order, from p119 down to p000, so the list can only come
    // out ascending if the code sorts it.
    properties[fmt::format("p{:03}", 119 - i)] = bj::object{{"type", "number"}, {"number", i}};
  }
  bj::value page = bj::object{{"properties", properties}};
  const bj::value listed = notion_page_properties(page);
  ASSERT_EQ(listed.as_array().size(), 100u);
  EXPECT_EQ(listed.as_array().front().at("name"), "p000");
  EXPECT_EQ(listed.as_array().back().at("name"), "p099");
  // True here because of the count alone, 120 against 100; no property carries "has_more".
  EXPECT_TRUE(notion_properties_truncated(page));

  // The opposite case: two properties, far below the limit, but one has "has_more" set. "Odd" has
  // no type and covers the "unknown" summary.
  const bj::value small = bj::parse(R"({"properties":{
      "Links":{"type":"relation","relation":[{"id":"a"},{"id":"b"},{"id":"c"}],"has_more":true},
      "Odd":{"id":"x"}}})");
  EXPECT_TRUE(notion_properties_truncated(small));
  EXPECT_EQ(json::write(notion_page_properties(small)),
            R"([{"name":"Links","type":"relation","value":["a","b","c"]},)"
            R"({"name":"Odd","type":"unknown","value":null}])");
  // A title property without its typed member and "properties" given as an array must both leave
  // the flag false.
  EXPECT_FALSE(notion_properties_truncated(bj::parse(R"({"properties":{"A":{"type":"title"}}})")));
  EXPECT_FALSE(notion_properties_truncated(bj::parse(R"({"properties":[]})")));
  EXPECT_TRUE(notion_page_properties(bj::parse("{}")).as_array().empty());
  // A property that is not an object at all still gives a full summary with its name.
  EXPECT_EQ(json::write(notion_property_summary("N", bj::value("text"))),
            R"({"name":"N","type":"unknown","value":null})");
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
