// The visual review client: which model it picks, how the request layer's failures read, and
// the one recovery of the managed route after an expired gateway credential.
#include "commands/cloud_account/visual_review_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/connectors/service/visual_model.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace svc = domain::connectors::service;
using testing::FakeModelServer;

// `bj::parse` throws on malformed text, so a slip in a test's JSON fails that test at once instead
// of reading as an empty configuration.
bj::value config_of(std::string_view text) { return bj::parse(text); }

// Leaves the health check out of play: whatever is still refused under it is refused for what the
// configuration says.
const auto kAllHealthy = [](const bj::value&, std::string_view, std::string_view,
                            const bj::object&) { return true; };

TEST(VisualReviewSelectionTest, TheFirstUsableCandidateIsChosen) {
  // Primary and fallbacks first, then every configured model, each once.
  const bj::value config = config_of(R"({
    "agents": {"defaults": {"model": {"primary": "off/v-1", "fallbacks": ["text/t-1", "sick/v-1"]}}},
    "models": {"providers": {
      "off": {"enabled": false, "models": [{"id": "v-1", "input": ["text", "image"]}]},
      "text": {"models": [{"id": "t-1", "input": ["text"]}]},
      "sick": {"models": [{"id": "v-1", "input": ["text", "image"]}]},
      "half": {"models": [{"id": "v-0", "enabled": false, "input": ["text", "image"]},
                          {"id": "v-2", "input": ["text", "image"]}]},
      "deep": {"baseUrl": "https://api.deepseek.com/v1",
               "models": [{"id": "deepseek-v4-pro", "input": ["text", "image"]}]}
    }}})");
  auto unhealthy_sick = [](const bj::value&, std::string_view provider, std::string_view,
                           const bj::object&) { return provider != "sick"; };
  // The walk goes off/v-1 (provider disabled), text/t-1 (no image input), sick/v-1 (refused by the
  // health check), then the configured models, where half/v-0 is disabled and half/v-2 is the
  // first to pass.
  auto chosen = select_visual_review_model(config, std::nullopt, std::nullopt, unhealthy_sick);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->provider_id, "half");
  EXPECT_EQ(chosen->model_id, "v-2");

  // Health only filters the automatic choice.
  auto explicit_sick = select_visual_review_model(config, "sick", "v-1", unhealthy_sick);
  ASSERT_TRUE(explicit_sick) << explicit_sick.error().text();
  EXPECT_EQ(explicit_sick->provider_id, "sick");

  struct Case {
    const char* name;
    std::optional<std::string> provider, model;
    std::string error;
  };
  // Half a pair is an invalid selection, while a full pair that cannot be used counts as not
  // configured. The "deep" entry declares image input and is refused all the same, so the input
  // list alone does not make a model usable.
  const std::vector<Case> cases = {
      {"a provider without a model", "half", std::nullopt, "visual_review_model_selection_invalid"},
      {"a model without a provider", std::nullopt, "v-2", "visual_review_model_selection_invalid"},
      {"a disabled provider", "off", "v-1", "visual_review_model_not_configured"},
      {"a model without image input", "text", "t-1", "visual_review_model_not_configured"},
      {"the public DeepSeek pair", "deep", "deepseek-v4-pro", "visual_review_model_not_configured"},
      {"an unknown provider", "gone", "v-1", "visual_review_model_not_configured"},
  };
  // No case names "sick", the one provider this health check rejects, so each refusal comes from
  // the ids or the configuration.
  for (const Case& c : cases) {
    auto refused = select_visual_review_model(config, c.provider, c.model, unhealthy_sick);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }
  // With a single text-only model the automatic choice runs out of candidates and gives the same
  // code as an unusable explicit pair.
  const bj::value none = config_of(R"({"models": {"providers": {
      "text": {"models": [{"id": "t-1", "input": ["text"]}]}}}})");
  auto nothing = select_visual_review_model(none, std::nullopt, std::nullopt, kAllHealthy);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "visual_review_model_not_configured");
}

