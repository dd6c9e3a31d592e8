// Which text models media writing asks, in which order, and which routes are left out.
#include "commands/capability_runtime/media_provider/text_model_candidates.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime::media_provider {
namespace {

namespace bj = boost::json;

std::vector<std::string> refs_of(const std::vector<MediaPolishCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.provider_id + "/" + c.model_id + "@" + c.protocol);
  return out;
}

class TextModelCandidatesTest : public testing::TestEnvironment {};

TEST_F(TextModelCandidatesTest, OrderAndFilters) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> expected;
  };
  const std::string providers =
      R"("models":{"providers":{)"
      R"("a":{"baseUrl":"http://a","models":[{"id":"chat-1"},{"id":"chat-2"},{"id":"GPT-Image-1"},)"
      R"({"id":"veo-3"},{"id":"swan-7"},{"id":"eleven_v2"},{"id":"off","disabled":true},)"
      R"({"id":"painter","capabilities":["image-edit","draw"]},)"
      R"({"id":"pixels","capabilities":["image-edit"]},)"
      R"({"id":"texty","outputs":["text"]},{"id":"seer","inputs":["image"]}]},)"
      R"("MyClaude":{"baseUrl":"http://c","models":[{"id":"sonnet"}]},)"
      R"("gem":{"baseUrl":"https://generativelanguage.googleapis.com/v1beta","modelId":"g-1"},)"
      R"("down":{"baseUrl":"http://d","status":" QUOTA-EXCEEDED ","models":[{"id":"x"}]},)"
      R"("odd":{"baseUrl":"http://o","status":"warming","models":[{"id":"y"}]},)"
      R"("nourl":{"models":[{"id":"z"}]}}})";
  const std::vector<Case> cases = {
      {"allow-list with the primary moved to the front",
       R"({"agents":{"defaults":{"models":{"a/chat-1":{},"a/chat-2":{}},)"
       R"("model":{"primary":"a/chat-2","fallbacks":["a/chat-9"]}}},)" + providers + "}",
       {"a/chat-2@openai-completions", "a/chat-1@openai-completions"}},
      {"primary outside the allow-list is not added; blanks around the slash are trimmed",
       R"({"agents":{"defaults":{"models":{" a / chat-2 ":{}},)"
       R"("model":{"primary":"a/chat-1"}}},)" + providers + "}",
       {"a/chat-2@openai-completions"}},
      {"a switched-off allow-list counts as none: defaults, then every provider model",
       R"({"agents":{"defaults":{"models":{"a/chat-1":false,"a/chat-2":{"enabled":false}},)"
       R"("model":{"primary":"odd/y"}}},)" + providers + "}",
       {"odd/y@openai-completions", "MyClaude/sonnet@anthropic-messages",
        "a/chat-1@openai-completions", "a/chat-2@openai-completions",
        "a/painter@openai-completions", "a/texty@openai-completions",
        "gem/g-1@google-generative-ai"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refs_of(collect_media_polish_model_candidates(bj::parse(c.config))), c.expected);
  }
}

TEST_F(TextModelCandidatesTest, KeysAndProtocols) {
  const auto config = bj::parse(
      R"({"models":{"providers":{"k":{"baseUrl":" http://k/v1 ","apiKey":" sk-9 ",)"
      R"("api":"openai-responses","models":[{"id":"m","apiType":"anthropic-messages"},{"id":"n"}]},)"
      R"("nokey":{"baseUrl":"http://n","modelId":"q"}}}})");
  const auto candidates = collect_media_polish_model_candidates(config);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], (MediaPolishCandidate{"k", "m", "http://k/v1", "anthropic-messages",
                                                 "sk-9", std::nullopt}));
  EXPECT_EQ(candidates[1].protocol, "openai-responses");
  EXPECT_EQ(candidates[2], (MediaPolishCandidate{"nokey", "q", "http://n", "openai-completions",
                                                 std::nullopt, std::nullopt}));
}

TEST_F(TextModelCandidatesTest, TheChatGptAccountRouteBorrowsItsSignIn) {
  namespace rt = runtime::nuvra_runtime;
  const auto config = bj::parse(
      R"({"models":{"providers":{"openai-codex":{"baseUrl":"https://chatgpt.example/backend-api",)"
      R"("api":"openai-codex-responses","models":[{"id":"gpt-5"}]}}}})");
  // Not signed in: a candidate without a key (the client then says so).
  auto candidates = collect_media_polish_model_candidates(config);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].api_key, std::nullopt);
  // Signed in as "openai": the access token and the account id its claims carry.
  const std::string token =
      base64url_encode_unpadded(R"({"alg":"none"})") + "." +
      base64url_encode_unpadded(
          R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acc-3"}})") +
      ".sig";
  rt::ProviderSecretValue secret;
  secret.access_token = " " + token + " ";
  auto ref = rt::write_connection_secret("openai", 1, secret);
  ASSERT_TRUE(ref) << ref.error().text();
  rt::ProviderCapabilityState state;
  state.provider_id = "openai";
  state.auth_mode = rt::ProviderAuthMode::kOauth;
  state.lifecycle_state = rt::ProviderLifecycleState::kConnected;
  state.generation = 1;
  state.updated_at = now_rfc3339_millis();
  state.auth = rt::ProviderAuthSnapshot{};
  state.auth->secret_ref = *ref;
  rt::ProviderAuthRegistry registry;
  registry.providers["openai"] = state;
  ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  candidates = collect_media_polish_model_candidates(config);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].api_key, token);
  EXPECT_EQ(candidates[0].account_id, "acc-3");
  // A sign-in that needs the user is that provider's skip, not a keyless candidate.
  registry.providers["openai"].lifecycle_state = rt::ProviderLifecycleState::kTokenExpired;
  ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  EXPECT_TRUE(collect_media_polish_model_candidates(config).empty());
}

TEST(TextModelCandidateRules, DisabledEntriesAndTextModels) {
  EXPECT_TRUE(is_config_entry_disabled(bj::value(false)));
  EXPECT_FALSE(is_config_entry_disabled(bj::value(true)));
  EXPECT_FALSE(is_config_entry_disabled(bj::value(nullptr)));
  EXPECT_TRUE(is_config_entry_disabled(bj::parse(R"({"connectionState":" Rate-Limited"})")));
  EXPECT_TRUE(is_config_entry_disabled(bj::parse(R"({"available":false})")));
  EXPECT_FALSE(is_config_entry_disabled(bj::parse(R"({"status":"ready"})")));
  EXPECT_FALSE(is_polish_text_model(nullptr, "chat", " third-party-image-gateway "));
  EXPECT_FALSE(is_polish_text_model(nullptr, "Kling-2", "openai-completions"));
  const auto media_kind = bj::parse(R"({"capabilityType":"视频"})");
  EXPECT_FALSE(is_polish_text_model(&media_kind, "x", "openai-completions"));
  EXPECT_EQ(split_provider_model_ref(" a / b / c "), (ProviderModelRef{"a", "b / c"}));
  EXPECT_EQ(split_provider_model_ref("a/ "), std::nullopt);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider
