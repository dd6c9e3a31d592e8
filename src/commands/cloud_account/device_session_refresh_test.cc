// The account's secrets in its vault, the device session refresh against a loopback stand-in of
// the product cloud (due or not, 401, failures and resends, a lost cloud, a changed account),
// and the renewal that publishes the gateway's models.
#include "commands/cloud_account/device_session_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "commands/chat/runtime_text_prompt.h"
#include "commands/cloud_account/managed_media_catalog.h"
#include "commands/config/managed_gateway.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::OAuthScriptedReply;

const std::string kDeviceKey = "nvk_device_key_one_0001";
const std::string kNewDeviceKey = "nvk_device_key_two_0002";
const std::string kRefreshToken = "nvr_device_refresh_0001";
const std::string kNewRefreshToken = "nvr_device_refresh_0002";

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string settings_text() { return file_text(storage_plane::state_dir() / "cloud-account.json"); }

std::string at(std::chrono::seconds from_now) { return format_rfc3339(now() + from_now); }

OAuthScriptedReply envelope(const std::string& data, int status = 200) {
  return {status, "application/json", R"({"code":0,"data":)" + data + "}"};
}

std::string refreshed_answer(const std::string& key = kNewDeviceKey) {
  return R"({"apiKey":")" + key + R"(","refreshToken":")" + kNewRefreshToken +
         R"(","accessExpiresAt":")" + at(std::chrono::hours(1)) + R"(","refreshExpiresAt":")" +
         at(std::chrono::hours(24 * 30)) + R"("})";
}

class DeviceSessionRefreshTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    // A good sync names the gateway credential's expiry, which the device keeps as it is given;
    // within the hour of every device key these tests hand out.
    cloud_.route("/api/cloud/device/state/sync",
                 envelope(R"({"ok":true,"accessStatus":"active","gatewayExpiresAt":")" +
                          at(std::chrono::minutes(50)) + R"("})"));
  }

  // A browser sign-in on the product gateway whose key expires `access` from now.
  CloudAccountSettings signed_in(std::chrono::seconds access) {
    CloudAccountSettings s;
    s.verified = true;
    s.account_id = "acc-1";
    s.device_id = "dev_1";
    s.cloud_base_url = cloud_.origin();
    s.portal_base_url = cloud_.origin();
    s.api_key = kDeviceKey;
    s.has_gateway = true;
    s.gateway_base_url = product_cloud_gateway_base_url();
    s.gateway_token = kDeviceKey;
    s.gateway_expires_at = at(access);
    s.device_session = records::CloudDeviceSession{kRefreshToken, at(access),
                                                   at(std::chrono::hours(24)), std::nullopt};
    EXPECT_TRUE(save_cloud_account_with_credentials(s));
    return load_cloud_account_config();
  }

  nuvra::testing::FakeOAuthServer cloud_;
};