TEST(VisualReviewErrorTest, RequestFailuresReadAsReviewCodes) {
  struct Case {
    std::string message;
    std::optional<long> status;
    std::string code;
  };
  // A 400 or 422 becomes an input problem and a 429 a rate limit, both dropping the body details;
  // 401 and 403 keep them, since the reason separates an expired token from a spent quota. A 502
  // keeps just its number. Both time-outs share one code, and the last two messages, which match
  // no known form, fall back to the transport code, even with status 200.
  const std::vector<Case> cases = {
      {"video_visual_director_http_400:body=json:reason=unclassified", 400,
       "visual_review_model_input_unsupported"},
      {"video_visual_director_http_422:body=json:reason=unclassified", 422,
       "visual_review_model_input_unsupported"},
      {"video_visual_director_http_401:body=json:reason=token_expired", 401,
       "visual_review_http_401:body=json:reason=token_expired"},
      {"video_visual_director_http_403:body=non_json:reason=unclassified", 403,
       "visual_review_http_403:body=non_json:reason=unclassified"},
      {"video_visual_director_http_429:body=json:reason=unclassified", 429,
       "visual_review_rate_limited"},
      {"video_visual_director_http_502:body=json:reason=upstream_error", 502,
       "visual_review_http_502"},
      {"visual_critic_request_timeout", std::nullopt, "visual_review_model_timeout"},
      {"visual_critic_response_timeout", std::nullopt, "visual_review_model_timeout"},
      {"visual_critic_response_truncated", std::nullopt, "visual_review_response_truncated"},
      {"visual_critic_response_output_limit", std::nullopt, "visual_review_response_output_limit"},
      {"visual_critic_response_invalid:stream_budget", std::nullopt,
       "visual_review_response_invalid:stream_budget"},
      {"visual_critic_connection_failed", std::nullopt, "visual_review_connection_failed"},
      {"visual_critic_response_read_failed", std::nullopt, "visual_review_response_read_failed"},
      {"video_visual_critic_response_invalid", 200, "visual_review_transport_failed"},
      {"AI provider x API key is not configured", std::nullopt, "visual_review_transport_failed"},
  };
  for (const Case& c : cases) {
    // The flag and the status are filled from the same optional, so a case cannot claim a status
    // without giving one.
    svc::VisualModelFailure failure{c.message, c.status.has_value(), c.status};
    EXPECT_EQ(visual_review_error_code(failure), c.code) << c.message;
  }
}

// A vision model behind a fake server, plain or as the cloud's managed route.
class VisualReviewRunTest : public testing::TestEnvironment {
 protected:
  // Doubled braces are fmt's escape for literal ones. The managed fragment brings its own leading
  // comma, so the JSON stays valid with or without it. Arguments go in unescaped and must hold no
  // quotes or backslashes.
  std::string provider_config(std::string_view id, bool managed, std::string_view key) const {
    return fmt::format(
        R"({{"models": {{"providers": {{"{}": {{"baseUrl": "{}", "apiKey": "{}"{},
        "models": [{{"id": "v-1", "input": ["text", "image"]}}]}}}}}}}})",
        id, server_.base_url(), key, managed ? R"(, "managedBy": "nuvra-sidecar")" : "");
  }
  // The device id is fixed and the other fields keep their defaults, so two views differ in
  // identity exactly when `id` differs.
  CloudAccountSummary account(std::string id) const {
    CloudAccountSummary view;
    view.account_id = std::move(id);
    view.device_id = "device-1";
    return view;
  }
  // The lambdas capture `this` and read the counters and switches when called, not when built. A
  // test may therefore set a switch afterwards, but the result must not outlive the fixture.
  VisualReviewServices services(bool managed) {
    VisualReviewServices s;
    s.load_config = [this, managed]() -> Result<bj::value> {
      return config_of(provider_config(managed ? "velkora" : "plain", managed, "unprojected"));
    };
    // The key turns from "stale" to "fresh" once a refresh was attempted, so a client that reused
    // the configuration it loaded earlier would be caught sending "stale" again.
    s.load_managed_config = [this]() -> Result<bj::value> {
      return config_of(provider_config("velkora", true, refreshes_ > 0 ? "fresh" : "stale"));
    };
    // The counter rises first: call 1 sees `views_` at 1 and reports "account-1", and with the
    // switch on, call 2 and later report "someone-else".
    s.account_view = [this]() -> Result<CloudAccountSummary> {
      ++views_;
      return account(views_ > 1 && switch_account_ ? "someone-else" : "account-1");
    };
    // Counted before the failure is returned, so a failed refresh still shows as one attempt.
    s.refresh_account = [this]() -> Result<CloudAccountSummary> {
      ++refreshes_;
      if (refresh_fails_) return fail("Cloud device refresh failed: offline");
      return account("account-1");
    };
    s.route_allowed = kAllHealthy;
    return s;
  }
  // The managed route alone, served by `server`: key "unprojected" before the projection, "k"
  // after it.
  VisualReviewServices managed_services(const FakeModelServer& server) {
    VisualReviewServices s = services(true);
    auto config = [&server](std::string_view key) {
      return config_of(fmt::format(
          R"({{"models": {{"providers": {{"velkora": {{"baseUrl": "{}", "apiKey": "{}",
          "managedBy": "nuvra-sidecar", "models": [{{"id": "v-1", "input": ["text", "image"]}}]}}}}}}}})",
          server.base_url(), key));
    };
    s.load_config = [config]() -> Result<bj::value> { return config("unprojected"); };
    s.load_managed_config = [config]() -> Result<bj::value> { return config("k"); };
    return s;
  }
  // Neither id is set, so the automatic choice runs and finds the one model, v-1. `cancelled`
  // stays an empty function, which the client must accept without calling it.
  static VisualReviewRequest request() {
    // One PNG's first bytes, so the image goes out with its type.
    return {.request_timeout = std::chrono::seconds(10),
            .prompt = "What is on the slide?",
            .images = {"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8"},
            .max_output_tokens = 512};
  }
  // The error code in the body comes back as the reason: 401 with "token_expired" ends as
  // "visual_review_http_401:body=json:reason=token_expired".
  static testing::FakeModelReply http_error(int status, std::string_view code) {
    return testing::json_model_reply(
        status, fmt::format(R"({{"error": {{"code": "{}", "message": "no"}}}})", code));
  }

  // GoogleTest builds a new fixture for each test, so the server and the counters below start
  // afresh there, though not between the cases of a loop.
  FakeModelServer server_;
  int views_ = 0;
  int refreshes_ = 0;
  bool switch_account_ = false;
  bool refresh_fails_ = false;
};

