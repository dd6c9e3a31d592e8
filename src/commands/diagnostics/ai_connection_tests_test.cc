// The AI connection test commands through the command harness, against loopback providers:
// the primary model and its fallbacks, the capability runtime test, one provider and model as
// the settings form describes them, and the route health a success leaves behind.
#include "commands/diagnostics/ai_connection_tests.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/diagnostics/model_probe_health.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;
using testing::FakeModelServer;
using testing::json_model_reply;

constexpr std::string_view kOkReply = R"({"choices":[{"message":{"content":"OK"}}]})";

class AiConnectionTestsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  static bj::object provider(const FakeModelServer& server, std::string_view key,
                             std::string_view model) {
    return bj::object{{"baseUrl", "http://127.0.0.1:" + std::to_string(server.port())},
                      {"apiKey", key},
                      {"api", "openai-completions"},
                      {"models", bj::array{bj::object{{"id", model}, {"name", model}}}}};
  }
  // Providers with an address are saved as the settings page saves them (so their routes are
  // projected as connections); the rest and the agents' models go into the document.
  void configure(bj::object providers, bj::value primary, bj::array fallbacks = {}) {
    bj::object unsaved;
    for (const auto& [name, entry] : providers) {
      const bj::object& e = entry.as_object();
      if (!e.contains("baseUrl")) {
        unsaved[name] = entry;
        continue;
      }
      const bj::object args{{"providerName", name},
                            {"baseUrl", e.at("baseUrl")},
                            {"apiKey", e.at("apiKey")},
                            {"apiType", e.at("api")},
                            {"models", e.at("models")}};
      testing::CommandOutcome saved = call("save_provider", bj::serialize(args));
      ASSERT_TRUE(saved.ok) << saved.json;
    }
    auto document = config::load_app_config(false);
    ASSERT_TRUE(document) << document.error().text();
    bj::object& root = document->as_object();
    bj::value& models = root["models"];
    if (!models.is_object()) models = bj::object();
    bj::value& list = models.as_object()["providers"];
    if (!list.is_object()) list = bj::object();
    for (const auto& [name, entry] : unsaved) list.as_object()[name] = entry;
    root["agents"] = bj::object{
        {"defaults", bj::object{{"model", bj::object{{"primary", std::move(primary)},
                                                     {"fallbacks", std::move(fallbacks)}}}}}};
    ASSERT_TRUE(config::save_app_config(*document));
    // Routes belong to the connections the connection listing projects.
    ASSERT_TRUE(call("connection_list_instances").ok);
  }
  bj::value answer(std::string command, std::string args = "{}") {
    testing::CommandOutcome out = call(std::move(command), std::move(args));
    EXPECT_TRUE(out.ok) << out.json;
    return *json::parse(out.json);
  }
  std::string refusal(std::string command, std::string args = "{}") {
    testing::CommandOutcome out = call(std::move(command), std::move(args));
    EXPECT_FALSE(out.ok) << out.json;
    return out.error();
  }
  static std::vector<rt::RouteHealthRecord> healthy_routes() {
    auto connection = storage::open_app_database();
    EXPECT_TRUE(connection);
    rt::RouteHealthListFilter filter;
    filter.state = rt::RouteHealthState::kHealthy;
    auto rows = rt::list_route_health_rows(*connection, filter);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<rt::RouteHealthRecord>{};
  }

  FakeModelServer first_, second_;
};

