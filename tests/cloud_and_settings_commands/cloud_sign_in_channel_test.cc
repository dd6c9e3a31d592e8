// The desktop's two sign-ins, its device state and gateway syncs and its credential storage
// commands on the outside test channel against a loopback stand-in of the product cloud: every
// refused answer with its text and what it leaves stored, the signed-in account without its
// secret in the file, a key an earlier release left in the file moved by a save, an account file
// this version never wrote signed out at start-up, and a restart that keeps an account.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/cloud_account/cloud_account.h"
#include "platform/shell_open.h"
#include "signed_in_account.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ca = commands::cloud_account;
using testing::OAuthScriptedReply;

// The prefix comes from the product's own function, so the key passes the format check that turns
// away "sk-1". Rows that need another key append to this one ("/", "_A", "_next"), so a search of
// a file for kKey also finds those longer keys.
const std::string kKey = std::string(ca::cloud_api_key_prefix()) + "_live_0123456789";

// Builds the answer of a cloud call that went well: status 200 and code 0 around the given data.
// The text is pasted in as it is, so it must already be valid JSON: {"ok":true} becomes
// {"code":0,"data":{"ok":true}}. Rows about another status or code write their reply by hand.
OAuthScriptedReply envelope(std::string data) {
  return {200, "application/json", R"({"code":0,"data":)" + std::move(data) + "}"};
}

// Holds one loopback cloud and drives one desktop program against it. The program is not started
// in SetUp but by each test, so that routes can be set and an account saved beforehand. The test
// process and the program share the state directory: a test may save an account through the
// library and have the running program act on it, or read back what the program stored.
class CloudSignInChannelTest : public testing::DesktopChannelTest {
 protected:
  CloudSignInChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    // The base set-up has to come first, and the origin has to be set before start_desktop: the
    // environment of a running program cannot be changed from outside.
    DesktopChannelTest::SetUp();
    // The loopback stand-in speaks http, which only the configured origin may.
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    // A key sign-in is followed by a device state sync, so a good answer stands ready for it in
    // each test. A test with its own view of the sync replaces this route, or puts a scripted
    // reply before it: script() answers one request, after which the route answers again.
    cloud_.route("/api/cloud/device/state/sync",
                 envelope(R"({"ok":true,"accessStatus":"active"})"));
  }

  // Signs in with a key where success is expected and returns the account view. Rows that expect a
  // refusal pass the same arguments to refused() instead, and compare its text.
  bj::value verify(const std::string& key) {
    return ok("verify_cloud_key", bj::object{{"apiKey", key}, {"cloudBaseUrl", cloud_.origin()}});
  }
  // Returns the raw bytes of the account document rather than a parsed record, because the tests
  // ask two things only the text can show: that a refusal left it byte for byte the same, and that
  // no key stands anywhere in it.
  std::string settings_file() {
    return testing::read_file(storage_plane::state_dir() / "cloud-account.json");
  }
  // The model worker reads the account as it warms, taking the vault (which takes one reader at
  // a time and refuses the others) and the owner lock, so every row begins once it is warm; rows
  // that restart it wait for it again where a step would meet it.
  void start_desktop(int channels = 1) {
    DesktopChannelTest::start_desktop(channels);
    // A fatal assertion in the base method returns only from that method, so the failure has to be
    // asked for here. Without the check the wait would go on to call a program that may not have
    // started.
    if (!HasFatalFailure()) wait_for_warm_worker();
  }
  // Polls the program until its model worker reports "warm". The assertion at the end leaves only
  // this method when it fails, so a test that restarts the worker midway wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void wait_for_warm_worker() {
    std::string worker;
    // Up to 1500 rounds with 20 ms of sleep between them give the worker about 30 seconds, plus
    // the time of the calls themselves. The loop ends at the first "warm", and the last state read
    // is kept for the failure message.
    for (int i = 0; i < 1500 && worker != "warm"; ++i) {
      worker = std::string(ok("nuvra_runtime_warm_status", bj::object{}).at("worker").as_string());
      if (worker != "warm") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(worker, "warm");
  }

  // GoogleTest builds a new fixture for each test, so the lists of recorded requests start empty
  // and the counts taken from them concern one test only.
  testing::FakeOAuthServer cloud_;
};

// The order matters: the refusals run while no account is stored, so "verified" being false
// afterwards shows that none of them stored one. Only then does a sign-in succeed, and the restart
// at the end reads back what that sign-in left.
TEST_F(CloudSignInChannelTest, ApiKeySignInRefusalsThenSignInAndRestart) {
  start_desktop();
  struct Case {
    const char* name;
    OAuthScriptedReply reply;
    std::string error;
  };
  // Each reply fails at a different step: the status, the code, the missing data, then the "ok"
  // member. An absent "ok" counts as false even beside an account id. A code without a message
  // leaves the fixed text with nothing after its colon and blank, so the trailing blank in the
  // expected text is meant.
  const Case cases[] = {
      {"unauthorized",
       {401, "application/json", R"({"code":1})"},
       "Verification failed: HTTP 401 Unauthorized"},
      {"code",
       {200, "application/json", R"({"code":7,"message":"nope"})"},
       "Verification failed: nope"},
      {"code without message", {200, "application/json", R"({"code":7})"}, "Verification failed: "},
      {"no data",
       {200, "application/json", R"({"code":0})"},
       "Verification response data is empty"},
      {"ok false", envelope(R"({"ok":false,"accountId":"a"})"), "API key is invalid or expired"},
      {"ok absent", envelope(R"({"accountId":"a"})"), "API key is invalid or expired"},
  };
  for (const Case& c : cases) {
    // The scripted reply is used up by the one request that follows, so a row cannot leave its
    // answer behind for the next.
    cloud_.script("/api/cloud/verify-key", c.reply);
    EXPECT_EQ(refused("verify_cloud_key",
                      bj::object{{"apiKey", kKey}, {"cloudBaseUrl", cloud_.origin()}}),
              c.error)
        << c.name;
  }
  // Answers the envelope's reader refuses: nothing is stored, the text names the reader's error.
  const std::string bad_forms[] = {
      "not json",
      R"({"code":"0","data":{"ok":true}})",
      R"({"code":0.0,"data":{"ok":true}})",
      R"({"code":0,"code":0,"data":{"ok":true}})",
      R"({"code":0,"data":{"ok":true}} x)",
      R"({"code":2147483648})",
      R"({"Code":0,"data":{"ok":true}})",
      R"({"code":0,"data":{"ok":true,"deviceLimit":5.0}})",
      R"({"code":0,"data":{"ok":true,"membershipRevision":3}})",
      R"({"code":0,"data":{"ok":"true"}})",
      R"({"code":0,"message":7})",
      R"([0,{"ok":true}])",
  };
  // The forms cover text after the closing brace, a member given twice, a name in the wrong case,
  // and values of the wrong type, among them 0.0 and 5.0 where whole numbers are read. 2147483648
  // is one more than a signed 32-bit integer holds. The two-element array is refused here, while
  // the three-element one further down is accepted.
  for (const std::string& body : bad_forms) {
    cloud_.script("/api/cloud/verify-key", {200, "application/json", body});
    // Only the fixed start of the text is compared, since what follows is the reader's own
    // complaint and differs from body to body.
    EXPECT_TRUE(
        refused("verify_cloud_key", bj::object{{"apiKey", kKey}, {"cloudBaseUrl", cloud_.origin()}})
            .starts_with("Failed to parse verification result: "))
        << body;
  }
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), false);
  // Remembers how many requests the cloud has seen. The same count after the next group of
  // refusals proves that none of them reached the network.
  const std::size_t sent = cloud_.requests_to("/api/cloud/verify-key").size();

  // Refused before any request.
  const std::string prefix(ca::cloud_api_key_prefix());
  EXPECT_EQ(refused("verify_cloud_key",
                    bj::object{{"apiKey", "sk-1"}, {"cloudBaseUrl", cloud_.origin()}}),
            "Invalid API key format (expected " + prefix + " prefix)");
  for (const std::string& origin : {cloud_.origin() + "/api", std::string("http://127.0.0.1:1"),
                                    std::string("https://a.b?q"), std::string("ftp://a.b")}) {
    EXPECT_EQ(refused("verify_cloud_key", bj::object{{"apiKey", kKey}, {"cloudBaseUrl", origin}}),
              "cloud_origin_invalid")
        << origin;
  }
  // A blank key with no stored account meets the default record's origin, not this one.
  EXPECT_EQ(refused("verify_cloud_key",
                    bj::object{{"apiKey", "  "}, {"cloudBaseUrl", "https://other.example"}}),
            "cloud_credential_origin_mismatch");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/verify-key").size(), sent);
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), false);

  // The envelope and its data in their array forms.
  std::string data = "[true,\"acc-1\",\"u-1\",null,\"ws-1\"";
  // The array form is read by position. Five values stand before this loop and five nulls are
  // added, so "Ada" is the 11th value, "pro" the 14th and the device limit 3 the 17th of 23. One
  // null too many or too few would move each later value into another member.
  for (int i = 0; i < 5; ++i) data += ",null";
  data += R"(,"Ada","ada@example.com",null,"pro",null,null,3,null,false,null,null,null,null])";
  // The envelope as an array holds three values: the code, the data and a null. This is a standing
  // route rather than a scripted reply, because the blank-key sign-in further down asks again.
  cloud_.route("/api/cloud/verify-key", {200, "application/json", "[0, " + data + R"(, null])"});
  // The slash at the end of the key is there to show that the key travels unchanged: both the key
  // check and the device sync must carry it in their authorization header.
  const bj::value view = verify(kKey + "/");
  EXPECT_EQ(view.at("verified"), true);
  EXPECT_EQ(view.at("hasCredentials"), true);
  EXPECT_EQ(view.at("credentialState"), "ready");
  EXPECT_EQ(view.at("userName"), "Ada");
  // The answer's null for this member comes out as an empty string in the view, not as null.
  EXPECT_EQ(view.at("userAvatar"), "");
  EXPECT_EQ(view.at("cloudBaseUrl"), bj::value(cloud_.origin()));
  EXPECT_EQ(view.at("portalBaseUrl"), bj::value(cloud_.origin()));
  EXPECT_EQ(view.at("accessStatus"), "active");  // from the device state sync
  EXPECT_EQ(view.at("deviceLimit"), 3);
  // Together with the first key below, the count pins the shape of the view that the desktop's
  // callers receive. A member added to the view or taken from it has to change this number too.
  EXPECT_EQ(view.as_object().size(), 34u);
  EXPECT_EQ(view.as_object().begin()->key(), "hasCredentials");
  const auto verified = cloud_.requests_to("/api/cloud/verify-key");
  EXPECT_EQ(verified.back().header("authorization"), "Bearer " + kKey + "/");
  // The key goes in the header only; the body of the key check carries nothing.
  EXPECT_EQ(verified.back().body, "{}");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/state/sync").back().header("authorization"),
            "Bearer " + kKey + "/");
  EXPECT_FALSE(settings_file().contains(kKey));

  // A blank key verifies the stored one of the same origin.
  EXPECT_EQ(ok("verify_cloud_key", bj::object{{"apiKey", ""}, {"cloudBaseUrl", cloud_.origin()}})
                .at("verified"),
            true);
  // The caller passed no key this time, so the header can only come from the stored one. It shows
  // that the vault gave the key back whole, slash included.
  EXPECT_EQ(cloud_.requests_to("/api/cloud/verify-key").back().header("authorization"),
            "Bearer " + kKey + "/");

  // The same refusal as before the sign-in, now with an account stored: a blank key may use the
  // stored one only for the origin it was stored with, so it never goes to another.
  EXPECT_EQ(refused("verify_cloud_key",
                    bj::object{{"apiKey", "  "}, {"cloudBaseUrl", "https://other.example"}}),
            "cloud_credential_origin_mismatch");

  // The account outlives the program.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // SIGKILL cannot be caught, so the old program had no chance to write anything on its way out
  // and whatever the new one shows was on disk already. The wait before this start makes sure the
  // old process has ended.
  start_desktop();
  const bj::value again = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(again.at("verified"), true);
  EXPECT_EQ(again.at("accountId"), "acc-1");
  EXPECT_EQ(again.at("hasCredentials"), true);
}

