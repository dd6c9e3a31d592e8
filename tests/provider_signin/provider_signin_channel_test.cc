// The OpenAI sign-in of head-less nuvra_desktop through its outside test channel, the fake
// provider standing in for the sign-in host; the browser record is visited as a browser would.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../cli/child_process.h"
#include "commands/provider_auth/openai_oauth.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace rt = runtime::nuvra_runtime;

// A socket of this machine listens on 127.0.0.1:`port`, read from /proc without connecting (a
// connection would be the one the callback listener serves).
bool port_listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    // State 0A is LISTEN, so connections made through the same port do not count, nor does a
    // listener on another address such as 0.0.0.0. The table's heading line matches neither value,
    // and a table that cannot be opened gives false.
    if (address == local && state == "0A") return true;
  }
  return false;
}

// The desktop runs as a process of its own, and the tests look at it from two sides: through the
// channel, and by reading the registry it stores. A sign-in goes from start_signin() to the
// listener on port_, then to provider_.follow(), which plays the browser and brings the callback.
// The environment is set before start_desktop(), since a child process takes its environment when
// it starts.
class ProviderSigninDesktopTest : public testing::DesktopChannelTest {
 protected:
  ProviderSigninDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The base class goes first, as the directory and environment used below are the fixture's. The
  // client id is taken from the sign-in code itself, so the fake knows the same client the desktop
  // presents. The state directory lies under the temporary one, which keeps the projected profiles
  // out of the user's own.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    provider_.add_client(std::string(commands::provider_auth::openai_oauth_client_id()));
    env_.set("NUVRA_ENDPOINT_OPENAI_AUTH", provider_.origin());
    port_ = testing::free_loopback_port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_OPENAI", std::to_string(port_));
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  }
  // This process resolves storage paths too when it reads the registry, so the cached ones are
  // dropped before another test brings a new directory.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  // Returns once the process has ended, so its port can be checked and its registry edited without
  // a second writer. A desktop must be running, as pid_ goes straight to kill.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }
  // The reply can arrive before the callback listener is up, so a caller waits for
  // port_listening(port_) before it visits the URL.
  bj::value start_signin() {
    return ok("start_provider_oauth", bj::object{{"providerId", "openai"}});
  }
  // Reads the stored registry, not the desktop's own view. The bracketed words cannot be mistaken
  // for a state: a poll just tries again, and a failed comparison prints which case it met.
  std::string lifecycle() {
    auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
    if (!registry) return "<unreadable>";
    auto found = registry->providers.find("openai");
    if (found == registry->providers.end()) return "<none>";
    return std::string(to_json_value(found->second).at("lifecycleState").as_string());
  }
  // Whether a "provider-auth-updated" of `state` went out.
  bool saw_event(std::string_view state) {
    // The payload may be an object or a string holding JSON. Both are reduced to text and searched
    // for a piece such as "lifecycleState":"pending", so it does not matter how deep the field
    // lies; serialize() writes no spaces that would break the match.
    auto matches = [&](const bj::value& line) {
      if (!line.is_object()) return false;
      const bj::object& o = line.as_object();
      const bj::value* event = o.if_contains("event");
      if (!event || !event->is_string() || event->as_string() != "provider-auth-updated") {
        return false;
      }
      const bj::value* payload = o.if_contains("payload");
      if (!payload) return false;
      const std::string text =
          payload->is_string() ? std::string(payload->as_string()) : bj::serialize(*payload);
      return text.find("\"lifecycleState\":\"" + std::string(state) + "\"") != std::string::npos;
    };
    // An event may have come in while ok() was reading for its reply, so the lines already seen
    // are searched before waiting for a new one.
    for (const bj::value& line : channel().seen) {
      if (matches(line)) return true;
    }
    return channel().next([&](const bj::object& o) { return matches(bj::value(o)); }).has_value();
  }

  testing::FakeOAuthServer provider_;
  // Chosen in SetUp and kept for the whole test, so a restarted desktop listens on the same port.
  std::uint16_t port_ = 0;
};