TEST_F(AiConnectionTestsTest, AWorkingPrimaryIsProbedOnceAndMarkedHealthy) {
  first_.push(json_model_reply(200, std::string(kOkReply)));
  configure(bj::object{{"a", provider(first_, "sk-a", "x")}, {"b", provider(second_, "sk-b", "y")}},
            " a/x ", bj::array{"b/y"});
  const bj::value result = answer("test_primary_ai_connection");
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("provider"), "a");
  EXPECT_EQ(result.at("model"), "x");
  EXPECT_EQ(result.at("response"), "OK");
  EXPECT_TRUE(result.at("latency_ms").is_number());
  ASSERT_EQ(first_.requests().size(), 1u);
  EXPECT_EQ(first_.requests()[0].header("authorization"), "Bearer sk-a");
  EXPECT_TRUE(second_.requests().empty());
  const auto healthy = healthy_routes();
  ASSERT_EQ(healthy.size(), 1u);
  EXPECT_EQ(healthy[0].instance_id, "ai-provider:a");
  EXPECT_EQ(healthy[0].resource_id, "ai-provider:a:model:x");
  EXPECT_EQ(healthy[0].connector_id, "ai-providers");
  EXPECT_EQ(bj::serialize(bj::value_from(healthy[0].route_fingerprint)).find("sk-a"),
            std::string::npos);
}

TEST_F(AiConnectionTestsTest, AFailingPrimaryFallsBackToTheNextModel) {
  first_.push(json_model_reply(401, R"({"error":"no"})"));
  second_.push(json_model_reply(200, std::string(kOkReply)));
  configure(bj::object{{"a", provider(first_, "sk-a", "x")}, {"b", provider(second_, "sk-b", "y")}},
            "a/x", bj::array{"a/x", " ", "b/y", 5});
  const bj::value result = answer("test_primary_ai_connection");
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("provider"), "b");
  EXPECT_EQ(result.at("model"), "y");
  EXPECT_EQ(first_.requests().size(), 1u);  // the repeated primary is tried once
}

// Every candidate failing: one line each, in order; the primary test answers latency 0, the
// capability test null.
TEST_F(AiConnectionTestsTest, WhenEveryCandidateFailsTheAnswerListsEachReason) {
  first_.push(json_model_reply(500, "down"));
  second_.push(json_model_reply(429, "slow"));
  configure(bj::object{{"a", provider(first_, "sk-a", "x")}, {"b", provider(second_, "sk-b", "y")}},
            "a/x", bj::array{"b/y"});
  const bj::value primary = answer("test_primary_ai_connection");
  EXPECT_EQ(primary.at("success"), false);
  EXPECT_EQ(primary.at("provider"), "a");
  EXPECT_EQ(primary.at("model"), "x");
  EXPECT_TRUE(primary.at("response").is_null());
  EXPECT_EQ(primary.at("error"),
            "a/x: HTTP 500 Internal Server Error down\nb/y: HTTP 429 Too Many Requests slow");
  EXPECT_EQ(primary.at("latency_ms"), 0);
  const bj::value capability =
      answer("test_capability_runtime", R"({"capabilityId":" chat.generate "})");
  EXPECT_EQ(capability.at("error"), primary.at("error"));
  EXPECT_TRUE(capability.at("latency_ms").is_null());
  EXPECT_TRUE(healthy_routes().empty());
}

TEST_F(AiConnectionTestsTest, BrokenReferencesAndMissingAddresses) {
  // A reference without "/": a line of the primary test, the end of the capability test.
  configure(bj::object{}, "lonely");
  const bj::value primary = answer("test_primary_ai_connection");
  EXPECT_EQ(primary.at("provider"), "unknown");
  EXPECT_EQ(primary.at("model"), "unknown");
  EXPECT_EQ(primary.at("error"), "lonely: 模型格式不正确: lonely");
  EXPECT_EQ(refusal("test_capability_runtime", R"({"capabilityId":"chat.generate"})"),
            "模型格式不正确: lonely");

  // A provider without "baseUrl" stops the test even with a working fallback after it.
  first_.push(json_model_reply(500, "down"));
  second_.push(json_model_reply(200, std::string(kOkReply)));
  bj::object no_base = provider(second_, "sk-c", "z");
  no_base.erase("baseUrl");
  configure(bj::object{{"a", provider(first_, "sk-a", "x")},
                       {"c", no_base},
                       {"b", provider(second_, "sk-b", "y")}},
            "a/x", bj::array{"c/z", "b/y"});
  EXPECT_EQ(refusal("test_primary_ai_connection"), "Provider c 缺少 baseUrl");
  EXPECT_TRUE(second_.requests().empty());

  configure(bj::object{}, "  ");
  EXPECT_EQ(refusal("test_primary_ai_connection"), "当前未设置主模型");
  EXPECT_EQ(refusal("test_capability_runtime", R"({"capabilityId":"audio.speak"})"),
            "暂不支持的媒体能力: audio.speak");
  EXPECT_EQ(refusal("test_capability_runtime", R"({})")
                .rfind("invalid args `capabilityId` for command `test_capability_runtime`: ", 0),
            0u);
}

