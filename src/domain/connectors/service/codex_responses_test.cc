// The Codex responses route of chat.generate: the signed-in account's token from the provider
// auth registry, the streamed request, the answer read from its events, and the refusals of a
// sign-in that cannot be used.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/chat_generate.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;
using testing::FakeModelServer;

std::string token_with_account(std::string_view account) {
  const std::string claims = json::write(
      bj::object{{"https://api.openai.com/auth", bj::object{{"chatgpt_account_id", account}}}});
  std::string payload = base64_encode(claims);
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJub25lIn0." + payload + ".sig";
}

class CodexRouteTest : public testing::TestEnvironment {
 protected:
  void sign_in(rt::ProviderLifecycleState state, std::optional<std::string> token) {
    rt::ProviderAuthRegistry registry;
    rt::ProviderCapabilityState& openai = registry.providers["openai"];
    openai.provider_id = "openai";
    openai.auth_mode = rt::ProviderAuthMode::kOauth;
    openai.lifecycle_state = state;
    openai.generation = 1;
    openai.updated_at = now_rfc3339();  // a refresh under way is not yet abandoned
    rt::ProviderAuthSnapshot auth;
    if (token) {
      rt::ProviderSecretValue secret;
      secret.access_token = *token;
      auto ref = rt::write_connection_secret("openai", 1, secret);
      ASSERT_TRUE(ref) << ref.error().text();
      auth.secret_ref = *ref;
    }
    openai.auth = auth;
    ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  }
  ExecutorOutcome run(std::string_view input) {
    records::ResolvedConnectionRoute route;
    route.route_id = "r1";
    route.connector_id = "ai-providers";
    route.capability_id = "chat.generate";
    route.instance.id = "ai-provider:openai-codex";
    route.instance.metadata_json = bj::object{{"providerId", "openai-codex"}};
    records::ResourceHandle model;
    model.metadata_json = bj::object{{"modelId", "gpt-5"}};
    route.resource = model;
    const bj::value config = bj::object{
        {"models",
         bj::object{
             {"providers",
              bj::object{{"openai-codex",
                          bj::object{{"baseUrl", fake_.base_url() + "/codex"},
                                     {"api", "openai-codex-responses"},
                                     {"models", bj::array{bj::object{{"id", "gpt-5"}}}}}}}}}}};
    ConnectionActionEnv env;
    env.load_config = [config](bool) -> std::expected<bj::value, std::string> { return config; };
    ExecuteConnectionCapabilityInput request;
    request.capability_id = "chat.generate";
    return execute_connection_action(env, request, route, *json::parse(input));
  }
  FakeModelServer fake_;
};

TEST_F(CodexRouteTest, TheSignedInAccountStreamsItsAnswer) {
  const std::string token = token_with_account("acc-7");
  sign_in(rt::ProviderLifecycleState::kConnected, token);
  fake_.push({200,
              "text/event-stream",
              {},
              {FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"Hel"})"),
               FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"lo "})")}});
  auto out = run(R"({"prompt":"hi"})");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output_json.at("text"), "Hello");
  EXPECT_EQ(out->output_json.at("raw").at("eventCount"), 2);
  EXPECT_EQ(out->detail_json.at("executor"), "ai-provider.openai-codex-responses");
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/codex/responses");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].header("chatgpt-account-id"), "acc-7");
  EXPECT_EQ(requests[0].header("originator"), "pi");
  const bj::value body = *json::parse(requests[0].body);
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(body.at("input").at(0).at("content").at(0).at("text"), "hi");
  EXPECT_EQ(json::write(to_json_value(*out)).find(token), std::string::npos);
}

TEST_F(CodexRouteTest, AnUnusableSignInFailsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::optional<rt::ProviderLifecycleState> state;
    std::optional<std::string> token;
    std::string error;
  } cases[] = {
      {"no record", std::nullopt, std::nullopt,
       "AI provider openai-codex uses openai-codex-responses but Provider Auth openai is not "
       "connected"},
      // Without the sign-in service's refresher (installed by the program) an expired
      // account cannot be used.
      {"expired", rt::ProviderLifecycleState::kTokenExpired, std::nullopt,
       "Provider Auth openai is TokenExpired; refresh or reconnect it before running "
       "chat.generate"},
      {"refreshing", rt::ProviderLifecycleState::kRefreshing, std::nullopt,
       "Provider Auth openai is Refreshing; refresh or reconnect it before running "
       "chat.generate"},
      {"no secret", rt::ProviderLifecycleState::kConnected, std::nullopt,
       "Provider Auth openai is connected but missing secret ref"},
      {"no account", rt::ProviderLifecycleState::kConnected, std::string("plain-token"),
       "OpenAI Codex OAuth token missing ChatGPT account id; reconnect OpenAI Provider Auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    if (c.state) sign_in(*c.state, c.token);
    auto out = run(R"({"prompt":"hi"})");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(CodexTexts, AddressesAndAnswersAreReadAsTheServiceWritesThem) {
  EXPECT_EQ(codex_responses_url(" https://x/backend-api/ "),
            "https://x/backend-api/codex/responses");
  EXPECT_EQ(codex_responses_url("https://x/codex"), "https://x/codex/responses");
  EXPECT_EQ(codex_responses_url("https://x/codex/responses/"), "https://x/codex/responses");
  const bj::value done = *json::parse(
      R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":" done "}]}]}})");
  const bj::value delta = *json::parse(R"({"type":"response.output_text.delta","delta":"x"})");
  EXPECT_EQ(codex_events_text({delta, done}), "done");
  EXPECT_EQ(codex_events_text({delta}), "x");
  EXPECT_FALSE(codex_events_text({}));
  EXPECT_EQ(responses_output_text(*json::parse(R"([{"type":"refusal","refusal":"no"}])")), "no");
}

TEST(CodexTexts, StreamBlocksKeepOnlyTheirJsonData) {
  struct Case {
    std::string body;
    std::vector<std::string> events;  // compact JSON
  };
  const std::vector<Case> cases = {
      {"data: {\"a\":1}\r\n\r\ndata: [DONE]\r\n\r\n", {R"({"a":1})"}},
      {"  data:{\"a\":2}  \n\n", {R"({"a":2})"}},
      {"event: x\ndata: {\"a\":\ndata: 3}\n\n", {R"({"a":3})"}},
      {"data: not json\n\ndata:\n\n: comment\n\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const bj::value& e : sse_json_events(c.body)) got.push_back(json::write(e));
    EXPECT_EQ(got, c.events) << c.body;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
