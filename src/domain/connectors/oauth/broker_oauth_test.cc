// The OAuth broker client: settings from configuration and environment, URLs, the reading of
// replies and the two requests against a fake broker.
#include "domain/connectors/oauth/broker_oauth.h"

#include <gtest/gtest.h>

#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;

// Inherits `env_` from the shared environment fixture; the test of overrides sets and unsets
// broker variables through it.
class BrokerOAuthTest : public testing::TestEnvironment {
 protected:
  // Dereferences the parse result unchecked, so a test must hand in valid JSON text.
  static bj::value config(std::string_view text) { return *json::parse(text); }
  // Fixes the display name to "Acme", which is why the error texts expected below begin with that
  // word. The id defaults to "acme", the key the configuration samples use.
  Result<OAuthBrokerEndpoints> resolve(std::string_view text, std::string id = "acme") {
    return resolve_oauth_broker_endpoints(id, "Acme", config(text));
  }
};

TEST_F(BrokerOAuthTest, TheFirstConfigurationEntryDecidesEvenWhenEmpty) {
  // Two places hold an entry for "acme". The empty one under "appConnections" is taken, so the
  // false switch under "connectors" is not looked at and the default settings apply.
  auto e = resolve(
      R"({"appConnections":{"acme":{}},"connectors":{"acme":{"oauthBrokerEnabled":false}}})");
  ASSERT_TRUE(e) << e.error().text();
  // The chosen entry is empty, so the base URL falls back to the default for the id, and the start
  // URL is that base with "/start" added.
  EXPECT_EQ(e->base_url, default_oauth_broker_base_url("acme"));
  EXPECT_EQ(e->start_url, e->base_url + "/start");
  EXPECT_EQ(e->account_id, "default");
  // An entry of only a false switch holds no settings: it is no entry, and the broker stays on.
  EXPECT_TRUE(resolve(R"({"connectors":{"acme":{"oauthBrokerEnabled":false}}})"));
  // With "defaultAccount" beside the switch the entry does hold a setting. It now counts as an
  // entry, and its false switch is obeyed.
  EXPECT_EQ(resolve(R"({"connectors":{"acme":{"oauthBrokerEnabled":false,"defaultAccount":"a"}}})")
                .error()
                .text(),
            "Acme OAuth broker is disabled; use your own credentials instead.");
  // When both switches are present, "enabled" inside "oauthBroker" outranks the flat
  // "oauthBrokerEnabled": true against false leaves the broker on.
  EXPECT_TRUE(resolve(R"({"acme":{"oauthBroker":{"enabled":true},"oauthBrokerEnabled":false}})"));
  // A bare false in the place of the "oauthBroker" object does not turn the broker off, even in an
  // entry that holds another member.
  EXPECT_TRUE(resolve(R"({"acme":{"oauthBroker":false,"x":1}})"));
  // The default host depends on the id: "notion" is served from the main domain, "acme" from the
  // "oauth." subdomain, with the same path shape on both.
  EXPECT_EQ(default_oauth_broker_base_url("notion"), "https://nuvra.app/api/oauth/notion");
  EXPECT_EQ(default_oauth_broker_base_url("acme"), "https://oauth.nuvra.app/api/oauth/acme");
}

