// `nuvra provider-auth` as a process: the gates, the previews, the refusals of a provider that
// never connected, and the sign-in's callback listener driven over raw TCP, against the loopback
// OAuth provider: sign-in, refresh, forced expiry and recovery, disconnect, the whole smoke run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "commands/provider_auth/openai_oauth.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/time.h"

namespace {

namespace bj = boost::json;
using nuvra_cli_test::Env;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;
using nuvra_cli_test::run_on_pty;

// Binds to port 0 so that the kernel picks an unused port, reads the choice back and closes the
// socket so that the command under test can bind the port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialization leaves sin_port at 0, which is what asks the kernel to choose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer size and overwrites it with the length of the address, so
  // it has to be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects (retrying while the listener comes up), sends `request` and reads the reply to EOF.
std::string send_callback(std::uint16_t port, const std::string& request) {
  // At most 200 tries with 50 ms between them, so about 10 seconds for the command to start
  // listening.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // A socket whose connect failed is not portably reusable, so each try opens a new one and
    // closes it on failure.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)::write(fd, request.data(), request.size());
      // The loop ends when read returns 0 or an error, so it relies on the server closing the
      // connection after its answer. A server that closes without answering gives an empty string.
      std::string reply;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) reply.append(chunk, n);
      ::close(fd);
      return reply;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This marker keeps "nobody listened" distinct from the empty reply of a connection closed
  // without an answer.
  return "<no listener>";
}

// Used for cases that need no token exchange; the fixture with the loopback provider is further
// down.
class ProviderAuthProcessTest : public nuvra::testing::TestEnvironment {};

