// The vault's operations: reads of missing and legacy secrets, the in-place move of a legacy
// file, inserts, deletes, the status, the legacy migration, the purge and the process session.
#include <gtest/gtest.h>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/secret_vault/vault_test_support.h"
#include "platform/environment.h"
#include "storage_plane/data_dir.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

using test_support::has_code;
using test_support::VaultTest;
namespace fs = std::filesystem;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Runs the operations on the fixture's vault and checks both the answer and what is on disk.
// Legacy files are planted by writing plaintext straight into the vault directory, past the
// vault's own functions. Where a call must refuse a legacy file, the test usually compares the
// file's text as well, to show that nothing was moved or lost. The last two tests change the
// environment and state held by the process, so they reset both around their checks.
constexpr std::string_view kPlainLegacy =
    R"({"accessToken":"legacy-at","credentialValues":{"k":"v"}})";

// Instance "app:db", generation 4 and reference "db-secret" are fixed, so a case causes a mismatch
// through the binding it reads with. The secret is inserted as raw JSON and must be a complete
// object.
std::string local_api_record(std::string_view kind, std::string_view secret) {
  return std::string(R"({"version":1,"kind":")") + std::string(kind) +
         R"(","instanceId":"app:db","generation":4,"secretRefId":"db-secret","secret":)" +
         std::string(secret) + "}";
}

TEST_F(VaultTest, MissingSecretsReadAsNone) {
  auto read = read_connection_secret(vault_, "nothing-here", SecretBinding{"a", 1});
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  // An id that would leave the directory is refused as a path; it is not reported as a missing
  // secret.
  EXPECT_TRUE(has_code(read_connection_secret(vault_, "../registry", std::nullopt).error(),
                       SecretVaultError::kIntegrityFailed));
  EXPECT_FALSE(*connection_secret_exists(vault_, "nothing-here"));
  EXPECT_TRUE(delete_connection_secret(vault_, "nothing-here"));
}

// Follows one file through its life: refused without a binding, protected from an insert, sealed
// by a bound read, and then readable without a binding.
TEST_F(VaultTest, ALegacyPlainValueMovesIntoAnEnvelopeOnlyUnderABinding) {
  write_file(file("plain"), kPlainLegacy);
  auto unbound = read_connection_secret(vault_, "plain", std::nullopt);
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(has_code(unbound.error(), SecretVaultError::kLegacyMigrationRequired));
  EXPECT_EQ(read_file(file("plain")), kPlainLegacy);
  // Existence does not depend on the form, so a legacy file counts, which is also why the insert
  // below finds the name taken.
  EXPECT_TRUE(*connection_secret_exists(vault_, "plain"));
  EXPECT_TRUE(has_code(insert_connection_secret(vault_, "a", 1, "plain", token("x")).error(),
                       SecretVaultError::kIntegrityFailed));
  EXPECT_EQ(read_file(file("plain")), kPlainLegacy);

  auto bound = read_connection_secret(vault_, "plain", SecretBinding{"app:mail", 6});
  ASSERT_TRUE(bound && *bound) << (bound ? "none" : bound.error().text());
  EXPECT_EQ((*bound)->access_token, "legacy-at");
  auto envelope = read_secret_envelope(vault_, "plain");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->aad.instance_id, "app:mail");
  EXPECT_EQ(envelope->aad.generation, 6u);
  // The file keeps its name, so its text is searched to prove that the plaintext token is gone.
  EXPECT_EQ(read_file(file("plain")).find("legacy-at"), std::string::npos);
  // The same unbound read that failed at the start now succeeds, because the file is an envelope
  // and needs no migration.
  auto plain_read = read_connection_secret(vault_, "plain", std::nullopt);
  ASSERT_TRUE(plain_read && *plain_read);
  EXPECT_EQ((*plain_read)->credential_values.at("k"), "v");
}