TEST_F(BrokerOAuthTest, OneUrlTextServesEveryEndpointAndTrailingSlashesGo) {
  // A plain string for "oauthBroker" is trimmed and used unchanged as the base, start and refresh
  // URL. No "/start" or "/refresh" is added, unlike with a base URL setting.
  auto e = resolve(R"({"apps":{"acme":{"oauthBroker":" https://b.example/x "}}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->base_url, "https://b.example/x");
  EXPECT_EQ(e->start_url, "https://b.example/x");
  EXPECT_EQ(e->refresh_url, "https://b.example/x");
  e = resolve(R"({"acme":{"oauthBrokerUrl":"https://b.example/base///","defaultAccount":"team"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->base_url, "https://b.example/base");
  EXPECT_EQ(e->exchange_url, "https://b.example/base/exchange");
  EXPECT_EQ(e->account_id, "team");
}

TEST_F(BrokerOAuthTest, EnvironmentOverridesAndUrlChecks) {
  env_.set("NUVRA_GOOGLE_DRIVE_OAUTH_BROKER_BASE_URL", "https://env.example/g");
  // A variable of blanks counts as unset. Were it taken as a value, it would compete with the base
  // URL set above.
  env_.set("NUVRA_GOOGLE_DRIVE_OAUTH_BROKER_URL", "   ");
  // This override is there to be refused. It shows that an endpoint from the environment goes
  // through the scheme check even when the base URL is good.
  env_.set("NUVRA_GOOGLE_DRIVE_OAUTH_BROKER_START_URL", "ftp://env.example/start");
  // The variable names above are built from this key: the id in upper case, with "-" turned into
  // "_".
  EXPECT_EQ(oauth_broker_env_key("google-drive"), "GOOGLE_DRIVE");
  // The configuration is an empty object, so whatever differs from the defaults comes from the
  // environment.
  auto e = resolve_oauth_broker_endpoints("google-drive", "Drive", bj::object());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Drive OAuth broker start URL must use http or https, not ftp");
  env_.unset("NUVRA_GOOGLE_DRIVE_OAUTH_BROKER_START_URL");
  e = resolve_oauth_broker_endpoints("google-drive", "Drive", bj::object());
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->refresh_url, "https://env.example/g/refresh");
  // Blanks are trimmed before the check, so two spaces report an empty URL and not an invalid one.
  // The second argument is the label that opens the message.
  EXPECT_EQ(validate_oauth_broker_url("  ", "X").error().text(), "X must not be empty");
  // Only the beginning is compared, which leaves the detail after the colon open.
  EXPECT_TRUE(
      validate_oauth_broker_url("not a url", "X").error().text().starts_with("X is invalid: "));
}

TEST_F(BrokerOAuthTest, TheStartUrlKeepsItsQueryAndFormEncodesThePairs) {
  OAuthBrokerEndpoints e;
  e.display_name = "Acme";
  // The start URL already has a query, so the first added pair must be joined with "&". A second
  // "?" would make the parameters part of the value of x.
  e.start_url = "https://b.example/start?x=1";
  auth::ConnectionPendingOAuthSession s;
  s.session_id = "s1";
  s.instance_id = "app:acme";
  // The space shows which encoding is used: form encoding turns "n 1" into "n+1", where plain
  // percent encoding would give "n%201".
  s.state_nonce = "n 1";
  auto url = build_oauth_broker_start_url(s, e, "http://localhost:1460/cb", {"a", "b"});
  ASSERT_TRUE(url) << url.error().text();
  // The whole text is compared, so the order of the pairs is fixed too. The two scopes are joined
  // by a space before encoding, which is how "a" and "b" become "a+b".
  EXPECT_EQ(*url,
            "https://b.example/start?x=1&state=n+1&session_id=s1&instance_id=app%3Aacme&"
            "desktop_redirect_uri=http%3A%2F%2Flocalhost%3A1460%2Fcb&client=nuvra-desktop&"
            "scope=a+b");
  // With no scopes the parameter is still sent, last and empty.
  url = build_oauth_broker_start_url(s, e, "r", {});
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->ends_with("&scope=")) << *url;
  // The callback is matched by its nonce, so a session without one is refused instead of producing
  // a URL with an empty state.
  s.state_nonce.clear();
  EXPECT_EQ(build_oauth_broker_start_url(s, e, "r", {}).error().text(),
            "Acme OAuth pending session is missing its state nonce");
}

