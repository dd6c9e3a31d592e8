// Browser addresses, base URLs, revoked-device texts, and the commits refusing settings that
// another process changed meanwhile or a sign-in that was dropped.
#include "commands/cloud_account/cloud_account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "domain/connectors/auth/device_auth_gate.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/cloud_auth_lock.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::commands::cloud_account {
namespace {

TEST(CloudAccountUrls, BrowserAddressKeepsItsOwnOriginOnly) {
  struct Case {
    std::string verification, code, expected;
  };
  const std::vector<Case> cases = {
      {"https://c.example/approve?x=1&code=old&state=s0", "DC",
       "https://c.example/approve?x=1&code=DC&state=ST"},
      // Another origin, or credentials in the address, is never opened: the cloud's own page
      // takes its place.
      {"https://evil.example/approve?x=1", "DC",
       "https://c.example/connect/device?code=DC&state=ST"},
      {"https://user:pw@c.example/approve", "DC",
       "https://c.example/connect/device?code=DC&state=ST"},
      {"https://c.example:8443/approve", "DC", "https://c.example/connect/device?code=DC&state=ST"},
      {"", "DC", "https://c.example/connect/device?code=DC&state=ST"},
      {"  https://c.example/approve  ", " DC ", "https://c.example/approve?code=DC&state=ST"},
      // A relative page is the portal's own.
      {"/approve?x=2", "DC", "https://c.example/approve?x=2&code=DC&state=ST"},
      // No user code: a non-blank one the page carried.
      {"https://c.example/approve?code=carried", "",
       "https://c.example/approve?code=carried&state=ST"},
      {"https://c.example/approve?code=%20&code=second", "",
       "https://c.example/approve?code=second&state=ST"},
      // No code at all: the page carries none, not an empty one.
      {"https://c.example/approve?x=1&code=", "", "https://c.example/approve?x=1&state=ST"},
      {"", "  ", "https://c.example/connect/device?state=ST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_device_verification_url("https://c.example/", c.verification, c.code, "ST"),
              c.expected)
        << c.verification;
  }
  EXPECT_EQ(resolve_cloud_base_url("  https://a.example//  ", "https://b.example"),
            "https://a.example");
  EXPECT_EQ(resolve_cloud_base_url("", "https://b.example/"), "https://b.example");
  EXPECT_EQ(resolve_cloud_base_url("https://cloud.nuvra.io", ""), builtin_cloud_base_url());
  EXPECT_TRUE(is_device_revoked_error("  Device Has Been Revoked "));
  EXPECT_TRUE(
      is_device_revoked_error("device access revoked: this device authorization has been revoked"));
  EXPECT_FALSE(is_device_revoked_error("invalid or expired API key"));
}

class CloudAccountStoreTest : public testing::TestEnvironment {};

TEST_F(CloudAccountStoreTest, CommitsRefuseChangedSettingsAndDroppedSignIns) {
  auto pending = register_pending_device_auth("state-1");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(register_pending_device_auth(""));
  EXPECT_FALSE(register_pending_device_auth(std::string(257, 's')));
  // A newer sign-in of this process replaces the first one.
  auto second = register_pending_device_auth("state-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(verify_device_auth(*pending).error().text(), "cloud_device_auth_cancelled");
  ASSERT_TRUE(verify_device_auth(*second));

  // Another process signs in meanwhile.
  CloudAccountSettings other;
  other.verified = true;
  other.account_id = "acc-other";
  other.api_key = "nvk_other";
  ASSERT_TRUE(save_cloud_account_with_credentials(other));
  EXPECT_EQ(verify_device_auth(*second).error().text(), "cloud_device_session_changed");
  CloudAccountSettings mine = second->settings_at_start;
  mine.account_id = "acc-mine";
  {
    auto gate = domain::connectors::auth::acquire_device_auth_owner_lock();
    ASSERT_TRUE(gate);
    EXPECT_EQ(commit_device_auth_exchange(*gate, second->settings_at_start, mine).error().text(),
              "cloud_device_session_changed");
  }
  const CloudAccountSettings stored = load_cloud_account_config();
  EXPECT_EQ(stored.account_id, "acc-other");
  EXPECT_EQ(stored.api_key, "nvk_other");

  // Signing out drops the pending sign-in and the key with the settings.
  auto third = register_pending_device_auth("state-3");
  ASSERT_TRUE(third);
  ASSERT_TRUE(clear_cloud_account());
  EXPECT_EQ(verify_device_auth(*third).error().text(), "cloud_device_auth_cancelled");
  // The defaults, under a revision the save counted on.
  CloudAccountSettings cleared = load_cloud_account_config();
  EXPECT_GT(cleared.owner_revision, 0u);
  cleared.owner_revision = 0;
  EXPECT_EQ(cleared, CloudAccountSettings{});
}

TEST_F(CloudAccountStoreTest, OlderPlainKeyIsMovedOutOfTheFileOnTheNextStore) {
  std::filesystem::create_directories(storage_plane::state_dir());
  std::ofstream(storage_plane::state_dir() / "cloud-account.json")
      << R"({"verified":true,"apiKey":"nvk_plain","accountId":"a"})";
  CloudAccountSettings s = load_cloud_account_config();
  EXPECT_EQ(s.api_key, "nvk_plain");
  ASSERT_TRUE(save_cloud_account_with_credentials(s));
  std::ifstream in(storage_plane::state_dir() / "cloud-account.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("nvk_plain"), std::string::npos) << text;
  EXPECT_EQ(load_cloud_account_config().api_key, "nvk_plain");
}

// The refresh loads the account with its credentials: a plain key an earlier release left in the
// file moves into the vault at that load, before anything is asked of the cloud.
TEST_F(CloudAccountStoreTest, TheRefreshLoadMovesAnOlderPlainKeyOutOfTheFile) {
  std::filesystem::create_directories(storage_plane::state_dir());
  std::ofstream(storage_plane::state_dir() / "cloud-account.json")
      << R"({"verified":false,"apiKey":"nvk_plain_refresh","accountId":"a"})";
  auto loaded = load_and_refresh_under_refresh_lock();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->api_key, "nvk_plain_refresh");
  std::ifstream in(storage_plane::state_dir() / "cloud-account.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("nvk_plain_refresh"), std::string::npos) << text;
}

std::string cloud_account_file_text() {
  std::ifstream in(storage_plane::state_dir() / "cloud-account.json");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A plain key an earlier release left in the file moves into the vault at the load with
// migration, which takes the owner lock without waiting. While another writer holds the lock, or
// a portable vault is locked, the file stays as it is and the loaded record carries no secret.
TEST_F(CloudAccountStoreTest, TheLoadWithMigrationMovesAPlainKeyOnlyWhenItCanTakeTheAccount) {
  const std::string legacy =
      R"({"verified":true,"apiKey":"nvk_plain_legacy","gatewayToken":"gw_plain","accountId":"a"})";
  const auto write_legacy = [&] {
    std::filesystem::create_directories(storage_plane::state_dir());
    std::ofstream(storage_plane::state_dir() / "cloud-account.json") << legacy;
  };

  // Another writer holds the account: nothing moves, nothing secret is answered.
  write_legacy();
  {
    std::promise<void> taken;
    std::promise<void> done;
    std::thread writer([&] {
      auto held = storage::acquire_cloud_auth_owner_lock();
      taken.set_value();
      done.get_future().wait();
    });
    taken.get_future().wait();
    const CloudAccountSettings busy = load_cloud_account_with_migration();
    done.set_value();
    writer.join();
    EXPECT_EQ(busy.account_id, "a");
    EXPECT_EQ(busy.api_key, "");
    EXPECT_EQ(busy.gateway_token, "");
    EXPECT_EQ(busy.credential_state, CloudCredentialState::kUnavailable);
    EXPECT_EQ(cloud_account_file_text(), legacy);
  }

  // Free: the file loses both secrets and names the vault's, which the record carries.
  const CloudAccountSettings moved = load_cloud_account_with_migration();
  EXPECT_EQ(moved.api_key, "nvk_plain_legacy");
  EXPECT_EQ(moved.gateway_token, "gw_plain");
  EXPECT_EQ(moved.credential_state, CloudCredentialState::kReady);
  ASSERT_TRUE(moved.credential_ref);
  const std::string text = cloud_account_file_text();
  EXPECT_FALSE(text.contains("nvk_plain_legacy")) << text;
  EXPECT_FALSE(text.contains("gw_plain")) << text;
  EXPECT_TRUE(text.contains("\"credentialStorageVersion\": 1")) << text;
  EXPECT_EQ(load_cloud_account_config().credential_ref, moved.credential_ref);

  // A portable vault without its pass phrase: the migration waits for the unlock.
  const std::filesystem::path root = temp_path() / "portable";
  std::filesystem::create_directories(root);
  env_.unset("NUVRA_DATA_DIR");
  env_.set("NUVRA_PORTABLE_ROOT", root.string());
  storage_plane::reset_caches_for_testing();
  secret_vault::reset_connection_vault_session_for_testing();
  ASSERT_TRUE(open_cloud_credential_vault().portable);
  write_legacy();
  const CloudAccountSettings locked = load_cloud_account_with_migration();
  EXPECT_EQ(locked.api_key, "");
  EXPECT_EQ(locked.credential_state, CloudCredentialState::kMigrationRequired);
  EXPECT_EQ(cloud_account_file_text(), legacy);
  auto unlocked = unlock_cloud_credential_storage("correct horse");
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  EXPECT_EQ(unlocked->state, "ready");
  EXPECT_FALSE(cloud_account_file_text().contains("nvk_plain_legacy"));
  EXPECT_EQ(load_cloud_account_with_migration().api_key, "nvk_plain_legacy");
  env_.unset("NUVRA_PORTABLE_ROOT");
  storage_plane::reset_caches_for_testing();
  secret_vault::reset_connection_vault_session_for_testing();
}

// A sign-out (an unverified account stored without secrets) leaves the vault empty: the entry
// the file named and one that nothing names any more.
TEST_F(CloudAccountStoreTest, ASignOutEmptiesTheVault) {
  CloudAccountSettings signed_in;
  signed_in.verified = true;
  signed_in.account_id = "acc-out";
  signed_in.api_key = "nvk_sign_out_0001";
  ASSERT_TRUE(save_cloud_account_with_credentials(signed_in));
  const secret_vault::SecretVault vault = open_cloud_credential_vault();
  ASSERT_TRUE(store_cloud_credentials(vault, CloudCredentials{.api_key = "nvk_orphan_0001"}));
  auto before = secret_vault::list_envelope_secret_ids(vault);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 2u);
  ASSERT_TRUE(save_cloud_account_with_credentials(CloudAccountSettings{}));
  auto after = secret_vault::list_envelope_secret_ids(vault);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->empty());
  EXPECT_FALSE(load_cloud_account_config().credential_ref);
  // The next sign-in stores again.
  ASSERT_TRUE(save_cloud_account_with_credentials(signed_in));
  EXPECT_EQ(load_cloud_account_config().api_key, "nvk_sign_out_0001");
}

// The key store of an earlier release, noting the key ids it is given.
class NotingKeyStore final : public secret_vault::VaultKeyStore {
 public:
  std::string_view service() const override { return store_.service(); }
  secret_vault::VaultKeyRead read_vault_key(std::string_view account) const override {
    return store_.read_vault_key(account);
  }
  bool write_vault_key(std::string_view account, std::string_view key) const override {
    written.emplace_back(account);
    return store_.write_vault_key(account, key);
  }
  bool delete_vault_key(std::string_view account) const override {
    return store_.delete_vault_key(account);
  }
  mutable std::vector<std::string> written;

 private:
  secret_vault::PlatformCredentialKeyStore store_{"com.nuvra.cloud-account-vault"};
};

TEST_F(CloudAccountStoreTest, AVaultKeyUnderTheEarlierServiceNameMovesOnce) {
  namespace sv = secret_vault;
  const auto earlier = std::make_shared<NotingKeyStore>();
  const sv::SecretVault old_layout = sv::open_secret_vault_with(
      storage_plane::secrets_dir() / "cloud-account", earlier, false, nullptr);
  const CloudCredentials credentials{"nvk_moved_key_01", "gateway-token-01", std::nullopt};
  auto ref = store_cloud_credentials(old_layout, credentials);
  ASSERT_TRUE(ref) << ref.error().text();
  ASSERT_EQ(earlier->written.size(), 1u);
  const std::string key_id = earlier->written.front();

  auto read = read_cloud_credentials(open_cloud_credential_vault(), *ref);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, credentials);
  // Under the current name only, and still readable from there.
  const sv::PlatformCredentialKeyStore current{std::string(sv::kCloudCredentialVaultService)};
  EXPECT_EQ(current.read_vault_key(key_id).kind, sv::VaultKeyRead::Kind::kPresent);
  EXPECT_EQ(earlier->read_vault_key(key_id).kind, sv::VaultKeyRead::Kind::kMissing);
  auto again = read_cloud_credentials(open_cloud_credential_vault(), *ref);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, credentials);
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
