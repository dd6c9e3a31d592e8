// Which credential a connection test presents, from the configured key down to the OpenAI
// sign-in of the Codex provider, with the message of each missing piece.
#include "commands/diagnostics/probe_credentials.h"

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace rt = runtime::nuvra_runtime;

// Each test starts from its own environment, so a registry or secret written by one does not show
// up in another.
class ProbeCredentialsTest : public testing::TestEnvironment {
 protected:
  // Writes a registry holding just the "openai" entry, replacing what an earlier call in the same
  // test wrote. The secret reference is never set, so even a connected sign-in stops at that
  // piece.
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
    // ASSERT_TRUE returns from this helper only, which is why it has to be a void method; the
    // calling test goes on after a failure.
    ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  }
  // Builds a token in the three-part JWT layout, with the account claim in the middle part as
  // unpadded base64url. No real signature is needed because the account id is read from the
  // claims.
  static std::string token_with_account(std::string_view account) {
    const std::string claims = R"({"https://api.openai.com/auth":{"chatgpt_account_id":")" +
                               std::string(account) + R"("}})";
    return "e30." + base64url_encode_unpadded(claims) + ".sig";
  }
};

TEST_F(ProbeCredentialsTest, AConfiguredKeyComesFirstAndCarriesACodexAccount) {
  // The spaces show that the key is trimmed. With a non-Codex API type the account is not looked
  // for.
  auto plain = resolve_probe_credential("openai", "  sk-1 ", "openai-completions");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->token, "sk-1");
  EXPECT_EQ((*plain)->account_id, std::nullopt);
  const std::string token = token_with_account("acct-9");
  // The provider id is not the Codex one; the API type alone makes the account be read.
  auto codex = resolve_probe_credential("custom", token, "openai-codex-responses");
  ASSERT_TRUE(codex && *codex);
  EXPECT_EQ((*codex)->account_id, "acct-9");
  // A key without the claim still counts; the Codex headers refuse it later.
  auto bare = resolve_probe_credential("openai-codex", "sk-2", "x");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->account_id, std::nullopt);
}

TEST_F(ProbeCredentialsTest, WithoutAKeyOnlyTheCodexProviderLooksForTheSignIn) {
  // A key of blanks counts as none, and with no sign-in stored the answer is empty, not an error.
  auto none = resolve_probe_credential("anthropic", "   ", "anthropic-messages");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // The environment has no registry entry yet, so the first missing piece is the connection
  // itself.
  EXPECT_EQ(resolve_probe_credential("openai-codex", std::nullopt, "x").error().text(),
            "OpenAI Codex OAuth 尚未连接，请先在 Provider 页面登录。");
  // The steps below move one piece further along the chain each time: state, then auth, then
  // secret reference.
  signin(rt::ProviderLifecycleState::kTokenExpired, true);
  EXPECT_EQ(resolve_probe_credential("openai-codex", " ", "x").error().text(),
            "OpenAI Codex OAuth 当前状态为 TokenExpired，请刷新或重新登录。");
  signin(rt::ProviderLifecycleState::kConnected, false);
  // Here the API type, not the provider id, leads to the Codex sign-in.
  EXPECT_EQ(resolve_probe_credential("x", std::nullopt, "openai-codex-responses").error().text(),
            "OpenAI Codex OAuth 已连接但缺少 auth state");
  // An empty snapshot gets through the expiry pass still connected, so the failure comes from the
  // missing reference.
  signin(rt::ProviderLifecycleState::kConnected, true);
  EXPECT_EQ(resolve_probe_credential("openai-codex", std::nullopt, "x").error().text(),
            "OpenAI Codex OAuth 已连接但缺少 secret 引用");
}

