// Reply texts and fields picked out of model answers, rich text and mapping lists.
#include "utils/reply_fields.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra {
namespace {

namespace bj = boost::json;

using Extractor = std::optional<std::string> (*)(const bj::value&);

TEST(ReplyFields, TextsPickedOutOfTheirValues) {
  struct Case {
    const char* name;
    Extractor extract;
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"chat: trimmed", extract_chat_completion_reply_text,
       R"({"choices":[{"message":{"content":"  hello \n"}}]})", "hello"},
      {"chat: blank is empty, not none", extract_chat_completion_reply_text,
       R"({"choices":[{"message":{"content":" \n "}}]})", ""},
      {"chat: no choices", extract_chat_completion_reply_text, R"({"choices":[]})", std::nullopt},
      {"chat: null content, second choice unused", extract_chat_completion_reply_text,
       R"({"choices":[{"message":{"content":null}},{"message":{"content":"later"}}]})",
       std::nullopt},
      {"chat: message not an object", extract_chat_completion_reply_text,
       R"({"choices":[{"message":"hi"}]})", std::nullopt},
      {"chat: not an object", extract_chat_completion_reply_text, R"([1])", std::nullopt},
      {"messages: first text element", extract_messages_reply_text,
       R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":" yes "}]})", "yes"},
      {"messages: type letter case counts", extract_messages_reply_text,
       R"({"content":[{"type":"TEXT","text":"no"}]})", std::nullopt},
      {"messages: text element without a string is skipped", extract_messages_reply_text,
       R"({"content":[{"type":"text","text":7},{"type":"text","text":"next"}]})", "next"},
      {"messages: content not an array", extract_messages_reply_text, R"({"content":"x"})",
       std::nullopt},
      {"rich text: plain_text wins", rich_text_plain_text,
       R"({"plain_text":" plain ","text":{"content":"content"}})", " plain "},
      {"rich text: text content", rich_text_plain_text, R"({"text":{"content":" c "}})", " c "},
      {"rich text: neither", rich_text_plain_text, R"({"plain_text":1,"text":"x"})", std::nullopt},
      {"block: text untrimmed", content_block_text, R"({"type":"text","text":" t "})", " t "},
      {"block: no text", content_block_text, R"({"type":"text"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.extract(bj::parse(c.json)), c.expected) << c.name;
  }
}

TEST(ReplyFields, FieldMappingsAndSignedInModels) {
  struct Mapping {
    const char* json;  // nullptr: absent
    bool complete;
  };
  const Mapping mappings[] = {
      {nullptr, false},
      {R"([])", false},
      {R"({"field":"a","output":"b"})", false},
      {R"([{"field":"a","output":"   "}])", false},
      {R"([{"field":"a","output":"b"},{"field":"c"}])", false},
      {R"([{"field":"a","output":"b"},"x"])", false},
      {R"([{"field":" a ","output":"b"},{"field":"c","output":"d"}])", true},
  };
  for (const Mapping& m : mappings) {
    const bj::value v = m.json ? bj::parse(m.json) : bj::value();
    EXPECT_EQ(has_complete_field_mappings(m.json ? &v : nullptr), m.complete)
        << (m.json ? m.json : "absent");
  }

  struct Model {
    const char* id;
    const char* entry;
    bool signed_in;
  };
  const Model models[] = {
      {"gpt", R"({"managedBy":"nuvra-provider-auth","nuvraProviderId":"openai"})", true},
      {"gpt", R"({"managedBy":"nuvra-provider-auth","nuvraProviderId":"anthropic"})", false},
      {"openai-codex:gpt-5", R"({"provider":"openai-codex","mode":"oauth"})", true},
      {"openai-codex:gpt-5", R"({"provider":"openai-codex","mode":"api-key"})", false},
      {"openai-codex", R"({"provider":"openai-codex","mode":"oauth"})", false},
      {"openai-codexx:gpt", R"({"provider":"openai-codex","mode":"oauth"})", false},
      {"openai-codex:gpt-5", R"("oauth")", false},
  };
  for (const Model& m : models) {
    EXPECT_EQ(is_openai_signed_in_model_entry(m.id, bj::parse(m.entry)), m.signed_in)
        << m.id << " " << m.entry;
  }
}

}  // namespace
}  // namespace nuvra
