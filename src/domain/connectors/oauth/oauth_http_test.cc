// The shared OAuth pieces: proxies, form encoding, expiry times and PKCE; and the Google and
// Feishu token requests against the fake provider.
#include "domain/connectors/oauth/oauth_http.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "domain/connectors/oauth/feishu_oauth.h"
#include "domain/connectors/oauth/google_oauth.h"
#include "storage_plane/state_layout.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;

class OAuthHttpTest : public testing::TestEnvironment {};

TEST_F(OAuthHttpTest, ProxyAddressesAndTheirErrors) {
  // An address without a scheme is read as plain HTTP and keeps its port.
  EXPECT_EQ(*normalize_proxy_address("proxy.local:3128"), "http://proxy.local:3128");
  // Only the SOCKS schemes get a port written in; the HTTPS address below comes back as it was
  // given.
  EXPECT_EQ(*normalize_proxy_address("socks5://proxy.local"), "socks5://proxy.local:1080");
  EXPECT_EQ(*normalize_proxy_address("https://p:8443"), "https://p:8443");
  EXPECT_FALSE(normalize_proxy_address("ftp://p:21"));
  InstallProxySettings settings;
  settings.proxy = "ftp://p:21";
  // Passes the settings directly, so the test needs no settings file in the state folder.
  auto client = OAuthHttpClient::build(kBrokerClientTexts, settings);
  ASSERT_FALSE(client);
  // The text must carry the address as configured and the label of the client family whose texts
  // were passed in.
  EXPECT_TRUE(
      client.error().text().starts_with("OAuth broker HTTP proxy is invalid (ftp://p:21): "))
      << client.error().text();
  // The general proxy has to be cleared first, or its check would fail before the HTTPS one is
  // reached and hide the text this part looks for.
  settings.proxy.reset();
  settings.https_proxy = "gopher://x";
  EXPECT_TRUE(OAuthHttpClient::build(kFeishuClientTexts, settings)
                  .error()
                  .text()
                  .starts_with("Feishu OAuth HTTPS 代理地址无效(gopher://x): "));
}

TEST_F(OAuthHttpTest, InstallationSettingsAreReadFromTheStateFolder) {
  // Before the file is written, reading must give empty settings and not an error.
  EXPECT_FALSE(read_install_proxy_settings().proxy);
  testing::write_file(storage_plane::state_path("install-settings.json"),
                      R"({"proxy":"  p:1  ","httpsProxy":" ","noProxy":"a,b","strictSsl":false})");
  // Covers the reading rules together: "  p:1  " is trimmed, a blank httpsProxy becomes absent,
  // and strictSsl false stays apart from absent. The address is still without a scheme here,
  // because normalizing is left to build.
  const InstallProxySettings s = read_install_proxy_settings();
  EXPECT_EQ(s.proxy, "p:1");
  EXPECT_FALSE(s.https_proxy);
  EXPECT_EQ(s.no_proxy, "a,b");
  EXPECT_EQ(s.strict_ssl, false);
}

TEST_F(OAuthHttpTest, AProxyOfTheInstallationCarriesTheRequest) {
  // The fake provider plays the proxy here. Names under ".invalid" never resolve, so the request
  // can only be seen if it was sent to the proxy.
  testing::FakeOAuthServer proxy;
  InstallProxySettings settings;
  settings.proxy = proxy.origin();
  // Only the general proxy is set, which is enough because the request below goes to a plain http
  // address.
  auto client = OAuthHttpClient::build(kGoogleClientTexts, settings);
  ASSERT_TRUE(client);
  (void)client->send(client->request("GET", "http://token.example.invalid/path"));
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A client sends the full address as the request target only when it talks to a proxy; a direct
  // request would show just "/path".
  EXPECT_EQ(seen[0].target, "http://token.example.invalid/path");
  EXPECT_EQ(seen[0].header("user-agent"), "Nuvra/2.9.30");
}

