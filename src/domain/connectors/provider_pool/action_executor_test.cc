// The provider-pool executor against a loopback provider: pages and projection, retries and
// their limits, the body bound, the fixture, the path mend, the proxy checks and the refreshes.
#include "domain/connectors/provider_pool/action_executor.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/provider_pool/provider_pool_test_support.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
using nuvra::testing::OAuthScriptedReply;
using test_support::ProviderPoolTest;
using test_support::StoredConnection;

// Runs provider-pool actions through run_provider_pool_action and compares the result, or the
// error text, with what the loopback provider received. A test first stores a connection and
// scripts replies, then calls run, then reads the recorded requests; the refusal tests leave out
// the script and end by requiring zero requests. The connection and the replies have to be in
// place before run, because the call blocks until the action is finished. exec_json turns literals
// into inputs and expected values, so its text must be valid JSON. The refresh test also swaps in
// a counting token refresher through the installer that the program uses.
bj::value exec_json(std::string_view text) { return *json::parse(text); }

// Builds a list body of n documents numbered from 1. The name, the nested workspace name and
// browserLink come back as title, summary and url, while secretPayload is there to prove that
// unprojected fields are dropped.
std::string docs(int n) {
  bj::array items;
  for (int i = 1; i <= n; ++i) {
    items.push_back(bj::object{{"name", "Doc " + std::to_string(i)},
                               {"workspace", bj::object{{"name", "WS"}}},
                               {"browserLink", "https://coda.io/d/" + std::to_string(i)},
                               {"secretPayload", "raw-provider-field"}});
  }
  return json::write(bj::object{{"items", items}});
}

class ProviderPoolExecutorTest : public ProviderPoolTest {
 protected:
  // The input is JSON text, and auth_kind has to match the kind of the stored connection, which is
  // why the refresh test passes "oauth" for its own.
  Result<ProviderPoolActionResult> run(const std::string& provider, const std::string& action,
                                       const std::string& input = "{}",
                                       const std::string& auth_kind = "api-key") {
    return run_provider_pool_action(request(provider, action, auth_kind), exec_json(input));
  }
  // Counts requests on every path since the provider started, so a test with several runs has to
  // compare differences.
  std::size_t sent() const { return provider_.requests().size(); }
};

TEST_F(ProviderPoolExecutorTest, ASearchKeepsFiveProjectedItemsAndNoPayload) {
  connect_api_key("coda", "/apis/v1");
  // Scripts are matched on the path without its query: this reply answers the request whose target
  // is /apis/v1/docs?limit=20.
  provider_.script("/apis/v1/docs", {200, "application/json", docs(7)});
  // The spaces around k1 are deliberate: the metrics below must show the key trimmed.
  auto result = run("coda", "doc.list", R"({"idempotencyKey":" k1 "})");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->summary,
            "Display coda returned 5 bounded read-only item(s) via Nuvra provider pool.");
  const bj::array& items = result->output.at("items").as_array();
  // Seven documents arrive in one page and five are kept, so boundedItems below is 5 although the
  // request itself asked for 20.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(
      items[0],
      exec_json(
          R"({"title":"Doc 1","summary":"WS","sourceRef":"connector:coda:coda.doc.list#1","url":"https://coda.io/d/1"})"));
  // Output and metadata are searched together, so neither the raw provider field nor the
  // connection's key can slip through in the part that the other checks don't cover.
  const std::string text = json::write(result->output) + json::write(result->metadata);
  EXPECT_EQ(text.find("raw-provider-field"), std::string::npos);
  EXPECT_EQ(text.find("key-123"), std::string::npos);
  EXPECT_EQ(result->metadata.at("executorMode"), "live_readonly_http");
  EXPECT_EQ(result->metadata.at("httpStatus").to_number<int>(), 200);
  EXPECT_EQ(result->metadata.at("providerExecutionMetrics").at("idempotencyKey"), "k1");
  EXPECT_EQ(result->metadata.at("providerExecutionMetrics").at("responseSizeClass"), "medium");
  EXPECT_EQ(result->metadata.at("pagination"),
            exec_json(R"({"kind":null,"pageCount":1,"boundedItems":5})"));
  const auto requests = provider_.requests_to("/apis/v1/docs");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/apis/v1/docs?limit=20");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-123");
}

