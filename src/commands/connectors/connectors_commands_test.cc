// The vault commands through the real command table, and credential connects with the
// provider connection policy, the carried-over settings and the generation they commit.
#include <gtest/gtest.h>

#include "commands/connectors/connectors_commands.h"
#include "commands/connectors/credential_connect.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace auth = domain::connectors::auth;
namespace sv = domain::connectors::secret_vault;
namespace fs = std::filesystem;
using L = auth::ConnectionLifecycleState;

class VaultCommandTest : public nuvra::testing::TestEnvironment {
 protected:
  void TearDown() override {
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  void go_portable() {
    fs::create_directories(temp_path() / "portable");
    env_.set("NUVRA_PORTABLE_ROOT", (temp_path() / "portable").string());
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
};

TEST_F(VaultCommandTest, StatusUnlockMigrateAndRotateAnswerRecordsOrTheCodeAlone) {
  nuvra::testing::CommandHarness harness;
  auto status = harness.call("connection_secret_vault_get_status");
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_EQ(status.json,
            R"({"mode":"installed","currentKeyId":null,"rotationInProgress":false,)"
            R"("encryptedSecretCount":0,"legacySecretCount":0,"portableUnlocked":null})");
  EXPECT_EQ(harness.call("connection_secret_vault_unlock").error(),
            "command connection_secret_vault_unlock missing required key input");
  EXPECT_EQ(harness.call("connection_secret_vault_unlock", R"({"input":{}})").error(),
            "invalid args `input` for command `connection_secret_vault_unlock`: missing field "
            "`passphrase`");
  EXPECT_EQ(
      harness.call("connection_secret_vault_unlock", R"({"input":{"passphrase":"p"}})").error(),
      "connection_secret_vault_locked");
  auto migrated = harness.call("connection_secret_vault_migrate_legacy");
  ASSERT_TRUE(migrated.ok) << migrated.json;
  EXPECT_EQ(migrated.json, "0");
  // Installed: a given new pass phrase is ignored and the key rotates.
  auto rotated =
      harness.call("connection_secret_vault_rotate", R"({"input":{"newPassphrase":"x"}})");
  ASSERT_TRUE(rotated.ok) << rotated.json;
  auto result = from_json_text<sv::VaultRotationResult>(rotated.json);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->key_id.starts_with("vault-"));
  EXPECT_TRUE(result->resumed);
  // The commands run while the operations system mode is read-only.
  ASSERT_TRUE(harness.call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  EXPECT_TRUE(harness.call("connection_secret_vault_get_status").ok);
  EXPECT_TRUE(harness.call("connection_secret_vault_rotate").ok);
}

TEST_F(VaultCommandTest, APortableRotationNeedsANewPassPhraseBeforeTheVaultIsTouched) {
  go_portable();
  nuvra::testing::CommandHarness harness;
  for (std::string_view args : {R"({})", R"({"input":{}})", R"({"input":{"newPassphrase":""}})"}) {
    EXPECT_EQ(harness.call("connection_secret_vault_rotate", std::string(args)).error(),
              "connection_secret_vault_portable_passphrase_required")
        << args;
  }
  // A pass phrase of blanks unlocks nothing and says what is missing.
  EXPECT_EQ(
      harness.call("connection_secret_vault_unlock", R"({"input":{"passphrase":"   "}})").error(),
      "connection_secret_vault_portable_passphrase_required");
  auto unlocked =
      harness.call("connection_secret_vault_unlock", R"({"input":{"passphrase":"first phrase"}})");
  ASSERT_TRUE(unlocked.ok) << unlocked.json;
  EXPECT_NE(unlocked.json.find(R"("mode":"portable")"), std::string::npos);
  EXPECT_NE(unlocked.json.find(R"("portableUnlocked":true)"), std::string::npos);
  EXPECT_EQ(unlocked.json.find("first phrase"), std::string::npos);
  auto rotated = harness.call("connection_secret_vault_rotate",
                              R"({"input":{"newPassphrase":"second phrase"}})");
  ASSERT_TRUE(rotated.ok) << rotated.json;
  EXPECT_NE(rotated.json.find(R"("resumed":false)"), std::string::npos);
  EXPECT_EQ(rotated.json.find("second phrase"), std::string::npos);
}

class CredentialConnectTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    location_ = auth::resolve_connection_auth_registry_path();
  }
  CredentialConnect input(std::map<std::string, std::string> credentials) {
    CredentialConnect c;
    c.instance_id = "app:db";
    c.connector_id = "postgres";
    c.label = "Warehouse";
    c.credential_values = std::move(credentials);
    return c;
  }
  auth::ConnectionAuthState state(std::string id = "app:db") {
    return auth::load_connection_auth_registry(location_)->connections.at(id);
  }
  std::optional<sv::ConnectionSecretValue> secret(const auth::ConnectionAuthState& s) {
    auto read = auth::read_connection_secret(s.instance_id, s.generation, *s.auth->secret_ref);
    EXPECT_TRUE(read) << (read ? "" : read.error().text());
    return read ? *read : std::nullopt;
  }
  auth::ConnectionAuthRegistryLocation location_;
};

