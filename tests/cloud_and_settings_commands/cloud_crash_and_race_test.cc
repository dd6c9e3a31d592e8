// The device session refresh killed between its dispatch and its commit, the desktop killed
// during key sign-ins, `nuvra login` racing the desktop's own sign-in and `nuvra logout` racing
// its refresh: after each, one whole account, no key lost and one refresh request.
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "signed_in_account.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ca = commands::cloud_account;
using namespace std::chrono_literals;
using testing::OAuthScriptedReply;

const std::string kRefreshPath = "/api/cloud/device-auth/refresh";

OAuthScriptedReply cloud_answer(std::string data) {
  return {200, "application/json", R"({"code":0,"data":)" + std::move(data) + "}"};
}

using cloud_channel_test::in;

class CloudCrashAndRaceTest : public testing::DesktopChannelTest {
 protected:
  CloudCrashAndRaceTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    cloud_.route("/api/cloud/device/state/sync",
                 cloud_answer(R"({"ok":true,"accessStatus":"active"})"));
  }
  std::string settings_file() {
    return testing::read_file(storage_plane::state_dir() / "cloud-account.json");
  }
  void kill_desktop() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = 0;
  }
  testing::FakeOAuthServer cloud_;
};

TEST_F(CloudCrashAndRaceTest, ARefreshKilledBetweenDispatchAndCommitLosesNoKey) {
  for (int round = 0; round < 30; ++round) {
    const std::string key = fmt::format("nvk_device_key_{:04}_old", round);
    const std::string refresh = fmt::format("nvr_device_refresh_{:04}", round);
    const std::string new_key = fmt::format("nvk_device_key_{:04}_new", round);
    const std::string new_refresh = fmt::format("nvr_device_refresh_{:04}_next", round);
    ca::CloudAccountSettings s =
        cloud_channel_test::signed_in_account(cloud_.origin(), "acc-1", "dev_1", key);
    s.gateway_base_url = ca::product_cloud_gateway_base_url();
    s.gateway_token = key;
    s.gateway_expires_at = in(10s);
    s.device_session =
        domain::connectors::records::CloudDeviceSession{refresh, in(10s), in(24h), std::nullopt};
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
    const std::size_t sent_before = cloud_.requests_to(kRefreshPath).size();

    // The cloud holds its answer: the program dies with the request out.
    OAuthScriptedReply held = cloud_answer(R"({"apiKey":")" + new_key + R"(","refreshToken":")" +
                                           new_refresh + R"(","accessExpiresAt":")" + in(1h) +
                                           R"(","refreshExpiresAt":")" + in(720h) + R"("})");
    held.delay = 5s;
    cloud_.script(kRefreshPath, held);
    start_desktop();
    auto pending = std::async(std::launch::async,
                              [&] { return call(0, "sync_cloud_device_state", bj::object{}); });
    for (int i = 0; i < 500 && cloud_.requests_to(kRefreshPath).size() == sent_before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(cloud_.requests_to(kRefreshPath).size(), sent_before + 1) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    kill_desktop();
    (void)pending.get();

    // The dispatch is on record and the old key kept; nothing secret in the document.
    const std::string text = settings_file();
    ASSERT_TRUE(json::parse(text)) << text;
    EXPECT_EQ(testing::read_file(ca::cloud_account_marker_path()), "owned");
    for (const std::string& secret : {key, refresh, new_key, new_refresh}) {
      EXPECT_FALSE(text.contains(secret)) << round;
    }
    ca::CloudAccountSettings stored = ca::load_cloud_account_config();
    ASSERT_TRUE(stored.device_session) << round;
    EXPECT_EQ(stored.api_key, key);
    EXPECT_EQ(stored.device_session->refresh_token, refresh);
    EXPECT_TRUE(stored.device_session->refresh_dispatched_at) << round;

    // Next start, within the window: the same refresh credential goes again and commits.
    cloud_.script(kRefreshPath, cloud_answer(R"({"apiKey":")" + new_key + R"(","refreshToken":")" +
                                             new_refresh + R"(","accessExpiresAt":")" + in(1h) +
                                             R"(","refreshExpiresAt":")" + in(720h) + R"("})"));
    start_desktop();
    const bj::value view = ok("sync_cloud_device_state", bj::object{});
    EXPECT_EQ(view.at("verified"), true) << round;
    const auto sent = cloud_.requests_to(kRefreshPath);
    ASSERT_EQ(sent.size(), sent_before + 2);
    EXPECT_EQ(json::parse(sent.back().body)->at("refreshToken"), refresh.c_str());
    kill_desktop();
    stored = ca::load_cloud_account_config();
    EXPECT_EQ(stored.api_key, new_key) << round;
    ASSERT_TRUE(stored.device_session);
    EXPECT_EQ(stored.device_session->refresh_token, new_refresh);
    EXPECT_FALSE(stored.device_session->refresh_dispatched_at) << round;
    EXPECT_FALSE(settings_file().contains(new_key));
  }
}