TEST_F(VaultTest, LegacyLocalApiRecordsAreCheckedBeforeTheyMove) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<SecretBinding> expected;
    std::optional<SecretVaultError> kind;  // nothing: moved
  };
  // The record itself says generation 4, so a binding with 5 is refused. The case without a
  // binding holds a valid record, so the missing binding is the only thing that can stop it.
  const std::vector<Case> cases = {
      {"another kind", local_api_record("other", R"({"accessToken":"a"})"),
       SecretBinding{"app:db", 4}, SecretVaultError::kIntegrityFailed},
      {"an empty secret",
       local_api_record("local-api-credential", R"({"accessToken":null,"credentialValues":{}})"),
       SecretBinding{"app:db", 4}, SecretVaultError::kIntegrityFailed},
      {"another generation", local_api_record("local-api-credential", R"({"accessToken":"a"})"),
       SecretBinding{"app:db", 5}, SecretVaultError::kIntegrityFailed},
      {"no binding", local_api_record("local-api-credential", R"({"accessToken":"a"})"),
       std::nullopt, SecretVaultError::kLegacyMigrationRequired},
      {"not json", "{", SecretBinding{"app:db", 4}, SecretVaultError::kDecryptFailed},
      {"its own binding", local_api_record("local-api-credential", R"({"accessToken":"a"})"),
       SecretBinding{"app:db", 4}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case writes the file anew, so no case depends on what the one before left behind.
    write_file(file("db-secret"), c.text);
    auto read = read_connection_secret(vault_, "db-secret", c.expected);
    if (c.kind) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(has_code(read.error(), *c.kind)) << c.name;
      // A refused record must stay exactly as written, since it may be the only copy of the
      // secret.
      EXPECT_EQ(read_file(file("db-secret")), c.text) << c.name;
    } else {
      ASSERT_TRUE(read && *read) << c.name;
      EXPECT_EQ((*read)->access_token, "a");
      EXPECT_TRUE(read_secret_envelope(vault_, "db-secret")) << c.name;
    }
  }
}

// Goes from an empty vault, through one envelope beside one legacy file, to a damaged key file and
// finally a held lock.
TEST_F(VaultTest, TheStatusCountsWithoutTheLockAndToleratesAnUnreadableKeyFile) {
  auto empty = connection_vault_status(vault_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_json_text(*empty),
            R"({"mode":"installed","currentKeyId":null,"rotationInProgress":false,)"
            R"("encryptedSecretCount":0,"legacySecretCount":0,"portableUnlocked":null})");
  // The first secret also brings the vault its first key, which is why the key id is null above
  // and set below.
  ASSERT_TRUE(create_connection_secret(vault_, "a", 1, token("1")));
  write_file(file("plain"), kPlainLegacy);
  auto status = connection_vault_status(vault_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_key_id, current_key());
  EXPECT_EQ(status->encrypted_secret_count, 1u);
  EXPECT_EQ(status->legacy_secret_count, 1u);
  // Only the key id is lost to a damaged key file; the call itself must still succeed.
  write_file(dir() / kVaultKeyFile, "not json");
  status = connection_vault_status(vault_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->current_key_id);
  // The lock has to stay in this variable until the end, so that the status is asked for while it
  // is held.
  auto held = lock_connection_vault(vault_);
  ASSERT_TRUE(held);
  EXPECT_TRUE(connection_vault_status(vault_));
}

// No file named "plain" exists when the migration starts. Its first lock puts the backup back
// under that name; the scan then finds it and seals it, giving a count of 1 and no legacy file
// left.
TEST_F(VaultTest, TheMigrationFinishesAFileAKilledWriteLeftOnlyInItsBackup) {
  // A write killed between its two renames: the legacy file is only in its backup.
  write_file(file("plain").parent_path() / "plain.0b8a3c5e-2f4d-4c6b-9a1e-7d3f5b2c8e90.bak",
             kPlainLegacy);
  // The order is instance id, secret id, generation.
  const std::vector<LegacySecretBinding> bindings = {{"app:mail", "plain", 6}};
  auto migrated = migrate_legacy_connection_secrets(vault_, bindings);
  ASSERT_TRUE(migrated) << migrated.error().text();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_EQ(*count_legacy_secret_files(vault_), 0u);
  EXPECT_TRUE(read_secret_envelope(vault_, "plain"));
}