TEST_F(ProviderPoolExecutorTest, CursorPagesStopAtTheBudget) {
  connect_api_key("calendly");
  // A page holds three items numbered on from the given start. A null next would write a JSON null
  // token, the form of a last page; both calls here pass a token, so the item budget has to end
  // the loop.
  const auto page = [](int from, const char* next) {
    bj::array collection;
    for (int i = from; i < from + 3; ++i)
      collection.push_back(bj::object{{"name", "E" + std::to_string(i)}});
    bj::object body{{"collection", collection}};
    body["pagination"] = bj::object{{"next_page_token", next ? bj::value(next) : nullptr}};
    return json::write(body);
  };
  provider_.script("/event_types", {200, "application/json", page(1, "tok 2")});
  provider_.script("/event_types", {200, "application/json", page(4, "tok3")});
  auto result = run("calendly", "event_type.list", R"({"userUri":"https://u/1"})");
  ASSERT_TRUE(result) << result.error().text();
  const auto requests = provider_.requests_to("/event_types");
  // Page one gives 3 items and page two brings the total to 6, past the budget of 5. The loop
  // therefore stops with tok3 unused, and a third request would fail this check.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/event_types?user=https%3A%2F%2Fu%2F1&count=20");
  // The cursor is added to the unchanged first query and form-encoded, so the space in "tok 2"
  // becomes a plus sign.
  EXPECT_EQ(requests[1].target, "/event_types?user=https%3A%2F%2Fu%2F1&count=20&page_token=tok+2");
  const bj::array& items = result->output.at("items").as_array();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3].at("title"), "E4");
  // E4 is the fourth item overall but the first of its page: the number in sourceRef starts again
  // at 1 on each page.
  EXPECT_EQ(items[3].at("sourceRef"), "connector:calendly:calendly.event_type.list#1");
  // Attempts add up over pages, so two pages without a retry also give 2.
  EXPECT_EQ(result->metadata.at("attempts").to_number<int>(), 2);
}

TEST_F(ProviderPoolExecutorTest, RetriesOnlyWhereARepeatCanPass) {
  connect_api_key("coda");
  struct Case {
    std::vector<int> statuses;
    std::size_t requests;
    std::string error;  // empty: success
  };
  // Each row scripts exactly as many replies as it expects requests, so no row leaves a reply over
  // for the next. A 503 is repeated and then passes, a second 429 ends the run, and 401 and 400
  // are final at once with an API key, which has no refresh to try.
  const Case cases[] = {
      {{503, 200}, 2, ""},
      {{429, 429},
       2,
       "[provider_http_rate_limited] Display coda provider-pool action coda.doc.list: Provider "
       "request failed with HTTP status 429 Too Many Requests."},
      {{401},
       1,
       "[provider_http_unauthorized] Display coda provider-pool action coda.doc.list: Provider "
       "request failed with HTTP status 401 Unauthorized."},
      {{400},
       1,
       "[provider_http_failed] Display coda provider-pool action coda.doc.list: Provider request "
       "failed with HTTP status 400 Bad Request."},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    for (int status : c.statuses) {
      provider_.script("/docs", {status, "application/json", status == 200 ? docs(1) : "{}"});
    }
    auto result = run("coda", "doc.list");
    // The provider's count keeps growing over the rows, so the row's own requests are the
    // difference. For the second row that is 4 - 2 = 2.
    EXPECT_EQ(sent() - before, c.requests);
    before = sent();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->metadata.at("attempts").to_number<int>(), 2);
      EXPECT_EQ(result->metadata.at("providerExecutionMetrics").at("retryCount").to_number<int>(),
                1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST_F(ProviderPoolExecutorTest, TheBodyBoundAndInvalidJson) {
  connect_api_key("coda");
  // Pads a valid JSON object to exactly size bytes. The opening takes 19 bytes and the closing
  // quote and brace 2, so 65536 needs 65515 filler characters. A size below 21 would wrap the
  // unsigned subtraction.
  const auto body_of = [](std::size_t size) {
    std::string body = R"({"items":[],"pad":")";
    body += std::string(size - body.size() - 2, 'x');
    return body + "\"}";
  };
  // The limit is inclusive: a body of exactly 65536 bytes is still parsed and reported in full.
  provider_.script("/docs", {200, "application/json", body_of(65536)});
  auto exact = run("coda", "doc.list");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->metadata.at("providerExecutionMetrics").at("bytesReceived").to_number<int>(),
            65536);
  // One byte more fails, whatever follows it.
  provider_.script("/docs", {200, "application/json", body_of(65537)});
  EXPECT_EQ(run("coda", "doc.list").error().text(),
            "[provider_http_response_too_large] Display coda provider-pool action coda.doc.list: "
            "Provider response exceeded the bounded response limit of 65536 bytes.");
  // These 8 MiB are not JSON either, yet the error is the size one, so the bound is applied before
  // parsing.
  provider_.script("/docs", {200, "application/json", std::string(8 << 20, 'x')});
  EXPECT_TRUE(
      run("coda", "doc.list").error().text().starts_with("[provider_http_response_too_large]"));
  provider_.script("/docs", {200, "text/html", "<html>"});
  EXPECT_TRUE(run("coda", "doc.list")
                  .error()
                  .text()
                  .starts_with("[provider_http_invalid_json] Display coda provider-pool action "
                               "coda.doc.list: Provider returned invalid JSON: "));
  // A success status does not excuse an empty body: it is refused as invalid JSON, not read as an
  // empty list.
  provider_.script("/docs", {204, "application/json", ""});
  EXPECT_TRUE(run("coda", "doc.list").error().text().starts_with("[provider_http_invalid_json]"));
}

