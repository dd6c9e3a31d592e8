// The settings document: its keys in order, the strict reader, the revision and sign-in
// generation the save counts, the marker, no secret in the file, the cloud origin check, and
// saves killed midway leaving a whole document.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/cloud_deployment.h"

#include "utils/json_reader.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

fs::path document() { return storage_plane::state_dir() / "cloud-account.json"; }

// A complete sign-in with two secrets whose texts are easy to search for, so a test can prove that
// a file does not hold them. Only the account id varies, since a changed id is what makes two
// records different sign-ins. It has no vault reference; the save with credentials adds that.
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

// The tests count on a state folder without a document at the start: the first save is expected to
// give revision 1.
class CloudAccountDocumentTest : public testing::TestEnvironment {};

// The client of every cloud request takes the installation's proxies, read for each request.
TEST_F(CloudAccountDocumentTest, TheHttpClientTakesTheInstallationsProxies) {
  struct Case {
    std::string settings;
    std::optional<std::string> http, https, no_proxy;
  };
  // Further rules in the rows: a noProxy list without any proxy is dropped; a missing httpsProxy
  // inherits the value of proxy, while a blank one means none; a blank proxy counts as not set; a
  // socks5 address without a port gets 1080.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {R"({"noProxy":"localhost"})", std::nullopt, std::nullopt, std::nullopt},
      // No scheme: the parser supplies it, and TLS requests take the same proxy.
      {R"({"proxy":"proxy.lan:3128","noProxy":"localhost,.corp"})", "http://proxy.lan:3128",
       "http://proxy.lan:3128", "localhost,.corp"},
      // A present but blank httpsProxy: only plain requests go through the proxy.
      {R"({"proxy":"proxy.lan:3128","httpsProxy":""})", "http://proxy.lan:3128", std::nullopt,
       std::nullopt},
      {R"({"proxy":"  ","httpsProxy":"socks5://tls.lan"})", std::nullopt, "socks5://tls.lan:1080",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The file of the previous case has to go first, because the case with empty settings stands
    // for an installation that has no such file.
    fs::remove(storage_plane::state_dir() / "install-settings.json");
    if (!c.settings.empty()) {
      testing::write_file(storage_plane::state_dir() / "install-settings.json", c.settings);
    }
    // A new client is built for each case. Had the settings been kept from the first one, every
    // later case would see the wrong proxies.
    auto client = build_cloud_http_client();
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->http_proxy, c.http);
    EXPECT_EQ(client->https_proxy, c.https);
    EXPECT_EQ(client->no_proxy, c.no_proxy);
    // The two time limits do not depend on the proxy settings: ten seconds to connect and twenty
    // for the request hold in every case.
    EXPECT_EQ(client->connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(client->timeout, std::chrono::seconds(20));
  }
  // A scheme that is not supported and an address without a host. Both stop the client from being
  // built; going on without the proxy would send requests directly, past what the installation
  // asked for.
  for (std::string_view bad : {R"({"proxy":"ftp://proxy.lan"})", R"({"httpsProxy":"http://"})"}) {
    testing::write_file(storage_plane::state_dir() / "install-settings.json", std::string(bad));
    auto client = build_cloud_http_client();
    ASSERT_FALSE(client) << bad;
    EXPECT_EQ(client.error().text(), "cloud_proxy_invalid");
  }
}

TEST_F(CloudAccountDocumentTest, KeysInOrderAndNoSecret) {
  ASSERT_TRUE(save_cloud_account_with_credentials(signed_in("acc-1")));
  const std::string text = testing::read_file(document());
  // Searched without the key prefix, so that even a part of the secret in the file would be
  // noticed.
  EXPECT_FALSE(text.contains("_secret_key"));
  EXPECT_FALSE(text.contains("gw-secret-token"));
  EXPECT_TRUE(text.contains("\n  \"ownerRevision\": 1,\n"));  // pretty, two spaces
  std::vector<std::string> keys;
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed && parsed->is_object()) << text;
  // A Boost.JSON object keeps its keys in the order they were parsed, so this list is the order in
  // the file.
  for (const auto& kv : parsed->get_object()) keys.emplace_back(kv.key());
  // A save with credentials sets the vault reference and storage version, so both keys are here.
  // The default record leaves them out, as the test of the empty object shows.
  const std::vector<std::string> expected = {"ownerRevision",
                                             "ownerLoginGeneration",
                                             "cloudBaseUrl",
                                             "portalBaseUrl",
                                             "verified",
                                             "accountId",
                                             "userId",
                                             "userName",
                                             "userEmail",
                                             "userAvatar",
                                             "organizationId",
                                             "workspaceId",
                                             "workspaceName",
                                             "memberRole",
                                             "membershipRevision",
                                             "membershipSource",
                                             "membershipUpdatedAt",
                                             "workspaceSyncStatus",
                                             "hasGateway",
                                             "gatewayBaseUrl",
                                             "gatewayExpiresAt",
                                             "credentialRef",
                                             "credentialStorageVersion",
                                             "credentialState",
                                             "velkoraUserId",
                                             "gatewayTokenId",
                                             "planCode",
                                             "accessStatus",
                                             "expiresAt",
                                             "deviceLimit",
                                             "updateChannel",
                                             "deviceId",
                                             "appVersion",
                                             "buildFlavor",
                                             "osPlatform",
                                             "osArch",
                                             "lastSeenAt"};
  // The 39 keys less the two secrets, which a save never writes.
  EXPECT_EQ(keys, expected);
  // The save writes the marker along with the document. Start-up clears a verified document that
  // has none, so a save without it would lose the sign-in at the next start.
  EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");
  // The secrets come back from the vault.
  const CloudAccountSettings loaded = load_cloud_account_config();
  // The document was just shown to hold neither secret, so these values can only come from the
  // vault, through the stored reference.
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
  // The number is counted from the stored document and not from the record passed in: nothing
  // stored counts as 0, so the first save gives 1 and not 100.
  EXPECT_EQ(first.owner_revision, 1u);
  EXPECT_EQ(first.owner_login_generation.size(), 36u);
  // The same sign-in saved again keeps its generation.
  ASSERT_TRUE(save_cloud_account_config(first));
  const CloudAccountSettings second = read_cloud_account_document();
  // The two counters serve different ends: the revision moves with each save, the generation only
  // when the sign-in changes.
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
    // Each round starts from what the last one stored, so the four changes build on each other and
    // only one field differs between `before` and `next`.
    CloudAccountSettings before = read_cloud_account_document();
    CloudAccountSettings next = before;
    change(next);
    ASSERT_TRUE(save_cloud_account_config(next));
    const CloudAccountSettings after = read_cloud_account_document();
    EXPECT_EQ(after.owner_revision, before.owner_revision + 1);
    // A new value is enough to tell work begun under the earlier sign-in from work of the present
    // one, even if the account id later returns to its old value.
    EXPECT_NE(after.owner_login_generation, before.owner_login_generation);
    EXPECT_EQ(after.owner_login_generation.size(), 36u);
  }
  CloudAccountSettings out = read_cloud_account_document();
  out.verified = false;
  ASSERT_TRUE(save_cloud_account_config(out));
  // A signed-out record has no generation at all. An empty value cannot match one that a signed-in
  // step has been given.
  EXPECT_EQ(read_cloud_account_document().owner_login_generation, "");
  // A stored revision at its end refuses any further save.
  testing::write_file(document(), R"({"ownerRevision":18446744073709551615})");
  // The stored number is 2^64 - 1, the largest an unsigned 64-bit value holds. One more would wrap
  // round to 0 and make the newest document look like the oldest, so the save is refused.
  EXPECT_EQ(save_cloud_account_config(out).error().text(), "cloud_account_revision_exhausted");
}