// The first sign-in of a fresh installation, before anything made the default company: the
// binding makes the default company and project it binds, once.
TEST_F(CloudSignInChannelTest, AFirstSignInBindsTheDefaultWorkspaceOfAFreshInstallation) {
  start_desktop();
  // Besides the account, the answer names a user, an organization and a workspace, so there is a
  // membership for the sign-in to bind locally.
  cloud_.route("/api/cloud/verify-key",
               envelope(R"({"ok":true,"accountId":"acc-1","userId":"u-1",)"
                        R"("organizationId":"org-1","workspaceId":"ws-1","memberRole":"owner"})"));
  std::string refusal;
  // Uses answered() instead of verify() so that a refusal comes back as text. The assertion below
  // then prints it and stops the test before the empty optional is read.
  const auto view = answered(
      "verify_cloud_key", bj::object{{"apiKey", kKey}, {"cloudBaseUrl", cloud_.origin()}}, refusal);
  ASSERT_TRUE(view) << refusal;
  EXPECT_EQ(view->at("verified"), true);
  EXPECT_EQ(view->at("workspaceId"), "ws-1");
  const bj::value companies = ok("opc_company_list", bj::object{});
  // A fatal check, because the next line reads element 0.
  ASSERT_EQ(companies.as_array().size(), 1u) << bj::serialize(companies);
  EXPECT_EQ(companies.at(0).at("slug"), "local-company");
  // A second sign-in finds the same binding and refreshes it.
  EXPECT_EQ(verify(kKey).at("verified"), true);
  EXPECT_EQ(ok("opc_company_list", bj::object{}).as_array().size(), 1u);
}

// A key sign-in takes two steps: the verified account is committed, then the device state is
// synced. The rows show how the second step bears on the first: a 502 is passed over, a revoked
// device fails the call but leaves the account signed in, and a 401 signs out on disk while the
// call still succeeds.
TEST_F(CloudSignInChannelTest, SyncFailureAfterTheKeySignInKeepsTheAccount) {
  cloud_.route("/api/cloud/verify-key", envelope(R"({"ok":true,"accountId":"acc-2"})"));
  // Replaces the good sync answer from SetUp, so that the very first sign-in already meets the
  // failure.
  cloud_.route("/api/cloud/device/state/sync", {502, "application/json", "{}"});
  start_desktop();
  const bj::value view = verify(kKey);
  EXPECT_EQ(view.at("verified"), true);
  EXPECT_EQ(view.at("accountId"), "acc-2");
  // A sync the cloud does not call good changes nothing stored.
  for (const char* data :
       {R"({"accessStatus":"suspended"})", R"({"ok":false,"accessStatus":"suspended"})"}) {
    cloud_.route("/api/cloud/device/state/sync", envelope(data));
    // The first answer has no "ok" and the second says false; both are refused alike. Both also
    // carry the status "suspended", so finding another status stored shows that their data was not
    // taken over.
    EXPECT_EQ(refused("sync_cloud_device_state", bj::object{}), "Device sync did not succeed");
    EXPECT_NE(ok("get_cloud_account_settings", bj::object{}).at("accessStatus"), "suspended");
  }
  // A revoked device fails the sign-in, though the account stays signed in.
  cloud_.route(
      "/api/cloud/device/state/sync",
      {200, "application/json",
       R"({"code":403,"message":"device access revoked: this device authorization has been revoked"})"});
  EXPECT_EQ(
      refused("verify_cloud_key", bj::object{{"apiKey", kKey}, {"cloudBaseUrl", cloud_.origin()}}),
      "device access revoked: this device authorization has been revoked");
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), true);
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("accessStatus"), "device_revoked");
  // A sync refused with 401 signs out on disk; the sign-in still answers with what it committed.
  cloud_.route("/api/cloud/device/state/sync", {401, "application/json", R"({"code":401})"});
  EXPECT_EQ(verify(kKey).at("verified"), true);
  // The account has to be asked for again: the view returned by the sign-in was made from what it
  // committed, before the sync's 401 took effect.
  const bj::value after = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(after.at("verified"), false);
  EXPECT_EQ(after.at("hasCredentials"), false);
}

// What a good device sync stores of the gateway: a gateway switched off goes, token and id
// included, and only what the same answer names is kept; the expiry is always the answer's; the
// last-seen time is the answer's, else now.
TEST_F(CloudSignInChannelTest, ADeviceSyncTakesTheGatewayAndTimesFromItsAnswer) {
  start_desktop();
  // The expected account after one answer. An empty token_id or expiry means that none may be
  // stored. An empty seen means something else: the time must be a fresh one that the answer did
  // not give.
  struct Case {
    std::string answer;
    bool has_gateway;
    std::string base, token;
    std::optional<std::int64_t> token_id;
    std::optional<std::string> expiry, seen;
  };
  // The first row names token id 9 and still expects none, while the base URL and token named in
  // the second row are kept. In the third, only the token changes: id 7 stays, but the stored 2031
  // expiry goes because the answer gives none. The expected base URL has also lost the "/v1" it
  // was saved with.
  const Case cases[] = {
      {R"({"ok":true,"hasGateway":false,"gatewayTokenId":9})", false, "", "", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"ok":true,"hasGateway":false,"gatewayBaseUrl":"https://gw2.example",)"
       R"("gatewayToken":"gw-again","gatewayExpiresAt":"2030-01-01T00:00:00Z"})",
       false, "https://gw2.example", "gw-again", std::nullopt, "2030-01-01T00:00:00Z",
       std::nullopt},
      {R"({"ok":true,"gatewayToken":"gw-rotated"})", true, "https://gw.example", "gw-rotated", 7,
       std::nullopt, std::nullopt},
      {R"({"ok":true,"lastSeenAt":"2029-05-05T00:00:00Z"})", true, "https://gw.example", "gw-first",
       7, std::nullopt, "2029-05-05T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each row starts from a newly built account, so nothing a former answer changed can carry
    // over. The seeded values differ from those in the answers, which tells a kept value from a
    // replaced one.
    ca::CloudAccountSettings s =
        cloud_channel_test::signed_in_account(cloud_.origin(), "acc-sync", "dev_sync", kKey);
    s.has_gateway = true;
    s.gateway_base_url = "https://gw.example/v1";
    s.gateway_token = "gw-first";
    s.gateway_token_id = 7;
    s.gateway_expires_at = "2031-01-01T00:00:00Z";
    s.last_seen_at = "2020-01-01T00:00:00Z";
    // The save runs in the test's own process. The running desktop needs no restart to see it, as
    // the sync below already works on this account.
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
    cloud_.route("/api/cloud/device/state/sync", envelope(c.answer));
    ok("sync_cloud_device_state", bj::object{});
    // Loaded through the library rather than asked over the channel, because the gateway token is
    // compared and loading fills it in.
    const ca::CloudAccountSettings after = ca::load_cloud_account_config();
    EXPECT_EQ(after.has_gateway, c.has_gateway);
    EXPECT_EQ(after.gateway_base_url, c.base);
    EXPECT_EQ(after.gateway_token, c.token);
    EXPECT_EQ(after.gateway_token_id, c.token_id);
    EXPECT_EQ(after.gateway_expires_at, c.expiry);
    if (c.seen) {
      EXPECT_EQ(after.last_seen_at, *c.seen);
    } else {
      // The exact time cannot be known when the answer gives none, so the row checks that the
      // seeded 2020 value is gone and that its successor parses as RFC 3339.
      EXPECT_NE(after.last_seen_at, "2020-01-01T00:00:00Z");
      EXPECT_TRUE(parse_rfc3339(after.last_seen_at)) << after.last_seen_at;
    }
  }
}