TEST_F(ProviderPoolExecutorTest, RefusalsBeforeAnyRequest) {
  connect_api_key("clickup");
  struct Case {
    std::string provider, action, input, error;
  };
  // Only clickup is connected here, so its rows get as far as the input check, where a listId of
  // blanks counts as missing. The wrike row shows that support is checked before the connection,
  // since wrike has none stored either.
  const Case cases[] = {
      {"wrike", "folder.delete", "{}",
       "Provider capability wrike/folder.delete is not action-ready."},
      {"clickup", "list.read", "{}",
       "[provider_input_missing_required_field] Display clickup provider-pool action "
       "clickup.list.read: Missing required field listId."},
      {"clickup", "list.read", R"({"listId":"  "})",
       "[provider_input_missing_required_field] Display clickup provider-pool action "
       "clickup.list.read: Missing required field listId."},
      {"coda", "doc.list", "{}",
       "[provider_connection_missing] Display coda provider-pool action doc.list: App "
       "Connections grant is required."},
      {"confluence", "document.search", R"({"query":"x"})",
       "[provider_connection_missing] Display confluence provider-pool action document.search: "
       "App Connections grant is required."},
  };
  for (const Case& c : cases) {
    auto result = run(c.provider, c.action, c.input);
    ASSERT_FALSE(result) << c.action;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // The fixture answers without a connection or a request; a text "true" is not the fixture.
  auto fixture = run("coda", "doc.list", R"({"providerPoolFixture":true,"query":"q"})");
  ASSERT_TRUE(fixture) << fixture.error().text();
  EXPECT_EQ(fixture->metadata.at("executorMode"), "deterministic_readiness_fixture");
  // The text "true" falls through to the normal path, which fails because coda has no connection
  // in this test.
  EXPECT_FALSE(run("coda", "doc.list", R"({"providerPoolFixture":"true"})"));
  // A site-specific provider without the connection's base URL.
  StoredConnection confluence;
  confluence.instance_id = "app:confluence";
  confluence.connector_id = "confluence";
  confluence.secret.access_token = "t";
  // Stored after the table has run, since the confluence row there needs the connection to be
  // absent. base_url stays unset, which is what the next check is about.
  store(confluence);
  EXPECT_EQ(run("confluence", "document.search", R"({"query":"x"})").error().text(),
            "[provider_base_url_missing] Display confluence provider-pool action "
            "confluence.document.search: Connection requires a configured HTTPS base URL.");
  connect_api_key("coinbase");
  // A custom runtime's own refusal: the Coinbase signer needs its key.
  EXPECT_EQ(run("coinbase", "account.list").error().text(),
            "[connection_credential_invalid] Display coinbase provider-pool action "
            "coinbase.account.list: Connection is missing required credential field keyName.");
  EXPECT_EQ(sent(), 0u);
}

TEST_F(ProviderPoolExecutorTest, ATraversalStaysOneEncodedSegment) {
  connect_api_key("clickup");
  auto result = run("clickup", "list.read", R"({"listId":"../../team/1/task"})");
  // No reply is scripted, so the run fails; what matters is the target that was sent. The slashes
  // of listId become %2F, which keeps the value inside the list path.
  ASSERT_FALSE(result);
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v2/list/..%2F..%2Fteam%2F1%2Ftask");
  // The token alone in the header: ClickUp's scheme has no prefix.
  EXPECT_EQ(requests[0].header("authorization"), "key-123");
}

TEST_F(ProviderPoolExecutorTest, ProxyChecks) {
  connect_api_key("coda");
  struct Case {
    std::string input, error;
  };
  const std::string prefix = "Display coda provider-pool action coda.doc.list: ";
  // The checks run in order, and the rows follow it. A null endpoint still selects the proxy path
  // instead of the page loop. A leading // would name another host, and %2E. decodes to a parent
  // directory. The provider is http in every row, yet only the last reports the scheme, so that
  // check comes after path and method. It also shows that a lowercase get is accepted.
  const Case cases[] = {
      {R"({"provider_proxy_endpoint":null})",
       "[provider_proxy_invalid_endpoint] " + prefix + "Provider proxy endpoint is required."},
      {R"({"providerProxyEndpoint":"docs"})",
       "[provider_proxy_invalid_endpoint] " + prefix +
           "Provider proxy endpoint must be a relative path beginning with /."},
      {R"({"providerProxyEndpoint":"//evil.test/docs"})",
       "[provider_proxy_invalid_endpoint] " + prefix +
           "Provider proxy endpoint must be a relative path beginning with /."},
      {R"({"providerProxyEndpoint":"/docs/%2E./admin"})",
       "[provider_proxy_ssrf_blocked] " + prefix +
           "Provider proxy endpoint may not traverse directories."},
      {R"({"providerProxyEndpoint":"/other"})",
       "[provider_proxy_denied] " + prefix +
           "Endpoint /other is not allowed by provider proxy policy."},
      {R"({"providerProxyEndpoint":"/docs","providerProxyMethod":"delete"})",
       "[provider_proxy_denied] " + prefix +
           "HTTP method DELETE is not allowed by provider proxy policy."},
      // The loopback provider speaks http: the proxy only reaches https providers.
      {R"({"providerProxyEndpoint":"/docs","providerProxyMethod":"get"})",
       "[provider_proxy_ssrf_blocked] " + prefix +
           "Provider proxy only allows https provider URLs."},
  };
  for (const Case& c : cases) {
    auto result = run("coda", "doc.list", c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_EQ(sent(), 0u);
}

// A refresher in place of the OAuth one: a new token each time, counted.
int refreshes = 0;
// Loads the stored state for the request's connection and returns a copy marked connected, without
// an expiry and with a numbered token as its whole secret. It writes nothing back, so the stored
// connection stays expired and the next run refreshes again.
Result<auth::LoadedConnectionAuth> counting_refresher(const ConnectionActionRequest& request,
                                                      bool) {
  ++refreshes;
  auto loaded = auth::load_connection_auth_state(auth::resolve_connection_auth_registry_path(),
                                                 request.connection_instance_id);
  if (!loaded || !*loaded) return fail("no state");
  auth::LoadedConnectionAuth out = std::move(**loaded);
  out.state.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
  out.state.auth->expires_at.reset();
  out.secret = auth::ConnectionSecretValue{};
  out.secret->access_token = "fresh-" + std::to_string(refreshes);
  return out;
}

TEST_F(ProviderPoolExecutorTest, OAuthRefreshesFirstAndOnceAfterAnUnauthorisedPage) {
  install_provider_pool_token_refresher(&counting_refresher);
  // The count also names the tokens, so it has to start at 0 for the fresh-1 and fresh-2 checks.
  refreshes = 0;
  StoredConnection c;
  c.instance_id = "app:coda";
  c.connector_id = "coda";
  c.auth_kind = "oauth";
  c.secret.access_token = "old";
  c.secret.refresh_token = "r";
  // An expiry long past makes the executor refresh before its first request, so the token "old" is
  // not sent.
  c.expires_at = "2001-01-01T00:00:00+00:00";
  c.base_url = provider_.origin();
  store(c);
  provider_.script("/docs", {401, "application/json", "{}"});
  provider_.script("/docs", {200, "application/json", docs(1)});
  auto result = run("coda", "doc.list", "{}", "oauth");
  ASSERT_TRUE(result) << result.error().text();
  // One refresh comes from the expiry and one from the 401, after which the same page is sent
  // again with the new token.
  EXPECT_EQ(refreshes, 2);
  auto requests = provider_.requests_to("/docs");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer fresh-1");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh-2");
  // The resent page is not refreshed again.
  provider_.script("/docs", {401, "application/json", "{}"});
  provider_.script("/docs", {403, "application/json", "{}"});
  auto refused = run("coda", "doc.list", "{}", "oauth");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("[provider_http_forbidden]"));
  // The second run adds two more: the stored state is still expired, and the 401 asks for another.
  // The 403 on the resent page adds none.
  EXPECT_EQ(refreshes, 4);
  // The installed refresher outlives the test, so it is removed here to keep later tests from
  // using the counting one.
  install_provider_pool_token_refresher(nullptr);
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