TEST_F(OAuthHttpTest, FormEncodingExpiryAndPkce) {
  // Form encoding differs from plain percent encoding: a blank becomes "+", "*" stays and "~" is
  // encoded. The accented letter is two bytes in UTF-8 and so gives two escapes, %C3%A9.
  EXPECT_EQ(form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  // An empty value keeps its "=", and names are encoded just as values are.
  EXPECT_EQ(form_body({{"x", "1"}, {"y z", ""}}), "x=1&y+z=");
  // Fixes the time at midnight of New Year, so the expected expiry texts are exact and the
  // negative count has to cross into the year before.
  ManualClock clock(*parse_rfc3339("2026-01-01T00:00:00Z"));
  ScopedClockForTesting installed(clock);
  EXPECT_EQ(token_expires_at(3600), "2026-01-01T01:00:00+00:00");
  EXPECT_EQ(token_expires_at(-60), "2025-12-31T23:59:00+00:00");
  EXPECT_FALSE(token_expires_at(std::nullopt));
  // A count this large must give no time at all instead of a wrapped one.
  EXPECT_FALSE(token_expires_at(INT64_MAX));
  auto verifier = random_token();
  ASSERT_TRUE(verifier);
  // 32 bytes make 44 base64 characters, the last of them "=" padding; without it 43 remain, the
  // shortest verifier RFC 7636 allows.
  EXPECT_EQ(verifier->size(), 43u);
  // None of the three characters that base64url replaces or drops may be left.
  EXPECT_EQ(verifier->find_first_of("+/="), std::string::npos);
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// Sends the Google and Feishu requests to one local fake provider by way of the address overrides.
// googletest builds a new fixture for each test, so the provider's clients, scripted replies and
// request counts start afresh.
class TokenRequestTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // "cid" is registered with a secret and "public" without one. The refusal test relies on this
    // when it sends "cid" alone.
    provider_.add_client("cid", "csecret");
    provider_.add_client("public");
    // This override replaces the whole endpoint and so needs its path, whereas the others take an
    // origin to which paths are added.
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", provider_.origin() + "/token");
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_FEISHU_OPEN_API", provider_.origin());
    env_.set("NUVRA_ENDPOINT_FEISHU_ACCOUNTS", provider_.origin());
  }
  // A code the provider issued for this client and redirect, with the S256 challenge of
  // `verifier`.
  std::string code_for(const std::string& client, const std::string& redirect,
                       const std::string& verifier, const std::string& scope = "") {
    // The redirect and the scope hold characters that would break the query and are encoded. The
    // challenge is base64url already and goes in as it is.
    const std::string url = provider_.origin() + "/o/oauth2/v2/auth?client_id=" + client +
                            "&redirect_uri=" + form_encode(redirect) +
                            "&state=s&scope=" + form_encode(scope) +
                            "&code_challenge=" + pkce_s256_challenge(verifier);
    // Takes the raw answer, since the code is in the redirect address that the provider sends
    // back, not in a page.
    const std::string answer = testing::http_get_raw(url);
    const std::size_t at = answer.find("code=");
    // Skips the five characters of "code=" and stops at the next "&". With "code=" at 10 and "&"
    // at 18, it takes three characters from position 15.
    return answer.substr(at + 5, answer.find('&', at) - at - 5);
  }
  testing::FakeOAuthServer provider_;
};

TEST_F(TokenRequestTest, AGoogleCodeExchangeWithTheGmailProfile) {
  // The same verifier must serve both steps: its challenge goes with the code request and the
  // verifier itself with the exchange.
  const std::string verifier = *random_token();
  // The data() call is sound here because the constant views a whole string literal, which ends in
  // a null character.
  const std::string code = code_for("cid", "http://localhost:1457/cb", verifier,
                                    google_scope("gmail.readonly") + " " + kGmailFullScope.data());
  // The blanks around the address are there to show that the profile's e-mail is trimmed before it
  // enters the grant.
  provider_.set_gmail_address(" me@example.com ");
  GoogleOAuthClient client{"default", "cid", "csecret"};
  FormPairs form = {{"grant_type", "authorization_code"},
                    {"client_id", "cid"},
                    {"code", code},
                    {"redirect_uri", "http://localhost:1457/cb"},
                    {"code_verifier", verifier},
                    {"client_secret", "csecret"}};
  auto grant = google_oauth_token_request(form, std::nullopt, client, {});
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->account_email, "me@example.com");
  EXPECT_EQ(grant->scopes,
            (std::vector<std::string>{"https://mail.google.com/", google_scope("gmail.readonly")}));
  EXPECT_EQ(grant->secret.oauth_client_id, "cid");
  EXPECT_EQ(grant->token_type, "Bearer");
  // The base address follows the override set in SetUp, not the published one.
  EXPECT_EQ(grant->base_url, provider_.origin());
  // Has to stop the test when the token is absent, because it is dereferenced for the refresh
  // below.
  ASSERT_TRUE(grant->secret.refresh_token);
  // A refresh keeps the refresh token it sent when the reply carries none.
  auto refreshed = refresh_google_oauth_token(*grant->secret.refresh_token, client, {"a b", ""});
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->secret.refresh_token, grant->secret.refresh_token);
  EXPECT_EQ(refreshed->scopes, (std::vector<std::string>{"a", "b"}));
  // Neither "a" nor "b" is a Gmail scope, and the refreshed grant holds no e-mail.
  EXPECT_FALSE(refreshed->account_email);
  const auto sent = provider_.requests_to("/token");
  // One request for the code exchange and one for the refresh; a silent retry would raise the
  // count.
  ASSERT_EQ(sent.size(), 2u);
  // Compares the whole body, which fixes the order of the pairs as well as their values. The token
  // is encoded here too, as it may hold reserved characters.
  EXPECT_EQ(sent[1].body, "grant_type=refresh_token&client_id=cid&refresh_token=" +
                              form_encode(*grant->secret.refresh_token) + "&client_secret=csecret");
}