// A device sync answer changes the account only through the record's update rules: ids trimmed,
// the account id falling back to the user id and the user id to the account id; members the
// answer has no business giving (the base URLs, the sign-in flag, the user's name, the hardware
// id) change nothing.
TEST_F(CloudSignInChannelTest, ADeviceSyncAnswerChangesOnlyWhatItsRulesAllow) {
  start_desktop();
  struct Case {
    std::string answer;
    std::string account, user;
  };
  // In the first row the account id is trimmed to "acc-2" and the blank user id leaves the stored
  // "user-sync" alone. In the second, only the user id is given, and "u-9" becomes both ids. The
  // third names members a sync may not set, beside a device id and an architecture that it may.
  const Case cases[] = {
      {R"({"ok":true,"accountId":"  acc-2  ","userId":"  "})", "acc-2", "user-sync"},
      {R"({"ok":true,"userId":" u-9 "})", "u-9", "u-9"},
      {R"({"ok":true,"cloudBaseUrl":"https://elsewhere.example",)"
       R"("portalBaseUrl":"https://elsewhere.example","verified":false,"userName":"Mallory",)"
       R"("hardwareId":"hw-elsewhere","deviceId":"dev_cloud","osArch":"arm64"})",
       "acc-sync", "user-sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ca::CloudAccountSettings s =
        cloud_channel_test::signed_in_account(cloud_.origin(), "acc-sync", "dev_sync", kKey);
    // The user id and name are set to values no answer uses, so the checks below can tell a kept
    // value from one taken out of the answer.
    s.user_id = "user-sync";
    s.user_name = "Ada";
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
    cloud_.route("/api/cloud/device/state/sync", envelope(c.answer));
    ok("sync_cloud_device_state", bj::object{});
    const ca::CloudAccountSettings after = ca::load_cloud_account_config();
    EXPECT_EQ(after.account_id, c.account);
    EXPECT_EQ(after.user_id, c.user);
    EXPECT_EQ(after.cloud_base_url, cloud_.origin());
    EXPECT_EQ(after.portal_base_url, cloud_.origin());
    EXPECT_TRUE(after.verified);
    EXPECT_EQ(after.user_name, "Ada");
    EXPECT_EQ(after.api_key, kKey);
  }
  // The device keys the answer gives replace the ones sent.
  const ca::CloudAccountSettings last = ca::load_cloud_account_config();
  // These two checks depend on the table's order: the last row is the one that carries a device id
  // and an architecture, and the account it left is still stored. A row added after it would break
  // them.
  EXPECT_EQ(last.device_id, "dev_cloud");
  EXPECT_EQ(last.os_arch, "arm64");
}

// The desktop signs in; `nuvra whoami` then reads that account, without its key, and `nuvra
// logout` signs both out.
TEST_F(CloudSignInChannelTest, NuvraWhoamiReadsTheDesktopsAccount) {
  cloud_.route("/api/cloud/verify-key",
               envelope(R"({"ok":true,"accountId":"acc-shared","name":"Shared"})"));
  // The logout run at the end tells the cloud to revoke this device, so that answer has to be in
  // place too.
  cloud_.route("/api/cloud/device/revoke", envelope(R"({"ok":true,"deviceRevoked":true})"));
  start_desktop();
  EXPECT_EQ(verify(kKey).at("accountId"), "acc-shared");
  const fs::path log = temp_path() / "whoami.log";
  // Runs the command line program to its end and returns its exit code with what it logged. The
  // log is read only after the wait, when the output is complete. The pid is checked with EXPECT
  // because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  const auto run_cli = [&](std::vector<std::string> args) {
    const pid_t pid = testing::spawn_program_logged(NUVRA_CLI_PATH, args, log.string());
    EXPECT_GT(pid, 0);
    const int code = testing::wait_exit_code(pid);
    return std::make_pair(code, testing::read_file(log));
  };
  const auto [code, out] = run_cli({"whoami", "--json"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_FALSE(out.contains(kKey)) << out;
  // Parsing starts at the first brace, so a line logged ahead of the JSON does not spoil it. The
  // search for the key above covers the whole output, such lines included.
  const auto summary = json::parse(out.substr(out.find('{')));
  ASSERT_TRUE(summary) << out;
  EXPECT_EQ(summary->at("accountId"), "acc-shared");
  EXPECT_EQ(summary->at("userName"), "Shared");
  EXPECT_EQ(summary->at("hasCredentials"), true);

  const auto [logout_code, logout_out] = run_cli({"logout"});
  EXPECT_EQ(logout_code, 0) << logout_out;
  // The command line program was never given the key. That its revoke request carries it shows
  // that it reads the same stored account as the desktop.
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/revoke").back().header("authorization"),
            "Bearer " + kKey);
  // Asked of the desktop that has been running all along: it sees the logout of the other program
  // without a restart.
  const bj::value view = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(view.at("verified"), false);
  EXPECT_EQ(view.at("hasCredentials"), false);
}

// The cloud's usage report refused in each way it can be: the text, and a rejected key signs
// the device out while the other refusals leave the account as it was.
TEST_F(CloudSignInChannelTest, UsageReportRefusals) {
  struct Case {
    OAuthScriptedReply reply;
    std::string error;
    bool signs_out;
  };
  // A code given as the string "0" does not count as success here. The report itself must name the
  // expected provider and schema version. Two quite different answers mean a rejected key: a 401,
  // and a 200 whose message says that the key is invalid or expired.
  const Case cases[] = {
      {{500, "text/plain", "down"}, "cloud_account_usage_http_500", false},
      {{200, "application/json", "not json"}, "cloud_account_usage_invalid", false},
      {{200, "application/json", R"({"code":3,"message":"nope"})"},
       "cloud_account_usage_unavailable",
       false},
      {{200, "application/json", R"({"code":"0"})"}, "cloud_account_usage_unavailable", false},
      {envelope(R"({"provider":"velkora","schemaVersion":1})"), "cloud_account_usage_invalid",
       false},
      {envelope(R"({"provider":"velkora-account","schemaVersion":2})"),
       "cloud_account_usage_invalid", false},
      // A key the report names twice refuses it, though its last value would read.
      {envelope(R"({"windowDays":90,"recordsLimited":false,"schemaVersion":1,)"
                R"("source":"ledger","provider":"velkora","provider":"velkora-account",)"
                R"("generatedAt":"2026-01-01T00:00:00+00:00","quota":null,"summary":)"
                R"({"requestCount":0,"totalTokens":0,"promptTokens":0,"completionTokens":0,)"
                R"("usedQuota":0.0,"usedCost":null,"currency":null,"costSource":"velkora_quota"},)"
                R"("records":[]})"),
       "cloud_account_usage_invalid", false},
      {{401, "application/json", "{}"}, "cloud_device_reauthentication_required", true},
      {{200, "application/json", R"({"code":1,"message":"invalid or expired API key"})"},
       "cloud_device_reauthentication_required",
       true},
  };
  start_desktop();
  for (const Case& c : cases) {
    // The account is signed in again for each row, since a row may have signed it out. The bytes
    // to compare with are taken after this save, so the save itself does not count as a change.
    ca::CloudAccountSettings s =
        cloud_channel_test::signed_in_account(cloud_.origin(), "acc-usage", "", kKey);
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
    const std::string before = settings_file();
    cloud_.script("/api/cloud/usage", c.reply);
    EXPECT_EQ(refused("get_cloud_usage_report", bj::object{}), c.error) << c.reply.body;
    if (c.signs_out) {
      const ca::CloudAccountSettings after = ca::load_cloud_account_config();
      EXPECT_FALSE(after.verified) << c.reply.body;
      EXPECT_TRUE(after.api_key.empty()) << c.reply.body;
    } else {
      EXPECT_EQ(settings_file(), before) << c.reply.body;
    }
  }
  const auto asked = cloud_.requests_to("/api/cloud/usage");
  // As many requests as rows: each refusal came from exactly one request, and none was tried
  // again.
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked.back().target, "/api/cloud/usage?format=desktop&days=90");
  EXPECT_EQ(asked.back().header("authorization"), "Bearer " + kKey);
}

// The device state sync's answers one by one: those that change nothing leave the document
// byte for byte, a rejected key signs out, a revoked device keeps its sign-in without gateway.
TEST_F(CloudSignInChannelTest, DeviceStateSyncFailuresAndWhatTheyLeave) {
  // The three outcomes a failed sync can have. Signed out and revoked both end with the access
  // status "device_revoked" and no gateway; they differ in whether the sign-in and its key
  // survive.
  enum class Leaves { kUnchanged, kSignedOut, kRevoked };
  struct Case {
    const char* name;
    OAuthScriptedReply reply;
    std::string error;
    Leaves leaves;
  };
  // The cloud's message is passed on with its blanks, as " quota " shows, yet it is trimmed and
  // compared without regard to case when it decides the outcome: "  Invalid Or Expired API Key "
  // signs out. For a revoked device the error is a fixed text, not the cloud's own wording. Null
  // data counts as missing data.
  const Case cases[] = {
      {"503",
       {503, "text/plain", "down"},
       "Failed to sync device state: HTTP 503 Service Unavailable",
       Leaves::kUnchanged},
      {"no message",
       {200, "application/json", R"({"code":1})"},
       "Failed to sync device state: ",
       Leaves::kUnchanged},
      {"other message",
       {200, "application/json", R"({"code":7,"message":" quota "})"},
       "Failed to sync device state:  quota ",
       Leaves::kUnchanged},
      {"no data",
       {200, "application/json", R"({"code":0,"data":null})"},
       "Device sync response data is empty",
       Leaves::kUnchanged},
      {"not ok", envelope(R"({"ok":false,"planCode":"free"})"), "Device sync did not succeed",
       Leaves::kUnchanged},
      {"401",
       {401, "application/json", "{}"},
       "cloud_device_reauthentication_required",
       Leaves::kSignedOut},
      {"invalid key message",
       {200, "application/json", R"({"code":1,"message":"  Invalid Or Expired API Key "})"},
       "cloud_device_reauthentication_required",
       Leaves::kSignedOut},
      {"revoked message",
       {200, "application/json", R"({"code":1,"message":"This Device Has Been Revoked"})"},
       "device access revoked: this device authorization has been revoked",
       Leaves::kRevoked},
  };
  start_desktop();
  for (const Case& c : cases) {
    ca::CloudAccountSettings s =
        cloud_channel_test::signed_in_account(cloud_.origin(), "acc-sync", "dev_sync", kKey);
    // A gateway is stored with the account so that the revoked and signed-out rows have something
    // to lose.
    s.has_gateway = true;
    s.gateway_base_url = "https://gateway.example";
    s.gateway_token = "gw-sync-token";
    ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
    const std::string before = settings_file();
    cloud_.script("/api/cloud/device/state/sync", c.reply);
    EXPECT_EQ(refused("sync_cloud_device_state", bj::object{}), c.error) << c.name;
    const ca::CloudAccountSettings after = ca::load_cloud_account_config();
    // The outcome decides what is compared: the raw document where nothing may change, the loaded
    // record where the account was altered on purpose.
    switch (c.leaves) {
      case Leaves::kUnchanged:
        EXPECT_EQ(settings_file(), before) << c.name;
        break;
      case Leaves::kSignedOut:
        EXPECT_FALSE(after.verified) << c.name;
        EXPECT_TRUE(after.api_key.empty()) << c.name;
        EXPECT_FALSE(after.has_gateway) << c.name;
        EXPECT_EQ(after.access_status, "device_revoked") << c.name;
        break;
      case Leaves::kRevoked:
        EXPECT_TRUE(after.verified) << c.name;
        EXPECT_EQ(after.api_key, kKey) << c.name;
        EXPECT_FALSE(after.has_gateway) << c.name;
        EXPECT_TRUE(after.gateway_token.empty()) << c.name;
        EXPECT_EQ(after.access_status, "device_revoked") << c.name;
        break;
    }
    // Holds for all three outcomes, so it stands outside the switch: whatever a row did to the
    // account, the key never reached the file as text.
    EXPECT_FALSE(settings_file().contains(kKey)) << c.name;
  }
  // A body that is no envelope names the reader's complaint after the fixed text.
  cloud_.script("/api/cloud/device/state/sync", {200, "application/json", "not json"});
  // The table's last row left the account revoked, with its key still stored. Its status is set
  // back to active before one more sync is tried.
  ca::CloudAccountSettings s = ca::load_cloud_account_config();
  s.access_status = "active";
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  EXPECT_TRUE(refused("sync_cloud_device_state", bj::object{})
                  .starts_with("Failed to parse device sync result: "));
}

// The gateway's model list on the test channel: each refusal with its text and the published
// models left as they were.
TEST_F(CloudSignInChannelTest, GatewaySyncFailuresPublishNothing) {
  start_desktop();
  // Asked before any account is stored, so there is no gateway to sync from.
  EXPECT_EQ(refused("sync_cloud_gateway", bj::object{}), "cloud_gateway_unavailable");
  // An outside gateway at the loopback cloud's own origin: a gateway is a bare origin, and
  // plain http passes only for that configured origin.
  ca::CloudAccountSettings s =
      cloud_channel_test::signed_in_account(cloud_.origin(), "acc-gw", "dev_gw", kKey);
  s.has_gateway = true;
  s.gateway_base_url = cloud_.origin();
  s.gateway_token = "gw-list-token";
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  // Four entries make two models: " m1 " is the same as "m1" once trimmed, and the blank id is
  // dropped. The next line therefore expects a count of 2.
  cloud_.route("/v1/models", {200, "application/json",
                              R"({"data":[{"id":"m1"},{"id":" m1 "},{"id":"  "},{"id":"m2"}]})"});
  EXPECT_EQ(ok("sync_cloud_gateway", bj::object{}),
            "Nuvra default model sidecar synced; 2 models available");
  // The gateway is asked with its own token, not with the account's API key.
  EXPECT_EQ(cloud_.requests_to("/v1/models").back().header("authorization"),
            "Bearer gw-list-token");
  // The published models start the model worker; the steps below wait for it to be warm.
  ASSERT_NO_FATAL_FAILURE(wait_for_warm_worker());
  // The file that holds the published models. Its text is kept so that each refusal below can be
  // shown to leave it as it was, and it must not contain the gateway token.
  const fs::path projection = storage_plane::runtime_state_dir() / "nuvra-cloud-gateway.json";
  const std::string published = testing::read_file(projection);
  EXPECT_FALSE(published.contains("gw-list-token"));

  struct Case {
    OAuthScriptedReply reply;
    int times;
    std::string error;
  };
  const Case cases[] = {
      {{503, "application/json", "{}"}, 1, "cloud_model_catalog_http_503"},
      {{200, "application/json", "not json"}, 1, "cloud_model_catalog_invalid_response"},
      {{200, "application/json", R"({"models":[]})"}, 1, "cloud_model_catalog_invalid_response"},
  };
  for (const Case& c : cases) {
    // Only the failing reply is scripted; the good model list still stands as the route behind it.
    // A repeated request would therefore meet the good list and succeed, which the refusal
    // expected below would expose.
    for (int i = 0; i < c.times; ++i) cloud_.script("/v1/models", c.reply);
    EXPECT_EQ(refused("sync_cloud_gateway", bj::object{}), c.error);
    EXPECT_EQ(testing::read_file(projection), published) << c.error;
  }
  // A 401, a device sync, then the second 401 ends it. The sync gave the account this
  // computer's own device id, so the document bound to the other device went with its save.
  for (int i = 0; i < 2; ++i) cloud_.script("/v1/models", {401, "application/json", "{}"});
  // Both scripted replies are needed: after a single 401, the request repeated after the device
  // sync would get the good list from the route. The sync is answered by the route from SetUp,
  // which names no device id.
  EXPECT_EQ(refused("sync_cloud_gateway", bj::object{}), "cloud_model_catalog_http_401");
  EXPECT_NE(ca::load_cloud_account_config().device_id, "dev_gw");
  EXPECT_FALSE(fs::exists(projection));
  s = ca::load_cloud_account_config();
  // A token of blanks counts as no token: the refusal speaks of a missing credential, and no list
  // is published.
  s.gateway_token = "  ";
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  EXPECT_EQ(refused("sync_cloud_gateway", bj::object{}), "cloud_credential_unavailable");
  s = ca::load_cloud_account_config();
  s.gateway_token = "gw-list-token";
  // This origin must be https, since plain http passes only for the configured origin. Nothing is
  // expected to listen on port 1, so the connection fails before there is any status to report.
  s.gateway_base_url = "https://127.0.0.1:1";
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  EXPECT_EQ(refused("sync_cloud_gateway", bj::object{}), "cloud_model_catalog_network_error");
  EXPECT_FALSE(fs::exists(projection));
  // A model configuration that does not read stops the renewal before the gateway is asked.
  s = ca::load_cloud_account_config();
  // The gateway points at the loopback cloud again, where the good list is still routed. The only
  // thing wrong is then the configuration file written below, and the unchanged request count
  // shows that it was read first.
  s.gateway_base_url = cloud_.origin();
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  const std::size_t asked = cloud_.requests_to("/v1/models").size();
  testing::write_file(storage_plane::runtime_state_dir() / "nuvra-runtime-config.json", "{not");
  const std::string unreadable = refused("sync_cloud_gateway", bj::object{});
  // Only the fixed start of the text is compared; the reader's complaint about the broken file
  // follows it.
  EXPECT_TRUE(unreadable.starts_with("解析配置文件失败: ")) << unreadable;
  EXPECT_EQ(cloud_.requests_to("/v1/models").size(), asked);
}

