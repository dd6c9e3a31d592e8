// The OpenAI sign-in in one process against the fake provider: start, browser URL and registry,
// the callback's page bytes and events, the vault, the gateway files and the configuration
// document, overview, sync, refresh (and its failures), disconnect; the callback's refusals;
// two starts; a taken port; the start-up resume; a refresh racing a disconnect.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "commands/config/openai_signin_model.h"
#include "commands/config/provider_auth_projection.h"
#include "commands/connectors/connection_test_support.h"
#include "commands/provider_auth/openai_oauth.h"
#include "commands/provider_auth/provider_auth_commands.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "domain/connectors/service/chat_generate.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "platform/override.h"
#include "platform/shell_open.h"
#include "storage/manager_audit_log.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_model_server.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace bj = boost::json;
namespace service = domain::connectors::service;
using namespace std::chrono_literals;

// The query pairs of a URL, in order, decoded.
std::vector<std::pair<std::string, std::string>> query_of(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t q = url.find('?');
  std::string_view rest = q == std::string_view::npos ? "" : url.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

class ProviderSigninTest : public connectors::ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    provider_.add_client(std::string(openai_oauth_client_id()));
    env_.set("NUVRA_ENDPOINT_OPENAI_AUTH", provider_.origin());
    port_ = nuvra::testing::free_loopback_port();
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_OPENAI", std::to_string(port_));
  }
  void TearDown() override {
    if (harness_) end_listener();
    harness_.reset();
    ConnectionsTest::TearDown();
  }
  void end_listener() {
    auto runtime = h().state<ProviderOAuthRuntimeState>();
    end_task(*runtime->listener_tasks, "openai");
  }
  nuvra::testing::CommandHarness& h() {
    if (!harness_) harness_ = std::make_unique<nuvra::testing::CommandHarness>();
    return *harness_;
  }
  bj::value call_ok(std::string command, std::string args = "{}") {
    auto out = h().call(command, args);
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  bj::value start() { return call_ok("start_provider_oauth", R"({"providerId":"openai"})"); }
  bool listening() {
    return nuvra::testing::eventually([&] {
      auto task = h().state<ProviderOAuthRuntimeState>()->listener_tasks->find("openai");
      return task && task->listening();
    });
  }
  bool listener_done() {
    return nuvra::testing::eventually(
        [&] { return !h().state<ProviderOAuthRuntimeState>()->listener_tasks->find("openai"); });
  }
  // A signed-in account: start, then the browser's visit.
  void sign_in() {
    bj::value started = start();
    ASSERT_TRUE(listening());
    auto visit = provider_.follow(std::string(started.at("browser_url").as_string()));
    ASSERT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK\r\n"))
        << visit.callback_response;
    ASSERT_TRUE(listener_done());
  }
  bj::value openai_state() {
    auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
    if (!registry) return nullptr;
    auto found = registry->providers.find("openai");
    return found == registry->providers.end() ? bj::value(nullptr) : to_json_value(found->second);
  }
  std::size_t pending_sessions() {
    return rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path())
        ->pending_sessions.size();
  }
  std::vector<std::string> events_of(std::string_view state) {
    std::vector<std::string> out;
    for (const auto& e : h().app().events()) {
      if (e.event != "provider-auth-updated") continue;
      bj::value payload = *json::parse(e.payload_json);
      EXPECT_EQ(payload.at("providerId"), "openai");
      if (payload.at("lifecycleState").as_string() == state)
        out.emplace_back(payload.at("message").as_string());
    }
    return out;
  }
  bj::value read_json(const std::filesystem::path& path) {
    return *json::parse(nuvra::testing::read_file(path));
  }
  // Every stored byte outside the vault's own files.
  std::string stored_outside_vault() const {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(temp_path())) {
      if (!e.is_regular_file()) continue;
      const std::string p = e.path().string();
      if (p.find("connection-vault") != std::string::npos) continue;
      out += nuvra::testing::read_file(e.path());
    }
    return out;
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::istringstream lines(
        nuvra::testing::read_file(platform::shell_sink_dir() / "opened.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      out.emplace_back(json::parse(line)->at("target").as_string());
    }
    return out;
  }

  nuvra::testing::FakeOAuthServer provider_;
  std::uint16_t port_ = 0;
  std::unique_ptr<nuvra::testing::CommandHarness> harness_;
};