// `nuvra provider-auth` on the data directory of a running desktop: the desktop sees each of
// the command's changes, and its own refresh recovers a token the command expired.
TEST_F(ProviderSigninDesktopTest, TheCommandLineSignInIsTheDesktopsToo) {
  // Set before both the desktop and the commands start; the refreshed account must carry it as its
  // baseUrl.
  env_.set("NUVRA_ENDPOINT_OPENAI_API", "http://127.0.0.1:9/v1");
  start_desktop();
  // Asks the desktop over the channel, where lifecycle() would read the file, because the point is
  // that the running desktop notices another process's changes.
  const auto desktop_state = [&] {
    bj::value overview = ok("get_provider_auth_overview", bj::object{});
    for (const auto& p : overview.at("providers").as_array()) {
      if (p.at("provider_id") == "openai") return std::string(p.at("lifecycle_state").as_string());
    }
    return std::string("<none>");
  };
  // The desktop's start-up maintenance writes the registry once, the projection's outcome, and
  // audits it; a sign-in begun while that write lands is refused by the registry's revision
  // guard, so the command starts after it, as a user's would.
  ASSERT_TRUE(testing::eventually([] {
    const auto audit = testing::read_file_if_present(storage::manager_audit_log_path());
    return audit && audit->find("provider_auth.projection.sync") != std::string::npos;
  }));
  // run_on_pty returns only when the command has ended, and the command waits for the callback, so
  // the visit needs a thread of its own. The URL is rebuilt from the pending session in the
  // registry, as the command's output is not available yet. It looks 400 times, 25 ms apart, and
  // gives up after about 10 seconds.
  std::thread browser([&] {
    for (int attempt = 0; attempt < 400; ++attempt) {
      auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
      if (registry && !registry->pending_sessions.empty()) {
        auto url =
            commands::provider_auth::build_openai_authorize_url(registry->pending_sessions[0]);
        if (url) (void)provider_.follow(*url);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  auto started = nuvra_cli_test::run_on_pty({"provider-auth", "start", "--json"});
  // Joined before the assertion: a failed ASSERT leaves the test, and destroying a thread that is
  // still joinable ends the program.
  browser.join();
  ASSERT_EQ(started.exit_code, 0) << started.out;
  EXPECT_EQ(desktop_state(), "connected");

  auto expired = nuvra_cli_test::run_nuvra({"provider-auth", "expire", "--confirm", "--json"});
  ASSERT_EQ(expired.exit_code, 0) << expired.err;
  EXPECT_EQ(desktop_state(), "token_expired");
  bj::value recovered = ok("provider_auth_refresh", bj::object{{"providerId", "openai"}});
  EXPECT_EQ(recovered.at("action"), "projected");
  EXPECT_EQ(desktop_state(), "connected");
  // The refreshed account names the API address the chat routes are configured with.
  auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  ASSERT_TRUE(registry);
  EXPECT_EQ(to_json_value(registry->providers.at("openai")).at("auth").at("baseUrl"),
            "http://127.0.0.1:9/v1");

  auto removed = nuvra_cli_test::run_nuvra({"provider-auth", "disconnect", "--confirm", "--json"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(desktop_state(), "disconnected");
}

TEST_F(ProviderSigninDesktopTest, SignInRefreshAndDisconnectThroughTheChannel) {
  start_desktop();
  bj::value started = start_signin();
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  EXPECT_EQ(started.at("opened_in_browser"), true);
  EXPECT_TRUE(saw_event("pending"));
  // A visit made before the listener is up would have its callback refused by the system.
  ASSERT_TRUE(testing::eventually([&] { return port_listening(port_); }));
  auto visit = provider_.follow(std::string(started.at("browser_url").as_string()));
  ASSERT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK\r\n"))
      << visit.callback_response;
  // Waiting for the event comes first, so that the single read of the registry after it finds the
  // finished sign-in.
  EXPECT_TRUE(saw_event("connected"));
  EXPECT_EQ(lifecycle(), "connected");
  const fs::path profiles =
      temp_path() / "openclaw" / "agents" / "main" / "agent" / "auth-profiles.json";
  ASSERT_TRUE(fs::exists(profiles));

  bj::value overview = ok("get_provider_auth_overview", bj::object{});
  // The overview lists providers that were not signed in as well.
  EXPECT_EQ(overview.at("providers").as_array().size(), 3u);
  bj::value refreshed = ok("provider_auth_refresh", bj::object{{"providerId", "openai"}});
  EXPECT_EQ(refreshed.at("action"), "projected");
  bj::value removed = ok("provider_auth_disconnect", bj::object{{"providerId", "openai"}});
  EXPECT_EQ(removed.at("action"), "removed");
  EXPECT_EQ(lifecycle(), "disconnected");
  // Disconnecting empties the projected profiles but leaves the file itself in place.
  EXPECT_TRUE(bj::parse(testing::read_file(profiles)).at("profiles").as_object().empty());
  // No issued token in any file but the vault's envelopes (sealed) and none in the logs.
  std::string stored;
  // Runs after the refresh and the disconnect, so it covers what each of the steps left on disk.
  for (const auto& e : fs::recursive_directory_iterator(temp_path())) {
    if (e.is_regular_file() && e.path().extension() != ".sock") {
      stored += testing::read_file(e.path());
    }
  }
  for (const std::string& t : provider_.issued_tokens()) {
    EXPECT_EQ(stored.find(t), std::string::npos) << t;
  }
}

// A connected sign-in whose stored secret lacks a token, or is gone, is not projected: the
// projection sync answers why, the access token checked before the refresh token.
TEST_F(ProviderSigninDesktopTest, AProjectionNeedsBothTokensOfTheStoredSecret) {
  start_desktop();
  bj::value started = start_signin();
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  ASSERT_TRUE(testing::eventually([&] { return port_listening(port_); }));
  ASSERT_TRUE(provider_.follow(std::string(started.at("browser_url").as_string()))
                  .callback_response.starts_with("HTTP/1.1 200 OK\r\n"));
  // The cases below edit the account entry of a finished sign-in, so the desktop must have stored
  // it first.
  ASSERT_TRUE(testing::eventually([&] { return lifecycle() == "connected"; }));

  struct Case {
    // An absent token and one of blanks alone are different inputs that must give the same answer.
    std::optional<std::string> access, refresh;
    bool stored;  // false: the registry names a secret the vault does not hold
    std::string error;
  };
  // The second row has both tokens blank and still names the access token, which shows the order
  // of the checks. The last has two good tokens, so only the missing secret can explain its
  // refusal.
  const std::vector<Case> cases = {
      {"  ", "refresh", true, "OpenAI OAuth secret 缺少 access token"},
      {" ", " ", true, "OpenAI OAuth secret 缺少 access token"},
      {std::nullopt, "refresh", true, "OpenAI OAuth secret 缺少 access token"},
      {"access", "\t", true, "OpenAI OAuth secret 缺少 refresh token"},
      {"access", std::nullopt, true, "OpenAI OAuth secret 缺少 refresh token"},
      {"access", "refresh", false, "OpenAI OAuth secret 已缺失，请重新登录"},
  };
  for (const Case& c : cases) {
    const fs::path path = rt::provider_auth_registry_path();
    // Read anew for each case, because the save of the round before may have moved the revision
    // that guards a write.
    auto registry = rt::read_provider_auth_registry_locked(path);
    ASSERT_TRUE(registry);
    rt::ProviderCapabilityState& openai = registry->providers.at("openai");
    rt::ProviderSecretValue value;
    value.access_token = c.access;
    value.refresh_token = c.refresh;
    auto ref = rt::write_connection_secret("openai", openai.generation, value);
    ASSERT_TRUE(ref) << ref.error().text();
    // Changes the last 12 characters and keeps the length, so the reference has its usual shape
    // but names nothing in the vault. An id shorter than that would make replace() throw or miss
    // its place.
    if (!c.stored) ref->id.replace(ref->id.size() - 12, 12, "000000000000");  // another secret
    openai.auth->secret_ref = *ref;
    ASSERT_TRUE(rt::save_provider_auth_registry(path, *registry));
    EXPECT_EQ(refused("provider_auth_sync_projection", bj::object{{"providerId", "openai"}}),
              c.error);
  }
}

// A callback whose state is not the session's: the sign-in listener's own page, the session
// left pending for the real callback.
TEST_F(ProviderSigninDesktopTest, AStrayStateGetsTheSignInPageAndKeepsTheSession) {
  start_desktop();
  ASSERT_TRUE(start_signin().is_object());
  ASSERT_TRUE(testing::eventually([&] { return port_listening(port_); }));
  // Sent straight to the listener, not through provider_, so that a code comes with a state the
  // session never issued.
  const std::string answer = testing::http_get_raw(
      fmt::format("http://127.0.0.1:{}/auth/callback?code=abc&state=not-the-nonce", port_));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_NE(answer.find("<title>Nuvra OAuth</title>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<h1>Connection failed</h1><p>未找到匹配的 provider auth pending "
                        "session</p>"),
            std::string::npos)
      << answer;
  EXPECT_EQ(lifecycle(), "pending");
  EXPECT_EQ(rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path())
                ->pending_sessions.size(),
            1u);
}

TEST_F(ProviderSigninDesktopTest, ARestartMidSignInResumesTheListener) {
  start_desktop();
  bj::value started = start_signin();
  ASSERT_TRUE(started.is_object());
  stop();
  // The port is closed between the two runs, so the listener found later can only be the second
  // desktop's.
  EXPECT_FALSE(testing::loopback_port_accepts(port_));
  start_desktop();
  // The resumed listener takes the same URL's callback.
  ASSERT_TRUE(testing::eventually([&] {
    // The log of this test's second start. It is opened and read whole on each try, and a file
    // that does not exist yet just gives an empty text.
    std::ifstream log(temp_path() / "desktop-2.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    return text.find("resuming pending OpenAI OAuth session") != std::string::npos;
  })) << testing::read_file(temp_path() / "desktop-2.log");
  ASSERT_TRUE(testing::eventually([&] { return port_listening(port_); }));
  // This URL was issued by the first process; it still works because the session was stored and
  // the callback port has not changed.
  auto visit = provider_.follow(std::string(started.at("browser_url").as_string()));
  ASSERT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK\r\n"))
      << visit.callback_response;
  ASSERT_TRUE(testing::eventually([&] { return lifecycle() == "connected"; }));
}

TEST_F(ProviderSigninDesktopTest, ARestartAfterTheSessionExpiredResumesNothing) {
  start_desktop();
  ASSERT_TRUE(start_signin().is_object());
  stop();
  auto registry = *rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  ASSERT_EQ(registry.pending_sessions.size(), 1u);
  // Moves the expiry five seconds into the past instead of waiting for it. The desktop is stopped,
  // so nothing overwrites the edit before the restart reads it.
  registry.pending_sessions[0].expires_at = format_rfc3339(now() - std::chrono::seconds(5));
  ASSERT_TRUE(rt::save_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  start_desktop();
  ASSERT_TRUE(testing::eventually([&] { return lifecycle() == "token_expired"; }));
  EXPECT_TRUE(rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path())
                  ->pending_sessions.empty());
  // Connecting is harmless here, unlike in the tests that expect a callback, since no listener
  // should be there to take the connection.
  EXPECT_FALSE(testing::loopback_port_accepts(port_));
}

}  // namespace
}  // namespace nuvra