// A browser sign-in whose gateway is someone else's while its token is this device's own key:
// the gateway sync refuses before anything is sent there, and publishes nothing.
TEST_F(CloudSignInChannelTest, AnOutsideGatewayIsNeverSentThisDevicesKey) {
  // A device key has a prefix of its own, unlike kKey. The account below uses this one value both
  // as its API key and as its gateway token, which is the mix the sync has to refuse.
  const std::string device_key = std::string(cloud_device_api_key_prefix()) + "_key_0001";
  ca::CloudAccountSettings s =
      cloud_channel_test::signed_in_account(cloud_.origin(), "acc-out", "dev_out", device_key);
  // The access expires in one hour and the refresh token in 24 * 30 = 720 hours, so neither is due
  // while the test runs. The check further down that no refresh was asked for rests on that.
  s.device_session = ca::records::CloudDeviceSession{
      std::string(cloud_device_refresh_token_prefix()) + "_0001",
      cloud_channel_test::in(std::chrono::hours(1)),
      cloud_channel_test::in(std::chrono::hours(24 * 30)), std::nullopt};
  s.has_gateway = true;
  s.gateway_base_url = cloud_.origin();
  s.gateway_token = device_key;
  s.gateway_expires_at = cloud_channel_test::in(std::chrono::hours(1));
  // Saved before the program starts. The account is still signed in at the end, so a document
  // saved this way passes the start-up check that signs out files without an ownership marker.
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  // A good list is routed although it should never be fetched. If the sync did ask, it would
  // succeed and the request would be recorded, so the refusal cannot be owed to a missing answer.
  cloud_.route("/v1/models", {200, "application/json", R"({"data":[{"id":"m1"}]})"});
  start_desktop();
  EXPECT_EQ(refused("sync_cloud_gateway", bj::object{}), "cloud_gateway_credential_mismatch");
  EXPECT_TRUE(cloud_.requests_to("/v1/models").empty());
  EXPECT_TRUE(cloud_.requests_to("/api/cloud/device-auth/refresh").empty());
  EXPECT_FALSE(fs::exists(storage_plane::runtime_state_dir() / "nuvra-cloud-gateway.json"));
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), true);
}

// Two sign-ins with different keys at once: one account stays, whole, and the sign-in that
// lost the race says so.
TEST_F(CloudSignInChannelTest, ConcurrentKeySignInsLeaveOneWholeAccount) {
  // Two channels, because two commands have to be under way in the one program at the same time.
  start_desktop(2);
  // The two replies are handed out in the order the requests arrive, so either key may receive
  // either account. The checks below therefore take the winner from its answer and never assume
  // that key "_A" belongs to "acc-A".
  for (const char* account : {"acc-A", "acc-B"}) {
    OAuthScriptedReply reply = envelope(std::string(R"({"ok":true,"accountId":")") + account +
                                        R"(","name":")" + account + R"("})");
    // Holding each answer back for 300 ms lets both sign-ins be waiting for the cloud before
    // either can commit, which brings about the race.
    reply.delay = std::chrono::milliseconds(300);
    cloud_.script("/api/cloud/verify-key", reply);
  }
  std::optional<bj::value> answers[2];
  std::thread other([&] {
    // Uses call() with a channel number instead of ok(), because it is not known which of the two
    // will be refused. Each thread writes its own element of the array, and the array is read only
    // after the join, so no lock is needed.
    answers[1] = call(1, "verify_cloud_key",
                      bj::object{{"apiKey", kKey + "_B"}, {"cloudBaseUrl", cloud_.origin()}});
  });
  answers[0] = call(0, "verify_cloud_key",
                    bj::object{{"apiKey", kKey + "_A"}, {"cloudBaseUrl", cloud_.origin()}});
  other.join();
  int succeeded = 0;
  std::string winner;
  for (const auto& answer : answers) {
    // An empty optional means that the call brought no answer at all. It is fatal, as the next
    // line reads the answer.
    ASSERT_TRUE(answer);
    if (answer->at("ok").as_bool()) {
      ++succeeded;
      winner = std::string(answer->at("value").at("accountId").as_string());
    } else {
      EXPECT_EQ(answer->at("error"), "cloud_device_session_changed");
    }
  }
  // Exactly one: two successes would mean that one account silently replaced the other, and none
  // that the two sign-ins defeated each other.
  ASSERT_EQ(succeeded, 1);
  const bj::value stored = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(stored.at("accountId"), bj::value(winner));
  EXPECT_EQ(stored.at("userName"), bj::value(winner));  // never one account's name on another
  // The stored key is the winner's: a blank key verifies it.
  cloud_.route("/api/cloud/verify-key", envelope(R"({"ok":true,"accountId":"again"})"));
  ok("verify_cloud_key", bj::object{{"apiKey", ""}, {"cloudBaseUrl", cloud_.origin()}});
  const auto sent = cloud_.requests_to("/api/cloud/verify-key");
  // Which key won cannot be known, so either is accepted as long as it is whole. The loser's error
  // and the stored names above settle the rest.
  const std::string winner_key = sent.back().header("authorization");
  EXPECT_TRUE(winner_key == "Bearer " + kKey + "_A" || winner_key == "Bearer " + kKey + "_B")
      << winner_key;
}