TEST_F(VisualReviewRunTest, APlainRouteAnswersWithTheModelsText) {
  testing::FakeModelReply reply = FakeModelServer::chat_text("A bar chart.");
  // Replaces the canned body with one that carries token counts, so the 3 completion tokens can be
  // followed to `outputTokens`.
  reply.pieces = {R"({"choices":[{"message":{"content":"A bar chart."},"finish_reason":"stop"}],)"
                  R"("usage":{"prompt_tokens":7,"completion_tokens":3}})"};
  server_.push(reply);
  auto answer = run_visual_review_request(request(), services(false));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->text, "A bar chart.");
  EXPECT_EQ(answer->provider_id, "plain");
  EXPECT_EQ(answer->model, "v-1");
  EXPECT_EQ(answer->transport, "json");
  ASSERT_TRUE(answer->usage);
  EXPECT_EQ(answer->usage->at("outputTokens"), 3);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // "unprojected" shows the key came from `load_config`; the managed loader would have given
  // "stale".
  EXPECT_EQ(requests[0].header("authorization"), "Bearer unprojected");
  // The request holds bare Base64, so the image/png type must have been worked out from the
  // image's own bytes.
  EXPECT_NE(requests[0].body.find("data:image/png;base64,iVBOR"), std::string::npos);
  // A plain route has no signed-in account to compare, so the account is not looked up.
  EXPECT_EQ(views_, 0);
}

// The same 401 and reason that start a recovery on the managed route, so the kind of route alone
// decides here.
TEST_F(VisualReviewRunTest, AnUnauthorisedPlainRouteIsNotRetried) {
  server_.push(http_error(401, "token_expired"));
  auto answer = run_visual_review_request(request(), services(false));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "visual_review_http_401:body=json:reason=token_expired");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(refreshes_, 0);
}

// The replies are served in order: the 401 leads to one refresh, the managed configuration is
// loaded again, and the second request gets the answer.
TEST_F(VisualReviewRunTest, AnExpiredManagedCredentialIsRefreshedOnce) {
  server_.push(http_error(401, "token_expired"));
  server_.push(FakeModelServer::chat_text("Two charts."));
  auto answer = run_visual_review_request(request(), services(true));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->text, "Two charts.");
  EXPECT_EQ(answer->provider_id, "velkora");
  // The canned reply has no token counts, and the usage stays absent instead of turning into
  // zeros.
  EXPECT_FALSE(answer->usage);
  EXPECT_EQ(refreshes_, 1);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The managed route's key comes from the projected configuration, renewed by the refresh.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer stale");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh");
}

