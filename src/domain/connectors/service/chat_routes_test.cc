// Model choice of chat.generate: the route of one provider and model, what counts as a text
// model, where keys come from, and the ordered candidate list.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/service/chat_generate.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

bj::value doc(std::string_view text) { return *json::parse(text); }

records::ResolvedConnectionRoute provider_route(std::string instance_id,
                                                std::optional<std::string> model = {}) {
  records::ResolvedConnectionRoute r;
  r.connector_id = "ai-providers";
  r.capability_id = "chat.generate";
  r.instance.id = std::move(instance_id);
  r.instance.metadata_json = bj::object{};
  if (model) {
    records::ResourceHandle handle;
    handle.metadata_json = bj::object{{"modelId", *model}};
    r.resource = handle;
  }
  return r;
}

std::vector<std::string> pairs(const Result<std::vector<ModelProviderCandidate>>& routes) {
  std::vector<std::string> out;
  if (!routes) return {"error: " + routes.error().text()};
  for (const ModelProviderCandidate& c : *routes) out.push_back(c.provider_id + "/" + c.model);
  return out;
}

TEST(ChatModelChoice, TextModelsByApiIdAndModalities) {
  struct Case {
    std::string model_json;  // empty: no model object
    std::string model_id;
    std::string api;
    bool text;
  };
  const std::vector<Case> cases = {
      {"", "gpt-5", "openai-completions", true},
      {"", "gpt-5", " openai-image-generations ", false},
      {"", "text-Embedding-3", "openai-completions", false},
      {"", "whisper-1", "openai-completions", false},
      {R"({"input":["Image"]})", "m", "openai-completions", false},
      {R"({"input":["text","image"]})", "m", "openai-completions", true},
      {R"({"output":["video"]})", "m", "openai-completions", false},
      {R"({"output":["json"]})", "m", "openai-completions", true},
      {R"({"capabilities":["image","audio"]})", "m", "openai-completions", false},
      {R"({"capabilities":["image","tools"]})", "m", "openai-completions", true},
      {R"({"capabilities":["chat","image"]})", "m", "openai-completions", true},
  };
  for (const Case& c : cases) {
    const bj::value model = c.model_json.empty() ? bj::value() : doc(c.model_json);
    const bj::object* object = model.is_object() ? &model.get_object() : nullptr;
    EXPECT_EQ(is_text_chat_model(object, c.model_id, c.api), c.text)
        << c.model_json << " " << c.model_id << " " << c.api;
  }
  const bj::value both = doc(R"({"input":["text","image"]})");
  EXPECT_TRUE(supports_text_and_image_input(&both.get_object(), "anthropic-messages"));
  EXPECT_FALSE(supports_text_and_image_input(&both.get_object(), "openai-codex-responses"));
  EXPECT_FALSE(supports_text_and_image_input(nullptr, "openai-completions"));
}

TEST(ChatModelChoice, ApiTypesAndBaseUrls) {
  const bj::value config = doc(R"({"models":{"providers":{
    "g":{"baseUrl":"https://generativelanguage.googleapis.com/v1beta/"},
    "c":{"base_url":" https://c.test/v1// "},
    "typed":{"apiType":"openai-responses","models":[{"id":"x","api":"anthropic-messages"}]},
    "bare":{}}}})");
  struct Case {
    std::string provider, model, api, base;
  };
  const std::vector<Case> cases = {
      {"g", "gemini-3", "google-generative-ai", "https://generativelanguage.googleapis.com/v1beta"},
      {"c", "Claude-Opus", "anthropic-messages", "https://c.test/v1"},
      {"typed", "x", "anthropic-messages", std::string(kOpenAiApiBaseUrl)},
      {"typed", "y", "openai-responses", std::string(kOpenAiApiBaseUrl)},
      {"bare", "m", "openai-completions", std::string(kOpenAiApiBaseUrl)},
  };
  for (const Case& c : cases) {
    auto route = build_chat_route(config, c.provider, c.model);
    ASSERT_TRUE(route) << c.provider << ": " << route.error().text();
    EXPECT_EQ(route->api, c.api) << c.provider << "/" << c.model;
    EXPECT_EQ(route->base_url, c.base) << c.provider;
  }
  EXPECT_EQ(build_chat_route(config, "none", "m").error().text(),
            "AI provider none is not configured");
  EXPECT_EQ(build_chat_route(config, "bare", "dall-e-image").error().text(),
            "model is not a text/chat model");
}