// One browser sign-in from start through poll to exchange, then the rules around it. The program
// remembers states for the whole test: once s1 is used up and s2 cancelled, they stay refused, so
// each later sign-in needs a state of its own.
TEST_F(CloudSignInChannelTest, BrowserSignInStartPollAndExchange) {
  // The page address given here already carries a language and an old code. The started sign-in
  // must keep the language, put DC-1 in place of the old code and add its state: ?lang=en&code=old
  // becomes ?lang=en&code=DC-1&state=s1.
  cloud_.route("/api/cloud/device-auth/create",
               envelope(R"({"deviceCode":"DC-1","expiresAt":"2030-01-01T00:00:00Z",)"
                        R"("verificationUrl":")" +
                        cloud_.origin() + R"(/connect/device?lang=en&code=old"})"));
  cloud_.route("/api/cloud/device-auth/poll",
               envelope(R"({"status":"authorized","exchangeCode":"EX-1"})"));
  cloud_.route("/api/cloud/device-auth/exchange",
               envelope(R"({"ok":true,"apiKey":")" + kKey +
                        R"(","accountId":"acc-1","name":"Ada","workspaceName":"Team"})"));
  start_desktop();
  // Adds the portal's origin to a start request. The two slashes at its end are extra on purpose:
  // the start must drop them, as the addresses it returns have none. The row with a path in the
  // origin builds its request by hand.
  const auto start = [&](bj::object extra) {
    extra["portalBaseUrl"] = cloud_.origin() + "//";
    return extra;
  };
  EXPECT_EQ(refused("start_device_auth", start({{"state", "  "}, {"codeChallenge", "c"}})),
            "Device authorization is missing state");
  EXPECT_EQ(refused("start_device_auth", start({{"state", "s1"}})),
            "Device authorization is missing PKCE challenge");
  // A state of 257 characters has its own error, apart from the one for a missing or blank state.
  EXPECT_EQ(refused("start_device_auth",
                    start({{"state", std::string(257, 'x')}, {"codeChallenge", "c"}})),
            "cloud_device_auth_invalid_state");
  EXPECT_EQ(refused("start_device_auth", bj::object{{"portalBaseUrl", "https://a.b/x"},
                                                    {"state", "s1"},
                                                    {"codeChallenge", "c"}}),
            "cloud_origin_invalid");

  // The state is given with blanks around it and comes back as "s1". The exchange later has to
  // name it in that trimmed form.
  const bj::value started =
      ok("start_device_auth", start({{"state", " s1 "}, {"codeChallenge", "CH"}}));
  std::vector<std::string> keys;
  for (const auto& kv : started.as_object()) keys.emplace_back(kv.key());
  // The keys are compared as a list, so their order counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceCode", "verificationUrl", "expiresAt",
                                            "interval", "state"}));
  EXPECT_EQ(started.at("deviceCode"), "DC-1");
  // The cloud's answer names no interval, so this is the value the desktop fills in by itself.
  EXPECT_EQ(started.at("interval"), 5);
  EXPECT_EQ(started.at("state"), "s1");
  EXPECT_EQ(started.at("verificationUrl"),
            bj::value(cloud_.origin() + "/connect/device?lang=en&code=DC-1&state=s1"));
  const bj::value created =
      json::parse(cloud_.requests_to("/api/cloud/device-auth/create").back().body).value();
  EXPECT_EQ(created.at("codeChallengeMethod"), "S256");
  EXPECT_EQ(created.at("codeChallenge"), "CH");
  // The device has no credential yet, so the request must not carry an authorization header.
  EXPECT_TRUE(
      cloud_.requests_to("/api/cloud/device-auth/create").back().header("authorization").empty());
  // The page address the program opened is read from a file in the shell sink directory, which
  // lets the test check it without a browser.
  EXPECT_TRUE(testing::read_file(platform::shell_sink_dir() / "opened.jsonl")
                  .contains("code=DC-1&state=s1"));

  // Comparing Boost.JSON objects ignores the order of their members, so this checks names and
  // values only.
  EXPECT_EQ(ok("poll_device_auth", bj::object{{"portalBaseUrl", cloud_.origin()},
                                              {"deviceCode", "DC-1"},
                                              {"codeVerifier", "V"}}),
            (bj::object{{"status", "authorized"}, {"exchangeCode", "EX-1"}}));
  // A reply that names no state, or a null one, has not been decided yet.
  for (const char* undecided : {R"({})", R"({"status":null,"exchangeCode":null})"}) {
    cloud_.script("/api/cloud/device-auth/poll", envelope(undecided));
    EXPECT_EQ(ok("poll_device_auth", bj::object{{"portalBaseUrl", cloud_.origin()},
                                                {"deviceCode", "DC-1"},
                                                {"codeVerifier", "V"}}),
              (bj::object{{"status", "pending"}, {"exchangeCode", nullptr}}))
        << undecided;
  }

  // The exchange does not trim: the started state differs by its blanks.
  const auto exchange = [&](std::string state) {
    return bj::object{{"portalBaseUrl", cloud_.origin()},
                      {"exchangeCode", "EX-1"},
                      {"codeVerifier", "V"},
                      {"state", std::move(state)}};
  };
  // " s1 " does not match the sign-in in progress and gets the same error as a cancelled one.
  // Neither this nor the failed exchanges below use the sign-in up: the last exchange with "s1"
  // still succeeds.
  EXPECT_EQ(refused("exchange_device_code", exchange(" s1 ")), "cloud_device_auth_cancelled");
  cloud_.script("/api/cloud/device-auth/exchange",
                {503, "application/json", R"({"message":"device_session_rollout_pending"})"});
  // This message in a 503 is passed on as the error itself. Two rows further down another message
  // with the same status gives way to the general text with the status in it.
  EXPECT_EQ(refused("exchange_device_code", exchange("s1")), "device_session_rollout_pending");
  // The answer says ok, but "zz" is not of the form of a key, so the exchange is refused and the
  // account stays signed out.
  cloud_.script("/api/cloud/device-auth/exchange", envelope(R"({"ok":true,"apiKey":"zz"})"));
  EXPECT_EQ(refused("exchange_device_code", exchange("s1")),
            "Authorization response is missing a valid API key");
  cloud_.script("/api/cloud/device-auth/exchange", {503, "application/json", R"({"message":"x"})"});
  EXPECT_EQ(refused("exchange_device_code", exchange("s1")),
            "Failed to exchange authorization code: HTTP 503 Service Unavailable");
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), false);

  const bj::value view = ok("exchange_device_code", exchange("s1"));
  EXPECT_EQ(view.at("verified"), true);
  EXPECT_EQ(view.at("userName"), "Ada");
  EXPECT_EQ(view.at("workspaceName"), "Team");
  EXPECT_EQ(view.at("hasCredentials"), true);
  const bj::value body =
      json::parse(cloud_.requests_to("/api/cloud/device-auth/exchange").back().body).value();
  // The protocol number is sent as a JSON number. The verifier goes along so that the cloud can
  // check it against the challenge sent at the start, as PKCE requires.
  EXPECT_EQ(body.at("credentialProtocol"), 1);
  EXPECT_EQ(body.at("codeVerifier"), "V");
  EXPECT_FALSE(settings_file().contains(kKey));
  // The sign-in was used up.
  EXPECT_EQ(refused("exchange_device_code", exchange("s1")), "cloud_device_auth_cancelled");

  // A cancelled state stays refused.
  EXPECT_EQ(ok("cancel_device_auth", bj::object{{"state", "s2"}}), nullptr);
  // s2 was cancelled before it was ever started, and still the later start is refused.
  EXPECT_EQ(refused("start_device_auth", start({{"state", "s2"}, {"codeChallenge", "CH"}})),
            "cloud_device_auth_cancelled");

  // The page opened: the cloud's own only on the portal's origin, "code" only when there is one.
  struct Page {
    std::string answer;  // the data of the cloud's answer
    std::string opened;  // after the portal origin
  };
  // No device code means no "code" is added, as in the first row. A blank one counts as none, and
  // the empty "code=" in that address is taken out. A code already in the address stays when there
  // is none to replace it. An address on another origin is dropped for the portal's own page.
  const std::vector<Page> pages = {
      {R"({"verificationUrl":"/connect/device?lang=en"})", "/connect/device?lang=en&state=s3"},
      {R"({"deviceCode":"   ","verificationUrl":"/connect/device?code="})",
       "/connect/device?state=s4"},
      {R"({"verificationUrl":"/approve?code=carried"})", "/approve?code=carried&state=s5"},
      {R"({"deviceCode":"DC-6","verificationUrl":"https://elsewhere.example/approve"})",
       "/connect/device?code=DC-6&state=s6"},
  };
  // Counting up before use gives the four pages the states s3 to s6, which the expected addresses
  // in the table spell out. The rows therefore have to stay in this order, and a new one has to
  // expect the next number.
  int n = 2;
  for (const Page& page : pages) {
    const std::string state = "s" + std::to_string(++n);
    cloud_.route("/api/cloud/device-auth/create", envelope(page.answer));
    const bj::value shown =
        ok("start_device_auth", start({{"state", state}, {"codeChallenge", "CH"}}));
    EXPECT_EQ(shown.at("verificationUrl"), bj::value(cloud_.origin() + page.opened)) << page.answer;
  }

  // Starting a cancelled state again sends nothing and leaves the sign-in in progress as it is.
  cloud_.route("/api/cloud/device-auth/create", envelope(R"({"deviceCode":"DC-9"})"));
  ok("start_device_auth", start({{"state", "s9"}, {"codeChallenge", "CH"}}));
  const std::size_t asked = cloud_.requests_to("/api/cloud/device-auth/create").size();
  EXPECT_EQ(refused("start_device_auth", start({{"state", "s2"}, {"codeChallenge", "CH"}})),
            "cloud_device_auth_cancelled");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device-auth/create").size(), asked);
  // This success is what shows that the refused start of s2 left s9 alone: a start that replaced
  // the sign-in in progress would make this exchange fail.
  EXPECT_EQ(ok("exchange_device_code", exchange("s9")).at("verified"), true);
}

TEST_F(CloudSignInChannelTest, RevokeThisOrAnotherDeviceThenSignOut) {
  start_desktop();
  EXPECT_EQ(refused("revoke_cloud_device", bj::object{}), "Cloud account is not connected");
  cloud_.route("/api/cloud/verify-key",
               envelope(R"({"ok":true,"accountId":"acc-1","hasGateway":true,)"
                        R"("gatewayBaseUrl":"https://gw.example","gatewayToken":"gw-tok"})"));
  const bj::value view = verify(kKey);
  ASSERT_EQ(view.at("hasGateway"), true);
  // The cloud's answer names no device, so this id is the one the desktop gave itself. It is kept
  // to revoke this device by name later on.
  const std::string device(view.at("deviceId").as_string());
  ASSERT_FALSE(device.empty());

  struct Case {
    OAuthScriptedReply reply;
    std::string error;
  };
  // Each way the cloud can fail to revoke has its own text. After all four, the gateway is still
  // there: it may go only once the cloud has confirmed the revocation.
  const Case cases[] = {
      {{500, "text/plain", "down"}, "Failed to revoke device: HTTP 500 Internal Server Error"},
      {envelope(R"({"ok":false})"), "Device revoke did not succeed"},
      {{200, "application/json", R"({"code":3})"}, "Failed to revoke device: "},
      {{200, "application/json", R"({"code":0})"}, "Device revoke response data is empty"},
  };
  for (const Case& c : cases) {
    cloud_.script("/api/cloud/device/revoke", c.reply);
    EXPECT_EQ(refused("revoke_cloud_device", bj::object{}), c.error);
  }
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("hasGateway"), true);

  // Another device: the answer passes through, this device keeps its gateway.
  cloud_.route("/api/cloud/device/revoke",
               envelope(R"({"ok":true,"deviceId":"dev_other","deviceRevoked":true})"));
  // The id is trimmed before it is sent, and a reason of blanks is left out altogether: the body
  // recorded below holds the device id and nothing else.
  const bj::value other =
      ok("revoke_cloud_device", bj::object{{"deviceId", " dev_other "}, {"reason", "  "}});
  std::vector<std::string> keys;
  for (const auto& kv : other.as_object()) keys.emplace_back(kv.key());
  // All eleven members come back in this order though the cloud named only three. The ones it left
  // out are null, as the account id below shows.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ok", "accountId", "userId", "deviceId", "deviceRevoked",
                      "deviceAlreadyRevoked", "gatewayTokenRevoked", "gatewayTokenAlreadyRevoked",
                      "gatewayTokenAlreadyMissing", "velkoraUserId", "gatewayTokenId"}));
  EXPECT_EQ(other.at("accountId"), nullptr);
  EXPECT_EQ(json::parse(cloud_.requests_to("/api/cloud/device/revoke").back().body).value(),
            (bj::object{{"deviceId", "dev_other"}}));
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("hasGateway"), true);

  // This device, named by its id: signed in still, without the gateway.
  ok("revoke_cloud_device", bj::object{{"deviceId", device}, {"reason", " lost "}});
  // With a real reason the member is sent, trimmed from " lost " to "lost".
  EXPECT_EQ(json::parse(cloud_.requests_to("/api/cloud/device/revoke").back().body).value(),
            (bj::object{{"deviceId", device}, {"reason", "lost"}}));
  const bj::value revoked = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(revoked.at("verified"), true);
  EXPECT_EQ(revoked.at("hasGateway"), false);
  EXPECT_EQ(revoked.at("gatewayBaseUrl"), "");
  EXPECT_EQ(revoked.at("accessStatus"), "device_revoked");
  EXPECT_EQ(revoked.at("hasCredentials"), true);  // the key stays until the sign-out

  // The sign-out leaves the vault empty.
  EXPECT_EQ(ok("clear_cloud_account", bj::object{}), "Cloud account cleared");
  const fs::path vault = storage_plane::secrets_dir() / "cloud-account";
  // Counts the secret files left in the vault. vault-key.json is passed over, as it belongs to the
  // vault itself and not to an account.
  std::size_t secrets = 0;
  for (const auto& entry : fs::directory_iterator(vault)) {
    if (entry.path().extension() == ".json" && entry.path().filename() != "vault-key.json") {
      ++secrets;
    }
  }
  EXPECT_EQ(secrets, 0u);
  const bj::value out = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(out.at("verified"), false);
  EXPECT_EQ(out.at("hasCredentials"), false);
}

