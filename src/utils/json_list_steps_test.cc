// The compact UUID steps, the single-field picks of list elements and a chat content part's text.
#include "utils/json_list_steps.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

bj::value list_step_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

TEST(JsonListStepsTest, CompactUuids) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"  0F8FAD5B-D9CB-469F-A165-70867728950E \n", "0f8fad5bd9cb469fa16570867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
      {"--0f8fad5b-d9cb469fa16570867728950e--", "0f8fad5bd9cb469fa16570867728950e"},
      {"0f8fad5bd9cb469fa16570867728950", std::nullopt},    // 31 digits
      {"0f8fad5bd9cb469fa16570867728950e0", std::nullopt},  // 33 digits
      {"0f8fad5bd9cb469fa16570867728950g", std::nullopt},   // beyond "f"
      {"0f8fad5b d9cb469fa16570867728950e", std::nullopt},  // inner blank
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_uuid(c.text), c.want) << c.text;

  auto all = collect_compact_uuids(
      list_step_json(
          R"(["0F8FAD5B-D9CB-469F-A165-70867728950E","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])")
          .as_array());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"0f8fad5bd9cb469fa16570867728950e",
                                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}));
  EXPECT_FALSE(collect_compact_uuids(
      list_step_json(R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","nope"])").as_array()));
  EXPECT_FALSE(collect_compact_uuids(
      list_step_json(R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",7])").as_array()));
  EXPECT_EQ(collect_compact_uuids(bj::array()), std::vector<std::string>());
}

TEST(JsonListStepsTest, FieldPicks) {
  EXPECT_EQ(json_id_field(list_step_json(R"({"id":"a","text":"t"})")), "a");
  EXPECT_FALSE(json_id_field(list_step_json(R"({"id":1})")));
  EXPECT_FALSE(json_id_field(list_step_json(R"(["id"])")));
  EXPECT_EQ(json_text_field(list_step_json(R"({"text":""})")), "");
  EXPECT_FALSE(json_text_field(list_step_json(R"({"label":"x"})")));
  EXPECT_EQ(json_label_field(list_step_json(R"({"label":"Inbox"})")), "Inbox");
  EXPECT_FALSE(json_label_field(list_step_json(R"({"label":null})")));
  EXPECT_EQ(json_dedupe_key(list_step_json(R"({"dedupeKey":"gmail:1"})")), "gmail:1");
  EXPECT_FALSE(json_dedupe_key(list_step_json(R"({"dedupeKey":7})")));
  EXPECT_FALSE(json_dedupe_key(list_step_json(R"("dedupeKey")")));
}

TEST(JsonListStepsTest, TheTextOfAChatContentPart) {
  const struct {
    const char* part;
    std::optional<std::string_view> text;
  } cases[] = {
      {R"({"type":"text","text":"hi"})", "hi"},
      {R"({"text":"", "type":"text"})", ""},
      {R"({"type":"image","text":"alt"})", std::nullopt},
      {R"({"type":"Text","text":"hi"})", std::nullopt},
      {R"({"text":"hi"})", std::nullopt},
      {R"({"type":"text","text":7})", std::nullopt},
      {R"({"type":"text"})", std::nullopt},
      {R"(["text","hi"])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_part_text(list_step_json(c.part)), c.text) << c.part;
  }
}

}  // namespace
}  // namespace nuvra
