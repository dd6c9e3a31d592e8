// Which credential a connection test presents, from the configured key down to the OpenAI
// sign-in of the Codex provider, with the message of each missing piece.
#include "commands/diagnostics/probe_credentials.h"

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace rt = runtime::nuvra_runtime;

class ProbeCredentialsTest : public testing::TestEnvironment {
 protected:
  void signin(rt::ProviderLifecycleState state, bool with_auth) {
    rt::ProviderAuthRegistry registry;
    rt::ProviderCapabilityState entry;
    entry.provider_id = "openai";
    entry.auth_mode = rt::ProviderAuthMode::kOauth;
    entry.lifecycle_state = state;
    entry.generation = 1;
    if (with_auth) entry.auth = rt::ProviderAuthSnapshot{};
    entry.updated_at = "2026-01-01T00:00:00Z";
    registry.providers["openai"] = entry;
    ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  }
  static std::string token_with_account(std::string_view account) {
    const std::string claims = R"({"https://api.openai.com/auth":{"chatgpt_account_id":")" +
                               std::string(account) + R"("}})";
    return "e30." + base64url_encode_unpadded(claims) + ".sig";
  }
};

TEST_F(ProbeCredentialsTest, AConfiguredKeyComesFirstAndCarriesACodexAccount) {
  auto plain = resolve_probe_credential("openai", "  sk-1 ", "openai-completions");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->token, "sk-1");
  EXPECT_EQ((*plain)->account_id, std::nullopt);
  const std::string token = token_with_account("acct-9");
  auto codex = resolve_probe_credential("custom", token, "openai-codex-responses");
  ASSERT_TRUE(codex && *codex);
  EXPECT_EQ((*codex)->account_id, "acct-9");
  // A key without the claim still counts; the Codex headers refuse it later.
  auto bare = resolve_probe_credential("openai-codex", "sk-2", "x");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->account_id, std::nullopt);
}

TEST_F(ProbeCredentialsTest, WithoutAKeyOnlyTheCodexProviderLooksForTheSignIn) {
  auto none = resolve_probe_credential("anthropic", "   ", "anthropic-messages");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(resolve_probe_credential("openai-codex", std::nullopt, "x").error().text(),
            "OpenAI Codex OAuth 尚未连接，请先在 Provider 页面登录。");
  signin(rt::ProviderLifecycleState::kTokenExpired, true);
  EXPECT_EQ(resolve_probe_credential("openai-codex", " ", "x").error().text(),
            "OpenAI Codex OAuth 当前状态为 TokenExpired，请刷新或重新登录。");
  signin(rt::ProviderLifecycleState::kConnected, false);
  EXPECT_EQ(resolve_probe_credential("x", std::nullopt, "openai-codex-responses").error().text(),
            "OpenAI Codex OAuth 已连接但缺少 auth state");
  signin(rt::ProviderLifecycleState::kConnected, true);
  EXPECT_EQ(resolve_probe_credential("openai-codex", std::nullopt, "x").error().text(),
            "OpenAI Codex OAuth 已连接但缺少 secret 引用");
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