// An account document given as the list of its values names its secret at the reference's
// place: the account reads with its key from the vault, and a new key stored over it replaces
// that secret, which leaves the vault.
TEST_F(CloudSignInChannelTest, ANewKeyReplacesTheSecretOfADocumentListingItsValues) {
  start_desktop();
  const bj::object urls{{"cloudBaseUrl", cloud_.origin()}, {"portalBaseUrl", cloud_.origin()}};
  bj::object with_key = urls;
  with_key["apiKey"] = kKey;
  // The first save puts the key in the vault and a reference to it in the document. The id of that
  // reference is also the name of the secret's file, which is how the test finds it.
  ok("save_cloud_account_settings", bj::object{{"settings", with_key}});
  const bj::object doc = json::parse(settings_file()).value().as_object();
  const std::string first(doc.at("credentialRef").at("id").as_string());
  const fs::path vault = storage_plane::secrets_dir() / "cloud-account";
  // Fatal, because the last check expects this same file to be gone; had it never been there, that
  // check would prove nothing.
  ASSERT_TRUE(fs::exists(vault / (first + ".json")));

  // The same record as its values in key order, the ones the file leaves out at their defaults.
  const bj::object left_out{{"apiKey", ""},
                            {"gatewayToken", ""},
                            {"credentialRef", nullptr},
                            {"credentialStorageVersion", 0}};
  bj::array values;
  // Walks the record's own field table, so the list has exactly the order in which the reader
  // takes the values. A field missing from the document takes its default from left_out, and at()
  // throws when it is not listed there, so a new field that the file can leave out has to be added
  // to that object.
  for (const auto& field : record::table_of<ca::CloudAccountSettings>().fields) {
    const bj::value* stored = doc.if_contains(field.key);
    values.push_back(stored != nullptr ? *stored : left_out.at(field.key));
  }
  // Pins the number of fields in the record. A field added to it or taken from it has to change
  // this number.
  ASSERT_EQ(values.size(), 39u);
  testing::write_file(storage_plane::state_dir() / "cloud-account.json", json::write(values));
  // Having credentials here means that the reference was found by its position in the list, and
  // that the key it names was read from the vault.
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("hasCredentials"), true);

  bj::object another_key = urls;
  another_key["apiKey"] = kKey + "_next";
  ok("save_cloud_account_settings", bj::object{{"settings", another_key}});
  const bj::value after = json::parse(settings_file()).value();
  const std::string second(after.at("credentialRef").at("id").as_string());
  EXPECT_NE(second, first);
  // The new secret must be there and the old one gone; otherwise each change of key would leave a
  // secret behind that no document names.
  EXPECT_TRUE(fs::exists(vault / (second + ".json")));
  EXPECT_FALSE(fs::exists(vault / (first + ".json")));
}

TEST_F(CloudSignInChannelTest, BootstrapTheDefaultModelServiceThenRemoveIt) {
  start_desktop();
  struct Case {
    OAuthScriptedReply reply;
    std::string error;
  };
  // The first three rows fail on the envelope and the rest on its data. A key with the wrong
  // prefix and a missing key give the same error, and after all of them the device is still signed
  // out.
  const Case cases[] = {
      {{502, "text/plain", "bad"},
       "Nuvra default model service is unavailable: HTTP 502 Bad Gateway"},
      {{200, "application/json", R"({"code":9,"message":"busy"})"},
       "Nuvra default model service is unavailable: busy"},
      {{200, "application/json", R"({"code":0})"},
       "Nuvra default model service bootstrap response data is empty"},
      {envelope(R"({"ok":false})"), "Nuvra default model service is unavailable"},
      {envelope(R"({"ok":true,"apiKey":"sk-x"})"),
       "Nuvra default model service returned an invalid credential"},
      {envelope(R"({"ok":true})"), "Nuvra default model service returned an invalid credential"},
  };
  for (const Case& c : cases) {
    cloud_.script("/api/cloud/device/bootstrap", c.reply);
    EXPECT_EQ(refused("bootstrap_cloud_gateway", bj::object{}), c.error);
  }
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), false);

  // The default model service of a device with an API key is a Velkora gateway of its own
  // (here at the loopback cloud's origin) with its own token: the cloud's own gateway takes
  // only the device key of a browser sign-in.
  const std::string gateway = cloud_.origin();
  cloud_.route("/api/cloud/device/bootstrap",
               envelope(R"({"ok":true,"apiKey":")" + kKey +
                        R"(","accountId":"acc-b","userId":"u-b","hasGateway":true,)"
                        R"("gatewayBaseUrl":")" +
                        gateway + R"(","gatewayToken":"gw-bootstrap-token","velkoraUserId":5})"));
  // The bootstrap goes on to fetch the gateway's model list by itself, so this route has to stand
  // before the command is called.
  cloud_.route("/v1/models",
               {200, "application/json", R"({"data":[{"id":"deepseek-chat","owned_by":"d"}]})"});
  const bj::value view = ok("bootstrap_cloud_gateway", bj::object{});
  EXPECT_EQ(view.at("verified"), true);
  EXPECT_EQ(view.at("hasGateway"), true);
  EXPECT_EQ(view.at("accountId"), "acc-b");
  EXPECT_EQ(view.at("velkoraUserId"), 5);
  // The bootstrap answer gives no last-seen time, so the desktop must have filled it in.
  EXPECT_TRUE(view.at("lastSeenAt").as_string().size() > 0);
  const auto sent = cloud_.requests_to("/api/cloud/device/bootstrap");
  // The device has no account yet, so the bootstrap is asked without a credential. The model list
  // that follows is asked for with the gateway token the bootstrap returned.
  EXPECT_TRUE(sent.back().header("authorization").empty());
  EXPECT_EQ(cloud_.requests_to("/v1/models").back().header("authorization"),
            "Bearer gw-bootstrap-token");
  const fs::path projection = storage_plane::runtime_state_dir() / "nuvra-cloud-gateway.json";
  ASSERT_TRUE(fs::exists(projection));
  EXPECT_FALSE(testing::read_file(projection).contains("gw-bootstrap-token"));
  EXPECT_FALSE(settings_file().contains("gw-bootstrap-token"));

  // A ready gateway asks nothing more of the cloud.
  ok("bootstrap_cloud_gateway", bj::object{});
  // The request list was copied before the second bootstrap, so an equal count means that it sent
  // nothing.
  EXPECT_EQ(cloud_.requests_to("/api/cloud/device/bootstrap").size(), sent.size());
  // The published models restart the model worker, whose configuration load could otherwise
  // write the gateway back after the removal below.
  ASSERT_NO_FATAL_FAILURE(wait_for_warm_worker());

  // The removal takes Velkora out of the runtime configuration and keeps the rest.
  const fs::path config = storage_plane::runtime_state_dir() / "nuvra-runtime-config.json";
  // The configuration mixes entries of two providers in each place the removal has to visit: the
  // provider list, the models, the primary model and the fallbacks.
  testing::write_file(
      config,
      R"({"models":{"providers":{"velkora":{},"ollama":{}}},"agents":{"defaults":{)"
      R"("models":{"velkora/deepseek-chat":{},"ollama/qwen":{}},)"
      R"("model":{"primary":"velkora/deepseek-chat","fallbacks":["velkora/x","ollama/qwen"]}}}})");
  EXPECT_EQ(ok("remove_cloud_gateway", bj::object{}), "Nuvra default model projection removed");
  EXPECT_FALSE(fs::exists(projection));
  bj::value after_removal = json::parse(testing::read_file(config)).value();
  // A configuration load that follows may write the program's workspace folder in at any time.
  after_removal.at("agents").at("defaults").as_object().erase("workspace");
  // The primary model belonged to Velkora and goes without a successor: the remaining fallback
  // "ollama/qwen" is not moved up into its place.
  EXPECT_EQ(after_removal,
            json::parse(R"({"models":{"providers":{"ollama":{}}},"agents":{"defaults":{)"
                        R"("models":{"ollama/qwen":{}},"model":{"fallbacks":["ollama/qwen"]}}}})")
                .value());
  // Removing the gateway's models is not a sign-out.
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), true);
}