// `nuvra login` begins a browser sign-in; the desktop signs in with a key meanwhile. The login's
// commit then finds another account and gives way: the desktop's account stays whole.
TEST_F(CloudCrashAndRaceTest, NuvraLoginBesideTheDesktopLeavesOneWholeAccount) {
  const std::string key = std::string(ca::cloud_api_key_prefix()) + "_live_desktop_0001";
  const std::string device_key = "nvk_device_key_login_0001";
  cloud_.route("/api/cloud/device-auth/create",
               cloud_answer(R"({"deviceCode":"DC-9","expiresAt":"2030-01-01T00:00:00Z",)"
                            R"("verificationUrl":")" +
                            cloud_.origin() + R"(/connect/device"})"));
  cloud_.route("/api/cloud/device-auth/poll",
               cloud_answer(R"({"status":"authorized","exchangeCode":"EX-9"})"));
  OAuthScriptedReply exchanged = cloud_answer(R"({"ok":true,"apiKey":")" + device_key +
                                              R"(","refreshToken":"nvr_device_r_0009",)"
                                              R"("accessExpiresAt":")" +
                                              in(1h) + R"(","refreshExpiresAt":")" + in(720h) +
                                              R"(","accountId":"acc-login","name":"Login"})");
  cloud_.route("/api/cloud/device-auth/exchange", exchanged);
  cloud_.route("/api/cloud/verify-key",
               cloud_answer(R"({"ok":true,"accountId":"acc-desk","name":"Desk"})"));
  start_desktop();

  const fs::path log = temp_path() / "login.log";
  const pid_t login =
      testing::spawn_program_logged(NUVRA_CLI_PATH, {"login", "--no-browser"}, log.string());
  ASSERT_GT(login, 0);
  for (int i = 0; i < 1000 && cloud_.requests_to("/api/cloud/device-auth/create").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(cloud_.requests_to("/api/cloud/device-auth/create").empty())
      << testing::read_file(log);
  // The login waits before its first poll: the desktop's sign-in lands in between.
  const bj::value desk =
      ok("verify_cloud_key", bj::object{{"apiKey", key}, {"cloudBaseUrl", cloud_.origin()}});
  EXPECT_EQ(desk.at("accountId"), "acc-desk");
  const int code = testing::wait_exit_code(login);
  const std::string output = testing::read_file(log);
  EXPECT_NE(code, 0) << output;
  EXPECT_TRUE(output.contains("cloud_device_session_changed")) << output;

  const bj::value stored = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(stored.at("accountId"), "acc-desk");
  EXPECT_EQ(stored.at("userName"), "Desk");
  const ca::CloudAccountSettings account = ca::load_cloud_account_config();
  EXPECT_EQ(account.api_key, key);
  EXPECT_FALSE(account.device_session);
  EXPECT_FALSE(settings_file().contains(device_key));
}

