// Which GitHub connection a VM shell run's git access would use, by the auth registry alone:
// the candidates past the exchange, "app:github" before every other, and the chosen one's state.
#include "domain/command_runs/vm_git_credential.h"

#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/store/grant_rules.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::command_runs {
namespace {

namespace auth = connectors::auth;
using S = auth::ConnectionLifecycleState;

// Both tests work on real stores (the auth registry file, the app database, the secret vault), so
// the fixture's job is to let no process-wide state pass from one test to the next.
class VmGitCredentialTest : public ::nuvra::testing::TestEnvironment {
 protected:
  // The base class sets up first. The migration list is cleared before it is filled, so
  // registration starts from an empty list whatever ran earlier in the process.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // The cached data folder and the vault session would otherwise outlive the test that made them,
  // and the next test could read through them.
  void TearDown() override {
    storage::reset_app_migrations_for_testing();
    storage_plane::reset_caches_for_testing();
    connectors::secret_vault::reset_connection_vault_session_for_testing();
  }
};

// No grant and no secret is stored here, so "no_read_grant" is the furthest a connected choice can
// get. That makes the outcome show which connection was chosen: a connected one ends there, an
// expired or refreshing one ends in the error.
TEST_F(VmGitCredentialTest, TheChosenConnectionDecides) {
  struct Entry {
    std::string id;
    std::string connector;
    S state;
  };
  // Pending and exchanging connections are no candidates at all and count as "none". Expired,
  // failed and refreshing ones are candidates that cannot be used, and they stop the run with the
  // error.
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
    // A new registry for each case, saved as a whole, so the entries of the case before do not mix
    // in.
    auth::ConnectionAuthRegistry registry;
    for (const auto& e : c.entries) {
      auth::ConnectionAuthState state;
      state.instance_id = e.id;
      state.connector_id = e.connector;
      state.auth_kind = "oauth";
      state.lifecycle_state = e.state;
      state.updated_at = "2026-03-01T09:00:00+00:00";
      // The key repeats the instance id. The order in the table has no say in the choice:
      // "b:github" is listed before "a:github" in one case, and "a:github" is still expected.
      registry.connections[e.id] = state;
    }
    const auto location = auth::resolve_connection_auth_registry_path();
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, registry)) << c.name;
    auto got = resolve_vm_git_credential(std::nullopt, true);
    // With "a:github" refreshing and "b:github" connected the error is expected: the first
    // candidate decides, and there is no falling back to the next one.
    if (c.expected == "error") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "sandbox_git_credential_unavailable") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->kind, c.expected == "none" ? VmGitCredential::Kind::kNone
                                              : VmGitCredential::Kind::kNoReadGrant)
        << c.name;
    // A result without a usable grant must not carry a token, even though the call asked for push.
    EXPECT_TRUE(got->token.empty()) << c.name;
  }
}

// A connected GitHub connection with a read grant gives its token, trimmed, with the run's push
// flag; the same grant switched off refuses the run.
TEST_F(VmGitCredentialTest, AReadGrantGivesTheToken) {
  // Three stores must agree on "app:github" before a token comes out: the instance row with its
  // grant in the database, the secret in the vault, and the registry entry that points to the
  // secret.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec(
      "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
      "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
      "updated_at) VALUES ('app:github', 'github', 'app', 'provider-api', 'GitHub', 'configured', "
      "'oauth', '[\"repo.read\"]', '{}', 't', 't')"));
  // The grant names no project, yet the cases below ask for "proj-1": a grant without a project
  // covers that run too. The fixed id lets the later call with status "disabled" address this same
  // grant.
  auto grant = connectors::store::store_connection_grant(connectors::store::UpsertConnectionGrantInput{
      .id = std::string("grant-repo-read"),
      .instance_id = "app:github",
      .capability_id = std::string("repo.read"),
      .scope_kind = "capability",
      .scope_id = "repo.read"});
  ASSERT_TRUE(grant) << grant.error().text();

  const struct {
    const char* name;
    std::optional<std::string> access_token;
    std::optional<std::string> api_key;
    std::string expected;  // the token, or "error"
  } cases[] = {
      {"the access token, trimmed", "  gho_access  ", std::nullopt, "gho_access"},
      {"an API key before the access token", "gho_access", "ghp_key", "ghp_key"},
      {"a blank token", "   ", std::nullopt, "error"},
      {"no token at all", std::nullopt, std::nullopt, "error"},
  };
  // Each case stores its secret first, because the registry entry needs the returned reference,
  // and then saves a registry that points to it.
  for (const auto& c : cases) {
    auth::ConnectionSecretValue secret;
    secret.access_token = c.access_token;
    // The API key sits among the named credential values, not in a field of its own. When both are
    // there it wins: "ghp_key" is expected over "gho_access".
    if (c.api_key) secret.credential_values["apiKey"] = *c.api_key;
    auto ref = auth::store_connection_secret("app:github", 1, secret);
    ASSERT_TRUE(ref) << ref.error().text();
    auth::ConnectionAuthRegistry registry;
    auth::ConnectionAuthState& state = registry.connections["app:github"];
    state.instance_id = "app:github";
    state.connector_id = "github";
    state.auth_kind = "oauth";
    state.lifecycle_state = S::kConnected;
    // The same generation the secret was stored under, 1.
    state.generation = 1;
    state.updated_at = "2026-01-01T00:00:00+00:00";
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.secret_ref = *ref;
    state.auth = snapshot;
    ASSERT_TRUE(auth::save_connection_auth_registry(
        auth::resolve_connection_auth_registry_path().path, registry));
    auto got = resolve_vm_git_credential(std::string("proj-1"), true);
    // A blank token is trimmed to nothing and treated like a missing one. With a read grant in
    // place this is an error and not kNone, so the run is refused instead of going on without git
    // access.
    if (c.expected == "error") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "sandbox_git_credential_unavailable") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->kind, VmGitCredential::Kind::kToken) << c.name;
    EXPECT_EQ(got->token, c.expected) << c.name;
    EXPECT_TRUE(got->allow_push) << c.name;
  }

  // The user switched the read grant off.
  auto disabled = connectors::store::store_connection_grant(connectors::store::UpsertConnectionGrantInput{
      .id = std::string("grant-repo-read"),
      .instance_id = "app:github",
      .capability_id = std::string("repo.read"),
      .scope_kind = "capability",
      .scope_id = "repo.read",
      .status = std::string("disabled")});
  ASSERT_TRUE(disabled) << disabled.error().text();
  auto refused = resolve_vm_git_credential(std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sandbox_git_credential_unavailable");
}

}  // namespace
}  // namespace nuvra::domain::command_runs