TEST_F(CloudAccountDocumentTest, StrictReaderAndOlderDocuments) {
  fs::create_directories(storage_plane::state_dir());
  struct Case {
    const char* text;
    // True where the text must be refused as a whole. One wrong field does not merely lose its own
    // value: the good account id beside it is gone too.
    bool defaults;
  };
  // What fails: a number given as text, a flag given as text, an unknown state, a negative
  // revision, a list of the wrong content and a key that appears twice. What passes: null for a
  // value that may be missing, and a key the record does not know.
  const Case cases[] = {
      {R"({"verified":true,"accountId":"a","deviceLimit":"3"})", true},
      {R"({"verified":"yes","accountId":"a"})", true},
      {R"({"verified":true,"accountId":"a","credentialState":"open"})", true},
      {R"({"verified":true,"accountId":"a","ownerRevision":-1})", true},
      {R"({"verified":true,"accountId":"a","velkoraUserId":"7"})", true},
      {R"([1])", true},
      // The values of its keys in a list, trailing ones left off, are the record too.
      {R"([0,"","","https://c.example","https://c.example",true,"a"])", false},
      {R"({"verified":true,"accountId":"a","accountId":"a"})", true},
      {R"({"verified":true,"accountId":"a","gatewayExpiresAt":null,"unknown":1})", false},
  };
  for (const Case& c : cases) {
    testing::write_file(document(), c.text);
    // The account id works as a probe: "a" means that the record was read, and empty means that
    // the defaults came back.
    EXPECT_EQ(read_cloud_account_document().account_id, c.defaults ? "" : "a") << c.text;
  }
  // A document of an earlier release: revision 0, no generation, its gateway known by address.
  testing::write_file(document(),
                      R"({"verified":true,"accountId":"a","gatewayBaseUrl":"https://gw.example"})");
  const CloudAccountSettings older = read_cloud_account_document();
  // Keys that the document lacks take the defaults of the record, so it stays readable. Revision 0
  // and an empty generation are how later code can tell that no save of this kind has written it.
  EXPECT_EQ(older.owner_revision, 0u);
  EXPECT_EQ(older.owner_login_generation, "");
  EXPECT_TRUE(older.verified);
  EXPECT_EQ(older.gateway_base_url, "https://gw.example");
  // Without the flag there is no gateway: an address alone does not name one.
  EXPECT_FALSE(older.has_gateway);
  EXPECT_EQ(older.credential_storage_version, 0u);
  EXPECT_EQ(older.credential_state, CloudCredentialState::kUnavailable);
}

// A cloud model step on a sign-in an earlier release stored: the record is saved once and the
// step runs on the owner that save gave it, the same for every later step.
TEST_F(CloudAccountDocumentTest, StepAdmissionGivesAnOlderSignInItsOwner) {
  install_cloud_managed_gateway_account();
  fs::create_directories(storage_plane::state_dir());
  // The document is verified but has no ownerLoginGeneration, so there is nothing yet that a step
  // could name as its owner.
  testing::write_file(document(), R"({"verified":true,"accountId":"a","deviceId":"dev_1"})");
  auto first = runtime::nuvra_runtime::admit_runtime_step();
  ASSERT_TRUE(first) << first.error().text();
  // The step carries the generation that its own admission caused to be made, since none existed
  // before the call.
  EXPECT_EQ(first->owner_login_generation.size(), 36u);
  EXPECT_EQ(first->account_id, "a");
  const CloudAccountSettings stored = read_cloud_account_document();
  // The step and the document must agree. If the step got a value that was not stored, a later
  // comparison with the document would take it for a step of another sign-in.
  EXPECT_EQ(stored.owner_login_generation, first->owner_login_generation);
  EXPECT_EQ(stored.owner_revision, 1u);
  // The save for the owner must keep the rest of the record; the device id stands for the fields
  // it had no reason to touch.
  EXPECT_EQ(stored.device_id, "dev_1");
  // The second admission finds a generation in place and uses it. Another save here would raise
  // the revision to 2, which the check below would show.
  auto again = runtime::nuvra_runtime::admit_runtime_step();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->owner_login_generation, first->owner_login_generation);
  EXPECT_EQ(read_cloud_account_document().owner_revision, 1u) << "an owned record is not saved";

  // Not verified, or the device revoked: refused, and nothing is written.
  for (const char* text :
       {R"({"verified":false,"accountId":"a"})",
        R"({"verified":true,"accountId":"a","accessStatus":"device_revoked"})"}) {
    testing::write_file(document(), text);
    auto refused = runtime::nuvra_runtime::admit_runtime_step();
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text(), "cloud_model_step_admission_failed") << text;
    // The comparison is byte for byte. The text here is compact while a save writes it indented,
    // so even a rewrite with equal values would be noticed.
    EXPECT_EQ(testing::read_file(document()), text);
  }
}