TEST_F(ProviderSigninTest, ASignInFromStartToDisconnect) {
  bj::value started = start();
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started.at("provider_id"), "openai");
  EXPECT_EQ(started.at("generation"), 1);
  EXPECT_EQ(started.at("opened_in_browser"), true);
  const std::string url(started.at("browser_url").as_string());
  EXPECT_TRUE(url.starts_with(provider_.origin() + "/oauth/authorize?response_type=code&"));
  const auto query = query_of(url);
  ASSERT_EQ(query.size(), 10u) << url;
  const std::vector<std::string> keys = {"response_type",
                                         "client_id",
                                         "redirect_uri",
                                         "scope",
                                         "code_challenge",
                                         "code_challenge_method",
                                         "state",
                                         "id_token_add_organizations",
                                         "codex_cli_simplified_flow",
                                         "originator"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(query[i].first, keys[i]);
  EXPECT_EQ(query[2].second, "http://localhost:" + std::to_string(port_) + "/auth/callback");
  EXPECT_EQ(query[3].second, "openid profile email offline_access");
  EXPECT_NE(url.find("scope=openid+profile+email+offline_access"), std::string::npos);
  EXPECT_EQ(query[4].second.size(), 43u);
  EXPECT_EQ(query[9].second, "pi");
  EXPECT_EQ(opened(), std::vector<std::string>{url});
  EXPECT_EQ(openai_state().at("lifecycleState"), "pending");
  EXPECT_EQ(pending_sessions(), 1u);
  EXPECT_EQ(events_of("pending"), std::vector<std::string>{"OpenAI OAuth started"});

  ASSERT_TRUE(listening());
  auto visit = provider_.follow(url);
  ASSERT_EQ(visit.authorize_status, 302);
  const std::string& answer = visit.callback_response;
  ASSERT_TRUE(
      answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                         "Content-Length: "))
      << answer;
  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string body = answer.substr(head_end + 4);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("OpenAI Codex OAuth connected successfully. You can return to Nuvra."),
            std::string::npos);
  ASSERT_TRUE(listener_done());
  EXPECT_FALSE(nuvra::testing::loopback_port_accepts(port_));

  // The code exchange: five pairs in order, the verifier behind the challenge.
  const auto token = provider_.requests_to("/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  const auto form = query_of("?" + token[0].body);
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].first, "client_id");
  EXPECT_EQ(form[2].first, "redirect_uri");
  EXPECT_EQ(form[3].first, "code");
  EXPECT_EQ(form[4].first, "code_verifier");
  EXPECT_EQ(pkce_s256_challenge(form[4].second), query[4].second);

  bj::value state = openai_state();
  EXPECT_EQ(state.at("lifecycleState"), "connected");
  EXPECT_EQ(state.at("auth").at("accountEmail"), "codex.user@example.com");
  EXPECT_EQ(state.at("auth").at("accountLabel"), "Codex User");
  EXPECT_EQ(state.at("auth").at("baseUrl"), "https://api.openai.com/v1");
  EXPECT_EQ(state.at("modelCatalog").at("models").as_array().size(), 4u);
  EXPECT_EQ(state.at("modelCatalog").at("syncState"), "synced");
  EXPECT_EQ(state.at("projection").at("openclawProjected"), true);
  EXPECT_EQ(state.at("projection").at("projectedModelCount"), 4);
  EXPECT_EQ(pending_sessions(), 0u);
  const auto connected = events_of("connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0],
            "Provider openai is ready for Nuvra Runtime via openai-codex/gpt-5.6-sol");

  // The gateway's files and the configuration document.
  const std::string profile_id = "openai-codex:codex.user@example.com";
  bj::value profiles = read_json(config::runtime_auth_profiles_path());
  const bj::value& profile = profiles.at("profiles").at(profile_id);
  EXPECT_EQ(profile.at("managedBy"), "nuvra-provider-auth");
  EXPECT_EQ(profile.at("accountId"), "acct-123");
  EXPECT_EQ(profiles.at("order").at("openai-codex"), bj::array({bj::value(profile_id)}));
  EXPECT_FALSE(std::filesystem::exists(config::runtime_models_path()));
  bj::value document = read_json(config::nuvra_runtime_config_file());
  EXPECT_EQ(document.at("models").at("providers").at("openai-codex").at("api"),
            "openai-codex-responses");
  EXPECT_TRUE(document.at("agents")
                  .at("defaults")
                  .at("models")
                  .as_object()
                  .contains("openai-codex/gpt-6-astra"));
  EXPECT_EQ(document.at("auth").at("order").at("openai-codex"), bj::array({bj::value(profile_id)}));

  // The overview: three rows in order, the secret found in the vault.
  bj::value overview = call_ok("get_provider_auth_overview");
  const bj::array& rows = overview.at("providers").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("provider_id"), "claude_code");
  EXPECT_EQ(rows[1].at("provider_id"), "deepseek-official");
  EXPECT_EQ(rows[2].at("provider_id"), "openai");
  EXPECT_EQ(rows[2].as_object().size(), 17u);
  EXPECT_EQ(rows[2].at("outcome"), "connected");
  EXPECT_EQ(rows[2].at("has_secret_ref"), true);
  EXPECT_EQ(rows[2].at("account_email"), "codex.user@example.com");

  // A second sync has nothing to write.
  const auto profiles_written =
      std::filesystem::last_write_time(config::runtime_auth_profiles_path());
  const std::string registry_before = nuvra::testing::read_file(rt::provider_auth_registry_path());
  bj::value synced = call_ok("provider_auth_sync_projection", R"({"providerId":"openai"})");
  EXPECT_EQ(synced.at("changed"), false);
  EXPECT_EQ(synced.at("action"), "projected");
  EXPECT_EQ(std::filesystem::last_write_time(config::runtime_auth_profiles_path()),
            profiles_written);
  // Nor the registry: its revision stays, so concurrent writers are not refused for nothing.
  EXPECT_EQ(nuvra::testing::read_file(rt::provider_auth_registry_path()), registry_before);

  // Refresh: new tokens under a new generation, the profile rewritten.
  bj::value refreshed = call_ok("provider_auth_refresh", R"({"providerId":"openai"})");
  EXPECT_EQ(refreshed.at("action"), "projected");
  EXPECT_EQ(refreshed.at("generation"), 2);
  EXPECT_EQ(events_of("refreshing").size(), 1u);
  EXPECT_EQ(openai_state().at("lifecycleState"), "connected");
  EXPECT_EQ(openai_state().at("auth").at("accountEmail"), "codex.user@example.com");
  const auto refresh_form = query_of("?" + provider_.requests_to("/oauth/token").back().body);
  ASSERT_EQ(refresh_form.size(), 3u);
  EXPECT_EQ(refresh_form[0].second, "refresh_token");
  EXPECT_EQ(refresh_form[1].first, "refresh_token");
  EXPECT_EQ(refresh_form[2].first, "client_id");

  // A refused refresh before the expiry marks error and fails with the mapped text.
  provider_.script("/oauth/token",
                   {400, "application/json",
                    R"({"error":{"code":"invalid_grant","message":"refresh token revoked"}})"});
  auto failed = h().call("provider_auth_refresh", R"({"providerId":"openai"})");
  EXPECT_EQ(failed.error(), "OpenAI OAuth token exchange 失败: refresh token revoked");
  EXPECT_EQ(openai_state().at("lifecycleState"), "error");
  EXPECT_EQ(events_of("error"), std::vector<std::string>{"OpenAI OAuth token exchange 失败: "
                                                         "refresh token revoked"});

  // No token anywhere outside the vault, the gateway's own profile store aside.
  const std::string stored = stored_outside_vault();
  const std::string profiles_text = nuvra::testing::read_file(config::runtime_auth_profiles_path());
  for (const std::string& t : provider_.issued_tokens()) {
    const std::size_t at = stored.find(t);
    if (at != std::string::npos) {
      EXPECT_NE(profiles_text.find(t), std::string::npos) << "token outside the vault: " << t;
    }
  }
  const std::string audit = nuvra::testing::read_file(storage::manager_audit_log_path());
  for (const std::string& t : provider_.issued_tokens())
    EXPECT_EQ(audit.find(t), std::string::npos);
  EXPECT_NE(audit.find("[provider_auth.oauth.start] provider=openai, generation=1, "
                       "opened_in_browser=true"),
            std::string::npos)
      << audit;

  // Disconnect: only the managed entries go.
  bj::value other = read_json(config::runtime_auth_profiles_path());
  other.as_object()["profiles"].as_object()["other:me"] = bj::object{{"type", "api_key"}};
  nuvra::testing::write_file(config::runtime_auth_profiles_path(), json::write(other));
  bj::value removed = call_ok("provider_auth_disconnect", R"({"providerId":"openai"})");
  EXPECT_EQ(removed.at("action"), "removed");
  EXPECT_EQ(removed.at("projected_model_count"), 0);
  EXPECT_EQ(removed.at("generation"), 4);
  EXPECT_EQ(openai_state().at("lifecycleState"), "disconnected");
  EXPECT_TRUE(openai_state().at("auth").is_null());
  bj::value after = read_json(config::runtime_auth_profiles_path());
  EXPECT_EQ(after.at("profiles").as_object().size(), 1u);
  EXPECT_TRUE(after.at("profiles").as_object().contains("other:me"));
  bj::value config_after = read_json(config::nuvra_runtime_config_file());
  EXPECT_FALSE(config_after.at("models").at("providers").as_object().contains("openai-codex"));
  EXPECT_TRUE(config_after.at("auth").at("profiles").as_object().empty());
  EXPECT_NE(nuvra::testing::read_file(storage::manager_audit_log_path())
                .find("[provider_auth.disconnect] provider=openai, generation=4"),
            std::string::npos);
}