TEST_F(TokenRequestTest, GoogleRefusalsAndTheirTexts) {
  // Leaves out the secret that "cid" was registered with, so the provider itself refuses the first
  // request, before any reply is scripted.
  GoogleOAuthClient client{"default", "cid", std::nullopt};
  FormPairs form = {{"grant_type", "authorization_code"}, {"client_id", "cid"}, {"code", "x"}};
  EXPECT_TRUE(google_oauth_token_request(form, std::nullopt, client, {})
                  .error()
                  .text()
                  .starts_with("Google rejected the token exchange because this OAuth client "
                               "requires a client secret."));
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // An empty expected text marks the reply that must be accepted. The case with status 200, an
  // error and a token shows that the error wins.
  const Case cases[] = {
      {500, "", "Google OAuth token 失败: HTTP 500 Internal Server Error"},
      {400, R"({"error":"invalid_grant"})",
       R"(Google OAuth token 失败: HTTP 400 Bad Request {"error":"invalid_grant"})"},
      // The reply's words are kept as they are.
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       R"(Google OAuth token 失败: HTTP 400 Bad Request {"error":"invalid_grant",)"
       R"("error_description":"Token has been expired or revoked."})"},
      {200, R"({"error":"denied","access_token":"t"})",
       "Google OAuth token 返回错误 denied: unknown Google OAuth error"},
      {200, R"({"error":"","access_token":" t ","expires_in":3600})", ""},
      {200, R"({"access_token":"  "})", "Google OAuth token 响应缺少 access_token"},
      {200, R"({"access_token":"t"} x)", "解析 Google OAuth token 响应失败: "},
  };
  for (const Case& c : cases) {
    // Scripts a reply for each round, so the outcome depends on the status and body of the case
    // and not on the made-up code in the form.
    provider_.script("/token", {c.status, "application/json", c.body});
    auto grant = google_oauth_token_request(form, std::nullopt, client, {});
    if (c.expected.empty()) {
      ASSERT_TRUE(grant) << c.body;
      EXPECT_EQ(grant->secret.access_token, "t");
      // The reply names no scope and the fallback list passed in is empty, so the default scopes
      // are used.
      EXPECT_EQ(grant->scopes, default_google_scopes());
      EXPECT_FALSE(grant->secret.refresh_token);
      continue;
    }
    ASSERT_FALSE(grant) << c.body;
    EXPECT_TRUE(grant.error().text().starts_with(c.expected)) << grant.error().text();
  }
  // Points at a loopback port where no server is expected, which brings about a connection failure
  // without leaving the machine.
  env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", "http://127.0.0.1:1/token");
  EXPECT_TRUE(google_oauth_token_request(form, std::nullopt, client, {})
                  .error()
                  .text()
                  .ends_with("连接建立失败。请检查 Google API 是否可达、HTTP/HTTPS "
                             "代理是否正确，以及代理证书是否需要关闭 strict SSL。"));
}

