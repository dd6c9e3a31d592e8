// Which GitHub connection a VM shell run's git access would use, by the auth registry alone:
// the candidates past the exchange, "app:github" before every other, and the chosen one's state.
#include "domain/command_runs/vm_git_credential.h"

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "testing/test_environment.h"

namespace nuvra::domain::command_runs {
namespace {

namespace auth = connectors::auth;
using S = auth::ConnectionLifecycleState;

class VmGitCredentialTest : public ::nuvra::testing::TestEnvironment {};

TEST_F(VmGitCredentialTest, TheChosenConnectionDecides) {
  struct Entry {
    std::string id;
    std::string connector;
    S state;
  };
  const struct {
    const char* name;
    std::vector<Entry> entries;
    // "error", "none" or "no_read_grant" (a connected choice without any grant).
    std::string expected;
  } cases[] = {
      {"nothing stored", {}, "none"},
      {"another connector only", {{"app:gitlab", "gitlab", S::kConnected}}, "none"},
      {"a GitHub connection still pending", {{"app:github", "github", S::kPending}}, "none"},
      {"a GitHub connection still exchanging", {{"app:github", "github", S::kExchanging}}, "none"},
      {"an expired GitHub token", {{"app:github", "github", S::kTokenExpired}}, "error"},
      {"a GitHub connection in error", {{"work", "github", S::kError}}, "error"},
      // "app:github" is chosen although "a:github" sorts before it.
      {"app:github first",
       {{"a:github", "github", S::kTokenExpired}, {"app:github", "github", S::kConnected}},
       "no_read_grant"},
      {"then by instance id",
       {{"b:github", "github", S::kTokenExpired}, {"a:github", "github", S::kConnected}},
       "no_read_grant"},
      {"the first by id is refreshing",
       {{"a:github", "github", S::kRefreshing}, {"b:github", "github", S::kConnected}},
       "error"},
  };
  for (const auto& c : cases) {
    auth::ConnectionAuthRegistry registry;
    for (const auto& e : c.entries) {
      auth::ConnectionAuthState state;
      state.instance_id = e.id;
      state.connector_id = e.connector;
      state.auth_kind = "oauth";
      state.lifecycle_state = e.state;
      state.updated_at = "2026-03-01T09:00:00+00:00";
      registry.connections[e.id] = state;
    }
    const auto location = auth::resolve_connection_auth_registry_path();
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, registry)) << c.name;
    auto got = resolve_vm_git_credential(std::nullopt, true);
    if (c.expected == "error") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "sandbox_git_credential_unavailable") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->kind, c.expected == "none" ? VmGitCredential::Kind::kNone
                                              : VmGitCredential::Kind::kNoReadGrant)
        << c.name;
    EXPECT_TRUE(got->token.empty()) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::command_runs