struct CallbackRefusal {
  std::string name;
  std::string target;  // the request target the browser sends
  std::string status;
  std::string page_text;
  bool session_kept;
  std::string lifecycle;
};

TEST_F(ProviderSigninTest, CallbacksThatEndTheSignInWithAFailurePage) {
  const std::vector<CallbackRefusal> cases = {
      {"wrong path", "/", "400 Bad Request", "OAuth callback 路径错误: /", true, "error"},
      {"provider error", "/auth/callback?error=access_denied&error_description=User%20cancelled",
       "400 Bad Request", "User cancelled", true, "error"},
      {"script in the description",
       "/auth/callback?error=x&error_description=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
       "400 Bad Request", "&lt;script&gt;alert(1)&lt;/script&gt;", true, "error"},
      {"empty state", "/auth/callback?code=abc&state=", "400 Bad Request",
       "OpenAI OAuth callback 缺少 state 参数", true, "error"},
      {"no code", "/auth/callback?state=s", "400 Bad Request",
       "OpenAI OAuth callback 缺少 code 参数", true, "error"},
      // The consume refuses: the registry stays as the consume left it.
      {"wrong state", "/auth/callback?code=abc&state=not-the-nonce", "400 Bad Request",
       "未找到匹配的 provider auth pending session", true, "pending"},
  };
  for (const CallbackRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_TRUE(listening());
    const std::string answer =
        nuvra::testing::http_get_raw("http://127.0.0.1:" + std::to_string(port_) + c.target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << answer;
    EXPECT_NE(answer.find(c.page_text), std::string::npos) << answer;
    EXPECT_EQ(answer.find("<script>"), std::string::npos);
    ASSERT_TRUE(listener_done());
    EXPECT_EQ(openai_state().at("lifecycleState"), bj::value(c.lifecycle));
    EXPECT_EQ(pending_sessions(), c.session_kept ? 1u : 0u);
    EXPECT_TRUE(provider_.requests_to("/oauth/token").empty());
  }
}

TEST_F(ProviderSigninTest, ATokenEndpointRefusalGivesAServerErrorPageAndTheErrorState) {
  provider_.script(
      "/oauth/token",
      {400, "application/json", R"({"error":{"code":"unsupported_country_region_territory"}})"});
  bj::value started = start();
  ASSERT_TRUE(listening());
  auto visit = provider_.follow(std::string(started.at("browser_url").as_string()));
  EXPECT_TRUE(visit.callback_response.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  ASSERT_TRUE(listener_done());
  bj::value state = openai_state();
  EXPECT_EQ(state.at("lifecycleState"), "error");
  EXPECT_NE(std::string(state.at("auth").at("lastError").as_string()).find("OpenAI Codex OAuth"),
            std::string::npos);
}

TEST_F(ProviderSigninTest, ATokenResponseWithoutIdTokenOrExpiry) {
  nuvra::testing::OpenAiIdentity identity;
  identity.with_id_token = false;
  identity.with_expiry = false;
  provider_.set_openai_identity(identity);
  sign_in();
  bj::value state = openai_state();
  EXPECT_EQ(state.at("lifecycleState"), "connected");
  EXPECT_TRUE(state.at("auth").at("expiresAt").is_null());
  EXPECT_TRUE(state.at("auth").at("accountEmail").is_null());
  EXPECT_TRUE(state.at("auth").at("accountLabel").is_null());
  // The profile id falls back to the access token's account id.
  bj::value profiles = read_json(config::runtime_auth_profiles_path());
  EXPECT_TRUE(profiles.at("profiles").as_object().contains("openai-codex:acct-123"));
}

TEST_F(ProviderSigninTest, TwoStartsLeaveOneListenerAndOneSession) {
  bj::value first = start();
  ASSERT_TRUE(listening());
  bj::value second = start();
  EXPECT_EQ(second.at("generation"), 2);
  ASSERT_TRUE(listening());
  EXPECT_EQ(pending_sessions(), 1u);
  // The first URL's state names a session that is gone.
  auto visit = provider_.follow(std::string(first.at("browser_url").as_string()));
  EXPECT_NE(visit.callback_response.find("未找到匹配的 provider auth pending session"),
            std::string::npos)
      << visit.callback_response;
}

TEST_F(ProviderSigninTest, APortTakenByAnotherProgramStillStartsThenReportsTheBind) {
  nuvra::testing::LoopbackListener taken(nuvra::testing::LoopbackListener::Family::kIpv4);
  env_.set("NUVRA_OAUTH_CALLBACK_PORT_OPENAI", std::to_string(taken.port()));
  bj::value started = start();
  EXPECT_EQ(started.at("provider_id"), "openai");
  ASSERT_TRUE(listener_done());
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "OpenAI OAuth callback 端口绑定失败(127.0.0.1:" + std::to_string(taken.port()) + "): "))
      << errors[0];
  EXPECT_EQ(openai_state().at("lifecycleState"), "error");
}