TEST_F(TokenRequestTest, GoogleScopeAndProfileRules) {
  // Repeated blanks make no empty scopes, the duplicate "a" is dropped, and the result is sorted.
  EXPECT_EQ(parse_google_scopes("b a  a"), (std::vector<std::string>{"a", "b"}));
  // One entry may hold several scopes, and empty entries add nothing. Only when nothing is left do
  // the defaults apply, as the next line shows.
  EXPECT_EQ(google_fallback_scopes({"x y", ""}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(google_fallback_scopes({}), default_google_scopes());
  EXPECT_FALSE(has_gmail_scope({google_scope("drive.readonly")}));
  // Refused are two "@" signs, a blank inside, an empty part on either side of the "@", and an
  // address of 256 characters.
  for (const std::string& bad :
       std::vector<std::string>{"a@b@c", "a b@c", "@b", "b@", std::string(250, 'a') + "@b.com"}) {
    EXPECT_FALSE(gmail_profile_email(bj::object{{"emailAddress", bad}})) << bad;
  }
  // Blanks around the address are trimmed, unlike the inner blank refused above; a domain without
  // a dot passes.
  EXPECT_EQ(gmail_profile_email(bj::object{{"emailAddress", " a@b "}}), "a@b");
}

TEST_F(TokenRequestTest, GoogleClientsFromTheConfiguration) {
  auto config = [](std::string_view t) { return *json::parse(t); };
  auto client = resolve_google_oauth_client(
      config(
          R"({"appConnections":{"google":{"clientId":"c1","clientSecret":"s1","accountId":"a"}}})"),
      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->client_id, "c1");
  EXPECT_EQ(client->client_secret, "s1");
  EXPECT_EQ(client->account_id, "a");
  // An entry that only says "enabled": false counts as no configuration. With no google entry at
  // all, as in the next check, the search goes on and ends at the missing client ID.
  EXPECT_EQ(resolve_google_oauth_client(config(R"({"google":{"enabled":false}})"), std::nullopt,
                                        std::nullopt, std::nullopt)
                .error()
                .text(),
            "Google app connection configuration is missing.");
  EXPECT_EQ(resolve_google_oauth_client(config("{}"), std::nullopt, std::nullopt, std::nullopt)
                .error()
                .text(),
            "Google OAuth clientId is missing.");
  // Refused even when the configuration holds a client id.
  EXPECT_TRUE(resolve_google_oauth_client(config(R"({"google":{"clientId":"c"}})"), std::nullopt,
                                          "s", std::nullopt)
                  .error()
                  .text()
                  .starts_with("Google OAuth client secret requires its matching client ID."));
  // The mask is recognised even though a client ID is given with it, so a copied placeholder never
  // gets as far as a token request.
  EXPECT_TRUE(resolve_google_oauth_client(config("{}"), "id", "****abcd", std::nullopt)
                  .error()
                  .text()
                  .starts_with("Google Cloud shows only a masked client secret."));
  // An explicit id takes the explicit secret only; a stored id its stored secret.
  client = resolve_google_oauth_client(config(R"({"google":{"clientSecret":"cfg"}})"), "id",
                                       std::nullopt, std::nullopt);
  // The configured secret "cfg" must not be paired with an ID that was passed in, since it may
  // belong to another client.
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->client_secret);
  auth::ConnectionSecretValue stored;
  stored.oauth_client_id = "stored";
  stored.oauth_client_secret = "stored-secret";
  // The configuration has a secret but no ID. The stored ID must bring its own stored secret and
  // not pick up "cfg".
  client = resolve_google_oauth_client(config(R"({"google":{"clientSecret":"cfg"}})"), std::nullopt,
                                       std::nullopt, stored);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->client_id, "stored");
  EXPECT_EQ(client->client_secret, "stored-secret");
}