TEST_F(DeviceSessionRefreshTest, SecretsLiveInTheVaultAndAnUnchangedStoreKeepsTheSecret) {
  const CloudAccountSettings s = signed_in(std::chrono::hours(1));
  ASSERT_TRUE(s.credential_ref);
  EXPECT_EQ(s.api_key, kDeviceKey);
  EXPECT_EQ(s.gateway_token, kDeviceKey);
  ASSERT_TRUE(s.device_session);
  EXPECT_EQ(s.device_session->refresh_token, kRefreshToken);
  const std::string text = settings_text();
  for (const std::string& secret : {kDeviceKey, kRefreshToken}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find(s.credential_ref->id), std::string::npos);
  const fs::path vault = storage_plane::secrets_dir() / "cloud-account";
  const fs::path first = vault / (s.credential_ref->id + ".json");
  ASSERT_TRUE(fs::exists(first));

  // Nothing secret changed: the same secret stays.
  CloudAccountSettings renamed = s;
  renamed.user_name = "Ada";
  ASSERT_TRUE(save_cloud_account_with_credentials(renamed));
  EXPECT_EQ(load_cloud_account_config().credential_ref, s.credential_ref);

  // A changed session makes a new secret and the replaced one goes.
  CloudAccountSettings marked = renamed;
  marked.device_session->refresh_dispatched_at = at(std::chrono::seconds(0));
  ASSERT_TRUE(save_cloud_account_with_credentials(marked));
  const CloudAccountSettings after = load_cloud_account_config();
  ASSERT_TRUE(after.credential_ref);
  EXPECT_NE(after.credential_ref, s.credential_ref);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(after.device_session, marked.device_session);

  // A secret the vault cannot open is unknown, not empty: a store of what was loaded is refused
  // and the secret stays.
  const fs::path sealed = vault / (after.credential_ref->id + ".json");
  const std::string kept_envelope = [&] {
    std::ifstream in(sealed);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  std::ofstream(sealed, std::ios::trunc) << "not an envelope";
  CloudAccountSettings unreadable = load_cloud_account_config();
  EXPECT_TRUE(unreadable.credentials_unreadable);
  EXPECT_TRUE(unreadable.api_key.empty());
  unreadable.user_name = "Grace";
  EXPECT_EQ(save_cloud_account_with_credentials(unreadable).error().text(),
            "cloud_credential_locked");
  EXPECT_TRUE(fs::exists(sealed));
  std::ofstream(sealed, std::ios::trunc) << kept_envelope;
  EXPECT_EQ(load_cloud_account_config().api_key, kDeviceKey);

  // Signing out leaves no secret behind.
  ASSERT_TRUE(clear_cloud_account());
  EXPECT_FALSE(fs::exists(vault / (after.credential_ref->id + ".json")));
  // The defaults, under a revision the save counted on.
  CloudAccountSettings cleared = load_cloud_account_config();
  EXPECT_GT(cleared.owner_revision, 0u);
  cleared.owner_revision = 0;
  EXPECT_EQ(cleared, CloudAccountSettings{});
}

TEST_F(DeviceSessionRefreshTest, DueKeyIsRenewedAndTheGatewayTokenFollowsIt) {
  // Exactly 60 s left is due; an hour is not.
  const CloudAccountSettings fresh = signed_in(std::chrono::hours(1));
  auto untouched = refresh_cloud_device_session(fresh, now());
  ASSERT_TRUE(untouched) << untouched.error().text();
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());

  const CloudAccountSettings due = signed_in(std::chrono::seconds(60));
  cloud_.script("/api/cloud/device-auth/refresh", envelope(refreshed_answer()));
  auto renewed = refresh_cloud_device_session(due, now());
  ASSERT_TRUE(renewed) << renewed.error().text();
  const auto sent = cloud_.requests_to("/api/cloud/device-auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  const bj::value body = *json::parse(sent[0].body);
  EXPECT_EQ(body.at("refreshToken").as_string(), kRefreshToken);
  EXPECT_EQ(body.at("deviceId"), "dev_1");
  EXPECT_TRUE(sent[0].header("Authorization").empty());

  const CloudAccountSettings stored = load_cloud_account_config();
  EXPECT_EQ(stored.api_key, kNewDeviceKey);
  ASSERT_TRUE(stored.device_session);
  EXPECT_EQ(stored.device_session->refresh_token, kNewRefreshToken);
  EXPECT_FALSE(stored.device_session->refresh_dispatched_at);
  EXPECT_EQ(stored.gateway_token, kNewDeviceKey);
  EXPECT_EQ(stored.gateway_expires_at, stored.device_session->access_expires_at);
  EXPECT_EQ(*renewed, stored);
}

TEST_F(DeviceSessionRefreshTest, FailedAnswersLeaveTheRightJournalState) {
  enum class Mark { kIdle, kDispatched, kSignedOut };
  struct Case {
    std::string name;
    std::vector<OAuthScriptedReply> replies;
    std::string error;
    Mark mark;
    std::size_t sends;
  };
  const std::vector<Case> cases = {
      {"401 signs the device out",
       {{401, "application/json", "{}"}},
       "cloud_device_reauthentication_required",
       Mark::kSignedOut,
       1},
      {"two 503 answers: one resend, then the mark stays",
       {{503, "text/plain", "busy"}, {503, "text/plain", "busy"}},
       "cloud_device_refresh_unavailable",
       Mark::kDispatched,
       2},
      {"a key of another form",
       {envelope(refreshed_answer("nvk_plain_key_0001"))},
       "cloud_device_refresh_invalid",
       Mark::kDispatched,
       1},
      {"no refresh token",
       {envelope(R"({"apiKey":")" + kNewDeviceKey + R"(","accessExpiresAt":")" +
                 at(std::chrono::hours(1)) + R"(","refreshExpiresAt":")" +
                 at(std::chrono::hours(2)) + R"("})")},
       "cloud_device_session_invalid",
       Mark::kDispatched,
       1},
      {"a code other than 0",
       {{200, "application/json", R"({"code":7,"data":{}})"}},
       "cloud_device_refresh_invalid",
       Mark::kDispatched,
       1},
      {"not JSON",
       {{200, "text/plain", "nope"}},
       "cloud_device_refresh_invalid",
       Mark::kDispatched,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = cloud_.requests_to("/api/cloud/device-auth/refresh").size();
    const CloudAccountSettings due = signed_in(std::chrono::seconds(10));
    for (const OAuthScriptedReply& reply : c.replies) {
      cloud_.script("/api/cloud/device-auth/refresh", reply);
    }
    auto result = refresh_cloud_device_session(due, now());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(cloud_.requests_to("/api/cloud/device-auth/refresh").size() - before, c.sends);
    const CloudAccountSettings stored = load_cloud_account_config();
    switch (c.mark) {
      case Mark::kSignedOut:
        EXPECT_FALSE(stored.verified);
        EXPECT_TRUE(stored.api_key.empty());
        EXPECT_TRUE(stored.gateway_token.empty());
        EXPECT_FALSE(stored.device_session);
        EXPECT_EQ(stored.access_status, "device_revoked");
        break;
      case Mark::kDispatched:
        ASSERT_TRUE(stored.device_session);
        EXPECT_TRUE(stored.device_session->refresh_dispatched_at);
        EXPECT_EQ(stored.api_key, kDeviceKey);
        break;
      case Mark::kIdle:
        break;
    }
  }
}

TEST_F(DeviceSessionRefreshTest, ResendWithinTheWindowKeepsTheFirstDispatchAndALostOneSignsOut) {
  CloudAccountSettings due = signed_in(std::chrono::seconds(10));
  const std::string first = format_rfc3339(now() - std::chrono::seconds(5));
  due.device_session->refresh_dispatched_at = first;
  ASSERT_TRUE(save_cloud_account_with_credentials(due));
  due = load_cloud_account_config();
  // The resend fails once more: the stored mark is still the first dispatch.
  cloud_.script("/api/cloud/device-auth/refresh", {503, "text/plain", ""});
  auto failed = refresh_cloud_device_session(due, now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cloud_device_refresh_unavailable");
  EXPECT_EQ(load_cloud_account_config().device_session->refresh_dispatched_at, first);

  // A mark older than 45 s is a lost refresh: nothing is sent.
  CloudAccountSettings lost = load_cloud_account_config();
  lost.device_session->refresh_dispatched_at = format_rfc3339(now() - std::chrono::minutes(2));
  ASSERT_TRUE(save_cloud_account_with_credentials(lost));
  lost = load_cloud_account_config();
  const std::size_t sends = cloud_.requests_to("/api/cloud/device-auth/refresh").size();
  auto signed_out = refresh_cloud_device_session(lost, now());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "cloud_device_reauthentication_required");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device-auth/refresh").size(), sends);
  EXPECT_FALSE(load_cloud_account_config().device_session);
}

TEST_F(DeviceSessionRefreshTest, UnreachableCloudTakesTheMarkBackAndAnEmptyTokenSendsNothing) {
  CloudAccountSettings due = signed_in(std::chrono::seconds(10));
  // Nothing listens there; the environment names it, as it names any loopback stand-in.
  env_.set("NUVRA_CLOUD_ORIGIN", "http://127.0.0.1:1");
  due.cloud_base_url = "http://127.0.0.1:1";
  ASSERT_TRUE(save_cloud_account_with_credentials(due));
  due = load_cloud_account_config();
  auto offline = refresh_cloud_device_session(due, now());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "cloud_device_refresh_unavailable");
  const CloudAccountSettings stored = load_cloud_account_config();
  ASSERT_TRUE(stored.device_session);
  EXPECT_FALSE(stored.device_session->refresh_dispatched_at);
  EXPECT_EQ(stored.device_session->refresh_token, kRefreshToken);

  CloudAccountSettings pending = signed_in(std::chrono::seconds(10));
  pending.device_session->refresh_token.clear();
  ASSERT_TRUE(save_cloud_account_with_credentials(pending));
  auto refused = refresh_cloud_device_session(load_cloud_account_config(), now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_device_refresh_pending");
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());

  // An account signed in with a plain API key has no device session to renew.
  CloudAccountSettings plain = pending;
  plain.api_key = "nvk_plain_key_0001";
  plain.device_session.reset();
  auto same = refresh_cloud_device_session(plain, now());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, plain);
}