TEST_F(VisualReviewRunTest, TheManagedRecoveryStopsWhereItMust) {
  struct Case {
    const char* name;
    std::vector<testing::FakeModelReply> replies;
    bool switch_account = false;
    bool refresh_fails = false;
    std::string error;
    std::size_t requests;
    int refreshes;
  };
  // A 401 for quota is no expired credential and starts nothing. The changed account is noticed
  // before the refresh, hence 0 refreshes. A failed refresh sends no second request, and a second
  // 401 is returned as it is, with its own reason, after 2 requests and 1 refresh.
  const std::vector<Case> cases = {
      {"a quota refusal", {http_error(401, "insufficient_quota")}, false, false,
       "visual_review_http_401:body=json:reason=insufficient_quota", 1, 0},
      {"another account signed in meanwhile", {http_error(401, "token_expired")}, true, false,
       "visual_review_account_changed", 1, 0},
      {"a refresh that fails", {http_error(401, "token_expired")}, false, true,
       "visual_review_session_refresh_failed", 1, 1},
      {"a second 401", {http_error(401, "token_expired"), http_error(401, "invalid_token")}, false,
       false, "visual_review_http_401:body=json:reason=invalid_token", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    for (const auto& r : c.replies) server.push(r);
    // Needed for the account switch: with `views_` left above 1, the first view would already say
    // "someone-else", both views would agree and no change would be seen.
    views_ = refreshes_ = 0;
    switch_account_ = c.switch_account;
    refresh_fails_ = c.refresh_fails;
    auto answer = run_visual_review_request(request(), managed_services(server));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(refreshes_, c.refreshes);
  }
}

// The chat answers and reviews cancel a call once they give up on it or the program stops: the
// request under way ends then instead of waiting out its own limit, and nothing more is sent.
TEST_F(VisualReviewRunTest, ACancelEndsTheRequestUnderWayAndNothingMoreIsSent) {
  // A reply that is held open with no body pieces gives the client nothing to finish on, so the
  // call ends by the cancel or by its time limit.
  testing::FakeModelReply held = testing::json_model_reply(200, "");
  held.pieces.clear();
  held.hold = true;
  server_.push(held);
  std::atomic<bool> cancel = false;
  VisualReviewRequest waiting = request();
  // Far longer than the cancel should take; running into it would give
  // "visual_review_model_timeout", which the check below does not accept.
  waiting.request_timeout = std::chrono::seconds(60);
  waiting.cancelled = [&] { return cancel.load(); };
  // Waiting for the request to arrive makes the cancel hit a call under way, not one still unsent.
  // The result is ignored, so after 20 seconds the cancel comes anyway and the test cannot hang
  // here.
  std::thread canceller([&] {
    (void)server_.wait_for_requests(1, std::chrono::seconds(20));
    cancel = true;
  });
  auto answer = run_visual_review_request(waiting, services(false));
  // Joined before any ASSERT, because an early return would destroy a joinable thread and
  // terminate the program.
  canceller.join();
  ASSERT_FALSE(answer);
  // Cut off before the answer's head arrived or while its body was awaited.
  const std::string code(answer.error().text());
  EXPECT_TRUE(code == "visual_review_request_failed" ||
              code == "visual_review_response_read_failed")
      << code;
  // The client must also drop the connection, not merely return while the request lives on.
  EXPECT_TRUE(server_.wait_for_disconnect(std::chrono::seconds(5)));

  // On the managed route a 401 that arrives as the call is cancelled starts no refresh.
  FakeModelServer managed;
  std::atomic<bool> cancel_managed = false;
  // The flag is set before the 401 is returned, so the cancel is already visible when the client
  // could decide on a refresh. Without it, "token_expired" would lead to one refresh.
  managed.respond_with([&](const testing::RecordedModelRequest&) {
    cancel_managed = true;
    return http_error(401, "token_expired");
  });
  VisualReviewRequest given_up = request();
  given_up.cancelled = [&] { return cancel_managed.load(); };
  auto refused = run_visual_review_request(given_up, managed_services(managed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refreshes_, 0);
  EXPECT_EQ(managed.requests().size(), 1u);
}

TEST_F(VisualReviewRunTest, WithoutAConfigurationOrAKeyNothingIsSent) {
  VisualReviewServices s = services(false);
  // The loader's own message does not reach the caller; a fixed code takes its place.
  s.load_config = []() -> Result<bj::value> { return fail("读取连接投影配置失败: gone"); };
  auto no_config = run_visual_review_request(request(), s);
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error().text(), "visual_review_configuration_unavailable");

  // A key made of spaces alone counts as no key, so the call ends before a request is built around
  // it.
  s.load_config = [this]() -> Result<bj::value> {
    return config_of(provider_config("plain", false, "  "));
  };
  auto no_key = run_visual_review_request(request(), s);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text(), "visual_review_credential_unavailable");
  // Covers both calls above, since they share this server.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace nuvra::commands::cloud_account
