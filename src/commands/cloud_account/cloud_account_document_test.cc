// The settings document: its keys in order, the strict reader, the revision and sign-in
// generation the save counts, the marker, no secret in the file, the cloud origin check, and
// saves killed midway leaving a whole document.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/cloud_account/cloud_account.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

fs::path document() { return storage_plane::state_dir() / "cloud-account.json"; }

CloudAccountSettings signed_in(std::string account) {
  CloudAccountSettings s;
  s.verified = true;
  s.api_key = std::string(cloud_api_key_prefix()) + "_secret_key";
  s.gateway_token = "gw-secret-token";
  s.cloud_base_url = "https://c.example";
  s.portal_base_url = "https://c.example";
  s.account_id = std::move(account);
  s.device_id = "dev_1";
  s.has_gateway = true;
  s.gateway_base_url = "https://gw.example";
  s.velkora_user_id = 7;
  return s;
}

class CloudAccountDocumentTest : public testing::TestEnvironment {};

TEST_F(CloudAccountDocumentTest, KeysInOrderAndNoSecret) {
  ASSERT_TRUE(store_cloud_account_settings(signed_in("acc-1")));
  const std::string text = testing::read_file(document());
  EXPECT_FALSE(text.contains("_secret_key"));
  EXPECT_FALSE(text.contains("gw-secret-token"));
  EXPECT_TRUE(text.contains("\n  \"ownerRevision\": 1,\n"));  // pretty, two spaces
  std::vector<std::string> keys;
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed && parsed->is_object()) << text;
  for (const auto& kv : parsed->get_object()) keys.emplace_back(kv.key());
  const std::vector<std::string> expected = {
      "ownerRevision", "ownerLoginGeneration", "cloudBaseUrl", "portalBaseUrl", "verified",
      "accountId", "userId", "userName", "userEmail", "userAvatar", "organizationId",
      "workspaceId", "workspaceName", "memberRole", "membershipRevision", "membershipSource",
      "membershipUpdatedAt", "workspaceSyncStatus", "hasGateway", "gatewayBaseUrl",
      "gatewayExpiresAt", "credentialRef", "credentialStorageVersion", "credentialState",
      "velkoraUserId", "gatewayTokenId", "planCode", "accessStatus", "expiresAt", "deviceLimit",
      "updateChannel", "deviceId", "appVersion", "buildFlavor", "osPlatform", "osArch",
      "lastSeenAt"};
  // The 39 keys less the two secrets, which a save never writes.
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");
  // The secrets come back from the vault.
  const CloudAccountSettings loaded = load_cloud_account_config();
  EXPECT_EQ(loaded.api_key, signed_in("").api_key);
  EXPECT_EQ(loaded.gateway_token, "gw-secret-token");
  EXPECT_TRUE(loaded.has_gateway);
  EXPECT_EQ(loaded.velkora_user_id, 7);
}

TEST_F(CloudAccountDocumentTest, RevisionAndSignInGeneration) {
  CloudAccountSettings s = signed_in("acc-1");
  s.owner_revision = 99;  // the caller's revision plays no part
  ASSERT_TRUE(save_cloud_account_config(s));
  const CloudAccountSettings first = read_cloud_account_document();
  EXPECT_EQ(first.owner_revision, 1u);
  EXPECT_EQ(first.owner_login_generation.size(), 36u);
  // The same sign-in saved again keeps its generation.
  ASSERT_TRUE(save_cloud_account_config(first));
  const CloudAccountSettings second = read_cloud_account_document();
  EXPECT_EQ(second.owner_revision, 2u);
  EXPECT_EQ(second.owner_login_generation, first.owner_login_generation);
  // Another account, device or address is another sign-in.
  const std::vector<std::function<void(CloudAccountSettings&)>> changes = {
      [](CloudAccountSettings& c) { c.account_id = "acc-2"; },
      [](CloudAccountSettings& c) { c.device_id = "dev_2"; },
      [](CloudAccountSettings& c) { c.portal_base_url = "https://p.example"; },
      [](CloudAccountSettings& c) { c.cloud_base_url = "https://q.example"; },
  };
  for (const auto& change : changes) {
    CloudAccountSettings before = read_cloud_account_document();
    CloudAccountSettings next = before;
    change(next);
    ASSERT_TRUE(save_cloud_account_config(next));
    const CloudAccountSettings after = read_cloud_account_document();
    EXPECT_EQ(after.owner_revision, before.owner_revision + 1);
    EXPECT_NE(after.owner_login_generation, before.owner_login_generation);
    EXPECT_EQ(after.owner_login_generation.size(), 36u);
  }
  CloudAccountSettings out = read_cloud_account_document();
  out.verified = false;
  ASSERT_TRUE(save_cloud_account_config(out));
  EXPECT_EQ(read_cloud_account_document().owner_login_generation, "");
  // A stored revision at its end refuses any further save.
  testing::write_file(document(), R"({"ownerRevision":18446744073709551615})");
  EXPECT_EQ(save_cloud_account_config(out).error().text(), "cloud_account_revision_exhausted");
}