// The refresh token travels only to a plain https origin or the loopback stand-in the
// environment names; anything else is refused before the mark is written or the device signed
// out, even when the stored mark is a lost one.
TEST_F(DeviceSessionRefreshTest, ARefreshOriginThatIsNotACloudOriginSendsNothing) {
  struct Case {
    std::string name;
    std::string origin;
    bool lost_dispatch;
  };
  const std::vector<Case> cases = {
      {"plain http to a loopback origin nobody named", "http://127.0.0.1:9", false},
      {"an https origin with a path", "https://cloud.example.test/api", false},
      {"a lost mark still checks the origin first", "http://127.0.0.1:9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudAccountSettings due = signed_in(std::chrono::seconds(10));
    due.cloud_base_url = c.origin;
    if (c.lost_dispatch) {
      due.device_session->refresh_dispatched_at = format_rfc3339(now() - std::chrono::minutes(2));
    }
    ASSERT_TRUE(save_cloud_account_with_credentials(due));
    due = load_cloud_account_config();
    auto refused = refresh_cloud_device_session(due, now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "cloud_origin_invalid");
    EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());
    const CloudAccountSettings stored = load_cloud_account_config();
    EXPECT_TRUE(stored.verified);
    ASSERT_TRUE(stored.device_session);
    EXPECT_EQ(stored.device_session->refresh_dispatched_at,
              due.device_session->refresh_dispatched_at);
  }
}

TEST_F(DeviceSessionRefreshTest, AnotherWriterDuringTheRequestWins) {
  const CloudAccountSettings due = signed_in(std::chrono::seconds(10));
  OAuthScriptedReply slow = envelope(refreshed_answer());
  slow.delay = std::chrono::milliseconds(1500);
  cloud_.script("/api/cloud/device-auth/refresh", slow);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloudAccountSettings someone = load_cloud_account_config();
    someone.account_id = "acc-other";
    EXPECT_TRUE(save_cloud_account_with_credentials(someone));
  });
  auto result = refresh_cloud_device_session(due, now());
  other.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cloud_device_session_changed");
  const CloudAccountSettings stored = load_cloud_account_config();
  EXPECT_EQ(stored.account_id, "acc-other");
  EXPECT_EQ(stored.api_key, kDeviceKey);
}

// A completion on behalf of the signed-in account: the gateway's catalog, asked as that account,
// is the admission, and the gateway answers with the account's credential. Another sign-in gets
// nothing and the gateway is not asked.
TEST_F(DeviceSessionRefreshTest, AManagedRequestIsAdmittedFromTheGatewayCatalog) {
  signed_in(std::chrono::hours(1));
  cloud_.route("/api/cloud/v1/models",
               {200, "application/json", R"({"data":[{"id":"deepseek-chat"},{"id":"m2"}]})"});
  cloud_.route(
      "/api/cloud/v1/chat/completions",
      {200, "application/json",
       R"({"choices":[{"message":{"content":"from the gateway"},"finish_reason":"stop"}]})"});
  install_cloud_managed_gateway_account();
  // The configuration holds the gateway entry once a renewal published the catalog.
  ASSERT_TRUE(renew_managed_model_credentials());
  const std::string owner = load_cloud_account_config().owner_login_generation;
  ASSERT_FALSE(owner.empty());
  auto token = std::make_shared<std::atomic<bool>>(false);
  {
    runtime::nuvra_runtime::ScopedManagedCredential scope({owner, std::nullopt, token});
    auto answer = chat::complete_runtime_text_prompt("hello");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "from the gateway");
  }
  EXPECT_EQ(cloud_.requests_to("/api/cloud/v1/models").size(), 2u);
  auto asked = cloud_.requests_to("/api/cloud/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + kDeviceKey);
  EXPECT_NE(asked[0].body.find(R"("model":"deepseek-chat")"), std::string::npos) << asked[0].body;

  runtime::nuvra_runtime::ScopedManagedCredential stale(
      {"an-earlier-sign-in", std::nullopt, token});
  auto refused = chat::complete_runtime_text_prompt("hello");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_managed_credential_unavailable");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/v1/models").size(), 2u);
  EXPECT_EQ(cloud_.requests_to("/api/cloud/v1/chat/completions").size(), 1u);
}