TEST_F(CloudSignInChannelTest, CampaignQuotaCheckoutInviteAndPayer) {
  start_desktop();
  // These two commands need an account and are refused without one. The rows up to the sign-in
  // below depend on none being stored.
  for (const char* command : {"get_cloud_campaign_summary", "reconcile_cloud_quota"}) {
    EXPECT_EQ(refused(command, bj::object{}), "Cloud account is not connected") << command;
  }
  // A blank event is refused even with no account, so it is checked first. A real event without an
  // account is not an error: the command only answers that it did not report it.
  EXPECT_EQ(refused("report_cloud_invite_value_event", bj::object{{"valueEvent", "  "}}),
            "Value event cannot be empty");
  EXPECT_EQ(ok("report_cloud_invite_value_event", bj::object{{"valueEvent", "x"}}),
            (bj::object{{"ok", false}}));
  // The intent is compared with its case, so "Buy_credits" is unknown while "buy_credits" is
  // accepted further down. The error is about the intent though no account is connected, so this
  // check too comes first.
  EXPECT_EQ(refused("get_cloud_checkout_link", bj::object{{"intent", "Buy_credits"}}),
            "Unsupported Cloud checkout intent");
  EXPECT_EQ(ok("cloud_payer_get", bj::object{}), (bj::object{{"organizationId", nullptr}}));
  EXPECT_EQ(ok("cloud_organization_link_get", bj::object{}), nullptr);
  cloud_.route("/api/cloud/verify-key", envelope(R"({"ok":true,"accountId":"acc-1"})"));
  verify(kKey);

  // A link written without the local name shows the linked company's current name in its place
  // and stays as written; a link to a company that is not there keeps the empty name.
  const std::string company(
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Acme Works"}}}})
          .at("id")
          .as_string());
  const fs::path link_file = storage_plane::state_dir() / "cloud" / "organization-link.json";
  // Writes a link that leaves out the local name and returns the exact text, so the test can later
  // show that reading the link did not rewrite the file.
  const auto link_to = [&](const std::string& local_company) {
    const std::string text = R"({"accountId":"acc-1","organizationId":"org_000000000001",)"
                             R"("localCompanyId":")" +
                             local_company + R"(","name":"Acme Cloud"})";
    testing::write_file(link_file, text);
    return text;
  };
  const std::string written = link_to(company);
  const bj::value shown = ok("cloud_organization_link_get", bj::object{});
  EXPECT_EQ(shown.at("localName"), "Acme Works") << bj::serialize(shown);
  EXPECT_EQ(shown.at("localCompanyId"), bj::value(company));
  // The company's name was filled in for the answer only; the document on disk is still the text
  // written above.
  EXPECT_EQ(testing::read_file(link_file), written);
  link_to("company-that-is-gone");
  EXPECT_EQ(ok("cloud_organization_link_get", bj::object{}).at("localName"), "");
  // Takes the link away so that the rows below do not meet one to a company that does not exist.
  fs::remove(link_file);

  const std::string campaign =
      R"({"schemaVersion":1,"campaignId":"c1","policyVersion":"p","claimStatus":"open",)"
      R"("awardedImageEquivalent":2,"totalAwardCap":9,)"
      R"("web":{"limit":3,"delivered":1,"reserved":0,"remaining":2},)"
      R"("referral":{"grantedCount":1,"pendingCount":0,"imageEquivalentEach":4},)"
      R"("wallet":{"state":"ok","credits":null},"canGenerateWeb":true,"reasonCode":null,)"
      R"("modelOfferId":"m","inviteUrl":null,"downloadUrl":"https://d.example"})";
  struct Case {
    OAuthScriptedReply reply;
    std::string error;
  };
  // The campaign's errors are fixed texts: neither the status 500 nor the code 5 shows up in them.
  const Case campaigns[] = {
      {{500, "application/json", "{}"}, "Campaign unavailable"},
      {{200, "application/json", "nope"}, "Invalid campaign response"},
      {{200, "application/json", R"({"code":5})"}, "Campaign missing"},
  };
  for (const Case& c : campaigns) {
    cloud_.script("/api/rivovez/campaign/me", c.reply);
    EXPECT_EQ(refused("get_cloud_campaign_summary", bj::object{}), c.error);
  }
  std::string newer = campaign;
  // The piece replaced is "schemaVersion":1 with its quotes: 13 letters, two quotes, the colon and
  // the digit make 17 characters. Only the version differs from the answer accepted next, so it
  // alone causes the refusal.
  newer.replace(newer.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  cloud_.script("/api/rivovez/campaign/me", envelope(newer));
  EXPECT_EQ(refused("get_cloud_campaign_summary", bj::object{}), "Unsupported campaign response");
  cloud_.script("/api/rivovez/campaign/me", envelope(campaign));
  EXPECT_EQ(ok("get_cloud_campaign_summary", bj::object{}), json::parse(campaign).value());
  EXPECT_EQ(cloud_.requests_to("/api/rivovez/campaign/me").back().header("authorization"),
            "Bearer " + kKey);

  // A message from the cloud replaces the whole error here instead of following a fixed text:
  // "later" stands alone. Without a message the fixed text is used, with no colon after it.
  const Case reconciles[] = {
      {{503, "application/json", "{}"},
       "Failed to reconcile Cloud quota: HTTP 503 Service Unavailable"},
      {{200, "application/json", R"({"code":1,"message":"later"})"}, "later"},
      {{200, "application/json", R"({"code":1})"}, "Failed to reconcile Cloud quota"},
      {{200, "application/json", R"({"code":0})"}, "Cloud quota reconciliation is missing data"},
  };
  for (const Case& c : reconciles) {
    cloud_.script("/api/cloud/quota/reconcile", c.reply);
    EXPECT_EQ(refused("reconcile_cloud_quota", bj::object{}), c.error);
  }
  cloud_.script("/api/cloud/quota/reconcile",
                envelope(R"({"failed":1,"examined":3,"succeeded":2})"));
  // Compared as text, because the order matters here and comparing objects would ignore it. The
  // cloud sent failed, examined, succeeded; the desktop writes its own order.
  EXPECT_EQ(json::write(ok("reconcile_cloud_quota", bj::object{})),
            R"({"examined":3,"failed":1,"succeeded":2})");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/quota/reconcile").back().body,
            R"({"mode":"automatic"})");

  const Case checkouts[] = {
      {envelope(R"({"checkoutUrl":"ftp://x.example/a"})"),
       "Cloud checkout link uses an unsupported protocol"},
      {envelope(R"({"checkoutUrl":"not a url"})"), "Cloud checkout link is invalid"},
      {{200, "application/json", R"({"code":2})"}, "Failed to create Cloud checkout link"},
      {{200, "application/json", R"({"code":0})"}, "Cloud checkout link is missing data"},
  };
  for (const Case& c : checkouts) {
    cloud_.script("/api/cloud/checkout-link", c.reply);
    EXPECT_EQ(refused("get_cloud_checkout_link", bj::object{}), c.error);
  }
  // The scheme is accepted in capitals, and the address is handed back exactly as the cloud wrote
  // it, not in a normalized form.
  cloud_.script("/api/cloud/checkout-link",
                envelope(R"({"checkoutUrl":"HTTPS://Pay.Example/Checkout?x=1"})"));
  EXPECT_EQ(ok("get_cloud_checkout_link",
               bj::object{{"productId", "  "}, {"locale", "en"}, {"intent", "buy_credits"}}),
            (bj::object{{"checkoutUrl", "HTTPS://Pay.Example/Checkout?x=1"}}));
  // A blank product id is sent as null. It is not left out of the body, as a blank reason is when
  // a device is revoked.
  EXPECT_EQ(json::parse(cloud_.requests_to("/api/cloud/checkout-link").back().body).value(),
            (bj::object{{"productId", nullptr}, {"locale", "en"}, {"intent", "buy_credits"}}));

  cloud_.script("/api/invite/value", {200, "application/json", R"({"code":3})"});
  EXPECT_EQ(refused("report_cloud_invite_value_event", bj::object{{"valueEvent", "x"}}),
            "Failed to report invite value event: ");
  // A code of 0 is enough here; unlike the quota and checkout calls, this one does not ask for
  // data. The event's name is trimmed before it is sent, as the recorded body shows.
  cloud_.script("/api/invite/value", {200, "application/json", R"({"code":0})"});
  EXPECT_EQ(ok("report_cloud_invite_value_event", bj::object{{"valueEvent", " paid "}}),
            (bj::object{{"ok", true}}));
  EXPECT_EQ(
      json::parse(cloud_.requests_to("/api/invite/value").back().body).value().at("valueEvent"),
      "paid");

  // The payer is the signed-in account's own.
  EXPECT_EQ(ok("cloud_payer_set", bj::object{{"organizationId", "org_aaaaaaaaaaaa"}}),
            (bj::object{{"organizationId", "org_aaaaaaaaaaaa"}}));
  EXPECT_EQ(ok("cloud_payer_get", bj::object{}),
            (bj::object{{"organizationId", "org_aaaaaaaaaaaa"}}));
}

// The answers read through their records on the channel: credit activity written in its key
// order, the gateway's usage summary and a bad member of it, and share requests whose kinds
// hold only their own members.
TEST_F(CloudSignInChannelTest, CreditActivityGatewayUsageAndShareRequests) {
  ca::CloudAccountSettings s =
      cloud_channel_test::signed_in_account(cloud_.origin(), "acc-1", "dev_1", kKey);
  s.workspace_id = "ws_1";
  // The path matters: the usage requests below go to /gw/api/..., so the closing "/v1" is dropped
  // from the base URL and the "/gw" before it is kept.
  s.gateway_base_url = cloud_.origin() + "/gw/v1";
  s.gateway_token = "gw-token";
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(s));
  start_desktop();

  cloud_.script("/api/cloud/credits",
                envelope(R"({"scope":"account","usageAvailable":true,"records":[{"status":"done",)"
                         R"("id":"r1","kind":"grant","source":"promo","direction":"in",)"
                         R"("occurredAt":"2026-01-01","amount":"5","x":{"y":[]}}]})"));
  // Compared as text, so the order of the members counts. The unknown member "x" is gone, and
  // "reference" and "version", which the cloud left out, are written as null.
  EXPECT_EQ(json::write(ok("get_cloud_credit_activity", bj::object{})),
            R"({"records":[{"amount":"5","direction":"in","id":"r1","kind":"grant",)"
            R"("occurredAt":"2026-01-01","reference":null,"source":"promo","status":"done",)"
            R"("version":null}],"scope":"account","usageAvailable":true})");
  EXPECT_EQ(cloud_.requests_to("/api/cloud/credits").back().target,
            "/api/cloud/credits?include=reservation-release");
  cloud_.script("/api/cloud/credits",
                envelope(R"({"scope":"account","usageAvailable":"yes","records":[]})"));
  EXPECT_EQ(refused("get_cloud_credit_activity", bj::object{}), "Invalid credit activity response");

  // The cloud has no report of its own: the gateway's summary makes it.
  cloud_.route("/api/cloud/usage", {404, "application/json", "{}"});
  // One log entry that leaves much out. The report adds 10 + 5 = 15 tokens, turns id 42 into
  // "velkora-log-42" and trims the currency but not the request id. A missing time becomes 0, and
  // a missing model or token name null.
  cloud_.script("/gw/api/usage/summary/",
                {200, "application/json",
                 R"({"data":{"schema_version":3,"records":[{"id":42,"prompt_tokens":10,)"
                 R"("completion_tokens":5,"request_id":" r ","used_cost":0.25,"currency":" usd ",)"
                 R"("cost_source":"settled_quota"}]}})"});
  const bj::value report = ok("get_cloud_usage_report", bj::object{});
  EXPECT_EQ(report.at("schemaVersion"), 3);
  EXPECT_EQ(report.at("source"), "velkora");
  EXPECT_EQ(json::write(report.at("records")),
            R"([{"completionTokens":5,"costSource":"settled_quota","currency":"usd",)"
            R"("id":"velkora-log-42","model":null,"occurredAt":0,"promptTokens":10,)"
            R"("requestId":" r ","tokenName":null,"totalTokens":15,"usedCost":0.25,)"
            R"("usedQuota":0.0}])");
  EXPECT_EQ(cloud_.requests_to("/gw/api/usage/summary/").back().target,
            "/gw/api/usage/summary/?limit=1000");
  EXPECT_EQ(cloud_.requests_to("/gw/api/usage/summary/").back().header("authorization"),
            "Bearer gw-token");
  cloud_.script("/gw/api/usage/summary/",
                {200, "application/json", R"({"data":{"records":[{"prompt_tokens":12.5}]}})"});
  // The position in the text is exact: in this one-line body the number 12.5 takes columns 38 to
  // 41, and the error names the last of them.
  EXPECT_EQ(refused("get_cloud_usage_report", bj::object{}),
            "Failed to parse Velkora usage summary: invalid type: floating point `12.5`, "
            "expected i64 at line 1 column 41");
  // Without a summary the older pair answers; its code counts only as true, 0, "0" or "true".
  cloud_.route("/gw/api/usage/summary/", {404, "application/json", "{}"});
  cloud_.route("/gw/api/log/token", {200, "application/json", R"({"success":true,"data":{}})"});
  // An empty error marks a row that succeeds. The number 0.0 does not count as 0, so its row fails
  // even with data present, and the cloud's message, where there is one, replaces the fixed text.
  // The string "0" does count.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"code":0.0,"data":{}})", "Velkora usage request failed"},
           {R"({"code":0.0,"message":"quota busy"})", "quota busy"},
           {R"({"code":-1})", "Velkora usage request failed"},
           {R"({"code":null})", "Velkora usage request failed"},
           {R"({"code":"0","data":{}})", ""}}) {
    cloud_.route("/gw/api/usage/token/", {200, "application/json", body});
    if (error.empty()) {
      EXPECT_EQ(ok("get_cloud_usage_report", bj::object{}).at("source"), "velkora") << body;
    } else {
      EXPECT_EQ(refused("get_cloud_usage_report", bj::object{}), error) << body;
    }
  }

  // In both refusals a member stands beside "operation" that belongs inside "body" or nowhere. The
  // arguments are refused as they are read, and the check after them shows that nothing was sent.
  EXPECT_EQ(
      refused("cloud_share_request",
              bj::object{{"request", bj::object{{"operation", "handoff"}, {"nextUrl", "/n"}}}}),
      "invalid args `request` for command `cloud_share_request`: unknown field `nextUrl`, "
      "expected `body`");
  EXPECT_EQ(
      refused("cloud_share_request", bj::object{{"request", bj::object{{"operation", "publish"},
                                                                       {"body", bj::object{}},
                                                                       {"title", "t"}}}}),
      "invalid args `request` for command `cloud_share_request`: unknown field `title`, "
      "expected `body`");
  EXPECT_TRUE(cloud_.requests_to("/api/auth/handoff/create").empty());
  cloud_.script("/api/auth/handoff/create",
                envelope(R"({"handoffUrl":"https://c.example/h","other":1})"));
  // Only the member the desktop knows is passed on: "other" is dropped from the answer. The
  // request body sent to the cloud is the inner "body", without the operation's name.
  EXPECT_EQ(ok("cloud_share_request",
               bj::object{{"request", bj::object{{"operation", "handoff"},
                                                 {"body", bj::object{{"nextUrl", "/next"}}}}}}),
            (bj::object{{"handoffUrl", "https://c.example/h"}}));
  EXPECT_EQ(cloud_.requests_to("/api/auth/handoff/create").back().body, R"({"nextUrl":"/next"})");
}

TEST_F(CloudSignInChannelTest, CredentialStorageOfAnInstalledProgram) {
  start_desktop();
  EXPECT_EQ(
      ok("get_cloud_credential_storage_status", bj::object{}),
      (bj::object{{"mode", "installed"}, {"state", "unavailable"}, {"hasCredentials", false}}));
  // An installed program has no passphrase to unlock with, so the call is refused, while the lock
  // call next to it simply answers with the status.
  EXPECT_EQ(refused("unlock_cloud_credential_storage", bj::object{{"passphrase", "pw"}}),
            "cloud_credential_locked");
  EXPECT_EQ(ok("lock_cloud_credential_storage", bj::object{}).at("mode"), "installed");
  const bj::value view = ok("get_cloud_account_settings", bj::object{});
  EXPECT_EQ(view.at("hasCredentials"), false);
  EXPECT_EQ(view.at("credentialState"), "unavailable");
  EXPECT_EQ(view.at("velkoraUserId"), nullptr);
  // A key left in the file by an earlier release waits for its move.
  fs::create_directories(storage_plane::state_dir());
  // Written only after the program has started. At start-up a document with a key but no ownership
  // marker would be signed out, and there would be no key left to move.
  testing::write_file(storage_plane::state_dir() / "cloud-account.json",
                      R"({"verified":true,"apiKey":")" + kKey + R"("})");
  EXPECT_EQ(ok("get_cloud_credential_storage_status", bj::object{}),
            (bj::object{
                {"mode", "installed"}, {"state", "migration_required"}, {"hasCredentials", true}}));
  const bj::value legacy = ok("get_cloud_account_settings", bj::object{});
  // While the key waits in the file, the status reports that there is one, but the view must not
  // hand it out.
  EXPECT_FALSE(legacy.as_object().contains("apiKey"));
  // A save that changes nothing still moves the key out of the file and into the vault.
  ok("save_cloud_account_settings",
     bj::object{{"settings", bj::object{{"cloudBaseUrl", legacy.at("cloudBaseUrl")},
                                        {"portalBaseUrl", legacy.at("portalBaseUrl")}}}});
  EXPECT_EQ(settings_file().find(kKey), std::string::npos) << settings_file();
  // The key has left the file and the state is ready with credentials, so it was moved and not
  // merely removed. The account also stays signed in.
  EXPECT_EQ(ok("get_cloud_credential_storage_status", bj::object{}),
            (bj::object{{"mode", "installed"}, {"state", "ready"}, {"hasCredentials", true}}));
  EXPECT_EQ(ok("get_cloud_account_settings", bj::object{}).at("verified"), true);
}

// A signed-in account file that this version never wrote (no ownership marker beside it) is
// signed out at start-up; one without any sign-in only gets its marker.
TEST_F(CloudSignInChannelTest, StartUpSignsOutAnAccountFileItNeverWrote) {
  struct Case {
    std::string document;
    bool signed_out;
  };
  // Each of the first three documents holds just one kind of sign-in trace: an account marked as
  // verified, a key, or a gateway address. Any one of them is enough to be signed out. The last
  // holds only the cloud's address, which is a setting and not a sign-in.
  const Case cases[] = {
      {R"({"verified":true,"accountId":"acct-1","userEmail":"a@example.test"})", true},
      {R"({"apiKey":")" + kKey + R"("})", true},
      {R"({"gatewayBaseUrl":"https://gw.example.test"})", true},
      {R"({"cloudBaseUrl":")" + cloud_.origin() + R"("})", false},
  };
  const fs::path file = storage_plane::state_dir() / "cloud-account.json";
  for (const Case& c : cases) {
    // The start in the previous row wrote the marker, so it has to go before each start; otherwise
    // the program would take the next document for its own.
    fs::remove(ca::cloud_account_marker_path());
    fs::create_directories(storage_plane::state_dir());
    testing::write_file(file, c.document);
    // Started anew for each row, because the rule is applied at start-up and not when a running
    // program reads the file.
    start_desktop();
    EXPECT_EQ(testing::read_file(ca::cloud_account_marker_path()), "owned") << c.document;
    const bj::value view = ok("get_cloud_account_settings", bj::object{});
    if (c.signed_out) {
      EXPECT_EQ(view.at("verified"), false) << c.document;
      EXPECT_EQ(view.at("accountId"), "") << c.document;
      EXPECT_EQ(view.at("gatewayBaseUrl"), "") << c.document;
      EXPECT_EQ(view.at("hasCredentials"), false) << c.document;
      EXPECT_EQ(settings_file().find(kKey), std::string::npos) << settings_file();
    } else {
      // The document must be the same byte for byte: the program adds its marker beside it and
      // does not rewrite it.
      EXPECT_EQ(settings_file(), c.document);
    }
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // The process has been waited for, so the system may give its number to another. Clearing it
    // keeps the old number from being used again.
    pid_ = -1;
  }
}

// The binding a sign-in writes lands in the two link tables of the app.db the desktop migrated,
// under their named unique keys: a second sign-in of the device refreshes its one row of each,
// and the sign-out marks both revoked.
TEST_F(CloudSignInChannelTest, TheWorkspaceBindingIsKeptUnderItsNamedLinkKeys) {
  start_desktop();
  cloud_.route("/api/cloud/verify-key",
               envelope(R"({"ok":true,"accountId":"acc-1","userId":"u-1",)"
                        R"("organizationId":"org-1","workspaceId":"ws-1","memberRole":"owner"})"));
  ASSERT_EQ(verify(kKey).at("verified"), true);
  // The same sign-in twice, so that the counts of 1 below show a row that was refreshed and not a
  // second one added.
  ASSERT_EQ(verify(kKey).at("verified"), true);
  auto db = storage::Connection::open(storage_plane::state_dir() / "app.db", true);
  ASSERT_TRUE(db) << db.error().text();
  // Describes an index as text: its columns in index order, joined by commas, with " unique" at
  // the end when the index list of its table says so. The name is pasted into the SQL four times,
  // so pass only plain constant names. An index that does not exist does not yield the expected
  // text.
  const auto columns = [&](const char* index) {
    return storage::first_column_text(
        *db, std::string("SELECT group_concat(name, ',') || CASE WHEN (SELECT \"unique\" FROM "
                         "pragma_index_list((SELECT tbl_name FROM sqlite_master WHERE name = '") +
                 index + "')) WHERE name = '" + index +
                 "') THEN ' unique' ELSE '' END FROM pragma_index_info('" + index + "')");
  };
  EXPECT_EQ(columns("uidx_cloud_account_links_tenant_account_device"),
            "local_tenant_id,account_id,device_id unique");
  EXPECT_EQ(columns("idx_cloud_account_links_account_status"), "account_id,status");
  EXPECT_EQ(columns("uidx_cloud_workspace_links_local_cloud"),
            "local_tenant_id,local_project_id,cloud_workspace_id unique");
  EXPECT_EQ(columns("idx_cloud_workspace_links_account_status"), "account_id,sync_status");
  EXPECT_EQ(columns("idx_cloud_workspace_links_cloud_workspace"), "cloud_workspace_id,sync_status");
  // SQLite numbers columns from 0, so cid >= 11 selects the twelfth column onwards. These are the
  // membership columns, whose order at the end of the table is fixed here.
  EXPECT_EQ(storage::first_column_text(*db,
                                       "SELECT group_concat(name, ',') FROM "
                                       "pragma_table_info('cloud_workspace_links') WHERE cid "
                                       ">= 11"),
            "member_role,membership_revision,membership_source,membership_updated_at");
  // Reads as one row, status "linked", and a 1 for true: the last sync and the last update carry
  // the same time.
  EXPECT_EQ(storage::first_column_text(*db,
                                       "SELECT COUNT(*) || ':' || min(status) || ':' || "
                                       "(min(last_synced_at) = min(updated_at)) FROM "
                                       "cloud_account_links WHERE account_id = 'acc-1'"),
            "1:linked:1");
  EXPECT_EQ(storage::first_column_text(*db,
                                       "SELECT COUNT(*) || ':' || (min(last_synced_at) = "
                                       "min(updated_at)) FROM cloud_workspace_links WHERE "
                                       "cloud_workspace_id = 'ws-1'"),
            "1:1");
  EXPECT_EQ(ok("clear_cloud_account", bj::object{}), "Cloud account cleared");
  // The lists are not reduced to distinct values: a second row in either table would lengthen the
  // text to "revoked,revoked". The rows themselves stay, since the sign-out only marks them.
  EXPECT_EQ(storage::first_column_text(*db,
                                       "SELECT (SELECT group_concat(status) FROM "
                                       "cloud_account_links) || ':' || (SELECT "
                                       "group_concat(sync_status) FROM cloud_workspace_links)"),
            "revoked:revoked");
}

// What a sign-in (and the device sync after it) stores of the answer's membership, in the
// account and in the workspace link: the role in the desktop's own words, and "linked" only for
// a complete membership.
TEST_F(CloudSignInChannelTest, ASignInStoresTheMembershipByItsRules) {
  start_desktop();
  // The link member is the stored row as one text: role, revision, source, time and status joined
  // by colons, with "-" for a missing time. A revision contains colons of its own, as in
  // membership:sha256:ab12.
  struct Case {
    const char* what;
    const char* membership;
    const char* role;
    const char* status;
    const char* link;
  };
  // "  Admin " is trimmed and becomes "editor", and "Member" becomes "viewer"; "guest" has no
  // counterpart and is stored empty. A revision with another digest is not stored, nor is
  // "yesterday" as a time. Either gap makes the link stale, even when the answer itself claims
  // "linked".
  const Case cases[] = {
      {"a role of other words and nothing else", R"("memberRole":"  Admin ")", "editor",
       "membership_stale", "editor:::-:membership_stale"},
      {"a complete membership",
       R"("memberRole":"Member","membershipRevision":)"
       R"("membership:sha256:ab12","membershipSource":"cloud_membership",)"
       R"("membershipUpdatedAt":"2026-03-01 10:00:00Z")",
       "viewer", "linked",
       "viewer:membership:sha256:ab12:cloud_membership:2026-03-01 10:00:00Z:linked"},
      {"another digest, though the answer says linked",
       R"("memberRole":"owner",)"
       R"("membershipRevision":"membership:md5:ab12","membershipSource":"cloud_membership",)"
       R"("membershipUpdatedAt":"2026-03-01T10:00:00Z","workspaceSyncStatus":"linked")",
       "owner", "membership_stale",
       "owner::cloud_membership:2026-03-01T10:00:00Z:membership_stale"},
      {"an unknown role and a time of words",
       R"("memberRole":"guest","membershipRevision":)"
       R"("membership:sha256:ab12","membershipSource":"cloud_membership",)"
       R"("membershipUpdatedAt":"yesterday")",
       "", "membership_stale", ":membership:sha256:ab12:cloud_membership:-:membership_stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The object is left open on purpose: the key answer closes it with a brace, and the sync
    // answer adds an access status before closing it.
    const std::string answer = std::string(R"({"ok":true,"accountId":"acc-1","userId":"u-1",)"
                                           R"("organizationId":"org-1","workspaceId":"ws-1",)") +
                               c.membership;
    cloud_.route("/api/cloud/verify-key", envelope(answer + "}"));
    // The device sync after the sign-in says the same of the membership.
    cloud_.route("/api/cloud/device/state/sync", envelope(answer + R"(,"accessStatus":"active"})"));
    // The rows run against one program and one stored link, which each sign-in refreshes. The
    // third row therefore also shows that a refused revision clears the one the second row stored,
    // instead of leaving it in place.
    const bj::value view = verify(kKey);
    EXPECT_EQ(view.at("memberRole"), c.role);
    EXPECT_EQ(view.at("workspaceSyncStatus"), c.status);
    auto db = storage::Connection::open(storage_plane::state_dir() / "app.db", true);
    ASSERT_TRUE(db) << db.error().text();
    // An empty time is turned into null first and then into "-", so an empty and a missing time
    // read the same. The other members show as empty text when they are missing.
    EXPECT_EQ(storage::first_column_text(
                  *db,
                  "SELECT coalesce(member_role, '') || ':' || coalesce(membership_revision, '') "
                  "|| ':' || coalesce(membership_source, '') || ':' || "
                  "coalesce(nullif(membership_updated_at, ''), '-') || ':' || sync_status FROM "
                  "cloud_workspace_links WHERE cloud_workspace_id = 'ws-1'"),
              c.link);
  }
}

}  // namespace
}  // namespace nuvra