TEST_F(AiConnectionTestsTest, TheFormsProviderAndModelAreProbedWithTheStoredKeyWhenBlank) {
  first_.push(json_model_reply(200, std::string(kOkReply)));
  configure(bj::object{{"a", provider(first_, "sk-stored", "x")}}, "a/x");
  const std::string args = fmt::format(
      R"({{"providerName":"a","baseUrl":"http://127.0.0.1:{}","apiKey":"   ","apiType":"openai-completions",)"
      R"("model":{{"id":"x","name":"X"}}}})",
      first_.port());
  const bj::value result = answer("test_provider_model_connection", args);
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("provider"), "a");
  EXPECT_EQ(result.at("model"), "x");
  ASSERT_EQ(first_.requests().size(), 1u);
  EXPECT_EQ(first_.requests()[0].header("authorization"), "Bearer sk-stored");
  EXPECT_EQ(healthy_routes().size(), 1u);

  // Arguments are checked before anything is prepared.
  EXPECT_EQ(refusal("test_provider_model_connection",
                    R"({"providerName":"a","baseUrl":"http://x","apiType":"t","model":"x"})")
                .rfind("invalid args `model` for command `test_provider_model_connection`: ", 0),
            0u);
  // No extra settings: an Alibaba test has no appKey.
  EXPECT_EQ(
      refusal(
          "test_provider_model_connection",
          R"({"providerName":"alibaba_speech","baseUrl":"https://nls-gateway-cn-shanghai.aliyuncs.com",)"
          R"("apiKey":"tok","apiType":"t","model":{"id":"m","name":"M"},"extraConfig":null})"),
      "Alibaba Speech provider 缺少 appKey");
  EXPECT_EQ(first_.requests().size(), 1u);
}

// The configuration changing while the probe runs: the success is answered but not recorded.
TEST_F(AiConnectionTestsTest, ARouteChangedDuringTheProbeIsNotMarkedHealthy) {
  configure(bj::object{{"a", provider(first_, "sk-a", "x")}}, "a/x");
  first_.respond_with([this](const testing::RecordedModelRequest&) {
    auto document = config::load_app_config(false);
    if (document) {
      document->as_object()["models"]
          .as_object()["providers"]
          .as_object()["a"]
          .as_object()["baseUrl"] = "http://127.0.0.1:" + std::to_string(second_.port());
      (void)config::save_app_config(*document);
    }
    return json_model_reply(200, std::string(kOkReply));
  });
  const bj::value result = answer("test_primary_ai_connection");
  EXPECT_EQ(result.at("success"), true);
  EXPECT_TRUE(healthy_routes().empty());
}

// A media capability is checked by resolving its route; nothing is generated or sent.
TEST_F(AiConnectionTestsTest, AMediaCapabilityOnlyResolvesItsRoute) {
  EXPECT_EQ(refusal("test_capability_runtime", R"({"capabilityId":"image.generate"})"),
            "尚未配置可用于媒体生成的 provider");
  bj::object images = provider(first_, "sk-i", "gpt-image-2");
  images["api"] = "openai-image-generations";
  configure(bj::object{{"p", images}}, "p/gpt-image-2");
  const bj::value result =
      answer("test_capability_runtime", R"({"capabilityId":" image.generate "})");
  EXPECT_EQ(result.at("success"), true) << bj::serialize(result);
  EXPECT_EQ(result.at("provider"), "p");
  EXPECT_EQ(result.at("model"), "gpt-image-2");
  EXPECT_TRUE(
      std::string(result.at("response").as_string()).starts_with("image.generate route ready via "))
      << result.at("response");
  EXPECT_TRUE(result.at("latency_ms").is_number());
  EXPECT_TRUE(first_.requests().empty());
}