TEST_F(DeviceSessionRefreshTest, RenewalPublishesTheGatewayModelsWithoutTheToken) {
  signed_in(std::chrono::hours(1));
  cloud_.route("/api/cloud/v1/models",
               {200, "application/json",
                R"({"data":[{"id":"m1","owned_by":"v"},{"id":" m1 "},{"id":""},{"id":"  "},)"
                R"({"id":"deepseek-chat","owned_by":"d"}]})"});
  auto renewed = renew_managed_model_credentials();
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(*renewed, "Nuvra default model sidecar synced; 2 models available");
  const auto asked = cloud_.requests_to("/api/cloud/v1/models");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + kDeviceKey);
  // The credential was fresh: no refresh and no sync.
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());

  const std::string text = file_text(config::cloud_gateway_projection_file());
  EXPECT_EQ(text.find(kDeviceKey), std::string::npos) << text;
  const bj::value doc = *json::parse(text);
  const CloudAccountSettings s = load_cloud_account_config();
  EXPECT_EQ(doc.at("schemaVersion"), 2);
  EXPECT_EQ(doc.at("providerId"), "velkora");
  EXPECT_EQ(doc.at("projection"), "nuvra-sidecar");
  EXPECT_EQ(doc.at("gatewayBaseUrl").as_string(), s.gateway_base_url);
  EXPECT_EQ(doc.at("primaryModel"), "velkora/deepseek-chat");
  ASSERT_EQ(doc.at("models").as_array().size(), 2u);
  EXPECT_EQ(doc.at("models").at(0).at("id"), "m1");
  EXPECT_EQ(doc.at("models").at(0).at("owned_by"), "v");
  EXPECT_EQ(doc.at("credentialRef").at("id").as_string(), s.credential_ref->id);
  EXPECT_EQ(doc.at("accountId"), "acc-1");
  // The model settings accept it for the signed-in account, with the token from the vault.
  install_cloud_managed_gateway_account();
  auto accepted = config::read_gateway_projection_credentials(doc);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->gateway_token, kDeviceKey);
  EXPECT_EQ(config::read_gateway_projection_base_url(doc), s.gateway_base_url);
  // Bound to this account: another account id is refused.
  bj::value other = doc;
  other.as_object()["accountId"] = "acc-2";
  EXPECT_FALSE(config::read_gateway_projection_credentials(other));
  EXPECT_FALSE(config::read_gateway_projection_base_url(other));

  // An unreadable list leaves the published document as it was.
  cloud_.route("/api/cloud/v1/models", {200, "application/json", R"({"models":[]})"});
  auto unreadable = renew_managed_model_credentials();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "cloud_model_catalog_invalid_response");
  EXPECT_EQ(file_text(config::cloud_gateway_projection_file()), text);

  // A gateway that rejects the token twice: one device sync between, then the status.
  cloud_.route("/api/cloud/v1/models", {401, "application/json", "{}"});
  const std::size_t syncs = cloud_.requests_to("/api/cloud/device/state/sync").size();
  auto rejected = renew_managed_model_credentials();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "cloud_model_catalog_http_401");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/state/sync").size(), syncs + 1);
  EXPECT_EQ(cloud_.requests_to("/api/cloud/v1/models").size(), 4u);
  // The sync gave the account this computer's own device id: the document bound to the
  // fixture's device went with the save.
  ASSERT_NE(load_cloud_account_config().device_id, "dev_1");
  EXPECT_FALSE(fs::exists(config::cloud_gateway_projection_file()));
}

TEST_F(DeviceSessionRefreshTest, RenewalTellsTheSupervisorOnlyForTheStoredSignIn) {
  runtime::supervisor::reset_runtime_supervisor_for_testing();
  signed_in(std::chrono::hours(1));
  cloud_.route("/api/cloud/v1/models",
               {200, "application/json", R"({"data":[{"id":"m1","owned_by":"v"}]})"});
  ASSERT_TRUE(renew_managed_model_credentials());
  EXPECT_EQ(runtime::supervisor::runtime_status_snapshot().provider, "projected");
  EXPECT_TRUE(runtime::supervisor::runtime_status_snapshot().metrics.provider_projection_ms);

  // The owner as stored; once the account signed out it is no longer the one to notify.
  auto owner = read_catalog_owner();
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->owner_login_generation, load_cloud_account_config().owner_login_generation);
  EXPECT_FALSE(owner->owner_login_generation.empty());
  EXPECT_EQ(owner->account_id, "acc-1");
  runtime::supervisor::reset_runtime_supervisor_for_testing();
  auto current = refresh_runtime_for_current_cloud_account(*owner, 7);
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_TRUE(current->has_value()) << "the stored sign-in is still the owner";
  EXPECT_EQ(runtime::supervisor::runtime_status_snapshot().provider, "projected");
  runtime::supervisor::reset_runtime_supervisor_for_testing();
  ASSERT_TRUE(save_cloud_account_with_credentials(CloudAccountSettings{}));
  auto stale = refresh_runtime_for_current_cloud_account(*owner, 9);
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_FALSE(stale->has_value());
  EXPECT_EQ(runtime::supervisor::runtime_status_snapshot().provider, "unknown");
  auto signed_out = read_catalog_owner();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "cloud_model_step_admission_failed");
  runtime::supervisor::reset_runtime_supervisor_for_testing();
}

TEST_F(DeviceSessionRefreshTest, CredentialRefreshWithProjectionFollowsTheGateway) {
  signed_in(std::chrono::hours(1));
  // With a gateway: the sync, then the renewal, whose failure is reported after the sync's.
  cloud_.route(
      "/api/cloud/device/state/sync",
      envelope(R"({"ok":true,"accessStatus":"active","hasGateway":true,"gatewayExpiresAt":")" +
               at(std::chrono::minutes(50)) + R"("})"));
  cloud_.route("/api/cloud/v1/models", {503, "application/json", "{}"});
  auto failed = refresh_cloud_credentials_and_projection();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Cloud device credentials refreshed but gateway projection sync failed: "
            "cloud_model_catalog_http_503");
  cloud_.route("/api/cloud/v1/models", {200, "application/json", R"({"data":[{"id":"m1"}]})"});
  auto view = refresh_cloud_credentials_and_projection();
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_TRUE(view->has_gateway);
  EXPECT_TRUE(fs::exists(config::cloud_gateway_projection_file()));

  // Without a gateway the gateway is never asked.
  cloud_.route(
      "/api/cloud/device/state/sync",
      envelope(R"({"ok":true,"accessStatus":"active","hasGateway":false,"gatewayExpiresAt":")" +
               at(std::chrono::minutes(50)) + R"("})"));
  const std::size_t listed = cloud_.requests_to("/api/cloud/v1/models").size();
  auto bare = refresh_cloud_credentials_and_projection();
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->has_gateway);
  EXPECT_EQ(cloud_.requests_to("/api/cloud/v1/models").size(), listed);
}