// A provider signed in with an API key: its key is used only when the stored reference names
// that provider and generation; a sign-in whose secret is gone or holds no key yields none.
TEST_F(ProbeCredentialsTest, ASignedInKeyMustBeBoundToItsProviderAndGeneration) {
  // Written with spaces but expected as "k-4", so the stored key must come back trimmed.
  auto with_key =
      rt::write_connection_secret("acme", 4, rt::ProviderSecretValue{{}, " k-4 ", {}, {}});
  // Same provider and generation as the first secret, but it holds no API key.
  auto without_key =
      rt::write_connection_secret("acme", 4, rt::ProviderSecretValue{{}, {}, "at", {}});
  // These two break the binding in one respect each: the generation is 3 instead of 4, or the
  // provider is zeta instead of acme.
  auto older = rt::write_connection_secret("acme", 3, rt::ProviderSecretValue{{}, "k-3", {}, {}});
  auto other = rt::write_connection_secret("zeta", 4, rt::ProviderSecretValue{{}, "k-z", {}, {}});
  ASSERT_TRUE(with_key && without_key && older && other);
  // Well formed and bound to acme at generation 4, but no secret was written under it. It
  // separates a lost secret, which yields nothing, from a malformed reference, which is refused.
  const std::string gone = "acme-4-00000000-0000-4000-8000-000000000000";
  // An empty error with no token means the call succeeds and finds nothing. An empty error with a
  // token means that token must come back.
  struct Case {
    std::string name;
    rt::ProviderAuthMode mode;
    rt::ProviderLifecycleState state;
    std::optional<std::string> ref;
    std::optional<std::string> token;  // nullopt: no credential
    std::string error;                 // non-empty: refused
  } cases[] = {
      {"bound key", rt::ProviderAuthMode::kApiKey, rt::ProviderLifecycleState::kConnected,
       with_key->id, "k-4", ""},
      {"older generation",
       rt::ProviderAuthMode::kApiKey,
       rt::ProviderLifecycleState::kConnected,
       older->id,
       {},
       "Provider Auth secret 绑定不匹配，已阻止使用凭证"},
      {"other provider",
       rt::ProviderAuthMode::kApiKey,
       rt::ProviderLifecycleState::kConnected,
       other->id,
       {},
       "Provider Auth secret 绑定不匹配，已阻止使用凭证"},
      {"malformed reference",
       rt::ProviderAuthMode::kApiKey,
       rt::ProviderLifecycleState::kConnected,
       "acme-4-not-a-uuid",
       {},
       "Provider Auth secret 引用无效，已阻止使用凭证"},
      {"secret gone",
       rt::ProviderAuthMode::kApiKey,
       rt::ProviderLifecycleState::kConnected,
       gone,
       {},
       ""},
      {"secret without key",
       rt::ProviderAuthMode::kApiKey,
       rt::ProviderLifecycleState::kConnected,
       without_key->id,
       {},
       ""},
      {"oauth mode",
       rt::ProviderAuthMode::kOauth,
       rt::ProviderLifecycleState::kConnected,
       with_key->id,
       {},
       ""},
      {"not connected",
       rt::ProviderAuthMode::kApiKey,
       rt::ProviderLifecycleState::kError,
       with_key->id,
       {},
       ""},
      {"no reference",
       rt::ProviderAuthMode::kApiKey,
       rt::ProviderLifecycleState::kConnected,
       {},
       {},
       ""},
  };
  // The secrets are written once above; the registry is rewritten for every case, so only the
  // entry differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ProviderAuthRegistry registry;
    rt::ProviderCapabilityState& entry = registry.providers["acme"];
    entry.provider_id = "acme";
    entry.auth_mode = c.mode;
    entry.lifecycle_state = c.state;
    // The generation that with_key was written for; the references to other generations are
    // measured against it.
    entry.generation = 4;
    entry.auth = rt::ProviderAuthSnapshot{};
    // Without a reference the auth snapshot still exists, which makes "no reference" a case of its
    // own.
    if (c.ref) entry.auth->secret_ref = rt::ProviderSecretRef{*c.ref, "2026-01-01T00:00:00Z"};
    entry.updated_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(rt::write_provider_auth_registry(rt::provider_auth_registry_path(), registry));
    // The blank key forces the lookup past the configured key, and the plain API type keeps the
    // Codex sign-in out of it.
    auto got = resolve_probe_credential("acme", "  ", "openai-completions");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    // Prints the refusal text when a case that should succeed is refused.
    ASSERT_TRUE(got) << got.error().text();
    if (!c.token) {
      EXPECT_EQ(*got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->token, *c.token);
    // An account id belongs to the Codex paths; a stored provider key comes back without one.
    EXPECT_EQ((*got)->account_id, std::nullopt);
  }
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