TEST_F(CredentialConnectTest, ValuesAreNormalizedAndThePrimarySecretChosen) {
  EXPECT_EQ(normalize_connection_credentials({{" apiKey ", " abc "}, {"  ", "x"}, {"k", " "}}),
            (std::map<std::string, std::string>{{"apiKey", "abc"}}));
  auto blank = connect_connection_with_credentials(location_, input({{"apiKey", "  "}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Connection credentials cannot be empty.");
  EXPECT_FALSE(fs::exists(location_.path));

  auto generation =
      connect_connection_with_credentials(location_, input({{"token", "t"}, {"apiKey", "k"}}));
  ASSERT_TRUE(generation) << generation.error().text();
  EXPECT_EQ(*generation, 1u);
  auth::ConnectionAuthState connected = state();
  EXPECT_EQ(connected.lifecycle_state, L::kConnected);
  EXPECT_EQ(connected.auth_kind, "api-key");
  EXPECT_EQ(connected.auth->token_type, "api-key");
  EXPECT_EQ(connected.auth->account_label, "Warehouse");
  EXPECT_FALSE(connected.auth->refresh_available);
  EXPECT_EQ(secret(connected)->access_token, "k");
  auto again =
      connect_connection_with_credentials(location_, input({{"password", "p"}, {"host", "h"}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(secret(state())->access_token, "h");
  // The earlier secret is gone once the new one is committed.
  EXPECT_EQ(sv::list_envelope_secret_ids(sv::open_connection_secret_vault())->size(), 1u);
}

TEST_F(CredentialConnectTest, SettingsCarryOverAndThePolicyRefusesWhatItMust) {
  CredentialConnect first = input({{"password", "p"}});
  first.connection_config = {{"sshHostKeyPinned", "SHA256:old"}, {"notes", "n"}, {"host", "h"}};
  ASSERT_TRUE(connect_connection_with_credentials(location_, first));
  CredentialConnect second = input({{"password", "p2"}});
  second.connection_config = {{"notes", "new"}};
  second.token_type = "  ";
  ASSERT_TRUE(connect_connection_with_credentials(location_, second));
  EXPECT_EQ(
      state().auth->connection_config,
      (std::map<std::string, std::string>{{"notes", "new"}, {"sshHostKeyPinned", "SHA256:old"}}));

  struct Case {
    std::string connector;
    std::optional<std::string> base_url;
    std::map<std::string, std::string> config;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"ai-providers",
            {},
            {},
            "provider_config_requires_dedicated_entry: Manage model credentials in AI Provider "
            "settings."},
           {"openai-codex",
            {},
            {},
            "provider_managed_connection: Use the Nuvra account or official sign-in entry."},
           {"velkora",
            {},
            {},
            "provider_managed_connection: Use the Nuvra account or official sign-in entry."},
           {"deepgram",
            "https://proxy.example.com",
            {},
            "provider_endpoint_not_supported: Use the official service endpoint. Existing "
            "connections must keep their original address."},
           {"deepgram",
            {},
            {{"other", "x"}},
            "provider_extra_not_supported: Only speech region and appKey may be supplied as extra "
            "fields."},
       }) {
    CredentialConnect refused = input({{"apiKey", "k"}});
    refused.instance_id = "app:" + c.connector;
    refused.connector_id = c.connector;
    refused.base_url = c.base_url;
    refused.connection_config = c.config;
    auto answer = connect_connection_with_credentials(location_, refused);
    ASSERT_FALSE(answer) << c.connector;
    EXPECT_EQ(answer.error().text(), c.error);
    EXPECT_FALSE(
        auth::load_connection_auth_registry(location_)->connections.contains(refused.instance_id));
  }
  // An official endpoint, and an unofficial one the connection already had.
  CredentialConnect official = input({{"apiKey", "k"}});
  official.instance_id = "app:deepgram";
  official.connector_id = "deepgram";
  official.base_url = "https://api.deepgram.com";
  ASSERT_TRUE(connect_connection_with_credentials(location_, official));
  auto registry = *auth::load_connection_auth_registry(location_);
  registry.connections.at("app:deepgram").auth->base_url = "https://legacy.example.com";
  ASSERT_TRUE(auth::save_connection_auth_registry(location_.path, registry));
  official.base_url = "https://legacy.example.com";
  EXPECT_TRUE(connect_connection_with_credentials(location_, official));
}

TEST_F(CredentialConnectTest, AFailedVaultWriteLeavesTheRaisedGenerationExchanging) {
  ASSERT_TRUE(connect_connection_with_credentials(location_, input({{"apiKey", "k"}})));
  const auto before = state();
  env_.set("NUVRA_DOGFOOD_DISABLE_KEYCHAIN", "1");
  auto failed = connect_connection_with_credentials(location_, input({{"apiKey", "k2"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection_secret_vault_locked");
  auth::ConnectionAuthState after = state();
  EXPECT_EQ(after.lifecycle_state, L::kExchanging);
  EXPECT_EQ(after.generation, before.generation + 1);
  EXPECT_EQ(after.auth->secret_ref, before.auth->secret_ref);
}

}  // namespace
}  // namespace nuvra::commands::connectors
