// The OAuth bearer of a media provider: the sign-in's state decides between a credential, none
// and the text that tells the user what to do.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/config/media_routes.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::commands::config {
namespace {

namespace rt = runtime::nuvra_runtime;

std::string token_with_account(std::optional<std::string> account) {
  const std::string claims =
      account ? R"({"https://api.openai.com/auth":{"chatgpt_account_id":")" + *account + R"("}})"
              : std::string(R"({"sub":"u"})");
  return base64url_encode_unpadded(R"({"alg":"none"})") + "." + base64url_encode_unpadded(claims) +
         ".sig";
}

struct SignIn {
  std::string lifecycle = "connected";
  bool auth = true;
  bool secret_ref = true;
  bool secret_stored = true;
  std::optional<std::string> access_token;
  std::optional<std::string> expires_at;
};

void sign_in(const std::string& key, const SignIn& s) {
  rt::ProviderCapabilityState state;
  state.provider_id = key;
  state.auth_mode = rt::ProviderAuthMode::kOauth;
  state.lifecycle_state = *from_json_text<rt::ProviderLifecycleState>("\"" + s.lifecycle + "\"");
  state.generation = 1;
  // Now: a refresh under way is not yet stale.
  state.updated_at = now_rfc3339_millis();
  if (s.auth) {
    state.auth = rt::ProviderAuthSnapshot{};
    state.auth->expires_at = s.expires_at;
    if (s.secret_ref) {
      rt::ProviderSecretValue secret;
      secret.access_token = s.access_token;
      auto ref = rt::write_connection_secret(key, 1, secret);
      ASSERT_TRUE(ref) << ref.error().text();
      if (!s.secret_stored) {
        // A well-formed reference to a secret that is not there: another uuid.
        auto other = *ref;
        other.id[0] = other.id[0] == 'a' ? 'b' : 'a';
        state.auth->secret_ref = other;
      } else {
        state.auth->secret_ref = *ref;
      }
    }
  }
  rt::ProviderAuthRegistry registry;
  registry.providers[key] = state;
  ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
}

class MediaProviderOAuthTest : public testing::TestEnvironment {};

TEST_F(MediaProviderOAuthTest, TheSignInStateDecides) {
  const std::string with_account = token_with_account("acc-7");
  const std::string without_account = token_with_account(std::nullopt);
  struct Case {
    const char* name;
    std::string provider;
    std::string key;
    std::optional<SignIn> sign_in;
    std::string error;  // empty: no error
    std::optional<std::string> token;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {"no entry", "openai", "", std::nullopt, "", std::nullopt, std::nullopt},
      {"disconnected", "openai", "openai", SignIn{.lifecycle = "disconnected"}, "", std::nullopt,
       std::nullopt},
      {"expired", "openai", "openai", SignIn{.lifecycle = "token_expired"},
       "Provider openai OAuth 当前状态为 TokenExpired，无法用于媒体生成。请在 AI Provider "
       "页面刷新或重新登录。",
       std::nullopt, std::nullopt},
      {"refreshing", "openai-codex", "openai", SignIn{.lifecycle = "refreshing"},
       "Provider openai OAuth 当前状态为 Refreshing，无法用于媒体生成。请在 AI Provider "
       "页面刷新或重新登录。",
       std::nullopt, std::nullopt},
      {"no auth state", "p", "p", SignIn{.auth = false}, "Provider p OAuth 已连接但缺少 auth state",
       std::nullopt, std::nullopt},
      {"no secret ref", "p", "p", SignIn{.secret_ref = false},
       "Provider p OAuth 已连接但缺少 secret 引用", std::nullopt, std::nullopt},
      {"secret gone", "p", "p", SignIn{.secret_stored = false, .access_token = "x"},
       "Provider p OAuth secret 已缺失，请重新登录", std::nullopt, std::nullopt},
      {"blank token", "p", "p", SignIn{.access_token = "   "},
       "Provider p OAuth secret 缺少 access token", std::nullopt, std::nullopt},
      {"codex without account", "openai-codex", "openai", SignIn{.access_token = without_account},
       "OpenAI Codex OAuth token 缺少 ChatGPT account id，请重新登录。", std::nullopt,
       std::nullopt},
      {"openai without account", "openai", "openai", SignIn{.access_token = without_account}, "",
       without_account, std::nullopt},
      {"codex with account", "openai-codex", "openai",
       SignIn{.access_token = "  " + with_account + " "}, "", with_account, "acc-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(rt::provider_auth_registry_path());
    if (c.sign_in) sign_in(c.key, *c.sign_in);
    auto got = media_provider_oauth_credential(c.provider);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    if (!c.token) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->access_token, *c.token);
    EXPECT_EQ((*got)->chatgpt_account_id, c.account);
  }
}

TEST_F(MediaProviderOAuthTest, AnExpiredConnectedSignInIsMarkedBeforeItIsRead) {
  sign_in("p", SignIn{.access_token = "tok", .expires_at = "2020-01-01T00:00:00.000Z"});
  auto got = media_provider_oauth_credential("p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Provider p OAuth 当前状态为 TokenExpired，无法用于媒体生成。请在 AI Provider "
            "页面刷新或重新登录。");
}

TEST_F(MediaProviderOAuthTest, TheRouteCredentialPrefersTheConfiguredKeyThenTheSignIn) {
  sign_in("openai", SignIn{.access_token = token_with_account("acc-1")});
  auto keyed = media_provider_api_key("openai", *json::parse(R"({"apiKey":"sk-1"})"));
  ASSERT_TRUE(keyed) << keyed.error().text();
  EXPECT_EQ(keyed->first, "sk-1");
  EXPECT_EQ(keyed->second, std::nullopt);
  auto signed_in = media_provider_api_key("openai", *json::parse("{}"));
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->first, token_with_account("acc-1"));
  EXPECT_EQ(signed_in->second, "acc-1");
}

}  // namespace
}  // namespace nuvra::commands::config