// Each file text, read as the loader reads it, then written back as a save writes it.
TEST_F(CloudAccountDocumentTest, ReadAndWrittenForms) {
  fs::create_directories(storage_plane::state_dir());
  using Check = std::function<void(const CloudAccountSettings&)>;
  struct Case {
    std::string text;
    // An empty std::function stands for a refusal, which the loop tests before it calls anything.
    Check check;  // none: the read fails and the default record comes back
    // Pieces of the expected text. Some run over two or more keys on purpose, so that they also
    // prove the order and that nothing stands between them.
    std::vector<std::string> written;
    // Names and values that must not appear in quotes anywhere in the written text.
    std::vector<std::string> not_written;
  };
  // For rows in which only the success of the read matters. The id must be "a", because the
  // default record has an empty one.
  const auto account_a = [](const CloudAccountSettings& s) { EXPECT_EQ(s.account_id, "a"); };
  // Builds 40 values for a record of 39 keys. It is also wrong at the sixth place, where a flag
  // belongs; the last row, with one value added to a complete list, is the one in which the count
  // alone is wrong.
  std::string forty = "[0";
  for (int i = 1; i < 40; ++i) forty += ",\"\"";
  forty += "]";
  // Every one of the record's values, in key order.
  const std::string all_values =
      R"([7,"gen-1","nvk_old","https://c.example","https://p.example",true,"acc","usr","Ada",)"
      R"("a@example.test","av","org","ws","WS","owner","rev","src","2026-01-01T00:00:00+00:00",)"
      R"("synced",true,"https://gw.example","tok","2027-01-01T00:00:00+00:00",)"
      R"({"id":"r1","createdAt":"t1"},1,"locked",-5,9,"pro","active","2027-02-02T00:00:00+00:00",)"
      R"(3,"stable","dev_1","1.2.3","release","linux","x64","2026-05-05T00:00:00+00:00"])";
  // Refused numbers lie just outside their types: 4294967296 is 2^32 for an unsigned 32-bit
  // version, 9223372036854775808 is 2^63 for a signed 64-bit id, and 2147483648 is 2^31 for the
  // signed 32-bit limit. 1.0 is refused because it is not written as an integer. Null is accepted
  // only where a value may be missing: the ids, the gateway expiry and the vault reference.
  const std::vector<Case> cases = {
      {R"({"apiKey":"","accountId":"a"})",
       [](const CloudAccountSettings& s) {
         // An empty key is read like any other text. The writer leaves the key out altogether, so
         // it does not come back even as an empty string.
         EXPECT_EQ(s.api_key, "");
         EXPECT_EQ(s.account_id, "a");
       },
       {},
       {"apiKey"}},
      {R"({"apiKey":"nvk_plain","gatewayToken":"gw"})",
       [](const CloudAccountSettings& s) {
         // Files that still hold the secrets in plain text are read, so their values can be moved
         // on, but the writer never puts them back: gatewayExpiresAt follows directly on
         // gatewayBaseUrl, although the token has its place between them when read.
         EXPECT_EQ(s.api_key, "nvk_plain");
         EXPECT_EQ(s.gateway_token, "gw");
       },
       {"  \"gatewayBaseUrl\": \"\",\n  \"gatewayExpiresAt\": null,"},
       {"apiKey", "gatewayToken", "nvk_plain"}},
      {R"({"credentialStorageVersion":0,"accountId":"a"})",
       account_a,
       {},
       {"credentialStorageVersion"}},
      {R"({"credentialStorageVersion":1})",
       [](const CloudAccountSettings& s) { EXPECT_EQ(s.credential_storage_version, 1u); },
       {"  \"credentialStorageVersion\": 1,\n  \"credentialState\": \"unavailable\","},
       {}},
      {R"({"credentialStorageVersion":4294967296,"accountId":"a"})", nullptr, {}, {}},
      {R"({"credentialState":"open","accountId":"a"})", nullptr, {}, {}},
      {R"({"credentialState":"Ready","accountId":"a"})", nullptr, {}, {}},
      {R"({"credentialState":null,"accountId":"a"})", nullptr, {}, {}},
      {R"({"credentialState":"migration_required"})",
       [](const CloudAccountSettings& s) {
         EXPECT_EQ(s.credential_state, CloudCredentialState::kMigrationRequired);
       },
       {"\"credentialState\": \"migration_required\""},
       {}},
      {R"({"credentialState":{"locked":null}})",
       [](const CloudAccountSettings& s) {
         // A state may also come as an object with the state as its single key and null as its
         // value. It is written back in the plain form.
         EXPECT_EQ(s.credential_state, CloudCredentialState::kLocked);
       },
       {"\"credentialState\": \"locked\""},
       {}},
      {R"({"velkoraUserId":null,"accountId":"a"})",
       [](const CloudAccountSettings& s) { EXPECT_EQ(s.velkora_user_id, std::nullopt); },
       {"\"velkoraUserId\": null,"},
       {}},
      {R"({"velkoraUserId":-5,"gatewayTokenId":9223372036854775807})",
       [](const CloudAccountSettings& s) {
         EXPECT_EQ(s.velkora_user_id, -5);
         // The largest signed 64-bit value must survive exactly. Passing it through a double would
         // round it to 2^63, which no longer fits.
         EXPECT_EQ(s.gateway_token_id, INT64_MAX);
       },
       {"\"velkoraUserId\": -5,", "\"gatewayTokenId\": 9223372036854775807,"},
       {}},
      {R"({"velkoraUserId":9223372036854775808,"accountId":"a"})", nullptr, {}, {}},
      {R"({"ownerRevision":-1,"accountId":"a"})", nullptr, {}, {}},
      {R"({"ownerRevision":1.0,"accountId":"a"})", nullptr, {}, {}},
      {R"({"deviceLimit":2147483648,"accountId":"a"})", nullptr, {}, {}},
      {R"({"deviceLimit":null,"accountId":"a"})", nullptr, {}, {}},
      {R"({"deviceLimit":-2147483648})",
       [](const CloudAccountSettings& s) { EXPECT_EQ(s.device_limit, INT32_MIN); },
       {"\"deviceLimit\": -2147483648,"},
       {}},
      {R"({"hasGateway":null,"accountId":"a"})", nullptr, {}, {}},
      {R"({"gatewayExpiresAt":""})",
       [](const CloudAccountSettings& s) { EXPECT_EQ(s.gateway_expires_at, ""); },
       {"\"gatewayExpiresAt\": \"\","},
       {}},
      {R"({"credentialRef":null,"accountId":"a"})", account_a, {}, {"credentialRef"}},
      {R"({"credentialRef":{"id":"r1","createdAt":"t1"}})",
       [](const CloudAccountSettings& s) {
         // The reference needs both its parts; the next row, with an id alone, fails the read.
         // Storage version 0 is left out of the text, so credentialState follows directly after
         // the reference.
         EXPECT_EQ(s.credential_ref, (secret_vault::ConnectionSecretRef{"r1", "t1"}));
       },
       {"  \"gatewayExpiresAt\": null,\n  \"credentialRef\": {\n    \"id\": \"r1\",\n    "
        "\"createdAt\": \"t1\"\n  },\n  \"credentialState\""},
       {}},
      {R"({"credentialRef":{"id":"r1"},"accountId":"a"})", nullptr, {}, {}},
      {R"({"accountId":"a","planLimit":9,"quota":{"x":[1,{"y":null}]},"deviceSession":"s"})",
       account_a,
       {},
       {"planLimit", "quota", "deviceSession"}},
      {R"({"accountId":"a","verified":true,"accountId":"b"})", nullptr, {}, {}},
      {R"({"accountId":"a"} {})", nullptr, {}, {}},
      {R"({"accountId":"a"})"
       "\n\t ",
       account_a,
       {},
       {}},
      // The record's values as a list in key order; missing trailing ones take their defaults.
      {R"([5,"gen","","https://c.example"])",
       [](const CloudAccountSettings& s) {
         // The whole record is compared, so the 35 values that the list leaves off must all have
         // their defaults. That includes the portal address, whose default is not empty.
         CloudAccountSettings expected;
         expected.owner_revision = 5;
         expected.owner_login_generation = "gen";
         expected.cloud_base_url = "https://c.example";
         EXPECT_EQ(s, expected);
       },
       {"  \"ownerRevision\": 5,\n  \"ownerLoginGeneration\": \"gen\",\n  \"cloudBaseUrl\""},
       {}},
      {R"([0,"","","","",true,"a"])",
       [](const CloudAccountSettings& s) {
         // An empty address given at its place is accepted by this reader; choosing a usable one
         // instead is left to the loader.
         EXPECT_TRUE(s.verified);
         EXPECT_EQ(s.account_id, "a");
       },
       {},
       {}},
      {all_values,
       [](const CloudAccountSettings& s) {
         EXPECT_EQ(s.owner_revision, 7u);
         // Positions count the two secrets as well: the key is the third value and the gateway
         // token the 22nd. Leaving them out of the count would shift every value after them.
         EXPECT_EQ(s.api_key, "nvk_old");
         EXPECT_EQ(s.portal_base_url, "https://p.example");
         EXPECT_EQ(s.workspace_sync_status, "synced");
         EXPECT_TRUE(s.has_gateway);
         EXPECT_EQ(s.gateway_token, "tok");
         EXPECT_EQ(s.gateway_expires_at, "2027-01-01T00:00:00+00:00");
         EXPECT_EQ(s.credential_ref, (secret_vault::ConnectionSecretRef{"r1", "t1"}));
         EXPECT_EQ(s.credential_storage_version, 1u);
         // In a list the nested reference is still an object with its two keys, and the state
         // still a word.
         EXPECT_EQ(s.credential_state, CloudCredentialState::kLocked);
         EXPECT_EQ(s.velkora_user_id, -5);
         EXPECT_EQ(s.gateway_token_id, 9);
         EXPECT_EQ(s.device_limit, 3);
         EXPECT_EQ(s.os_arch, "x64");
         EXPECT_EQ(s.last_seen_at, "2026-05-05T00:00:00+00:00");
       },
       {"\"credentialState\": \"locked\"", "\"lastSeenAt\": \"2026-05-05T00:00:00+00:00\"\n}"},
       {"apiKey", "gatewayToken"}},
      // A wrong value at its place, or more values than keys, fails the read.
      {R"([0,"",null])", nullptr, {}, {}},
      {R"([0,"","","","","yes"])", nullptr, {}, {}},
      {forty, nullptr, {}, {}},
      {all_values.substr(0, all_values.size() - 1) + R"(,"extra"])", nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    testing::write_file(document(), c.text);
    const CloudAccountSettings read = read_cloud_account_document();
    if (!c.check) {
      // Compared as a whole, so no field that was read before the error may remain in the record.
      EXPECT_EQ(read, CloudAccountSettings{}) << c.text;
      continue;
    }
    c.check(read);
    // Turns the record into text without saving it. A save would raise the revision and could give
    // a new generation, and the pieces expected here could not be compared.
    const std::string written = cloud_account_document_text(read);
    for (const std::string& piece : c.written) {
      EXPECT_TRUE(written.contains(piece)) << c.text << "\n" << written;
    }
    for (const std::string& key : c.not_written) {
      // The quotes make it a search for the full name: credentialRef must be missing as a key, but
      // longer names that contain the same letters would not count.
      EXPECT_FALSE(written.contains("\"" + key + "\"")) << c.text << "\n" << written;
    }
    // What is written reads back as the same record, less the two secrets of older files.
    testing::write_file(document(), written);
    CloudAccountSettings without_secrets = read;
    without_secrets.api_key.clear();
    without_secrets.gateway_token.clear();
    // The second read must give the same record, so reading and writing lose nothing but the two
    // secrets.
    EXPECT_EQ(read_cloud_account_document(), without_secrets) << written;
  }
}

// The default record, as read from an empty object and as written.
// The cloud address is read back trimmed; an empty or retired one takes the portal's, then the
// product cloud's own. The portal address stays as stored. A gateway address loses a trailing
// "/" and one "/v1", a Velkora alias becomes the canonical origin, and the product cloud's own
// gateway stays as it is.
TEST_F(CloudAccountDocumentTest, LoadedAddressesAreNormalised) {
  struct Case {
    std::string cloud, portal, gateway;
    std::string want_cloud, want_portal, want_gateway;
  };
  // With neither address given, the function falls through to the product cloud's own origin.
  // Asking it here spares the test from naming that address.
  const std::string builtin = resolve_cloud_base_url("", "");
  const std::string alias = std::string(velkora_origin_aliases()[0]);
  const std::vector<Case> cases = {
      {" https://c.example/ ", "https://p.example//", "https://gw.example/v1/", "https://c.example",
       "https://p.example//", "https://gw.example"},
      {"", " https://p.example/", "", "https://p.example", " https://p.example/", ""},
      {std::string(retired_cloud_origin()), "", "", builtin, "", ""},
      {std::string(retired_cloud_origin()), "https://p.example/", "", "https://p.example",
       "https://p.example/", ""},
      {"", std::string(retired_cloud_origin()), "", std::string(retired_cloud_origin()),
       std::string(retired_cloud_origin()), ""},
      {"   ", "  ", "", builtin, "  ", ""},
      {"", "", "https://gw.example/v1/v1", builtin, "", "https://gw.example/v1"},
      {"", "", alias + "/v1", builtin, "", velkora_origin()},
      {"", "", " https://gw.example/other ", builtin, "", "https://gw.example/other"},
      {"", "", product_cloud_gateway_base_url(), builtin, "", product_cloud_gateway_base_url()},
  };
  fs::create_directories(storage_plane::state_dir());
  for (const Case& c : cases) {
    // Serialised by the library, so the addresses are quoted correctly whatever they contain. Just
    // the three keys are given; the rest of the record takes its defaults.
    testing::write_file(document(), bj::serialize(bj::object{{"cloudBaseUrl", c.cloud},
                                                             {"portalBaseUrl", c.portal},
                                                             {"gatewayBaseUrl", c.gateway}}));
    const CloudAccountSettings loaded = load_cloud_account_config();
    EXPECT_EQ(loaded.cloud_base_url, c.want_cloud) << c.cloud;
    // The portal keeps its blanks and slashes even where the cloud address was taken from it in
    // trimmed form.
    EXPECT_EQ(loaded.portal_base_url, c.want_portal) << c.portal;
    EXPECT_EQ(loaded.gateway_base_url, c.want_gateway) << c.gateway;
  }
  // A save writes the normalised form.
  CloudAccountSettings s = load_cloud_account_config();
  s.cloud_base_url = "https://c.example/ ";
  // The record is given a slash and a blank at the end of the address, and neither may reach the
  // file: the save has to normalise by itself and not count on the loader to have done so.
  ASSERT_TRUE(save_cloud_account_config(s));
  EXPECT_TRUE(testing::read_file(document()).contains(R"("cloudBaseUrl": "https://c.example",)"));
}

// The update operations a cloud answer goes through: ids trimmed with their fallbacks, a gateway
// switched off taking its token, id and expiry along, a new token dropping the expiry, the
// address normalised; values not given leave their keys alone.
TEST_F(CloudAccountDocumentTest, UpdateOperationsKeepTheirRules) {
  struct IdentityCase {
    std::string account, user;
    CloudAccountIdentityUpdate update;
    std::string want_account, want_user;
  };
  // A new user id without an account id sets both: a0 with " u1 " ends as u1 and u1. With no user
  // at all, neither stored nor given, the user takes the account id, so a0 and a blank end as a0
  // and a0. Blank values in an update count as not given and leave what is stored.
  const IdentityCase identities[] = {
      {"a0", "u0", {" a1 ", " ", std::nullopt, std::nullopt}, "a1", "u0"},
      {"a0", "", {std::nullopt, " u1 ", std::nullopt, std::nullopt}, "u1", "u1"},
      {"a0", " ", {}, "a0", "a0"},
      {"", "", {"  ", std::nullopt, std::nullopt, std::nullopt}, "", ""},
      {"a0", "u0", {"", "", std::nullopt, std::nullopt}, "a0", "u0"},
  };
  for (const IdentityCase& c : identities) {
    CloudAccountSettings s;
    s.account_id = c.account;
    s.user_id = c.user;
    s.velkora_user_id = 5;
    apply_account_identity(s, c.update);
    EXPECT_EQ(s.account_id, c.want_account) << c.account << "/" << c.user;
    EXPECT_EQ(s.user_id, c.want_user) << c.account << "/" << c.user;
    // None of these updates carries a Velkora id, so the stored one must come through every time.
    EXPECT_EQ(s.velkora_user_id, 5);
  }
  CloudAccountSettings ids;
  apply_account_identity(ids, {std::nullopt, std::nullopt, 8, 9});
  EXPECT_EQ(ids.velkora_user_id, 8);
  EXPECT_EQ(ids.gateway_token_id, 9);

  struct GatewayCase {
    CloudGatewayUpdate update;
    bool has;
    std::string base, token;
    std::optional<std::int64_t> token_id;
    std::optional<std::string> expiry;
  };
  const std::string alias = std::string(velkora_origin_aliases()[0]);
  // Switching off clears first and then applies what else was given. The second row therefore ends
  // with the new address and token but without a gateway. A new token alone drops the expiry,
  // which belonged to the old one, and keeps the token id of 7.
  const GatewayCase gateways[] = {
      {{false, std::nullopt, std::nullopt}, false, "", "", std::nullopt, std::nullopt},
      {{false, "https://gw2.example/v1/", "t2"},
       false,
       "https://gw2.example",
       "t2",
       std::nullopt,
       std::nullopt},
      {{std::nullopt, std::nullopt, "t3"}, true, "https://gw.example", "t3", 7, std::nullopt},
      {{true, alias + "/v1", std::nullopt},
       true,
       velkora_origin(),
       "t1",
       7,
       "2031-01-01T00:00:00Z"},
      {{}, true, "https://gw.example", "t1", 7, "2031-01-01T00:00:00Z"},
  };
  for (const GatewayCase& c : gateways) {
    // Every case starts from a complete gateway, so each value that is cleared or kept is the work
    // of that one update.
    CloudAccountSettings s;
    s.has_gateway = true;
    s.gateway_base_url = "https://gw.example";
    s.gateway_token = "t1";
    s.gateway_token_id = 7;
    s.gateway_expires_at = "2031-01-01T00:00:00Z";
    apply_gateway_update(s, c.update);
    const std::string trace = c.update.gateway_base_url.value_or("-");
    EXPECT_EQ(s.has_gateway, c.has) << trace;
    EXPECT_EQ(s.gateway_base_url, c.base) << trace;
    EXPECT_EQ(s.gateway_token, c.token) << trace;
    EXPECT_EQ(s.gateway_token_id, c.token_id) << trace;
    EXPECT_EQ(s.gateway_expires_at, c.expiry) << trace;
  }

  CloudAccountSettings plan;
  plan.plan_code = "free";
  plan.update_channel = "stable";
  apply_plan_update(plan, {" pro ", "active", std::nullopt, 3, std::nullopt});
  // Plan texts are stored as they come, blanks included. Only the ids above are trimmed.
  EXPECT_EQ(plan.plan_code, " pro ");
  EXPECT_EQ(plan.access_status, "active");
  EXPECT_EQ(plan.device_limit, 3);
  // The update gave no channel, and a value that is not given must not empty the stored one.
  EXPECT_EQ(plan.update_channel, "stable");
  CloudAccountSettings device;
  device.device_id = "dev_1";
  device.os_arch = "x86_64";
  apply_device_update(device, {std::nullopt, "2.0.0", std::nullopt, " linux ", std::nullopt,
                               "2030-01-01T00:00:00Z"});
  EXPECT_EQ(device.device_id, "dev_1");
  EXPECT_EQ(device.app_version, "2.0.0");
  // Device values follow the rules of the plan: stored untrimmed, and left alone where the update
  // has none.
  EXPECT_EQ(device.os_platform, " linux ");
  EXPECT_EQ(device.os_arch, "x86_64");
  EXPECT_EQ(device.last_seen_at, "2030-01-01T00:00:00Z");

  // Plain secrets count only without a vault reference, and only when not blank.
  CloudAccountSettings plain;
  EXPECT_FALSE(has_plaintext_cloud_credentials(plain));
  plain.gateway_token = "  ";
  // Blanks alone are not a secret; treating them as one would start a move to the vault with
  // nothing to move.
  EXPECT_FALSE(has_plaintext_cloud_credentials(plain));
  plain.api_key = "key";
  EXPECT_TRUE(has_plaintext_cloud_credentials(plain));
  plain.credential_ref = secret_vault::ConnectionSecretRef{"ref-1", "2026-01-01T00:00:00Z"};
  // With a vault reference the vault is what counts, so a key that is present in memory, as it is
  // after each load, is not taken for a plain one from an old file.
  EXPECT_FALSE(has_plaintext_cloud_credentials(plain));
}

// The membership of a cloud answer: the role in the desktop's words, the revision, source and
// time only in their forms, and the sync state only while a workspace is set.
TEST_F(CloudAccountDocumentTest, MembershipIsStoredByItsRules) {
  const std::string kRevision = "membership:sha256:ab";
  const std::string kTime = "2026-03-01T10:00:00Z";
  struct Case {
    const char* what;
    CloudMembershipUpdate update;
    std::string role, revision, source, updated_at, status;
  };
  // The roles are compared without case and blanks: admin becomes editor, member becomes viewer,
  // and an unknown one such as guest becomes empty. The state is "linked" only if role, revision,
  // source and time all passed; one empty value makes it "membership_stale". Of the revision only
  // the prefix is checked, so the bare prefix passes. A time may have a space for the T and an
  // offset, and is kept in that form.
  const Case cases[] = {
      {"complete",
       {std::nullopt, "ws", std::nullopt, "owner", kRevision, "cloud_membership", kTime},
       "owner",
       kRevision,
       "cloud_membership",
       kTime,
       "linked"},
      {"admin with blanks",
       {std::nullopt, "ws", std::nullopt, " Admin ", kRevision, "cloud_membership", kTime},
       "editor",
       kRevision,
       "cloud_membership",
       kTime,
       "linked"},
      {"member",
       {std::nullopt, "ws", std::nullopt, "MEMBER", kRevision, "cloud_membership", kTime},
       "viewer",
       kRevision,
       "cloud_membership",
       kTime,
       "linked"},
      {"runner",
       {std::nullopt, "ws", std::nullopt, "Runner", kRevision, "cloud_membership", kTime},
       "runner",
       kRevision,
       "cloud_membership",
       kTime,
       "linked"},
      {"guest",
       {std::nullopt, "ws", std::nullopt, "guest", kRevision, "cloud_membership", kTime},
       "",
       kRevision,
       "cloud_membership",
       kTime,
       "membership_stale"},
      {"no role",
       {std::nullopt, "ws", std::nullopt, std::nullopt, kRevision, "cloud_membership", kTime},
       "",
       kRevision,
       "cloud_membership",
       kTime,
       "membership_stale"},
      {"bare prefix",
       {std::nullopt, "ws", std::nullopt, "viewer", " membership:sha256: ", "cloud_membership",
        kTime},
       "viewer",
       "membership:sha256:",
       "cloud_membership",
       kTime,
       "linked"},
      {"another digest",
       {std::nullopt, "ws", std::nullopt, "viewer", "membership:md5:ab", "cloud_membership", kTime},
       "viewer",
       "",
       "cloud_membership",
       kTime,
       "membership_stale"},
      {"another source",
       {std::nullopt, "ws", std::nullopt, "viewer", kRevision, "cloud", kTime},
       "viewer",
       kRevision,
       "",
       kTime,
       "membership_stale"},
      {"space for T",
       {std::nullopt, "ws", std::nullopt, "viewer", kRevision, "cloud_membership",
        " 2026-03-01 10:00:00+08:00 "},
       "viewer",
       kRevision,
       "cloud_membership",
       "2026-03-01 10:00:00+08:00",
       "linked"},
      {"time of words",
       {std::nullopt, "ws", std::nullopt, "viewer", kRevision, "cloud_membership", "yesterday"},
       "viewer",
       kRevision,
       "cloud_membership",
       "",
       "membership_stale"},
      {"no workspace leaves the state",
       {std::nullopt, std::nullopt, std::nullopt, "guest", std::nullopt, std::nullopt,
        std::nullopt},
       "",
       "",
       "",
       "",
       "earlier"},
  };
  for (const Case& c : cases) {
    CloudAccountSettings s;
    // The record starts as an owner, so a role that is not recognised must take the old one away.
    // Keeping it would leave a guest with the rights of an owner.
    s.member_role = "owner";
    // A value that the function never produces. It is still there afterwards only if the state was
    // left alone, as in the row without a workspace.
    s.workspace_sync_status = "earlier";
    apply_cloud_membership(s, c.update);
    EXPECT_EQ(s.member_role, c.role) << c.what;
    EXPECT_EQ(s.membership_revision, c.revision) << c.what;
    EXPECT_EQ(s.membership_source, c.source) << c.what;
    EXPECT_EQ(s.membership_updated_at, c.updated_at) << c.what;
    EXPECT_EQ(s.workspace_sync_status, c.status) << c.what;
  }

  // Blank ids leave the stored ones; a given name replaces the stored one as it is.
  CloudAccountSettings s;
  s.organization_id = "org-0";
  s.workspace_id = "ws-0";
  s.workspace_name = "Old";
  apply_cloud_membership(s, {"  ", " ", "  ", "owner", kRevision, "cloud_membership", kTime});
  EXPECT_EQ(s.organization_id, "org-0");
  EXPECT_EQ(s.workspace_id, "ws-0");
  EXPECT_EQ(s.workspace_name, "  ");
  // The update named no usable workspace, but the stored ws-0 counts: what matters is whether the
  // record has a workspace after the ids are applied.
  EXPECT_EQ(s.workspace_sync_status, "linked");
  // New ids without any membership values. The role, revision, source and time are cleared and not
  // carried over, because they described the earlier workspace.
  apply_cloud_membership(s, {" org-1 ", " ws-1 ", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt});
  EXPECT_EQ(s.organization_id, "org-1");
  EXPECT_EQ(s.workspace_id, "ws-1");
  EXPECT_EQ(s.workspace_name, "  ");
  // The workspace is set but nothing vouches for the membership any more, hence stale and not the
  // earlier "linked".
  EXPECT_EQ(s.workspace_sync_status, "membership_stale");
}

TEST_F(CloudAccountDocumentTest, EmptyObjectIsTheDefaultRecord) {
  // The default addresses depend on this variable, so a value from the machine running the test
  // must not reach the comparison below.
  env_.unset("NUVRA_CLOUD_ORIGIN");
  fs::create_directories(storage_plane::state_dir());
  testing::write_file(document(), " {} ");
  const CloudAccountSettings read = read_cloud_account_document();
  EXPECT_EQ(read, CloudAccountSettings{});
  // The record holds its addresses without a slash at the end, so the built-in one is brought to
  // that form before it is compared.
  std::string base(builtin_cloud_origin());
  while (base.ends_with('/')) base.pop_back();
  ASSERT_TRUE(base.starts_with("https://")) << base;
  EXPECT_EQ(read.cloud_base_url, base);
  EXPECT_EQ(read.portal_base_url, base);
  EXPECT_EQ(read.credential_state, CloudCredentialState::kUnavailable);
  // The complete text, key by key. Values that may be missing are written as null, except for the
  // vault reference, which is left out together with storage version 0; the two secrets have no
  // place at all.
  const std::string expected = R"({
  "ownerRevision": 0,
  "ownerLoginGeneration": "",
  "cloudBaseUrl": ")" + base + R"(",
  "portalBaseUrl": ")" + base + R"(",
  "verified": false,
  "accountId": "",
  "userId": "",
  "userName": "",
  "userEmail": "",
  "userAvatar": "",
  "organizationId": "",
  "workspaceId": "",
  "workspaceName": "",
  "memberRole": "",
  "membershipRevision": "",
  "membershipSource": "",
  "membershipUpdatedAt": "",
  "workspaceSyncStatus": "",
  "hasGateway": false,
  "gatewayBaseUrl": "",
  "gatewayExpiresAt": null,
  "credentialState": "unavailable",
  "velkoraUserId": null,
  "gatewayTokenId": null,
  "planCode": "",
  "accessStatus": "",
  "expiresAt": "",
  "deviceLimit": 0,
  "updateChannel": "",
  "deviceId": "",
  "appVersion": "",
  "buildFlavor": "",
  "osPlatform": "",
  "osArch": "",
  "lastSeenAt": ""
})";
  EXPECT_EQ(cloud_account_document_text(read), expected);
}

// Every stored value survives a save and a load; what lives in memory only stays out of the
// file, and the secrets go to the vault.
TEST_F(CloudAccountDocumentTest, SaveAndLoadRoundTrip) {
  CloudAccountSettings s = signed_in("acc-1");
  // Pairs of a member pointer and a value, so the text fields are set in one loop. The user name
  // has quotes and a letter outside ASCII, to show that escaping and UTF-8 come back unchanged. A
  // new text field of the record needs a line here to be covered.
  const std::vector<std::pair<std::string CloudAccountSettings::*, std::string>> texts = {
      {&CloudAccountSettings::user_id, "u-1"},
      {&CloudAccountSettings::user_name, "Ada \"Q\" \u00e9"},
      {&CloudAccountSettings::user_email, "ada@example.com"},
      {&CloudAccountSettings::user_avatar, "https://a.example/p.png"},
      {&CloudAccountSettings::organization_id, "org-1"},
      {&CloudAccountSettings::workspace_id, "ws-1"},
      {&CloudAccountSettings::workspace_name, "Main"},
      {&CloudAccountSettings::member_role, "owner"},
      {&CloudAccountSettings::membership_revision, "r7"},
      {&CloudAccountSettings::membership_source, "invite"},
      {&CloudAccountSettings::membership_updated_at, "2026-01-02T03:04:05Z"},
      {&CloudAccountSettings::workspace_sync_status, "synced"},
      {&CloudAccountSettings::plan_code, "pro"},
      {&CloudAccountSettings::access_status, "active"},
      {&CloudAccountSettings::expires_at, "2027-01-01T00:00:00Z"},
      {&CloudAccountSettings::update_channel, "beta"},
      {&CloudAccountSettings::app_version, "2.9.30"},
      {&CloudAccountSettings::build_flavor, "installed"},
      {&CloudAccountSettings::os_platform, "windows"},
      {&CloudAccountSettings::os_arch, "x86_64"},
      {&CloudAccountSettings::last_seen_at, "2026-12-30T01:00:00Z"},
  };
  for (const auto& [member, value] : texts) s.*member = value;
  s.gateway_expires_at = "2026-12-31T00:00:00Z";
  // A negative id and, in the next line, a missing one: both have to survive as they are and must
  // not turn into 0.
  s.gateway_token_id = -12;
  s.velkora_user_id = std::nullopt;
  s.device_limit = 4;
  // This and the flag after it belong to the running program only. They are set so that their
  // absence from the file means something.
  s.hardware_id = "abcd";
  s.credentials_unreadable = true;
  s.device_session = records::CloudDeviceSession{"refresh-secret", "2026-12-31T00:00:00Z",
                                                 "2027-01-31T00:00:00Z", std::nullopt};
  ASSERT_TRUE(save_cloud_account_with_credentials(s));

  const std::string text = testing::read_file(document());
  // Names are looked for as well as values, since an empty hardwareId or deviceSession key in the
  // file would be wrong too.
  for (std::string_view hidden : {"_secret_key", "gw-secret-token", "refresh-secret", "abcd",
                                  "hardwareId", "deviceSession"}) {
    EXPECT_FALSE(text.contains(hidden)) << hidden << "\n" << text;
  }
  // The state moves to ready only with the secrets in the vault. The record passed in said nothing
  // of either value, so the save set them.
  EXPECT_TRUE(
      text.contains("  \"credentialStorageVersion\": 1,\n  \"credentialState\": \"ready\","))
      << text;

  const CloudAccountSettings stored = read_cloud_account_document();
  // Builds the expected record from the one saved, less what the file does not hold. The
  // generation and the reference are made by the save and cannot be known beforehand, so they are
  // copied from what was stored; the check below at least asks that a reference is there.
  CloudAccountSettings expected = s;
  expected.api_key.clear();
  expected.gateway_token.clear();
  expected.device_session.reset();
  expected.hardware_id.clear();
  expected.credentials_unreadable = false;
  expected.owner_revision = 1;
  expected.owner_login_generation = stored.owner_login_generation;
  expected.credential_ref = stored.credential_ref;
  expected.credential_storage_version = 1;
  expected.credential_state = CloudCredentialState::kReady;
  ASSERT_TRUE(stored.credential_ref.has_value());
  EXPECT_EQ(stored, expected);

  // The loader adds the secrets back from the vault, nothing else.
  CloudAccountSettings loaded = load_cloud_account_config();
  EXPECT_EQ(loaded.api_key, s.api_key);
  EXPECT_EQ(loaded.gateway_token, s.gateway_token);
  // The device session is the third secret in the vault. Its refresh token was shown above not to
  // be in the file.
  EXPECT_EQ(loaded.device_session, s.device_session);
  loaded.api_key.clear();
  loaded.gateway_token.clear();
  loaded.device_session.reset();
  // With the three secrets taken off again the record equals the stored one, so the loader changed
  // nothing else and did not mark the credentials as unreadable.
  EXPECT_EQ(loaded, expected);

  // Signed out, nothing names a secret any more.
  ASSERT_TRUE(save_cloud_account_with_credentials(CloudAccountSettings{}));
  const CloudAccountSettings out = read_cloud_account_document();
  EXPECT_EQ(out.credential_ref, std::nullopt);
  EXPECT_EQ(out.credential_storage_version, 0u);
  EXPECT_EQ(out.credential_state, CloudCredentialState::kUnavailable);
  // Signing out is a save like any other: the revision goes on from 1 to 2 and does not start
  // again.
  EXPECT_EQ(out.owner_revision, 2u);
}

// The summary takes the stored storage version and state; a limit below 0 has no unsigned form.
TEST_F(CloudAccountDocumentTest, SummaryOfTheStoredValues) {
  struct Case {
    std::int32_t device_limit;
    std::uint32_t version;
    CloudCredentialState state;
    const char* expected;
  };
  // A limit of -1 is shown as null, while 0 and the largest 32-bit value are shown as numbers. The
  // last rows give a state without a storage version: the summary repeats what is stored and does
  // not work out one from the other.
  const Case cases[] = {
      {0, 0, CloudCredentialState::kUnavailable,
       R"("credentialStorageVersion":0,"credentialState":"unavailable")"
       R"(,"velkoraUserId":null,"gatewayTokenId":null,"planCode":"","accessStatus":"")"
       R"(,"expiresAt":"","deviceLimit":0,)"},
      {5, 1, CloudCredentialState::kReady,
       R"("credentialStorageVersion":1,"credentialState":"ready")"},
      {-1, 1, CloudCredentialState::kLocked, R"("credentialState":"locked")"},
      {-1, 0, CloudCredentialState::kMigrationRequired, R"("deviceLimit":null,)"},
      {INT32_MAX, 0, CloudCredentialState::kMigrationRequired,
       R"("credentialState":"migration_required")"},
  };
  for (const Case& c : cases) {
    CloudAccountSettings s;
    s.device_limit = c.device_limit;
    s.credential_storage_version = c.version;
    s.credential_state = c.state;
    const std::string text =
        cloud_account_summary_json(cloud_account_summary_from_settings(s), false);
    EXPECT_TRUE(text.contains(c.expected)) << text;
    // Only limits from 0 up can appear as digits. For -1 one of the rows looks for the null
    // instead.
    if (c.device_limit >= 0) {
      EXPECT_TRUE(text.contains(fmt::format("\"deviceLimit\":{},", c.device_limit))) << text;
    }
  }
}

// Start-up trusts only a sign-in this version wrote.
TEST_F(CloudAccountDocumentTest, UnmarkedSignInIsClearedOnce) {
  // The fallback is the opposite of what is expected, here and below, so a call that fails with an
  // error cannot pass for the right answer.
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(true), false);  // no document
  fs::create_directories(storage_plane::state_dir());
  testing::write_file(document(), R"({"verified":false,"cloudBaseUrl":"https://c.example"})");
  // A document that is not signed in has nothing to clear, but the marker is written all the same,
  // so the question is settled for later starts.
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(true), false);
  EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");

  // The call above left a marker. With it in place the next document would count as owned and
  // would not be cleared.
  fs::remove(cloud_account_marker_path());
  testing::write_file(document(), R"({"verified":true,"accountId":"old","apiKey":"nvk_plain"})");
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(false), true);
  const CloudAccountSettings cleared = load_cloud_account_config();
  EXPECT_FALSE(cleared.verified);
  EXPECT_EQ(cleared.account_id, "");
  EXPECT_EQ(cleared.api_key, "");
  // The key stood in the file in plain text, so clearing has to rewrite the document; resetting
  // the record in memory would leave the key on disk.
  EXPECT_FALSE(testing::read_file(document()).contains("nvk_plain"));
  EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");
  // With the marker, a signed-in document stays.
  ASSERT_TRUE(save_cloud_account_with_credentials(signed_in("acc-1")));
  EXPECT_EQ(clear_unmarked_legacy_cloud_login().value_or(true), false);
  EXPECT_TRUE(load_cloud_account_config().verified);
}