TEST_F(TokenRequestTest, GoogleClientResolutionStepsComeInTheirOrder) {
  ::setenv("NUVRA_TEST_GOOGLE_CLIENT_ID", "env-id", 1);
  ::setenv("NUVRA_TEST_GOOGLE_CLIENT_SECRET", "env-secret", 1);
  const std::string missing_config = "Google app connection configuration is missing.";
  const std::string missing_id = "Google OAuth clientId is missing.";
  const std::string masked = "Google Cloud shows only a masked client secret.";
  const std::string unmatched = "Google OAuth client secret requires its matching client ID.";
  // Each case gives a configuration, the two overrides and whether a stored secret exists, and
  // names either the error or the resolved client.
  struct Case {
    const char* name;
    const char* config;
    std::optional<std::string> id;
    std::optional<std::string> secret;
    bool stored;
    std::string want;  // an error's beginning, or "id|secret|account"
  };
  // Several cases hold two faults at once, and the error they expect shows which check runs first.
  // An empty entry and a missing ID are each reported before an unmatched secret, and so is a
  // masked one. An empty appConnections entry also hides a full google entry instead of falling
  // through to it.
  const Case cases[] = {
      {"empty entry before the unmatched secret", R"({"google":{"enabled":false}})", std::nullopt,
       "s", false, missing_config},
      {"an empty entry wins over a later full one",
       R"({"appConnections":{"google":{}},"google":{"clientId":"c"}})", std::nullopt, std::nullopt,
       false, missing_config},
      // A blank id override still counts as entering own credentials.
      {"blank id override passes the empty entry", R"({"google":{}})", "  ", std::nullopt, false,
       missing_id},
      {"no id before the unmatched secret", "{}", std::nullopt, "s", false, missing_id},
      {"masked unmatched secret is masked first", R"({"google":{"clientId":"c"}})", std::nullopt,
       "****abcd", false, masked},
      {"three asterisks are a secret", "{}", "id", "***", false, "id|***|default"},
      {"masked configured secret", R"({"google":{"clientId":"c","clientSecret":"****x"}})",
       std::nullopt, std::nullopt, false, masked},
      {"values from the environment",
       R"({"google":{"clientId":{"source":" ENV ","id":"NUVRA_TEST_GOOGLE_CLIENT_ID"},
           "oauthClientSecret":{"source":"env","id":"NUVRA_TEST_GOOGLE_CLIENT_SECRET"}}})",
       std::nullopt, std::nullopt, false, "env-id|env-secret|default"},
      {"an unset variable is no value",
       R"({"google":{"clientId":{"source":"env","id":"NUVRA_TEST_GOOGLE_UNSET"},
           "oauthClientId":"later"}})",
       std::nullopt, std::nullopt, false, "later|-|default"},
      {"absent entry with a stored id", "{}", std::nullopt, std::nullopt, true,
       "stored|stored-secret|default"},
  };
  auth::ConnectionSecretValue stored;
  stored.oauth_client_id = "stored";
  stored.oauth_client_secret = "stored-secret";
  for (const Case& c : cases) {
    // Adds the case name to each failure inside the loop, as the checks below would not tell which
    // row they came from.
    SCOPED_TRACE(c.name);
    // Wraps the shared stored secret only for the rows that ask for it; the others pass none.
    auto client = resolve_google_oauth_client(*json::parse(c.config), c.id, c.secret,
                                              c.stored ? std::optional(stored) : std::nullopt);
    // The "|" separator tells the two kinds of expectation apart, so no error text in the table
    // may contain one.
    if (c.want.find('|') == std::string::npos) {
      ASSERT_FALSE(client);
      EXPECT_TRUE(client.error().text().starts_with(c.want)) << client.error().text();
    } else {
      ASSERT_TRUE(client) << client.error().text();
      // Joins the three parts for a single comparison and writes "-" for an absent secret, so
      // "later|-|default" means an ID without one.
      EXPECT_EQ(
          client->client_id + "|" + client->client_secret.value_or("-") + "|" + client->account_id,
          c.want);
    }
  }
  ::unsetenv("NUVRA_TEST_GOOGLE_CLIENT_ID");
  ::unsetenv("NUVRA_TEST_GOOGLE_CLIENT_SECRET");
}