TEST_F(AiConnectionTestsTest, OnlyAPreparedChatRouteWithACredentialIsPrepared) {
  const bj::value config = *json::parse(R"({"models":{"providers":{"a":{"baseUrl":"http://h",
      "models":[{"id":"x","name":"x"}]},"img":{"baseUrl":"http://h","models":[{"id":"x","name":"x",
      "capabilityType":"audio"}]}}}})");
  EXPECT_TRUE(prepare_probe_route(config, "a", "x", "http://h", "openai-completions", "k"));
  EXPECT_FALSE(prepare_probe_route(config, "a", "x", "http://h", "openai-completions", "  "));
  EXPECT_FALSE(prepare_probe_route(config, "a", "other", "http://h", "openai-completions", "k"));
  EXPECT_FALSE(prepare_probe_route(config, "img", "x", "http://h", "openai-completions", "k"));
  EXPECT_FALSE(prepare_probe_route(config, "none", "x", "http://h", "openai-completions", "k"));
  // The tested address is part of the fingerprint.
  EXPECT_NE(
      prepare_probe_route(config, "a", "x", "http://h", "openai-completions", "k")->fingerprint,
      prepare_probe_route(config, "a", "x", "http://i", "openai-completions", "k")->fingerprint);
}

TEST_F(AiConnectionTestsTest, ReferencesSplitAtTheirFirstSlash) {
  const bj::value config = *json::parse(R"({"models":{"providers":{"a/b":{"baseUrl":"u"},"a~b":{},
      "ollama":{"models":[{"id":"library/qwen:7b","api":"ollama"},
                          {"id":"sd-2","apiType":"volcengine-content-generation"}],
                "media":{"video":{"model":"v","apiType":"volcengine-content-generation"}}}}}})");
  EXPECT_EQ(resolve_model_provider(config, "ollama/library/qwen:7b")->model_id, "library/qwen:7b");
  EXPECT_TRUE(resolve_model_provider(config, "a~b/m"));
  EXPECT_EQ(resolve_model_provider(config, "zz/m").error().text(),
            "未找到模型对应的 Provider 配置: zz");
  EXPECT_EQ(configured_model_api(config, "ollama", "library/qwen:7b"), "ollama");
  EXPECT_EQ(configured_model_api(config, "ollama", "v"), "volcengine-content-generation");
  EXPECT_EQ(configured_model_api(config, "ollama", "w"), std::nullopt);
  EXPECT_EQ(configured_model_api(config, "ollama", "sd-2"), "volcengine-content-generation");
  EXPECT_EQ(provider_config_api_key(
                *json::parse(R"({"models":{"providers":{"a/b":{"apiKey":" k "}}}})"), "a/b"),
            " k ");
  EXPECT_EQ(provider_config_api_key(
                *json::parse(R"({"models":{"providers":{"c":{"apiKey":" "}}}})"), "c"),
            std::nullopt);
  // The stored primary is taken as it is: blanks make it a format error, not a missing one.
  EXPECT_EQ(
      primary_provider_config(*json::parse(R"({"agents":{"defaults":{"model":{"primary":""}}}})"))
          .error()
          .text(),
      "模型格式不正确: ");
  EXPECT_EQ(
      primary_provider_config(*json::parse(R"({"agents":{"defaults":{"model":{"primary":5}}}})"))
          .error()
          .text(),
      "当前未设置主模型");
  const bj::value single = *json::parse(
      R"({"agents":{"defaults":{"model":{"primary":" openai/gpt-x ","fallbacks":"anthropic/c"}}}})");
  EXPECT_EQ(*primary_model_candidates(single), (std::vector<std::string>{"openai/gpt-x"}));
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