TEST_F(CloudAccountDocumentTest, PlainHttpOnlyForTheConfiguredLoopbackOrigin) {
  struct Case {
    const char* url;
    const char* expected;
  };
  env_.unset("NUVRA_CLOUD_ORIGIN");
  // Without a configured origin even a loopback address is refused over plain http: loopback alone
  // is not enough.
  EXPECT_EQ(validate_cloud_origin("http://127.0.0.1:8080").error().text(), "cloud_origin_invalid");
  // Configured with a slash at the end, which the comparison must ignore, since the first row
  // without one is accepted.
  env_.set("NUVRA_CLOUD_ORIGIN", "http://127.0.0.1:8080/");
  // Plain http needs the configured origin exactly: another port fails, and so does localhost,
  // although it usually means the same machine. For https the default port 443 is dropped and 8443
  // stays; user names, paths and fragments are refused.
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
    // One string stands for both outcomes, the normalised origin or the error text, which keeps
    // the table to two columns.
    EXPECT_EQ(got ? *got : got.error().text(), c.expected) << c.url;
  }
  env_.set("NUVRA_CLOUD_ORIGIN", "http://[::1]:9");
  // The IPv6 loopback address follows the same rule, and its brackets have to survive the
  // normalisation.
  EXPECT_EQ(validate_cloud_origin("http://[::1]:9").value_or("refused"), "http://[::1]:9");
}

