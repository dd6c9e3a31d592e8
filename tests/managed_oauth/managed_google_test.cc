// Managed Google starts through head-less nuvra_desktop: six native-app documents, the desktop
// restarted for each so the variable is read by a fresh process; only the complete, reviewed
// and verified app starts, with its own client id.
#include <signal.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;

// The one id fills all three client id fields of native_app(), and the tests then look for it in
// the opened address, so a start made with some other id fails them.
const std::string kClientId = "4242-desk.apps.googleusercontent.com";

// Builds the document that is expected to start. It is returned by value, so a test case can break
// its own copy without touching the next one.
bj::object native_app() {
  // One array serves both approvedScopes and the verification's scopes, which keeps the two lists
  // equal. A case that narrows one has to narrow the other as well.
  const bj::array scopes{"https://www.googleapis.com/auth/documents.readonly",
                         "https://www.googleapis.com/auth/spreadsheets.readonly"};
  return bj::object{
      {"installed", bj::object{{"client_id", kClientId}}},
      {"developerApp",
       bj::object{
           {"providerId", "google"},
           {"environment", "production"},
           {"appKind", "public_native"},
           {"clientId", kClientId},
           {"redirectUris", bj::array{"http://localhost:1457/connections/google/oauth/callback"}},
           {"approvedScopes", scopes},
           {"reviewStatus", "approved"},
           {"verificationExpiresAt", "2200-01-01T00:00:00Z"},
           {"ownerTeam", "platform"},
           {"rotationPolicy", "90d"},
           {"health", "healthy"}}},
      {"verification", bj::object{{"mode", "live"},
                                  {"status", "pass"},
                                  {"clientId", kClientId},
                                  {"environment", "production"},
                                  {"checkedAt", "2026-01-01T00:00:00Z"},
                                  {"evidenceRef", "run-1"},
                                  {"scopes", scopes},
                                  {"freshInstall", true},
                                  {"desktop", true},
                                  {"resourceRead", true},
                                  {"refresh", true},
                                  {"disconnect", true}}}};
}

class ManagedGoogleDesktopTest : public DesktopChannelTest {
 protected:
  ManagedGoogleDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The base SetUp() runs first, then the Google endpoints are pointed at provider_. These
  // variables have to be set before start_desktop(), since a running process does not see later
  // changes.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", provider_.origin() + "/token");
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(free_loopback_port()));
  }
  // Needs a running desktop, so call it once after each start_desktop(). Waiting for the exit
  // reaps the process before the next one starts; the exit code is not checked.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)wait_exit_code(pid_);
    pid_ = -1;
  }
  // Reads to the end of the file and keeps the last line, so addresses opened earlier do not
  // matter. A missing or empty file gives an empty string, in which the client id is not found,
  // and the caller's check fails.
  std::string last_opened() const {
    std::ifstream in(standin_root() / "shell" / "opened.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? std::string() : std::string(bj::parse(last).at("target").as_string());
  }
  FakeOAuthServer provider_;
};

// Each case makes its change on a fresh native_app(), so the refusal code it expects can be traced
// to that change.
TEST_F(ManagedGoogleDesktopTest, SixNativeAppDocuments) {
  struct Case {
    std::string name;
    std::function<void(bj::object&)> change;
    std::string environment;  // empty: unset
    std::string want;         // empty: the start succeeds
  };
  // The written return type matters: without it the lambda would return a copy, and the changes
  // made through it would never reach the document.
  auto dev = [](bj::object& o) -> bj::object& { return o["developerApp"].as_object(); };
  const std::vector<Case> cases = {
      {"complete", [](bj::object&) {}, "", ""},
      {"suspended", [&](bj::object& o) { dev(o)["health"] = "suspended"; }, "",
       "google_managed_suspended"},
      {"capitalised environment", [](bj::object&) {}, "Production",
       "google_managed_configuration_invalid"},
      {"masked secret",
       [](bj::object& o) { o["installed"].as_object()["client_secret"] = "****1234"; }, "",
       "google_managed_configuration_invalid"},
      {"review pending", [&](bj::object& o) { dev(o)["reviewStatus"] = "pending"; }, "",
       "google_managed_review_required"},
      {"scope not approved",
       [&](bj::object& o) {
         // Both lists shrink to documents.readonly together, so they still agree. What remains to
         // refuse is a start that names no scopes itself and by default wants more than that one.
         dev(o)["approvedScopes"] = bj::array{"https://www.googleapis.com/auth/documents.readonly"};
         o["verification"].as_object()["scopes"] = dev(o)["approvedScopes"];
       },
       "", "google_managed_scope_not_approved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object app = native_app();
    c.change(app);
    env_.set("NUVRA_GOOGLE_OAUTH_NATIVE_APP", bj::serialize(app));
    // Unsetting is needed because env_ lives through the whole loop: "Production" from the third
    // case would otherwise still be set for the masked secret case.
    if (c.environment.empty()) {
      env_.unset("NUVRA_GOOGLE_OAUTH_ENVIRONMENT");
    } else {
      env_.set("NUVRA_GOOGLE_OAUTH_ENVIRONMENT", c.environment);
    }
    start_desktop();
    const bj::value args = bj::object{
        {"input", bj::object{{"instanceId", "app:google-drive"}, {"authMode", "managed_oauth"}}}};
    if (c.want.empty()) {
      const bj::value started = ok("connection_start_oauth", args);
      EXPECT_TRUE(started.is_object()) << bj::serialize(started);
      EXPECT_NE(last_opened().find("client_id=" + kClientId), std::string::npos) << last_opened();
    } else {
      EXPECT_EQ(refused("connection_start_oauth", args), c.want);
    }
    // The desktop has to be gone before the next round, which sets new variables and starts a
    // fresh one.
    stop();
  }
}

// Asking for no scope at all names no scope outside the approved list: the start goes ahead.
TEST_F(ManagedGoogleDesktopTest, AnEmptyScopeListPassesTheScopeCheck) {
  env_.set("NUVRA_GOOGLE_OAUTH_NATIVE_APP", bj::serialize(native_app()));
  env_.unset("NUVRA_GOOGLE_OAUTH_ENVIRONMENT");
  start_desktop();
  // The list is sent but empty, unlike the other test, which leaves the field out and gets the
  // default scopes.
  const bj::value started = ok("connection_start_oauth",
                               bj::object{{"input", bj::object{{"instanceId", "app:google-drive"},
                                                               {"authMode", "managed_oauth"},
                                                               {"scopes", bj::array{}}}}});
  EXPECT_TRUE(started.is_object()) << bj::serialize(started);
  EXPECT_NE(last_opened().find("client_id=" + kClientId), std::string::npos) << last_opened();
  stop();
}

}  // namespace
}  // namespace nuvra::testing