TEST_F(DeviceSessionRefreshTest, TheMediaCredentialRefresherSyncsTheDeviceBeforeRenewing) {
  signed_in(std::chrono::hours(1));
  cloud_.route(
      "/api/cloud/device/state/sync",
      envelope(R"({"ok":true,"accessStatus":"active","hasGateway":true,"gatewayExpiresAt":")" +
               at(std::chrono::minutes(50)) + R"("})"));
  cloud_.route("/api/cloud/v1/models", {200, "application/json", R"({"data":[{"id":"m1"}]})"});
  ASSERT_TRUE(ManagedCredentialRefresher{}.refresh());
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/state/sync").size(), 1u);
  EXPECT_EQ(cloud_.requests_to("/api/cloud/v1/models").size(), 1u);
  // A sync the cloud refuses is the refresher's failure; the gateway is not asked.
  cloud_.route("/api/cloud/device/state/sync", {503, "text/plain", "down"});
  auto refused = ManagedCredentialRefresher{}.refresh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to sync device state: HTTP 503 Service Unavailable");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/v1/models").size(), 1u);
}

TEST_F(DeviceSessionRefreshTest, ASignInAnewDuringTheRenewalPublishesNothing) {
  // The gateway credential is stale: the renewal syncs the device, and the cloud is slow.
  CloudAccountSettings first = signed_in(std::chrono::hours(1));
  first.gateway_expires_at = at(std::chrono::seconds(30));
  ASSERT_TRUE(save_cloud_account_with_credentials(first));
  OAuthScriptedReply slow = envelope(R"({"ok":true,"accessStatus":"active","gatewayExpiresAt":")" +
                                     at(std::chrono::hours(1)) + R"("})");
  slow.delay = std::chrono::milliseconds(800);
  cloud_.script("/api/cloud/device/state/sync", slow);
  cloud_.route("/api/cloud/v1/models", {200, "application/json", R"({"data":[{"id":"m1"}]})"});
  std::thread other([&] {
    for (int i = 0; i < 1000 && cloud_.requests_to("/api/cloud/device/state/sync").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CloudAccountSettings second = load_cloud_account_config();
    second.account_id = "acc-2";
    second.api_key = second.gateway_token = "nvk_device_key_other_0003";
    EXPECT_TRUE(save_cloud_account_with_credentials(second));
  });
  auto renewed = renew_managed_model_credentials();
  other.join();
  ASSERT_EQ(cloud_.requests_to("/api/cloud/device/state/sync").size(), 1u);
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().text() == "cloud_managed_credential_unavailable" ||
              renewed.error().text() == "cloud_model_step_admission_failed")
      << renewed.error().text();
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/v1/models").empty());
  EXPECT_FALSE(fs::exists(config::cloud_gateway_projection_file()));
  EXPECT_EQ(load_cloud_account_config().account_id, "acc-2");
}

TEST_F(DeviceSessionRefreshTest, StaleManagedCredentialIsRenewedBeforeItIsHandedOut) {
  signed_in(std::chrono::seconds(30));
  cloud_.script("/api/cloud/device-auth/refresh", envelope(refreshed_answer()));
  auto credential = load_managed_model_credential();
  ASSERT_TRUE(credential) << credential.error().text();
  EXPECT_EQ(credential->token, kNewDeviceKey);
  EXPECT_EQ(credential->base_url, product_cloud_gateway_base_url());
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device-auth/refresh").size(), 1u);
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/state/sync").size(), 1u);

  // A revoked device gets nothing, and sends nothing.
  CloudAccountSettings revoked = load_cloud_account_config();
  revoked.access_status = "device_revoked";
  ASSERT_TRUE(save_cloud_account_with_credentials(revoked));
  auto refused = load_managed_model_credential();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_managed_credential_unavailable");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device-auth/refresh").size(), 1u);
}

// An account file an earlier release wrote with its secrets in plain text: the managed
// credential load moves them into the vault first, and the file keeps no secret. Such a file
// on the cloud's own gateway has no device session, so its device key is no gateway credential:
// none is handed out and the device signs in anew, without a refresh being sent. (The programs'
// own paths to this load read the account through a migrating reader before it, so only here
// is the file still in its old form.)
TEST_F(DeviceSessionRefreshTest, TheManagedCredentialLoadMovesPlainTextSecretsFirst) {
  signed_in(std::chrono::hours(1));
  const fs::path path = storage_plane::state_dir() / "cloud-account.json";
  bj::value doc = *nuvra::json::parse(file_text(path));
  bj::object& o = doc.as_object();
  o.erase("credentialRef");
  o.erase("credentialStorageVersion");
  o["credentialState"] = "migration_required";
  o["apiKey"] = kDeviceKey;
  o["gatewayToken"] = kDeviceKey;
  std::ofstream(path) << bj::serialize(doc);
  auto credential = load_managed_model_credential();
  ASSERT_FALSE(credential);
  EXPECT_EQ(credential.error().text(), "cloud_managed_credential_unavailable");
  const std::string text = settings_text();
  EXPECT_EQ(text.find(kDeviceKey), std::string::npos) << text;
  // Moved (an account still to migrate gets no further), then signed out.
  const CloudAccountSettings stored = load_cloud_account_config();
  EXPECT_FALSE(stored.verified) << text;
  EXPECT_EQ(stored.access_status, "device_revoked") << text;
  EXPECT_TRUE(stored.api_key.empty());
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());
}