// The desktop killed at every point of a key sign-in, round after round: the document is the old
// account or the new one, its marker there, no key in it, and the vault's key the document's own.
TEST_F(CloudCrashAndRaceTest, AKillDuringKeySignInsLeavesTheOldOrTheNewAccount) {
  const std::string prefix(ca::cloud_api_key_prefix());
  std::vector<std::string> keys = {prefix + "_live_kill_start"};
  // A whole sign-in first, timed: the kills below fall across that span.
  cloud_.route("/api/cloud/verify-key", cloud_answer(R"({"ok":true,"accountId":"acc-start"})"));
  start_desktop();
  const auto began = std::chrono::steady_clock::now();
  (void)ok("verify_cloud_key",
           bj::object{{"apiKey", keys.front()}, {"cloudBaseUrl", cloud_.origin()}});
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  kill_desktop();
  std::string account = "acc-start";
  std::string key = keys.front();
  int moved = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string next_key = fmt::format("{}_live_kill_{:04}", prefix, round);
    const std::string next_account = fmt::format("acc-{:04}", round);
    keys.push_back(next_key);
    cloud_.route("/api/cloud/verify-key",
                 cloud_answer(R"({"ok":true,"accountId":")" + next_account + R"("})"));
    start_desktop();
    auto pending = std::async(std::launch::async, [&] {
      return call(0, "verify_cloud_key",
                  bj::object{{"apiKey", next_key}, {"cloudBaseUrl", cloud_.origin()}});
    });
    std::this_thread::sleep_for(span * (round % 10) / 5);
    kill_desktop();
    (void)pending.get();

    const std::string text = settings_file();
    auto doc = json::parse(text);
    ASSERT_TRUE(doc && doc->is_object()) << round << ": " << text;
    EXPECT_EQ(testing::read_file(ca::cloud_account_marker_path()), "owned") << round;
    for (const std::string& k : keys) EXPECT_FALSE(text.contains(k)) << round;
    const std::string stored_account(doc->at("accountId").as_string());
    ASSERT_TRUE(stored_account == account || stored_account == next_account)
        << round << ": " << stored_account;
    // The key the vault gives belongs to the account the document names.
    const ca::CloudAccountSettings stored = ca::load_cloud_account_config();
    if (stored_account == next_account) {
      EXPECT_EQ(stored.api_key, next_key) << round;
      account = next_account;
      key = next_key;
      ++moved;
    } else {
      EXPECT_EQ(stored.api_key, key) << round;
    }
    EXPECT_TRUE(stored.verified) << round;
  }
  // The kills fell both before and after commits.
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, 30);
}

// The desktop and `nuvra logout` both find the device key due: the second waits for the first's
// refresh and finds it done, so the cloud sees one refresh request.
TEST_F(CloudCrashAndRaceTest, TwoProgramsDueForARefreshSendOneRefreshRequest) {
  const std::string key = "nvk_device_key_race_0001_old";
  const std::string refresh = "nvr_device_refresh_race_0001";
  ca::CloudAccountSettings s =
      cloud_channel_test::signed_in_account(cloud_.origin(), "acc-1", "dev_1", key);
  s.device_session =
      domain::connectors::records::CloudDeviceSession{refresh, in(10s), in(24h), std::nullopt};
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  OAuthScriptedReply held = cloud_answer(
      R"({"apiKey":"nvk_device_key_race_0001_new","refreshToken":"nvr_device_refresh_race_0002",)"
      R"("accessExpiresAt":")" +
      in(1h) + R"(","refreshExpiresAt":")" + in(720h) + R"("})");
  held.delay = 1500ms;
  cloud_.script(kRefreshPath, held);
  cloud_.route("/api/cloud/device/revoke",
               cloud_answer(R"({"ok":true,"accountId":"acc-1","deviceRevoked":true})"));
  start_desktop();
  auto synced = std::async(std::launch::async,
                           [&] { return call(0, "sync_cloud_device_state", bj::object{}); });
  for (int i = 0; i < 500 && cloud_.requests_to(kRefreshPath).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(cloud_.requests_to(kRefreshPath).size(), 1u);
  const fs::path log = temp_path() / "logout.log";
  const pid_t logout = testing::spawn_program_logged(NUVRA_CLI_PATH, {"logout"}, log.string());
  ASSERT_GT(logout, 0);
  const int code = testing::wait_exit_code(logout);
  const auto answer = synced.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(code, 0) << testing::read_file(log);
  EXPECT_EQ(cloud_.requests_to(kRefreshPath).size(), 1u) << testing::read_file(log);
  // The sign-out went out with the refreshed key.
  const auto revoked = cloud_.requests_to("/api/cloud/device/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].header("Authorization"), "Bearer nvk_device_key_race_0001_new");
  EXPECT_FALSE(ca::load_cloud_account_config().verified);
}

}  // namespace
}  // namespace nuvra