TEST_F(TokenRequestTest, AFeishuCodeExchangeAndItsReplies) {
  const std::string verifier = *random_token();
  // Uses the client registered without a secret, with a redirect that the exchange below repeats
  // exactly.
  const std::string code = code_for("public", "http://localhost:1456/cb", verifier);
  FeishuAppCredentials app{"default", "public", "app-secret", std::nullopt};
  // The fake's public client takes no secret, so the app secret is left out of this body.
  bj::object body{{"grant_type", "authorization_code"},
                  {"client_id", "public"},
                  {"code", code},
                  {"redirect_uri", "http://localhost:1456/cb"},
                  {"code_verifier", verifier},
                  {"scope", "offline_access"}};
  // Unlike the Google exchange, which sends form pairs, this one takes a JSON object, and the
  // content type checked below goes with it.
  auto grant = feishu_oauth_token_request(std::nullopt, body, app);
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->open_id, "ou_fake");
  // With no other name to show, the label is the same as the open ID.
  EXPECT_EQ(grant->account_label, "ou_fake");
  EXPECT_EQ(grant->scopes, std::vector<std::string>{"offline_access"});
  EXPECT_TRUE(grant->refresh_expires_at);
  EXPECT_EQ(grant->base_url, provider_.origin());
  const auto sent = provider_.requests_to("/open-apis/authen/v2/oauth/token");
  // The exchange makes exactly one request to the token path, so the header check below looks at
  // the right one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("content-type"), "application/json; charset=utf-8");
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A reply with an error but no code is reported with code 0. The accepted case has its token
  // inside "data".
  const Case cases[] = {
      {500, "", "Feishu OAuth token 失败: HTTP 500 Internal Server Error"},
      {200, R"({"code":99991,"msg":"bad app"})", "Feishu OAuth token 返回错误 99991: bad app"},
      {200, R"({"error":"invalid_grant"})", "Feishu OAuth token 返回错误 0: invalid_grant"},
      {200, R"({"code":0,"data":{"access_token":"t","expires_in":60.5}})", ""},
      {200, R"({"code":0})", "Feishu OAuth token 响应缺少 access_token"},
  };
  for (const Case& c : cases) {
    provider_.script("/open-apis/authen/v2/oauth/token", {c.status, "application/json", c.body});
    // The body is reused although its code has been spent, because the scripted reply settles the
    // outcome.
    auto r = feishu_oauth_token_request(std::nullopt, body, app);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->secret.access_token, "t");
      // The lifetime of 60.5 is not a whole number: the token is still accepted, but no expiry
      // time is made up from it.
      EXPECT_FALSE(r->expires_at);
      continue;
    }
    ASSERT_FALSE(r);
    // Compares the whole text, so an addition at its end would fail as well.
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST_F(TokenRequestTest, FeishuAppsAndBases) {
  auto config = [](std::string_view t) { return *json::parse(t); };
  // A channel entry that holds nothing but "enabled": false is treated as missing, the same rule
  // as for Google.
  EXPECT_EQ(load_feishu_app_credentials(config(R"({"channels":{"feishu":{"enabled":false}}})"))
                .error()
                .text(),
            "Feishu channel configuration is missing.");
  env_.set("FEISHU_SECRET_FOR_TEST", "from-env");
  // No default account is named, and "a" is chosen although "b" is written first. The account has
  // no secret of its own and takes the channel's, whose source " ENV " is accepted despite its
  // blanks and capitals.
  auto app = load_feishu_app_credentials(config(R"({"channels":{"feishu":{"accounts":{
      "b":{"appId":"id-b"},"a":{"appId":" id-a ","domain":" lark "}},
      "appSecret":{"source":" ENV ","id":"FEISHU_SECRET_FOR_TEST"}}}})"));
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(app->account_id, "a");
  EXPECT_EQ(app->app_id, "id-a");
  EXPECT_EQ(app->app_secret, "from-env");
  EXPECT_EQ(app->domain, "lark");
  // An app ID alone is not enough; the error names the missing half of the pair.
  EXPECT_EQ(load_feishu_app_credentials(config(R"({"channels":{"feishu":{"appId":"x"}}})"))
                .error()
                .text(),
            "Feishu appSecret is missing.");
  // A blank defaultAccount or domain is passed over as an absent one.
  auto blanks = load_feishu_app_credentials(config(R"({"channels":{"feishu":{
      "defaultAccount":"  ","domain":"lark","accounts":{
      "b":{"appId":"id-b","appSecret":"s","domain":" "},"c":{"appId":"id-c"}}}}})"));
  ASSERT_TRUE(blanks) << blanks.error().text();
  // The blank default is passed over and "b" is taken, and its blank domain gives way to the
  // channel's "lark".
  EXPECT_EQ(blanks->account_id, "b");
  EXPECT_EQ(blanks->domain, "lark");
  auto none = load_feishu_app_credentials(config(
      R"({"channels":{"feishu":{"defaultAccount":"","domain":"","appId":"i","appSecret":"s"}}})"));
  ASSERT_TRUE(none) << none.error().text();
  // Without an accounts object the channel entry itself supplies the app, under the name
  // "default".
  EXPECT_EQ(none->account_id, "default");
  EXPECT_EQ(none->domain, std::nullopt);
  // The override has to go, or each result below would be the fake provider's address.
  env_.unset("NUVRA_ENDPOINT_FEISHU_OPEN_API");
  // Blanks around the domain are ignored but its case counts: "Lark" is not recognised and gets
  // the Feishu address.
  EXPECT_EQ(feishu_open_api_base_url(" lark "), "https://open.larksuite.com");
  EXPECT_EQ(feishu_open_api_base_url("Lark"), "https://open.feishu.cn");
  // A full address is used as the base, with all of its trailing slashes removed.
  EXPECT_EQ(feishu_open_api_base_url("https://self.example///"), "https://self.example");
}

}  // namespace
}  // namespace nuvra::domain::connectors::oauth