// A projection document an earlier release wrote with the gateway token in the clear moves to the
// current form, bound to the account, its models kept; anything else is left as it is.
TEST_F(DeviceSessionRefreshTest, AnOlderProjectionDocumentMovesOnceAndOthersAreLeftAlone) {
  const CloudAccountSettings account = signed_in(std::chrono::hours(1));
  ASSERT_TRUE(account.credential_ref);
  const fs::path file = config::cloud_gateway_projection_file();
  fs::create_directories(file.parent_path());
  const std::string base = product_cloud_gateway_base_url();
  const auto legacy = [&](std::string_view version, std::string_view token,
                          std::string_view projection = "nuvra-sidecar") {
    return fmt::format(
        R"({{{}"providerId":"velkora","projection":"{}","gatewayBaseUrl":"{}",{})"
        R"("models":[{{"id":"deepseek-chat","owned_by":"d"}}],"primaryModel":"velkora/deepseek-chat",)"
        R"("syncedAt":"2026-01-01T00:00:00+00:00"}})",
        version.empty() ? "" : fmt::format(R"("schemaVersion":{},)", version), projection, base,
        token.empty() ? "" : fmt::format(R"("gatewayToken":{},)", token));
  };
  const std::string key = fmt::format("\"{}\"", kDeviceKey);
  struct Case {
    std::string document;
    bool moves;
    std::string error;
  };
  const Case cases[] = {
      {legacy("1", key), true, ""},
      {legacy("", key), true, ""},
      {legacy("2", key), false, ""},
      {legacy("1.0", key), false, ""},
      {legacy("1", ""), false, ""},
      {legacy("1", key, "other"), false, ""},
      {legacy("1", "7"), false, "cloud_gateway_invalid"},
      {legacy("1", "\"not-the-accounts-token\""), false, "cloud_gateway_credential_mismatch"},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    std::ofstream(file, std::ios::trunc) << c.document;
    const Status moved = migrate_legacy_cloud_gateway_projection(account);
    EXPECT_EQ(moved ? std::string() : moved.error().text(), c.error);
    const std::string after = file_text(file);
    if (!c.moves) {
      EXPECT_EQ(after, c.document);
      continue;
    }
    EXPECT_FALSE(after.contains(kDeviceKey)) << after;
    const bj::value doc = *nuvra::json::parse(after);
    const bj::object& o = doc.as_object();
    EXPECT_FALSE(o.contains("gatewayToken"));
    EXPECT_EQ(o.at("schemaVersion"), 2);
    EXPECT_EQ(o.at("credentialRef").at("id").as_string(), account.credential_ref->id);
    EXPECT_EQ(o.at("credentialRef").at("createdAt").as_string(), account.credential_ref->created_at);
    EXPECT_EQ(o.at("accountId"), "acc-1");
    EXPECT_EQ(o.at("deviceId"), "dev_1");
    EXPECT_EQ(o.at("cloudBaseUrl").as_string(), account.cloud_base_url);
    EXPECT_EQ(o.at("portalBaseUrl").as_string(), account.portal_base_url);
    EXPECT_EQ(o.at("models").at(0).at("id"), "deepseek-chat");
    EXPECT_EQ(o.at("primaryModel"), "velkora/deepseek-chat");
    EXPECT_EQ(o.at("gatewayBaseUrl").as_string(), base);
  }

  // The account's load with migration moves it on the way.
  std::ofstream(file, std::ios::trunc) << legacy("1", key);
  const CloudAccountSettings loaded = load_cloud_account_with_migration();
  EXPECT_EQ(loaded.gateway_token, kDeviceKey);
  EXPECT_FALSE(file_text(file).contains(kDeviceKey)) << file_text(file);
}