TEST_F(ProviderAuthProcessTest, GatesPreviewsAndRefusals) {
  // Both steps need a sign-in, so they are refused when run without a terminal. The successful
  // sign-ins below go through run_on_pty for that reason. The loop also covers the "providers"
  // spelling of the command.
  for (const std::string step : {"start", "smoke"}) {
    auto r = run_nuvra({"providers", step, "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(json_of(r.err).at("error").at("code"), "interactive_command_blocked") << step;
  }
  // With both flags given, --dry-run wins. The previewed input also shows the defaults used when
  // no message or provider is passed.
  auto preview = run_nuvra({"provider-auth", "expire", "--dry-run", "--confirm", "--json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(json_of(preview.out).at("input"),
            json_of(R"({"message":"qa forced token expiration","providerId":"openai"})"));
  EXPECT_EQ(
      json_of(run_nuvra({"provider-auth", "disconnect", "--json"}).err).at("error").at("code"),
      "confirm_required");
  // The provider argument does not select another provider: "other" is passed, yet the error names
  // openai. Its text says that openai is not connected yet and cannot be forced to expire.
  auto never = run_nuvra({"provider-auth", "expire", "--provider", "other", "--confirm", "--json"});
  EXPECT_EQ(json_of(never.err).at("error").at("message"),
            bj::value("provider openai 尚未连接，无法强制过期"));
  auto overview = run_nuvra({"provider-auth", "overview", "--json"});
  ASSERT_EQ(overview.exit_code, 0) << overview.err;
  EXPECT_TRUE(json_of(overview.out).is_object());
}

TEST_F(ProviderAuthProcessTest, AnErrorCallbackFailsTheSignInWithItsText) {
  // The port has to be known before the command starts, since the command learns it from its
  // environment and the browser thread needs the same number.
  const std::uint16_t port = free_port();
  Env env;
  env.set["NUVRA_OAUTH_CALLBACK_PORT_OPENAI"] = std::to_string(port);
  std::string reply;
  // run_on_pty blocks until the sign-in ends, and the sign-in waits for this callback, so the
  // sender must run on its own thread. Its retries cover the time before the listener is up.
  std::thread browser([&] {
    reply =
        send_callback(port, "GET /auth/callback?error=access_denied HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  auto r = run_on_pty({"provider-auth", "start", "--json"}, env);
  // The thread writes reply, so it may be read only after this join.
  browser.join();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // In a terminal run the error text is looked up in out, unlike in the plain runs, where it is
  // read from err.
  EXPECT_NE(r.out.find("access_denied"), std::string::npos) << r.out;
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_NE(reply.find("access_denied"), std::string::npos);
  auto overview = json_of(run_nuvra({"provider-auth", "overview", "--json"}).out);
  // The overview comes from a new process, so this checks the state that was stored and not what
  // the failed command held in memory.
  for (const auto& p : overview.at("providers").as_array()) {
    if (p.at("providerId") == "openai") {
      EXPECT_NE(p.at("lifecycleState"), "connected");
    }
  }
}

namespace rt = nuvra::runtime::nuvra_runtime;
namespace pa = nuvra::commands::provider_auth;

// Boost.JSON keeps members in insertion order, so comparing this list with an expected one checks
// names and order together, which comparing the objects would not.
std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  return keys;
}

// The key order of a sync result. It is shared by refresh, recover and disconnect and by the
// "sync" member nested in a start result.
const std::vector<std::string> kSyncKeys = {
    "providerId",          "changed",     "action", "generation",
    "projectedModelCount", "projectedAt", "message"};
// The key order of a start result, whether it is printed by start itself or nested in the smoke
// report.
const std::vector<std::string> kStartKeys = {
    "providerId", "status", "sessionId", "generation", "browserUrl", "openedInBrowser", "sync"};

// Builds the complete HTTP response the callback listener should send, for a byte-for-byte
// comparison. The message is inserted as it stands, so callers pass text that is already
// HTML-escaped.
std::string page(bool connected, const std::string& message) {
  // The body is built first because Content-Length needs its size in bytes.
  const std::string body =
      std::string(
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Nuvra OAuth</title>"
          "</head><body><h1>") +
      (connected ? "Connected" : "Connection failed") + "</h1><p>" + message + "</p></body></html>";
  return std::string(connected ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request") +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The sign-in against the loopback provider, the callback on a port of its own.
class ProviderAuthSignInTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up runs first, then the client is registered and the variables are set, all
  // before any command starts. The tests pass no Env of their own, so the commands depend on these
  // settings being inherited.
  void SetUp() override {
    TestEnvironment::SetUp();
    provider_.add_client(std::string(pa::openai_oauth_client_id()));
    port_ = free_port();
    env_.set("NUVRA_ENDPOINT_OPENAI_AUTH", provider_.origin());
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_OPENAI", std::to_string(port_));
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  }

  // The pending session the running start stored, once it is there.
  std::optional<rt::ProviderPendingSession> pending_session() {
    // 400 tries at 25 ms give the command about 10 seconds to store its session. A registry that
    // can't be read yet counts as "not there yet" and is tried again.
    for (int attempt = 0; attempt < 400; ++attempt) {
      auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
      if (registry && !registry->pending_sessions.empty()) return registry->pending_sessions[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Giving up with no value lets the waiting thread finish, so the join in the caller doesn't
    // hang when the command fails early.
    return std::nullopt;
  }

  // Asks a new process for the overview each time, so a result reflects the stored state at the
  // moment of the call. Without an openai entry it returns a JSON null, and a later at() on that
  // throws.
  bj::value openai_entry() {
    auto overview = json_of(run_nuvra({"provider-auth", "overview", "--json"}).out);
    for (const auto& p : overview.at("providers").as_array()) {
      if (p.at("providerId") == "openai") return p;
    }
    return {};
  }

  // Runs `args` while a browser visits the authorization URL and follows the redirect back.
  nuvra_cli_test::Outcome sign_in(const std::vector<std::string>& args, std::string& callback) {
    // The authorization URL is rebuilt from the stored session, so the thread need not parse the
    // output of a command that is still running. If the session or the URL is missing, callback
    // keeps the caller's value.
    std::thread browser([&] {
      auto session = pending_session();
      if (!session) return;
      auto url = pa::build_openai_authorize_url(*session);
      if (url) callback = provider_.follow(*url).callback_response;
    });
    auto r = run_on_pty(args);
    // callback is written by the thread and belongs to the caller, so the thread must be finished
    // before this function returns.
    browser.join();
    return r;
  }

  // The form fields' names of the requests to the token endpoint, in order.
  std::vector<std::vector<std::string>> token_forms() {
    // Only the names are kept, since values such as codes and tokens differ from run to run while
    // the field order is fixed.
    std::vector<std::vector<std::string>> forms;
    for (const auto& request : provider_.requests_to("/oauth/token")) {
      std::vector<std::string> names;
      std::size_t from = 0;
      while (from < request.body.size()) {
        std::size_t end = request.body.find('&', from);
        // The last pair has no '&' after it, so it ends at the end of the body. For "a=1&b=2" the
        // first round takes "a" and sets from to 4; the second takes "b" and sets from to 8, past
        // the length of 7, which ends the loop.
        if (end == std::string::npos) end = request.body.size();
        const std::string pair = request.body.substr(from, end - from);
        names.push_back(pair.substr(0, pair.find('=')));
        from = end + 1;
      }
      forms.push_back(names);
    }
    return forms;
  }

  nuvra::testing::FakeOAuthServer provider_;
  // Stays 0 until SetUp picks a port, so it is of no use before that.
  std::uint16_t port_ = 0;
};

// One connection is carried through its whole life, and each step needs the state left by the one
// before: expiry needs a connected provider, recovery an expired one.
TEST_F(ProviderAuthSignInTest, SignInRefreshExpireRecoverAndDisconnect) {
  std::string callback;
  // The provider name is arbitrary here, and the checks below show that openai is signed in all
  // the same.
  auto started = sign_in({"provider-auth", "start", "--provider", "anything", "--json"}, callback);
  ASSERT_EQ(started.exit_code, 0) << started.out;
  EXPECT_EQ(callback,
            page(true, "OpenAI Codex OAuth connected successfully. You can return to Nuvra."));
  const bj::value start = json_of(started.out);
  EXPECT_EQ(keys_of(start), kStartKeys);
  EXPECT_EQ(keys_of(start.at("sync")), kSyncKeys);
  EXPECT_EQ(start.at("status"), "connected");
  EXPECT_EQ(start.at("openedInBrowser"), false);
  EXPECT_EQ(start.at("sync").at("action"), "projected");
  EXPECT_NE(std::string(start.at("browserUrl").as_string()).find("state="), std::string::npos);
  // The entry is a snapshot, so it has to be fetched again after each command that changes the
  // state.
  bj::value entry = openai_entry();
  EXPECT_EQ(entry.at("lifecycleState"), "connected");
  EXPECT_EQ(entry.at("accountEmail"), "codex.user@example.com");
  EXPECT_EQ(entry.at("generation"), start.at("generation"));
  // A completed sign-in uses up its pending session; none may be left in the registry.
  EXPECT_TRUE(json_of(run_nuvra({"provider-auth", "overview", "--json"}).out)
                  .at("pendingSessions")
                  .as_array()
                  .empty());

  auto refreshed = run_nuvra({"providers", "refresh", "--json"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
  EXPECT_EQ(keys_of(json_of(refreshed.out)), kSyncKeys);

  auto expired =
      run_nuvra({"provider-auth", "expire", "--confirm", "--message", "qa now", "--json"});
  ASSERT_EQ(expired.exit_code, 0) << expired.err;
  const bj::value expire = json_of(expired.out);
  // The extra parentheses are needed because the macro would otherwise split the braced list at
  // its commas.
  EXPECT_EQ(keys_of(expire), (std::vector<std::string>{"providerId", "generation", "message"}));
  entry = openai_entry();
  EXPECT_EQ(entry.at("lifecycleState"), "token_expired");
  EXPECT_EQ(entry.at("lastError"), "qa now");
  // The generation is left alone; the stored expiry is in the past.
  EXPECT_EQ(expire.at("generation"), entry.at("generation"));
  // The expiry time is checked in the registry itself, which the test process reads directly
  // through the same locked reader.
  auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  ASSERT_TRUE(registry);
  const auto& auth = registry->providers.at("openai").auth;
  // Both optionals are checked with an ASSERT because the next line dereferences them.
  ASSERT_TRUE(auth && auth->expires_at);
  EXPECT_LT(*nuvra::parse_rfc3339(*auth->expires_at), nuvra::now());

  // Forced expiry leaves in place what a refresh needs, so the ordinary refresh command restores
  // the connection without a new sign-in.
  auto recovered = run_nuvra({"provider-auth", "refresh", "--json"});
  ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_EQ(openai_entry().at("lifecycleState"), "connected");

  // The code exchange, then the two refreshes, each form in its fixed order.
  const std::vector<std::string> exchange = {"grant_type", "client_id", "redirect_uri", "code",
                                             "code_verifier"};
  const auto forms = token_forms();
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0], exchange);
  EXPECT_NE(
      provider_.requests_to("/oauth/token")[0].body.find(
          "redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port_) + "%2Fauth%2Fcallback"),
      std::string::npos);

  // disconnect: refused without a flag, only previewed with --dry-run (even with --confirm).
  auto refused = run_nuvra({"provider-auth", "disconnect", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(error_code(refused), "confirm_required");
  auto preview = run_nuvra({"provider-auth", "disconnect", "--dry-run", "--confirm", "--json"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(json_of(preview.out).at("operation"), "provider-auth.disconnect");
  // The state is read between the preview and the real disconnect; after the latter it could no
  // longer show that the preview changed nothing.
  EXPECT_EQ(openai_entry().at("lifecycleState"), "connected");
  auto gone = run_nuvra({"provider-auth", "disconnect", "--confirm", "--json"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(keys_of(json_of(gone.out)), kSyncKeys);
  EXPECT_EQ(json_of(gone.out).at("action"), "removed");
  entry = openai_entry();
  EXPECT_EQ(entry.at("lifecycleState"), "disconnected");
  EXPECT_EQ(entry.at("hasSecretRef"), false);
  // The sign-in output must not contain any token the provider handed out.
  for (const std::string& token : provider_.issued_tokens()) {
    EXPECT_EQ(started.out.find(token), std::string::npos);
  }
}

// Smoke runs the same cycle inside one command, so the browser thread is needed once, for its
// start step. The result's keys follow the order of the steps.
TEST_F(ProviderAuthSignInTest, SmokeRunsTheWholeCycleInOrder) {
  std::string callback;
  auto r = sign_in({"provider-auth", "smoke", "--json"}, callback);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const bj::value smoke = json_of(r.out);
  EXPECT_EQ(keys_of(smoke), (std::vector<std::string>{"providerId", "start", "refresh", "expire",
                                                      "recover", "disconnect"}));
  EXPECT_EQ(keys_of(smoke.at("start")), kStartKeys);
  for (const char* step : {"refresh", "recover", "disconnect"}) {
    EXPECT_EQ(keys_of(smoke.at(step)), kSyncKeys) << step;
  }
  EXPECT_EQ(smoke.at("expire").at("message"), "qa forced token expiration");
  EXPECT_EQ(smoke.at("disconnect").at("action"), "removed");
  EXPECT_EQ(openai_entry().at("lifecycleState"), "disconnected");
  // One code exchange plus the refresh and recover steps make 3 token requests; expire and
  // disconnect send none to that endpoint.
  EXPECT_EQ(token_forms().size(), 3u);
}

TEST_F(ProviderAuthSignInTest, TextOutputLines) {
  // Turns colours off so that the expected lines match without escape sequences between the words.
  env_.set("NO_COLOR", "1");
  std::string callback;
  auto started = sign_in({"provider-auth", "start"}, callback);
  ASSERT_EQ(started.exit_code, 0) << started.out;
  // A terminal turns each newline into a carriage return and newline, hence "\r\n" here. The
  // commands below run without a terminal and print plain "\n".
  EXPECT_NE(
      started.out.find("== Provider Auth Start\r\n\r\n  ✓ provider=openai status=connected\r\n"
                       "  browserUrl: "),
      std::string::npos)
      << started.out;
  struct Case {
    std::vector<std::string> args;
    std::string lines;
  };
  // The order matters, because each row runs on the state left by the one before. The two overview
  // rows show the same provider first as connected, with a tick, and then as disconnected, with an
  // exclamation mark.
  const std::vector<Case> cases = {
      {{"provider-auth", "expire", "--confirm"},
       "== Provider Auth Expire\n\n  ✓ provider=openai generation="},
      {{"provider-auth", "refresh"},
       "== Provider Auth Refresh\n\n  ✓ provider=openai action=Projected changed="},
      {{"provider-auth", "overview"}, "  ✓ OpenAI Codex OAuth [Connected] generation="},
      {{"provider-auth", "disconnect", "--confirm"},
       "== Provider Auth Disconnect\n\n  ✓ provider=openai action=Removed changed=true\n"
       "  generation: "},
      {{"provider-auth", "overview"}, "  ! OpenAI Codex OAuth [Disconnected] generation="},
  };
  for (const Case& c : cases) {
    auto r = run_nuvra(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.lines), std::string::npos) << c.args[1] << "\n" << r.out;
  }
}

// There are two kinds of failure. An error reported by the provider is answered with a 400 page
// and stored as "error". A request that doesn't fit the sign-in is dropped without an answer and
// leaves the entry "pending", but the command still fails.
TEST_F(ProviderAuthSignInTest, CallbackFailuresEndTheSignIn) {
  struct Case {
    std::string target;
    std::string message;
    std::string reply;  // empty: closed without an answer
    std::string state;  // the entry's state afterwards
  };
  // A description takes precedence over the error code. "You+%3Cdeclined%3E" decodes to "You
  // <declined>" in the command's error, while the page shows it HTML-escaped. The last row's
  // message says that no matching pending session was found.
  const std::vector<Case> cases = {
      {"/auth/callback?error=access_denied", "access_denied", page(false, "access_denied"),
       "error"},
      {"/auth/callback?error=x&error_description=You+%3Cdeclined%3E", "You <declined>",
       page(false, "You &lt;declined&gt;"), "error"},
      {"/favicon.ico", "Invalid OAuth callback path: /favicon.ico", "", "pending"},
      {"/auth/callback?state=s", "OpenAI OAuth callback is missing the code parameter", "",
       "pending"},
      {"/auth/callback?code=abc", "OpenAI OAuth callback is missing the state parameter", "",
       "pending"},
      {"/auth/callback?code=abc&state=not-the-nonce", "未找到匹配的 provider auth pending session",
       "", "pending"},
  };
  for (const Case& c : cases) {
    // Stays in place if no request was ever sent, so that case can't pass for the expected empty
    // reply.
    std::string reply = "<none>";
    std::thread browser([&] {
      // The request waits until the session is stored, so that each row fails for the reason it
      // names and not for want of a session.
      if (pending_session()) {
        reply = send_callback(port_, "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      }
    });
    auto r = run_on_pty({"provider-auth", "start", "--json"});
    browser.join();
    EXPECT_EQ(r.exit_code, 1) << c.target << r.out;
    EXPECT_EQ(json_of(r.out).at("error").at("message"), bj::value(c.message)) << c.target;
    EXPECT_EQ(reply, c.reply) << c.target;
    // This must be read before the registry is removed below, since the state is stored there.
    EXPECT_EQ(openai_entry().at("lifecycleState"), bj::value(c.state)) << c.target;
    // Each case starts from no pending session.
    std::filesystem::remove(rt::provider_auth_registry_path());
  }
}

// The command fails by itself when it can't bind, so no browser thread is needed. The session is
// stored before the bind is tried, which is why one is still pending afterwards.
TEST_F(ProviderAuthSignInTest, APortInUseFailsAndLeavesThePendingSession) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The holder has to keep the port for the whole run of the command, so it is closed only once
  // that has returned.
  ASSERT_EQ(::listen(holder, 1), 0);
  auto r = run_on_pty({"provider-auth", "start", "--json"});
  ::close(holder);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Failed to bind OpenAI OAuth callback port: "), std::string::npos) << r.out;
  auto overview = json_of(run_nuvra({"provider-auth", "overview", "--json"}).out);
  EXPECT_EQ(overview.at("pendingSessions").as_array().size(), 1u);
  EXPECT_EQ(openai_entry().at("lifecycleState"), "pending");
}

}  // namespace