TEST_F(BrokerOAuthTest, RepliesAreReadInOrder) {
  OAuthBrokerEndpoints e;
  e.display_name = "Acme";
  // This account id is the label a grant gets when the reply names no user or team, hence "acct"
  // in several rows.
  e.account_id = "acct";
  struct Case {
    long status;
    std::string body;
    std::string expected;  // an error text, or "ok:" + access token, token type, label
  };
  // The rows follow the order of the checks: HTTP status, JSON, a non-zero integer "code", a
  // non-empty "error", then the token itself. A "code" of 1.5 is no integer and is ignored, so
  // that token is accepted; a "code" of 0 means success and the token is read from "data". An
  // empty "error" is no error. An access token of blanks counts as missing, and " mac " is trimmed
  // to "mac".
  const Case cases[] = {
      {502, "  upstream down  ", "Acme OAuth broker returned HTTP 502: upstream down"},
      {502, "", "Acme OAuth broker returned HTTP 502"},
      {200, "<html>", "Parsing the Acme OAuth broker response failed: "},
      {200, R"({"code":4001})", "Acme OAuth broker returned error 4001: unknown broker error"},
      {200, R"({"code":-3,"message":"nope"})", "Acme OAuth broker returned error -3: nope"},
      {200, R"({"code":1.5,"access_token":"t"})", "ok:t Bearer acct"},
      {200, R"({"code":0,"data":{"accessToken":" t "}})", "ok:t Bearer acct"},
      {200, R"({"access_token":"t","accessToken":null})",
       "Parsing the Acme OAuth broker response failed: duplicate field `access_token`"},
      {200, R"({"expires_in":"3600"})", "Parsing the Acme OAuth broker response failed: "},
      // A key named twice in the token record is refused, enveloped or bare; the envelope's
      // own keys keep their last value.
      {200, R"({"code":0,"data":{"accessToken":"a","accessToken":"b"}})",
       "Parsing the Acme OAuth broker response failed: duplicate field `"},
      {200, R"({"scope":"a","access_token":"t","scope":"b"})",
       "Parsing the Acme OAuth broker response failed: duplicate field `scope`"},
      {200, R"({"code":1,"code":0,"data":{"accessToken":"t"}})", "ok:t Bearer acct"},
      {200, R"({"error":"","access_token":"t","user_id":"u1"})", "ok:t Bearer u1"},
      {200, R"({"error":"invalid_grant"})",
       "Acme OAuth broker returned error invalid_grant: unknown broker error"},
      {200, R"({"error":"x","message":"m"})", "Acme OAuth broker returned error x: m"},
      {200, R"({"access_token":"  "})", "Acme OAuth broker response is missing accessToken"},
      {200, R"({"access_token":"t","team_id":"team","token_type":" mac "})", "ok:t mac team"},
  };
  for (const Case& c : cases) {
    auto grant = read_oauth_broker_token_reply(c.status, c.body, e, std::nullopt);
    // The prefix of the expected text decides whether the row must succeed or fail.
    if (c.expected.starts_with("ok:")) {
      ASSERT_TRUE(grant) << c.body << ": " << grant.error().text();
      // Joins the three values into one text to compare with the row. A missing value becomes an
      // empty string, so it shows up as a mismatch and not as a bad access.
      EXPECT_EQ("ok:" + grant->secret.access_token.value_or("") + " " +
                    grant->token_type.value_or("") + " " + grant->account_label.value_or(""),
                c.expected)
          << c.body;
    } else {
      ASSERT_FALSE(grant) << c.body;
      // A prefix comparison, so that a row may stop before the JSON reader's own wording, as the
      // one for "<html>" does.
      EXPECT_TRUE(grant.error().text().starts_with(c.expected)) << grant.error().text();
    }
  }
}

TEST_F(BrokerOAuthTest, ScopesExpiryAndBaseUrlOfAGrant) {
  OAuthBrokerEndpoints e;
  e.display_name = "Acme";
  auto grant = read_oauth_broker_token_reply(
      200, R"({"access_token":"t","scope":"a \t b\u3000c","expires_in":0,"refresh_token":" "})", e,
      "https://fallback");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->scopes, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(grant->expires_at);
  EXPECT_FALSE(grant->secret.refresh_token);
  EXPECT_EQ(grant->base_url, "https://fallback");
  // When both forms are present the "scopes" list wins over the "scope" text, even when it is
  // empty. A "base_url" in the reply likewise wins over the fallback.
  grant = read_oauth_broker_token_reply(
      200, R"({"access_token":"t","scope":"a","scopes":[],"expires_in":60,"base_url":"https://x"})",
      e, "https://fallback");
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->scopes.empty());
  ASSERT_TRUE(grant->expires_at);
  // The time itself depends on when the test runs, so only its UTC offset is checked.
  EXPECT_TRUE(grant->expires_at->ends_with("+00:00"));
  EXPECT_EQ(grant->base_url, "https://x");
}