// Each store brings the published projection document in step with the saved account: a new
// credential of the same account, device, origins and gateway is bound in; another account or no
// gateway removes it; a document of another version, or that does not read, is left alone.
TEST_F(DeviceSessionRefreshTest, AStoreKeepsTheProjectionDocumentBoundToTheSavedAccount) {
  CloudAccountSettings s = signed_in(std::chrono::hours(1));
  const fs::path file = config::cloud_gateway_projection_file();
  const auto publish = [&] {
    ASSERT_TRUE(write_cloud_gateway_projection(s.gateway_base_url, s.gateway_token,
                                               {{"deepseek-chat", std::string("d")}}));
  };
  publish();
  const std::string published = file_text(file);

  // Nothing secret changed: the reference stays and the document is not touched.
  ASSERT_TRUE(save_cloud_account_with_credentials(s));
  EXPECT_EQ(file_text(file), published);

  // The renewed key is a new vault entry: the document names it, its models kept.
  s.api_key = kNewDeviceKey;
  s.gateway_token = kNewDeviceKey;
  ASSERT_TRUE(save_cloud_account_with_credentials(s));
  s = load_cloud_account_config();
  ASSERT_TRUE(s.credential_ref);
  const std::string rebound = file_text(file);
  EXPECT_FALSE(rebound.contains(kNewDeviceKey)) << rebound;
  const bj::value doc = *nuvra::json::parse(rebound);
  EXPECT_EQ(doc.at("credentialRef").at("id").as_string(), s.credential_ref->id);
  EXPECT_EQ(doc.at("models").at(0).at("id"), "deepseek-chat");
  EXPECT_EQ(doc.at("accountId"), "acc-1");

  struct Case {
    std::string what;
    std::function<void(CloudAccountSettings&)> change;
    std::optional<std::string> document;  // written over the published one first
    bool kept;
  };
  const Case cases[] = {
      {"another account", [](CloudAccountSettings& a) { a.account_id = "acc-2"; }, {}, false},
      {"another gateway",
       [](CloudAccountSettings& a) { a.gateway_base_url = "https://gw.example"; },
       {},
       false},
      {"no gateway", [](CloudAccountSettings& a) { a.has_gateway = false; }, {}, false},
      {"version 1", [](CloudAccountSettings& a) { a.account_id = "acc-3"; },
       R"({"schemaVersion":1,"providerId":"velkora","projection":"nuvra-sidecar"})", true},
      {"not json", [](CloudAccountSettings& a) { a.account_id = "acc-4"; }, "{not", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s = signed_in(std::chrono::hours(1));
    publish();
    if (c.document) std::ofstream(file, std::ios::trunc) << *c.document;
    const std::string before = file_text(file);
    c.change(s);
    ASSERT_TRUE(save_cloud_account_with_credentials(s));
    if (c.kept) {
      EXPECT_EQ(file_text(file), before);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// The commit step reads the stored account again under the lock and hands out its gateway
// credential only when the account is ready and the credential is bound, well-addressed and
// good for more than a minute. It never renews and never writes.
TEST_F(DeviceSessionRefreshTest, TheCommitStepHandsOutOnlyAUsableStoredCredential) {
  using Change = std::function<void(CloudAccountSettings&)>;
  auto set_file_member = [](const char* key, const char* value) {
    const fs::path path = storage_plane::state_dir() / "cloud-account.json";
    bj::value doc = *nuvra::json::parse(file_text(path));
    doc.as_object()[key] = value;
    std::ofstream(path) << bj::serialize(doc);
  };
  struct Case {
    const char* what;
    Change change;
    const char* file_state;  // a credentialState written into the file, when set
    std::string expected;    // the error, or the base URL handed out
  } cases[] = {
      {"ready on the product gateway", [](auto&) {}, nullptr, product_cloud_gateway_base_url()},
      {"revoked", [](auto& s) { s.access_status = "device_revoked"; }, nullptr,
       "cloud_managed_credential_unavailable"},
      {"revoked in capitals is another word", [](auto& s) { s.access_status = "DEVICE_REVOKED"; },
       nullptr, product_cloud_gateway_base_url()},
      // The state a file names is not what counts: the vault read at the load decides it.
      {"a file that says locked over a readable vault", [](auto&) {}, "locked",
       product_cloud_gateway_base_url()},
      {"a file that says to migrate over a readable vault", [](auto&) {}, "migration_required",
       product_cloud_gateway_base_url()},
      {"no gateway", [](auto& s) { s.has_gateway = false; }, nullptr,
       "cloud_managed_credential_unavailable"},
      {"expires within the minute",
       [](auto& s) { s.gateway_expires_at = at(std::chrono::seconds(59)); }, nullptr,
       "cloud_managed_credential_unavailable"},
      {"token not the device key", [](auto& s) { s.gateway_token = "other-token"; }, nullptr,
       "cloud_managed_credential_unavailable"},
      {"custom gateway with a trailing slash",
       [](auto& s) {
         s.gateway_base_url = "https://GW.example.test/";
         s.gateway_token = "gw";
       },
       nullptr, "https://gw.example.test"},
      {"custom gateway with a path",
       [](auto& s) {
         s.gateway_base_url = "https://gw.example.test/gateway";
         s.gateway_token = "gw";
       },
       nullptr, "cloud_managed_credential_unavailable"},
      // The stored address drops its "/v1" as every account record does.
      {"custom gateway with its version path",
       [](auto& s) {
         s.gateway_base_url = "https://gw.example.test/v1";
         s.gateway_token = "gw";
       },
       nullptr, "https://gw.example.test"},
      // An expiry past the range of an instant in nanoseconds is still a time, far ahead.
      {"custom gateway whose token lasts for centuries",
       [](auto& s) {
         s.gateway_base_url = "https://gw.example.test";
         s.gateway_token = "gw";
         s.gateway_expires_at = "2300-01-01T00:00:00Z";
       },
       nullptr, "https://gw.example.test"},
      {"custom gateway with a query",
       [](auto& s) {
         s.gateway_base_url = "https://gw.example.test?a=1";
         s.gateway_token = "gw";
       },
       nullptr, "cloud_managed_credential_unavailable"},
      {"custom gateway in plain http",
       [](auto& s) {
         s.gateway_base_url = "http://gw.example.test";
         s.gateway_token = "gw";
       },
       nullptr, "cloud_managed_credential_unavailable"},
  };
  for (const Case& c : cases) {
    CloudAccountSettings s = signed_in(std::chrono::hours(1));
    c.change(s);
    ASSERT_TRUE(save_cloud_account_with_credentials(s)) << c.what;
    if (c.file_state) set_file_member("credentialState", c.file_state);
    const CloudAccountSettings snapshot = load_cloud_account_config();
    const std::string before = settings_text();
    auto credential = commit_managed_model_credential(snapshot);
    EXPECT_EQ(credential ? credential->base_url : credential.error().text(), c.expected) << c.what;
    if (credential) {
      EXPECT_EQ(credential->token, snapshot.gateway_token) << c.what;
      EXPECT_EQ(credential->expires_at, snapshot.gateway_expires_at) << c.what;
    }
    EXPECT_EQ(settings_text(), before) << c.what << ": the step writes nothing";
  }
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());

  // An account changed since the snapshot is reported before anything else is looked at.
  const CloudAccountSettings snapshot = signed_in(std::chrono::hours(1));
  CloudAccountSettings moved = snapshot;
  moved.device_id = "dev_2";
  moved.access_status = "device_revoked";
  ASSERT_TRUE(save_cloud_account_with_credentials(moved));
  EXPECT_EQ(commit_managed_model_credential(snapshot).error().text(),
            "cloud_device_session_changed");
}

// The gateway credential check and the model list URL built on it, on a record in memory: the
// cloud's own gateway only for a browser sign-in on the built-in cloud whose device key is the
// gateway token and lives at least as long, any other gateway a bare origin never given a device
// key.
TEST_F(DeviceSessionRefreshTest, TheGatewayCredentialCheckAndTheModelListUrl) {
  using Change = std::function<void(CloudAccountSettings&)>;
  const std::string product = product_cloud_gateway_base_url();
  const auto outside = [](std::string base, std::string token) -> Change {
    return [base = std::move(base), token = std::move(token)](CloudAccountSettings& s) {
      s.api_key = std::string(cloud_api_key_prefix()) + "_live_0123456789";
      s.device_session.reset();
      s.gateway_base_url = base;
      s.gateway_token = token;
      s.gateway_expires_at.reset();
    };
  };
  const auto expiries = [](std::string access, std::optional<std::string> gateway) -> Change {
    return [access = std::move(access), gateway = std::move(gateway)](CloudAccountSettings& s) {
      s.device_session->access_expires_at = access;
      s.gateway_expires_at = gateway;
    };
  };
  struct Case {
    const char* what;
    Change change;
    std::string check;  // "" when the check passes
    std::string url;    // the model list URL, or the error
  } cases[] = {
      {"own gateway, gateway expiry equal to the access expiry", [](auto&) {}, "",
       product + "/models"},
      {"own gateway, gateway expiry one second later",
       expiries("2030-01-01T00:00:00Z", "2030-01-01T00:00:01Z"),
       "cloud_gateway_credential_mismatch", "cloud_gateway_credential_mismatch"},
      {"own gateway, the same instant in another offset",
       expiries("2030-01-01T00:00:00Z", "2030-01-01T01:00:00+01:00"), "", product + "/models"},
      {"own gateway, a nanosecond later",
       expiries("2030-01-01T00:00:00.5Z", "2030-01-01T00:00:00.500000001Z"),
       "cloud_gateway_credential_mismatch", "cloud_gateway_credential_mismatch"},
      {"own gateway, expiring earlier than the key",
       expiries("2030-01-01T00:00:00Z", "2030-01-01T01:00:00+02:00"), "", product + "/models"},
      {"own gateway without a device session", [](auto& s) { s.device_session.reset(); },
       "cloud_device_session_invalid", "cloud_device_session_invalid"},
      {"own gateway, access expiry unreadable", expiries("soon", "2030-01-01T00:00:00Z"),
       "cloud_device_session_invalid", "cloud_device_session_invalid"},
      {"own gateway without a gateway expiry", expiries("2030-01-01T00:00:00Z", std::nullopt),
       "cloud_device_session_invalid", "cloud_device_session_invalid"},
      {"own gateway, gateway expiry unreadable", expiries("2030-01-01T00:00:00Z", "2030-01-01"),
       "cloud_device_session_invalid", "cloud_device_session_invalid"},
      {"own gateway for another cloud",
       [](auto& s) { s.cloud_base_url = "https://cloud.example.test"; },
       "cloud_gateway_credential_mismatch", "cloud_gateway_credential_mismatch"},
      {"own gateway with an API key that is no device key",
       [](auto& s) { s.api_key = s.gateway_token = std::string(cloud_api_key_prefix()) + "_x1"; },
       "cloud_gateway_credential_mismatch", "cloud_gateway_credential_mismatch"},
      {"own gateway with a token other than the device key",
       [](auto& s) { s.gateway_token = kNewDeviceKey; }, "cloud_gateway_credential_mismatch",
       "cloud_gateway_credential_mismatch"},
      {"own gateway, with a trailing slash, is someone else's address",
       [&](auto& s) { s.gateway_base_url = product + "/"; }, "cloud_origin_invalid",
       "cloud_origin_invalid"},
      {"no gateway address", [](auto& s) { s.gateway_base_url.clear(); }, "cloud_origin_invalid",
       "cloud_origin_invalid"},
      {"outside gateway given the device key",
       [](auto& s) { s.gateway_base_url = "https://gw.example.test"; },
       "cloud_gateway_credential_mismatch", "cloud_gateway_credential_mismatch"},
      {"outside gateway given a device key of another sign-in",
       outside("https://gw.example.test", kNewDeviceKey), "cloud_gateway_credential_mismatch",
       "cloud_gateway_credential_mismatch"},
      {"outside gateway with its own token", outside("https://gw.example.test", "gw-token"), "",
       "https://gw.example.test/v1/models"},
      {"outside gateway with a token shorter than a device key",
       outside("https://gw.example.test", std::string(cloud_device_api_key_prefix().substr(0, 9))),
       "", "https://gw.example.test/v1/models"},
      {"outside gateway with no token", outside("https://gw.example.test", ""), "",
       "https://gw.example.test/v1/models"},
      {"outside gateway with the default port and a trailing slash",
       outside("https://GW.example.test:443/", "gw-token"), "",
       "https://gw.example.test/v1/models"},
      {"outside gateway on another port", outside("https://gw.example.test:8443", "gw-token"), "",
       "https://gw.example.test:8443/v1/models"},
      {"outside gateway with a path", outside("https://gw.example.test/v1", "gw-token"),
       "cloud_origin_invalid", "cloud_origin_invalid"},
      {"outside gateway with a query", outside("https://gw.example.test?a=1", "gw-token"),
       "cloud_origin_invalid", "cloud_origin_invalid"},
      {"outside gateway with a user", outside("https://u@gw.example.test", "gw-token"),
       "cloud_origin_invalid", "cloud_origin_invalid"},
      {"outside gateway in plain http", outside("http://gw.example.test", "gw-token"),
       "cloud_origin_invalid", "cloud_origin_invalid"},
  };
  for (const Case& c : cases) {
    // A browser sign-in on the product gateway, as the refresh leaves it.
    CloudAccountSettings s;
    s.verified = true;
    s.cloud_base_url = cloud_.origin();
    s.portal_base_url = cloud_.origin();
    s.api_key = kDeviceKey;
    s.has_gateway = true;
    s.gateway_base_url = product;
    s.gateway_token = kDeviceKey;
    s.gateway_expires_at = "2030-01-01T00:00:00Z";
    s.device_session = records::CloudDeviceSession{kRefreshToken, "2030-01-01T00:00:00Z",
                                                   "2030-02-01T00:00:00Z", std::nullopt};
    c.change(s);
    const Status checked = check_cloud_gateway_credential(s);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.check) << c.what;
    const Result<std::string> url = managed_gateway_models_url(s);
    EXPECT_EQ(url ? *url : url.error().text(), c.url) << c.what;
  }
}

TEST_F(DeviceSessionRefreshTest, PortableVaultWithoutItsPassPhraseIsLocked) {
  EXPECT_TRUE(ensure_cloud_credential_storage_ready());
  // A portable installation keeps its data under its root, so the data folder moves with it.
  const fs::path root = temp_path() / "portable";
  fs::create_directories(root);
  env_.unset("NUVRA_DATA_DIR");
  env_.set("NUVRA_PORTABLE_ROOT", root.string());
  const auto use_environment = [] {
    storage_plane::reset_caches_for_testing();
    secret_vault::reset_connection_vault_session_for_testing();
  };
  use_environment();
  ASSERT_TRUE(open_cloud_credential_vault().portable);
  EXPECT_EQ(ensure_cloud_credential_storage_ready().error().text(), "cloud_credential_locked");
  fs::create_directories(storage_plane::state_dir());
  std::ofstream(storage_plane::state_dir() / "cloud-account.json") << R"({"apiKey":"nvk_old"})";
  EXPECT_EQ(ensure_cloud_credential_storage_ready().error().text(),
            "cloud_credential_migration_required");
  env_.set("NUVRA_CONNECTION_VAULT_PASSPHRASE", "correct horse");
  use_environment();
  EXPECT_TRUE(ensure_cloud_credential_storage_ready());
  env_.unset("NUVRA_PORTABLE_ROOT");
  use_environment();
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