TEST(ChatModelChoice, ModelEntryIdsOfTextModelsOnly) {
  const bj::value plain = doc("{}");
  const bj::value images = doc(R"({"api":"openai-image-generations"})");
  struct Case {
    const bj::value* provider;
    std::string entry;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {&plain, R"({"id":" gpt-5 "})", "gpt-5"},
      {&plain, R"({"id":"  "})", std::nullopt},
      {&plain, R"({"id":5})", std::nullopt},
      {&plain, R"({"name":"gpt-5"})", std::nullopt},
      {&plain, R"({"id":"text-embedding-3"})", std::nullopt},
      {&plain, R"({"id":"m","output":["image"]})", std::nullopt},
      {&plain, R"({"id":"m","api":"volcengine-content-generation"})", std::nullopt},
      {&images, R"({"id":"m"})", std::nullopt},
      {&images, R"({"id":"m","apiType":"openai-responses"})", "m"},
  };
  for (const Case& c : cases) {
    const bj::value entry = doc(c.entry);
    EXPECT_EQ(chat_model_entry_id(entry.get_object(), c.provider->get_object()), c.id) << c.entry;
  }
}

class ChatKeysTest : public nuvra::testing::TestEnvironment {};

TEST_F(ChatKeysTest, KeysComeFromConfigurationThenEnvironmentThenTheStore) {
  env_.set("NUVRA_PROVIDER_MY_P_2_API_KEY", " env-key ");
  env_.set("OPENAI_API_KEY", "openai-env");
  struct Case {
    std::string provider_id;
    std::string provider_json;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"my-p.2", R"({"apiKey":" cfg ","key":"later"})", "cfg"},
      {"my-p.2", R"({"api_key":7,"key":"second"})", "second"},
      // A blank first key ends the configuration's part of the search.
      {"my-p.2", R"({"apiKey":"  ","key":"ignored"})", "env-key"},
      {"openai", R"({})", "openai-env"},
      {"other", R"({"accessToken":"tok"})", "tok"},
      {"other", R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    const bj::value provider = doc(c.provider_json);
    EXPECT_EQ(route_api_key(c.provider_id, provider.get_object()), c.key)
        << c.provider_id << " " << c.provider_json;
  }
}

TEST_F(ChatKeysTest, CandidatesInOrderAndOnce) {
  const bj::value config = doc(R"({
    "agents":{"defaults":{"model":{"primary":"b/m2","fallbacks":[" a / m1 ","bad","c/"]}}},
    "models":{"providers":{
      "a":{"models":[{"id":"m1"},{"id":"img-gen"}]},
      "b":{"models":[{"id":"m2"}]},
      "pics":{"models":[{"id":"flux","output":["image"]}],"modelId":"pics-text","model":"pics-text"}}}})");
  struct Case {
    std::string name;
    records::ResolvedConnectionRoute route;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"an input pair goes first",
       provider_route("ai-provider:a", "m1"),
       R"({"model":"b/m2"})",
       {"b/m2", "a/m1", "pics/pics-text"}},
      {"an input model goes with the requested provider",
       provider_route("ai-provider:a"),
       R"({"model":"m9"})",
       {"a/m9", "b/m2", "a/m1", "pics/pics-text"}},
      {"the routed model",
       provider_route("ai-provider:pics", "flux2"),
       R"({})",
       {"pics/flux2", "b/m2", "a/m1", "pics/pics-text"}},
      {"pinned",
       provider_route("ai-provider:a", "m1"),
       R"({"allowProviderFallback":false,"model":"a/m1"})",
       {"a/m1"}},
      {"pinned to what is no text model",
       provider_route("ai-provider:a", "img-gen"),
       R"({"allowProviderFallback":false})",
       {"error: model is not a text/chat model"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairs(chat_generate_routes(config, c.route, doc(c.input))), c.expected) << c.name;
  }
  // A failing candidate is dropped; with none left the first failure is the answer.
  const bj::value only_missing = doc(R"({"agents":{"defaults":{"model":{"primary":"x/y"}}}})");
  EXPECT_EQ(pairs(chat_generate_routes(only_missing, provider_route("i"), doc("{}"))),
            std::vector<std::string>{"error: x/y: AI provider x is not configured"});
  EXPECT_EQ(pairs(chat_generate_routes(doc("{}"), provider_route("i"), doc("{}"))),
            std::vector<std::string>{"error: chat.generate route has no usable LLM provider"});
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