TEST_F(VaultTest, TheMigrationSealsNamedLegacyFilesAndRefusesUnnamedOnes) {
  write_file(file("plain"), kPlainLegacy);
  // With no bindings nothing is sealed, and the one legacy file still there makes the call fail.
  auto nothing = migrate_legacy_connection_secrets(vault_, {});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(has_code(nothing.error(), SecretVaultError::kLegacyMigrationRequired));
  EXPECT_EQ(read_file(file("plain")), kPlainLegacy);

  auto sealed = create_connection_secret(vault_, "app:z", 2, token("z"));
  ASSERT_TRUE(sealed);
  write_file(file("db-secret"), local_api_record("local-api-credential", R"({"accessToken":"a"})"));
  // Covers each way a binding can go: "plain" and "db-secret" are legacy and move, the created
  // secret is already an envelope, and the last has no file. That makes 2 moved, and 3 envelopes
  // with the created one.
  const std::vector<LegacySecretBinding> bindings = {{"app:mail", "plain", 6},
                                                     {"app:z", sealed->id, 2},
                                                     {"app:db", "db-secret", 4},
                                                     {"app:gone", "no-such-file", 1}};
  auto migrated = migrate_legacy_connection_secrets(vault_, bindings);
  ASSERT_TRUE(migrated) << migrated.error().text();
  EXPECT_EQ(*migrated, 2u);
  EXPECT_EQ(*count_legacy_secret_files(vault_), 0u);
  EXPECT_EQ(list_envelope_secret_ids(vault_)->size(), 3u);
  // Running it again finds only envelopes and the missing file, so it moves nothing and still
  // succeeds.
  EXPECT_EQ(*migrate_legacy_connection_secrets(vault_, bindings), 0u);
  // "CON" is a reserved device name on Windows; the id is refused when its path is formed, before
  // a file is looked for.
  EXPECT_TRUE(has_code(
      migrate_legacy_connection_secrets(vault_, std::vector<LegacySecretBinding>{{"a", "CON", 1}})
          .error(),
      SecretVaultError::kIntegrityFailed));
}

TEST_F(VaultTest, APurgeLeavesOnlyTheLockFileAndDropsTheKeys) {
  ASSERT_TRUE(create_connection_secret(vault_, "a", 1, token("1")));
  write_file(file("plain"), kPlainLegacy);
  // A rotation refuses while a legacy file is present, so the bound read below has to seal it
  // first.
  EXPECT_TRUE(
      has_code(rotate_vault_key(vault_).error(), SecretVaultError::kLegacyMigrationRequired));
  ASSERT_TRUE(read_connection_secret(vault_, "plain", SecretBinding{"a", 1}));
  ASSERT_TRUE(rotate_vault_key(vault_));
  // The purge removes regular files only, so this directory must survive beside the lock file.
  fs::create_directories(dir() / "sub");
  ASSERT_TRUE(purge_connection_vault(vault_));
  EXPECT_EQ(nuvra::testing::names_in(dir()),
            (std::set<std::string>{std::string(kVaultLockFile), "sub"}));
  // The keys must be gone from the credential store as well, the one from before the rotation
  // included.
  EXPECT_TRUE(nuvra::testing::names_in(standin_root() / "credential-store" / "entries").empty());
}

// The session lives as long as the process, so it is reset before each part and at the end, to
// keep a pass phrase from reaching another test.
TEST_F(VaultTest, TheProcessSessionTakesThePassPhraseOutOfTheEnvironment) {
  reset_connection_vault_session_for_testing();
  env_.set(kVaultPassphraseVariable, "from the environment");
  auto session = init_connection_vault_session();
  EXPECT_FALSE(platform::env_raw_text(kVaultPassphraseVariable));
  EXPECT_EQ(session->read().value(), "from the environment");
  // A second call returns the same session object, although the variable is no longer there to
  // read.
  EXPECT_EQ(init_connection_vault_session(), session);
  reset_connection_vault_session_for_testing();
  // A value of blanks counts as no pass phrase, yet the variable is removed all the same.
  env_.set(kVaultPassphraseVariable, "   ");
  EXPECT_FALSE(init_connection_vault_session()->read().value());
  EXPECT_FALSE(platform::env_raw_text(kVaultPassphraseVariable));
  reset_connection_vault_session_for_testing();
}

TEST_F(VaultTest, TheConnectionVaultIsPortableExactlyUnderAPortableRoot) {
  SecretVault installed = open_connection_secret_vault();
  EXPECT_FALSE(installed.portable);
  EXPECT_EQ(installed.directory, data_dir() / "secrets" / "connection-auth");
  EXPECT_EQ(installed.key_store->service(), kConnectionVaultService);
  fs::create_directories(temp_path() / "portable");
  env_.set("NUVRA_PORTABLE_ROOT", (temp_path() / "portable").string());
  // The storage paths and the session are kept between calls, so both are reset after the variable
  // changes, and again once it is unset.
  storage_plane::reset_caches_for_testing();
  reset_connection_vault_session_for_testing();
  SecretVault portable = open_connection_secret_vault();
  EXPECT_TRUE(portable.portable);
  env_.unset("NUVRA_PORTABLE_ROOT");
  storage_plane::reset_caches_for_testing();
  reset_connection_vault_session_for_testing();
}

}  // namespace
}  // namespace nuvra::domain::connectors::secret_vault