// The writer the test below kills: this program again, on that test's data folder, saving for
// as long as it lives. A forked child would be without the secret vault's reader thread the
// parent's first save started, and could wait on a lock that thread held at the fork.
TEST(CloudAccountSavingChild, Run) {
  // In an ordinary run of the test program this would never end, so it is skipped unless a parent
  // test started it.
  if (!testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  // Said before the first save, so the parent's delay is measured from here and not from the start
  // of the process, which takes much longer than a save.
  testing::say_probe_ready();
  for (int i = 0;; ++i) {
    // The account goes round acc-0, acc-1 and acc-2, so each save also hands out a new generation
    // and does the full work of a changed sign-in.
    CloudAccountSettings s = signed_in("acc-" + std::to_string(i % 3));
    // The name is 200 to 249 characters long, so the size of the document keeps changing. A
    // shorter text written over a longer one in place would leave a tail behind that the parent
    // fails to parse.
    s.user_name = std::string(200 + i % 50, 'n');
    (void)save_cloud_account_config(s);
  }
}

// A writer killed at any moment of its saves leaves the old document or a new one, whole,
// with its marker, and never a secret in the state folder.
TEST_F(CloudAccountDocumentTest, KilledSavesLeaveAWholeDocument) {
  // The first save is made before any child starts, so a kill that comes before the child's own
  // first save still finds a whole document.
  ASSERT_TRUE(save_cloud_account_with_credentials(signed_in("acc-0")));
  const fs::path log = temp_path() / "saving-child.log";
  for (int round = 0; round < 30; ++round) {
    const testing::StartedProbe child =
        testing::start_test_child("CloudAccountSavingChild.Run", log.string());
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ready) << testing::read_file_if_present(log).value_or("");
    // The delay grows from 500 microseconds in round 0 to 500 + 397 * 29 = 12013 in the last, so
    // the kills fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 397 * round));
    ::kill(child.pid, SIGKILL);
    // A process ended by a signal is reported as 128 plus its number, 137 for SIGKILL. Any other
    // value means that the child stopped by itself, and the round would prove nothing.
    ASSERT_EQ(testing::wait_exit_code(child.pid), 128 + SIGKILL)
        << testing::read_file_if_present(log).value_or("");
    const std::string text = testing::read_file(document());
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << text;
    // Valid JSON is not enough: the strict reader answers a document it refuses with the default
    // record, which is not verified.
    EXPECT_TRUE(read_cloud_account_document().verified) << text;
    EXPECT_EQ(testing::read_file(cloud_account_marker_path()), "owned");
    // The whole folder is searched and not only the document, because a save killed midway may
    // leave a temporary file behind, and that must not hold the key either.
    for (const auto& entry : fs::directory_iterator(storage_plane::state_dir())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_FALSE(testing::read_file(entry.path()).contains("_secret_key")) << entry.path();
    }
  }
  // The next save goes on from the stored revision.
  const std::uint64_t before = read_cloud_account_document().owner_revision;
  // How many saves the children finished is unknown, so the revision is compared with the one just
  // read. That this save succeeds also shows that a killed writer leaves nothing behind that
  // blocks the next one.
  ASSERT_TRUE(save_cloud_account_config(signed_in("acc-9")));
  EXPECT_EQ(read_cloud_account_document().owner_revision, before + 1);
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
