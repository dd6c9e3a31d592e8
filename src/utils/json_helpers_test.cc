// Tests of the trimmed-text JSON lookups, JSON-pointer search, parse-or-default and the
// configuration text that may come from the environment.
#include "utils/json_helpers.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "testing/test_environment.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

const bj::value kDoc = bj::parse(R"({
  "writeIntent": {"reason": "  send follow-up  ", "blank": " \t", "count": 3},
  "items": [{"id": " first "}, {"id": "second"}],
  "a/b": "slash key",
  "m~n": "tilde key",
  "": "empty key",
  "name": "\u3000Nuvra\u00a0",
  "blank": "   ",
  "empty": "",
  "number": 12,
  "null": null,
  "flag": true
})");

struct PointerCase {
  const char* name;
  std::vector<std::string_view> pointers;
  std::optional<std::string> expected;
};

class FirstStringOfKeysTest : public ::testing::TestWithParam<PointerCase> {};

TEST_P(FirstStringOfKeysTest, TakesTheFirstNonBlankStringTarget) {
  const PointerCase& c = GetParam();
  EXPECT_EQ(json_first_string_of_keys(kDoc, std::span<const std::string_view>(c.pointers)),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstStringOfKeysTest,
    ::testing::Values(
        PointerCase{"nested", {"/writeIntent/reason"}, "send follow-up"},
        PointerCase{"array_index", {"/items/1/id"}, "second"},
        PointerCase{"array_first", {"/items/0/id"}, "first"},
        PointerCase{"escaped_slash", {"/a~1b"}, "slash key"},
        PointerCase{"escaped_tilde", {"/m~0n"}, "tilde key"},
        PointerCase{"empty_key", {"/"}, "empty key"},
        PointerCase{"skips_blank_and_non_string",
                    {"/writeIntent/blank", "/writeIntent/count", "/null", "/name"},
                    "Nuvra"},
        PointerCase{"skips_missing_and_out_of_range",
                    {"/nothing", "/items/7/id", "/items/-", "/items/x", "/writeIntent/reason"},
                    "send follow-up"},
        PointerCase{"skips_malformed_pointer", {"writeIntent/reason", "/a~2b", "/name"}, "Nuvra"},
        PointerCase{"order_wins", {"/name", "/writeIntent/reason"}, "Nuvra"},
        PointerCase{"whole_document_is_not_a_string", {""}, std::nullopt},
        PointerCase{"none_match", {"/blank", "/empty", "/flag", "/items"}, std::nullopt},
        PointerCase{"no_pointers", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirstStringOfKeysTest, WorksOnNonObjectRoots) {
  EXPECT_EQ(json_first_string_of_keys(bj::parse(R"([" x "])"), {"/0"}), "x");
  EXPECT_EQ(json_first_string_of_keys(bj::value(" top "), {""}), "top");
  EXPECT_EQ(json_first_string_of_keys(bj::value(nullptr), {"/a"}), std::nullopt);
}

TEST(ObjectFirstStringOfKeysTest, LooksUpMembersInOrder) {
  struct Case {
    std::vector<std::string_view> keys;
    std::optional<std::string> expected;
  } cases[] = {
      {{"name"}, "Nuvra"},
      {{"blank", "empty", "number", "null", "missing", "name"}, "Nuvra"},
      {{"a/b", "name"}, "slash key"},
      {{"writeIntent"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::span<const std::string_view> keys(c.keys);
    EXPECT_EQ(json_object_first_string_of_keys(kDoc, keys), c.expected);
  }
  // Keys are member names, not pointers.
  EXPECT_EQ(json_object_first_string_of_keys(kDoc, {"/name"}), std::nullopt);
  EXPECT_EQ(json_object_first_string_of_keys(bj::parse(R"(["name"])"), {"name"}), std::nullopt);
  EXPECT_EQ(json_object_first_string_of_keys(bj::value("name"), {"name"}), std::nullopt);
}

TEST(FirstJsonStringFieldTest, TriesThePreferredNameFirst) {
  const bj::value hit = bj::parse(R"({"text": 5, "content": "  word  ", "title": "T", "": "e"})");
  struct Case {
    std::optional<std::string_view> preferred;
    std::vector<std::string_view> names;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, {"text", "content"}, "word"},
      {"title", {"text", "content"}, "T"},
      {"missing", {"content"}, "word"},
      {"text", {}, std::nullopt},
      // An empty preferred name is a member name like any other.
      {"", {"title"}, "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_json_string_field(hit, c.preferred, std::span<const std::string_view>(c.names)),
              c.expected)
        << c.preferred.value_or("(none)");
  }
  EXPECT_EQ(first_json_string_field(bj::parse(R"([{"text":"a"}])"), "text", {"text"}),
            std::nullopt);
}

TEST(ObjectTrimmedStrTest, AppliesTheTrimmedTextRule) {
  struct Case {
    std::string_view key;
    std::optional<std::string> expected;
  } cases[] = {
      {"name", "Nuvra"},         {"a/b", "slash key"},    {"", "empty key"},
      {"blank", std::nullopt},   {"empty", std::nullopt}, {"number", std::nullopt},
      {"null", std::nullopt},    {"flag", std::nullopt},  {"writeIntent", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto borrowed = json_object_trimmed_str(kDoc, c.key);
    EXPECT_EQ(borrowed ? std::optional<std::string>(*borrowed) : std::nullopt, c.expected) << c.key;
    const auto from_optional = optional_json_object_trimmed_str(&kDoc, c.key);
    EXPECT_EQ(from_optional ? std::optional<std::string>(*from_optional) : std::nullopt, c.expected)
        << c.key;
    EXPECT_EQ(json_object_trimmed_string(kDoc, c.key), c.expected) << c.key;
  }
  EXPECT_EQ(optional_json_object_trimmed_str(nullptr, "name"), std::nullopt);
  EXPECT_EQ(json_object_trimmed_str(bj::parse("[1]"), "name"), std::nullopt);
}

TEST(ObjectTrimmedStrTest, BorrowsFromTheValue) {
  const auto view = json_object_trimmed_str(kDoc, "name");
  ASSERT_TRUE(view.has_value());
  const bj::string& stored = kDoc.at("name").get_string();
  EXPECT_GE(view->data(), stored.data());
  EXPECT_LE(view->data() + view->size(), stored.data() + stored.size());
}

TEST(JsonResultOrDefaultTest, GivesTheValueOrTheDefault) {
  const bj::value parsed = bj::parse(R"({"a":1})");
  EXPECT_EQ(json_result_or_default(Result<bj::value>(parsed), bj::object{}), parsed);
  EXPECT_EQ(json_result_or_default(Result<bj::value>(bj::value(nullptr)), bj::object{}),
            bj::value(nullptr));
  EXPECT_EQ(json_result_or_default(fail("expected value at line 1 column 1"), bj::object{}),
            bj::value(bj::object{}));
}

class ConfigTextTest : public testing::TestEnvironment {};

TEST_F(ConfigTextTest, ReadsStringsAndEnvironmentReferences) {
  env_.set("NUVRA_TEST_APP_ID", "  cli_a1 ");
  env_.set("NUVRA_TEST_BLANK", " \t ");
  env_.set("NUVRA_TEST_EMPTY", "");
  env_.set("NUVRA_TEST_BAD_UTF8", "ab\xff");
  env_.set("NUVRA_TEST_SHADOW", "x=secret");
  env_.unset("NUVRA_TEST_UNSET");
  const bj::value config = bj::parse(R"({
    "plain": "  app-123  ",
    "blank": " ",
    "number": 5,
    "env": {"source": "env", "id": "NUVRA_TEST_APP_ID"},
    "envCase": {"source": "  ENV ", "id": "  NUVRA_TEST_APP_ID  "},
    "envBlank": {"source": "env", "id": "NUVRA_TEST_BLANK"},
    "envEmpty": {"source": "env", "id": "NUVRA_TEST_EMPTY"},
    "envBadUtf8": {"source": "env", "id": "NUVRA_TEST_BAD_UTF8"},
    "envUnset": {"source": "env", "id": "NUVRA_TEST_UNSET"},
    "envNoId": {"source": "env"},
    "envBlankId": {"source": "env", "id": "  "},
    "envIdNotText": {"source": "env", "id": 1},
    "envWithEquals": {"source": "env", "id": "NUVRA_TEST_SHADOW=x"},
    "otherSource": {"source": "file", "id": "NUVRA_TEST_APP_ID"},
    "noSource": {"id": "NUVRA_TEST_APP_ID"},
    "list": ["NUVRA_TEST_APP_ID"]
  })");
  struct Case {
    std::string_view member;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", "app-123"},
      {"blank", std::nullopt},
      {"number", std::nullopt},
      // The environment value is taken as it is, untrimmed.
      {"env", "  cli_a1 "},
      {"envCase", "  cli_a1 "},
      {"envBlank", std::nullopt},
      {"envEmpty", std::nullopt},
      {"envBadUtf8", std::nullopt},
      {"envUnset", std::nullopt},
      {"envNoId", std::nullopt},
      {"envBlankId", std::nullopt},
      {"envIdNotText", std::nullopt},
      {"envWithEquals", std::nullopt},
      {"otherSource", std::nullopt},
      {"noSource", std::nullopt},
      {"list", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_config_text_or_env(&config, c.member), c.expected) << c.member;
  }
  EXPECT_EQ(read_config_text_or_env(nullptr, "plain"), std::nullopt);
  const bj::value not_object = bj::parse(R"(["plain"])");
  EXPECT_EQ(read_config_text_or_env(&not_object, "plain"), std::nullopt);
}

TEST(JsonPointerTokenTest, EscapesTildeBeforeSlash) {
  EXPECT_EQ(json_pointer_token("a/b~c"), "a~1b~0c");
  EXPECT_EQ(json_pointer_token("~1"), "~01");
  const boost::json::value doc = boost::json::parse(R"({"org/unit":{"~x":1}})");
  EXPECT_NE(
      json_at_pointer(doc, "/" + json_pointer_token("org/unit") + "/" + json_pointer_token("~x")),
      nullptr);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

TEST(JsonNumbersAsF32Test, ReadsEveryNumberKindOrNothing) {
  using Floats = std::optional<std::vector<float>>;
  struct Case {
    const char* json;
    Floats numbers;
  };
  const Case cases[] = {
      {"[1, -2, 0.5]", std::vector<float>{1.0f, -2.0f, 0.5f}},
      {"[18446744073709551615, -9223372036854775808]",
       std::vector<float>{1.8446744e19f, -9.223372e18f}},
      {"[0.1]", std::vector<float>{0.1f}},
      {"[]", std::vector<float>{}},
      {"[1, \"2\"]", std::nullopt},
      {"[null]", std::nullopt},
      {"[true, 1]", std::nullopt},
      {"[[1]]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_numbers_as_f32(boost::json::parse(c.json).as_array()), c.numbers) << c.json;
  }
}

}  // namespace
}  // namespace nuvra