TEST_F(BrokerOAuthTest, ContextsCarryTheEndpointsToTheCallback) {
  OAuthBrokerEndpoints e;
  e.account_id = "a";
  e.base_url = "https://b";
  e.start_url = "https://b/s";
  e.exchange_url = "https://b/e";
  e.refresh_url = "https://b/r";
  const bj::object context = broker_pending_session_context(e, "http://localhost:1460/x");
  // Compares the exact JSON text, so both the key order and the account id's two places, at the
  // top and inside "broker", are fixed. The display name is not carried, which is why the reader
  // below is given it again.
  EXPECT_EQ(
      json::write(context),
      R"({"accountId":"a","broker":{"accountId":"a","baseUrl":"https://b","exchangeUrl":"https://b/e","refreshUrl":"https://b/r","startUrl":"https://b/s"},"redirectUri":"http://localhost:1460/x","transport":"broker"})");
  auto back = oauth_broker_endpoints_from_context("acme", "Acme", bj::value(context));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exchange_url, "https://b/e");
  EXPECT_FALSE(oauth_broker_endpoints_from_context("acme", "Acme", std::nullopt));
  // A context without the "broker" wrapper is read as well. Its base URL loses the trailing slash,
  // the other endpoints are derived from it, and the account falls back to "default".
  back = oauth_broker_endpoints_from_context("acme", "Acme",
                                             bj::value(bj::object{{"baseUrl", "https://c/"}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->start_url, "https://c/start");
  EXPECT_EQ(back->account_id, "default");
}

TEST_F(BrokerOAuthTest, ExchangeAndRefreshAgainstTheBroker) {
  // The steps build on one another: the start URL yields a code, the code is exchanged for a
  // grant, and the grant's refresh token is then used for the refresh.
  testing::FakeOAuthServer broker;
  OAuthBrokerEndpoints e;
  e.display_name = "Acme";
  e.account_id = "default";
  e.base_url = broker.origin() + "/api/oauth/acme";
  e.start_url = e.base_url + "/start";
  e.exchange_url = e.base_url + "/exchange";
  e.refresh_url = e.base_url + "/refresh";
  auth::ConnectionPendingOAuthSession s;
  s.session_id = "s1";
  s.instance_id = "app:acme";
  s.state_nonce = "nonce-1";
  auto start = build_oauth_broker_start_url(s, e, "http://localhost:1460/cb", {"read"});
  ASSERT_TRUE(start);
  testing::FollowedRedirect visit = broker.follow(*start);
  ASSERT_EQ(visit.authorize_status, 302);
  // Cuts out what lies between "code=" and "&state", so the redirect must give the code before the
  // state. With "code=" at 10 and "&state" at 18 the length is 18 - 10 - 5 = 3. The 5 is the
  // length of "code=".
  const std::string code =
      visit.location.substr(visit.location.find("code=") + 5,
                            visit.location.find("&state") - visit.location.find("code=") - 5);
  // The nonce, session id, instance id and redirect URI repeat those of the start request.
  auto grant = exchange_oauth_broker_code(
      e, {code, "nonce-1", "s1", "app:acme", "http://localhost:1460/cb"}, "https://official");
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->account_label, "Broker Account");
  // The fallback base URL is used, as the broker's reply supplies none of its own.
  EXPECT_EQ(grant->base_url, "https://official");
  ASSERT_TRUE(grant->secret.refresh_token);
  const auto sent = broker.requests_to("/api/oauth/acme/exchange");
  // Counted before the repeated exchange below, which sends another request to the same path.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(sent[0].header("user-agent"), "Nuvra/2.9.30");
  // The same code a second time is refused by the broker, with its code and message.
  EXPECT_EQ(exchange_oauth_broker_code(
                e, {code, "nonce-1", "s1", "app:acme", "http://localhost:1460/cb"}, std::nullopt)
                .error()
                .text(),
            "Acme OAuth broker returned error 4001: exchange refused");
  auto refreshed = request_oauth_broker_refresh(*grant->secret.refresh_token, e, std::nullopt);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  // A refresh must yield a new access token; a reply that echoed the old one would fail here.
  EXPECT_NE(refreshed->secret.access_token, grant->secret.access_token);
  // This refusal comes as an HTTP status, so the body is quoted as it is. The refused exchange
  // above came as an error code inside a successful reply.
  EXPECT_EQ(request_oauth_broker_refresh("unknown", e, std::nullopt).error().text(),
            R"(Acme OAuth broker returned HTTP 401: {"error":"invalid_grant"})");
  // Nothing listens: the send error names the URL and not the cause.
  e.refresh_url = "http://127.0.0.1:1/refresh";
  EXPECT_EQ(request_oauth_broker_refresh("r", e, std::nullopt).error().text(),
            "Could not reach the Acme OAuth broker: http://127.0.0.1:1/refresh");
}

}  // namespace
}  // namespace nuvra::domain::connectors::oauth