TEST_F(CloudAccountDocumentTest, StrictReaderAndOlderDocuments) {
  fs::create_directories(storage_plane::state_dir());
  struct Case {
    const char* text;
    bool defaults;
  };
  const Case cases[] = {
      {R"({"verified":true,"accountId":"a","deviceLimit":"3"})", true},
      {R"({"verified":"yes","accountId":"a"})", true},
      {R"({"verified":true,"accountId":"a","credentialState":"open"})", true},
      {R"({"verified":true,"accountId":"a","ownerRevision":-1})", true},
      {R"({"verified":true,"accountId":"a","velkoraUserId":"7"})", true},
      {R"([1])", true},
      {R"({"verified":true,"accountId":"a","gatewayExpiresAt":null,"unknown":1})", false},
  };
  for (const Case& c : cases) {
    testing::write_file(document(), c.text);
    EXPECT_EQ(read_cloud_account_document().account_id, c.defaults ? "" : "a") << c.text;
  }
  // A document of an earlier release: revision 0, no generation, its gateway known by address.
  testing::write_file(document(),
                      R"({"verified":true,"accountId":"a","gatewayBaseUrl":"https://gw.example"})");
  const CloudAccountSettings older = read_cloud_account_document();
  EXPECT_EQ(older.owner_revision, 0u);
  EXPECT_EQ(older.owner_login_generation, "");
  EXPECT_TRUE(older.has_gateway);
}

// Start-up trusts only a sign-in this version wrote.
TEST_F(CloudAccountDocumentTest, UnmarkedSignInIsClearedOnce) {
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(true), false);  // no document
  fs::create_directories(storage_plane::state_dir());
  testing::write_file(document(), R"({"verified":false,"cloudBaseUrl":"https://c.example"})");
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(true), false);
  EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");

  fs::remove(cloud_account_marker_path());
  testing::write_file(document(), R"({"verified":true,"accountId":"old","apiKey":"nvk_plain"})");
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(false), true);
  const CloudAccountSettings cleared = load_cloud_account_config();
  EXPECT_FALSE(cleared.verified);
  EXPECT_EQ(cleared.account_id, "");
  EXPECT_EQ(cleared.api_key, "");
  EXPECT_FALSE(testing::read_file(document()).contains("nvk_plain"));
  EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");
  // With the marker, a signed-in document stays.
  ASSERT_TRUE(store_cloud_account_settings(signed_in("acc-1")));
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(true), false);
  EXPECT_TRUE(load_cloud_account_config().verified);
}

TEST_F(CloudAccountDocumentTest, PlainHttpOnlyForTheConfiguredLoopbackOrigin) {
  struct Case {
    const char* url;
    const char* expected;
  };
  env_.unset("NUVRA_CLOUD_ORIGIN");
  EXPECT_EQ(validate_cloud_origin("http://127.0.0.1:8080").error().text(), "cloud_origin_invalid");
  env_.set("NUVRA_CLOUD_ORIGIN", "http://127.0.0.1:8080/");
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8081", "cloud_origin_invalid"},
      {"http://localhost:8080", "cloud_origin_invalid"},
      {"http://10.0.0.1:8080", "cloud_origin_invalid"},
      {"https://c.example:443/", "https://c.example"},
      {"https://c.example:8443", "https://c.example:8443"},
      {"https://u@c.example", "cloud_origin_invalid"},
      {"https://c.example/api", "cloud_origin_invalid"},
      {"https://c.example/#f", "cloud_origin_invalid"},
  };
  for (const Case& c : cases) {
    auto got = validate_cloud_origin(c.url);
    EXPECT_EQ(got ? *got : got.error().text(), c.expected) << c.url;
  }
  env_.set("NUVRA_CLOUD_ORIGIN", "http://[::1]:9");
  EXPECT_EQ(validate_cloud_origin("http://[::1]:9").value_or("refused"), "http://[::1]:9");
}

// A writer killed at any moment of its saves leaves the old document or a new one, whole,
// with its marker, and never a secret in the state folder.
TEST_F(CloudAccountDocumentTest, KilledSavesLeaveAWholeDocument) {
  ASSERT_TRUE(store_cloud_account_settings(signed_in("acc-0")));
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        CloudAccountSettings s = signed_in("acc-" + std::to_string(i % 3));
        s.user_name = std::string(200 + i % 50, 'n');
        (void)save_cloud_account_config(s);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 397 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string text = testing::read_file(document());
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << text;
    EXPECT_TRUE(read_cloud_account_document().verified) << text;
    EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");
    for (const auto& entry : fs::directory_iterator(storage_plane::state_dir())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_FALSE(testing::read_file(entry.path()).contains("_secret_key")) << entry.path();
    }
  }
  // The next save goes on from the stored revision.
  const std::uint64_t before = read_cloud_account_document().owner_revision;
  ASSERT_TRUE(save_cloud_account_config(signed_in("acc-9")));
  EXPECT_EQ(read_cloud_account_document().owner_revision, before + 1);
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