TEST_F(ProviderSigninTest, AClientThatSendsNothingHoldsThePortOnlyUntilTheSessionExpires) {
  // A session that expires within a second or two.
  auto prepared = prepare_provider_oauth_start();
  ASSERT_TRUE(prepared);
  auto registry = *rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  registry.pending_sessions[0].expires_at = format_rfc3339(now() + 2s);
  ASSERT_TRUE(rt::save_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  prepared->session.expires_at = registry.pending_sessions[0].expires_at;
  auto runtime = h().state<ProviderOAuthRuntimeState>();
  runtime->listener_tasks->track("openai",
                                 connect_openai_account(h().app(), *runtime, prepared->session));
  ASSERT_TRUE(listening());
  const int silent = nuvra::testing::connect_loopback(port_);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(nuvra::testing::eventually([&] { return !runtime->listener_tasks->find("openai"); }));
  ::close(silent);
  EXPECT_EQ(events_of("token_expired"),
            std::vector<std::string>{"OpenAI OAuth callback waiting timed out"});
  EXPECT_FALSE(nuvra::testing::loopback_port_accepts(port_));
}

TEST_F(ProviderSigninTest, ARestartResumesAValidSessionAndDropsAnExpiredOne) {
  auto prepared = prepare_provider_oauth_start();
  ASSERT_TRUE(prepared);
  auto runtime = h().state<ProviderOAuthRuntimeState>();
  resume_provider_oauth_listener(h().app(), *runtime);
  ASSERT_TRUE(listening());
  auto visit = provider_.follow(prepared->browser_url);
  EXPECT_TRUE(visit.callback_response.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(listener_done());
  EXPECT_EQ(openai_state().at("lifecycleState"), "connected");

  // An expired session: removed by the maintenance, the provider token_expired, no listener.
  ASSERT_TRUE(prepare_provider_oauth_start());
  auto registry = *rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  registry.pending_sessions[0].expires_at = format_rfc3339(now() - 1s);
  ASSERT_TRUE(rt::save_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  resume_provider_oauth_listener(h().app(), *runtime);
  EXPECT_FALSE(runtime->listener_tasks->find("openai"));
  EXPECT_EQ(pending_sessions(), 0u);
  EXPECT_EQ(openai_state().at("lifecycleState"), "token_expired");
}

TEST_F(ProviderSigninTest, ARefreshOvertakenByADisconnectAnswersSuperseded) {
  sign_in();
  // The token endpoint holds the refresh while the disconnect goes through.
  nuvra::testing::OAuthScriptedReply slow{
      200, "application/json",
      R"({"access_token":"late-access","refresh_token":"late-refresh","expires_in":3600})", 1500ms};
  provider_.script("/oauth/token", slow);
  auto refresh = std::async(std::launch::async, [&] {
    return h().call("provider_auth_refresh", R"({"providerId":"openai"})");
  });
  ASSERT_TRUE(nuvra::testing::eventually(
      [&] { return openai_state().at("lifecycleState") == "refreshing"; }));
  call_ok("provider_auth_disconnect", R"({"providerId":"openai"})");
  auto outcome = refresh.get();
  ASSERT_TRUE(outcome.ok) << outcome.json;
  bj::value result = *json::parse(outcome.json);
  EXPECT_EQ(result.at("message"),
            "Provider openai refresh was superseded by a newer action; latest state preserved");
  EXPECT_EQ(result.at("action"), "removed");
  EXPECT_EQ(openai_state().at("lifecycleState"), "disconnected");
  EXPECT_EQ(events_of("superseded").size(), 1u);
}

TEST_F(ProviderSigninTest, TwoOverviewReadsAtOnceBothAnswer) {
  sign_in();
  auto a =
      std::async(std::launch::async, [&] { return read_provider_auth_overview_with_repair(); });
  auto b =
      std::async(std::launch::async, [&] { return read_provider_auth_overview_with_repair(); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(ra->providers.size(), 3u);
  EXPECT_EQ(rb->providers.size(), 3u);
}

// The gateway writers as they are, with another writer of the registry stepping in while the
// sync writes the auth profile: after the expiry's read, before the outcome record's.
class WriterDuringProjection : public config::OpenAiSigninProjection {
 public:
  Result<bool> project_auth_profile(std::string_view profile_id,
                                    const config::OpenAiSigninProfile& profile) const override {
    if (during) during();
    return OpenAiSigninProjection::project_auth_profile(profile_id, profile);
  }
  std::function<void()> during;
};

TEST_F(ProviderSigninTest, ASyncSeesAnotherWritersChangeOfTheRegistry) {
  sign_in();
  ASSERT_EQ(call_ok("provider_auth_sync_projection", R"({"providerId":"openai"})").at("changed"),
            false);
  const std::filesystem::path registry_path = rt::provider_auth_registry_path();

  // Mid-sync, another process records a failed projection: the outcome record goes on from
  // that document and clears it, as the sync did project.
  WriterDuringProjection projection;
  projection.during = [&] {
    auto registry = rt::read_provider_auth_registry_locked(registry_path);
    ASSERT_TRUE(registry);
    rt::ProviderProjectionState& p = registry->providers.at("openai").projection;
    p.openclaw_projected = false;
    p.last_projection_error = "written by another process";
    ASSERT_TRUE(rt::save_provider_auth_registry(registry_path, *registry));
  };
  {
    platform::ScopedOverride<const config::OpenAiSigninProjection> use(projection);
    bj::value synced = call_ok("provider_auth_sync_projection", R"({"providerId":"openai"})");
    EXPECT_EQ(synced.at("action"), "projected");
  }
  EXPECT_EQ(openai_state().at("projection").at("openclawProjected"), true);
  EXPECT_TRUE(openai_state().at("projection").at("lastProjectionError").is_null());

  // Between two syncs, the file edited by hand: the access token expired an hour ago.
  bj::value document = read_json(registry_path);
  document.at("providers").at("openai").at("auth").at("expiresAt") =
      format_rfc3339(now() - std::chrono::hours(1));
  nuvra::testing::write_file(registry_path, json::write(document, json::Style::kPretty));
  bj::value synced = call_ok("provider_auth_sync_projection", R"({"providerId":"openai"})");
  EXPECT_EQ(synced.at("action"), "removed");
  EXPECT_EQ(synced.at("changed"), true);
  EXPECT_EQ(openai_state().at("lifecycleState"), "token_expired");
}

TEST_F(ProviderSigninTest, TheCodexRouteRefreshesAnExpiredAccountUnderItsGeneration) {
  sign_in();
  auto expire = [&] {
    auto registry = *rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
    registry.providers.at("openai").auth->expires_at = "2000-01-01T00:00:00+00:00";
    ASSERT_TRUE(rt::save_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  };
  const rt::ProviderSecretRef first_ref =
      *rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path())
           ->providers.at("openai")
           .auth->secret_ref;
  const std::string signed_in_access = *(*rt::resolve_provider_secret(first_ref))->access_token;
  expire();
  // The refreshed account's API address is the configured one, as the chat routes use it.
  env_.set("NUVRA_ENDPOINT_OPENAI_API", "http://127.0.0.1:9/v1");
  const std::uint64_t before = openai_state().at("generation").to_number<std::uint64_t>();
  nuvra::testing::FakeModelServer model;
  model.push({200,
              "text/event-stream",
              {},
              {nuvra::testing::FakeModelServer::sse(
                  R"({"type":"response.output_text.delta","delta":"fresh"})")}});
  const service::ModelProviderCandidate codex{"openai-codex", "gpt-5", model.base_url() + "/codex",
                                              "openai-codex-responses", std::nullopt};
  (void)h();  // the program's wiring installs the refresher
  auto answered = service::run_codex_responses(codex, *json::parse(R"({"prompt":"hi"})"));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->text, "fresh");
  // The request went out with the token the refresh just got.
  const auto refresh_form = query_of("?" + provider_.requests_to("/oauth/token").back().body);
  EXPECT_EQ(refresh_form[0].second, "refresh_token");
  const std::string sent = model.requests().at(0).header("authorization");
  ASSERT_TRUE(sent.starts_with("Bearer ")) << sent;
  const auto issued = provider_.issued_tokens();
  EXPECT_NE(std::ranges::find(issued, sent.substr(7)), issued.end()) << sent;
  EXPECT_NE(sent.substr(7), signed_in_access) << "the expired token was sent";
  bj::value state = openai_state();
  EXPECT_EQ(state.at("lifecycleState"), "connected");
  EXPECT_EQ(state.at("generation"), before + 1);
  EXPECT_EQ(state.at("auth").at("accountEmail"), "codex.user@example.com");
  EXPECT_NE(state.at("auth").at("expiresAt"), "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(state.at("auth").at("baseUrl"), "http://127.0.0.1:9/v1");

  // A refused refresh leaves the account expired with the reason, and no request is made.
  expire();
  provider_.script("/oauth/token",
                   {400, "application/json", R"({"error":{"message":"refresh token revoked"}})"});
  auto refused = service::run_codex_responses(codex, *json::parse(R"({"prompt":"hi"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "OpenAI OAuth token exchange 失败: refresh token revoked");
  state = openai_state();
  EXPECT_EQ(state.at("lifecycleState"), "token_expired");
  EXPECT_EQ(state.at("generation"), before + 2);
  EXPECT_EQ(state.at("auth").at("lastError"),
            "OpenAI OAuth token exchange 失败: refresh token revoked");
  EXPECT_EQ(model.requests().size(), 1u);
}

// A token answer without "expires_in" stores no expiry on this refresh: keeping the past one
// would send every later call through another refresh.
TEST_F(ProviderSigninTest, ACodexRefreshWithoutExpiryStoresNone) {
  sign_in();
  auto registry = *rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  registry.providers.at("openai").auth->expires_at = "2000-01-01T00:00:00+00:00";
  ASSERT_TRUE(rt::save_provider_auth_registry(rt::provider_auth_registry_path(), registry));
  auto url64 = [](std::string_view text) {
    std::string b = base64_encode(text);
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (b.ends_with('=')) b.pop_back();
    return b;
  };
  const std::string access =
      url64(R"({"alg":"none"})") + "." +
      url64(R"({"https://api.openai.com/auth":{"chatgpt_account_id":"acct-9"}})") + ".sig";
  provider_.script("/oauth/token",
                   {200, "application/json", R"({"access_token":")" + access + R"("})"});
  nuvra::testing::FakeModelServer model;
  model.push({200,
              "text/event-stream",
              {},
              {nuvra::testing::FakeModelServer::sse(
                  R"({"type":"response.output_text.delta","delta":"ok"})")}});
  const service::ModelProviderCandidate codex{"openai", "gpt-5", model.base_url(),
                                              "openai-codex-responses", std::nullopt};
  (void)h();
  auto answered = service::run_codex_responses(codex, *json::parse(R"({"prompt":"hi"})"));
  ASSERT_TRUE(answered) << answered.error().message;
  const auto sent = model.requests().at(0);
  EXPECT_TRUE(sent.target.ends_with("/codex/responses")) << sent.target;
  EXPECT_EQ(sent.header("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + access);
  const bj::value state = openai_state();
  EXPECT_EQ(state.at("lifecycleState"), "connected");
  EXPECT_TRUE(state.at("auth").at("expiresAt").is_null());
  // The refresh token that was sent is kept, read back from the vault.
  const auto ref = *rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path())
                        ->providers.at("openai")
                        .auth->secret_ref;
  const auto secret = *rt::resolve_provider_secret(ref);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->access_token, access);
  ASSERT_TRUE(secret->refresh_token);
  const auto form = query_of("?" + provider_.requests_to("/oauth/token").back().body);
  EXPECT_EQ(form.at(1).second, *secret->refresh_token);
  EXPECT_EQ(form.at(0).first, "grant_type");
  EXPECT_EQ(form.at(2).first, "client_id");
}

TEST_F(ProviderSigninTest, StartsOfOtherProvidersAreRefusedAtOnce) {
  EXPECT_EQ(h().call("start_provider_oauth", R"({"providerId":"deepseek-official"})").error(),
            "暂不支持 provider=deepseek-official 的 OAuth");
  EXPECT_FALSE(std::filesystem::exists(rt::provider_auth_registry_path()));
  EXPECT_FALSE(h().state<ProviderOAuthRuntimeState>()->listener_tasks->find("openai"));
}

}  // namespace
}  // namespace nuvra::commands::provider_auth
