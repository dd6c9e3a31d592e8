// Managed OAuth modes and the Notion and Vercel adapters against the loopback OAuth fake.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/managed_oauth/managed_oauth.h"
#include "domain/connectors/oauth/notion_oauth.h"
#include "domain/connectors/oauth/vercel_oauth.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;
using namespace managed_oauth;
using testing::FakeOAuthServer;
using testing::OAuthScriptedReply;

// Checks how the variable adds broker providers, and that a provider with a descriptor of its own
// is not changed by being listed there.
TEST(ManagedOAuthModes, DescriptorsByProviderAndTheVariable) {
  testing::ScopedEnv env;
  // The list mixes spaces, a tab and empty entries on purpose: names are trimmed and empty entries
  // add nothing.
  env.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", " acme ,\tzeta ,, ,notion");
  for (std::string_view id : {"acme", "zeta"}) {
    auto d = managed_oauth_descriptor_for(id);
    ASSERT_TRUE(d) << id;
    EXPECT_EQ(d->broker_adapter_id, "nuvra_broker_v1");
    EXPECT_TRUE(provider_uses_managed_broker(id));
  }
  // Trimming applies to the names in the variable, not to the id asked for, which must match
  // exactly in case and spacing.
  EXPECT_FALSE(managed_oauth_descriptor_for("Acme"));
  EXPECT_FALSE(managed_oauth_descriptor_for("acme "));
  // notion is in the list as well, yet it keeps its own adapter and does not count as a provider
  // of the general broker.
  EXPECT_EQ(managed_oauth_descriptor_for("notion")->broker_adapter_id, "notion_broker_v1");
  EXPECT_FALSE(provider_uses_managed_broker("notion"));
  env.unset("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS");
  // The lookup follows the variable's current value, so acme is gone as soon as it is unset.
  EXPECT_FALSE(managed_oauth_descriptor_for("acme"));
  // The byte 0xff can never occur in UTF-8. It spoils the whole variable, so even the well-formed
  // entry acme is not recognised.
  env.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "acme,\xff");
  EXPECT_FALSE(is_managed_oauth_broker_provider("acme"));
}

TEST(ManagedOAuthModes, JsonFormAndMerge) {
  const bj::value notion = managed_oauth_descriptor_json(*managed_oauth_descriptor_for("notion"));
  // The whole object is compared, so a member that is added, dropped or renamed fails the test,
  // not just a changed value.
  EXPECT_EQ(notion, bj::parse(R"({"managedOAuth":{"availability":"production",
      "connectEnabled":true,"brokerAdapterId":"notion_broker_v1","supportedCustody":["local"],
      "defaultCustody":"local","rawCredentialsIncluded":false},
      "advancedAuth":{"enabled":true,"deliveryModes":["byo_oauth"]},
      "defaultAuthMode":"managed_oauth"})"));
  const bj::value vercel = managed_oauth_descriptor_json(*managed_oauth_descriptor_for("vercel"));
  // Vercel differs from Notion in its advanced mode: it offers an API credential where Notion
  // offers the user's own OAuth app.
  EXPECT_EQ(vercel.at("advancedAuth"),
            bj::parse(R"({"enabled":true,"deliveryModes":["api_credential"]})"));
  // Google stays unavailable here: not production, so never connectable.
  const bj::value google = managed_oauth_descriptor_json(*managed_oauth_descriptor_for("google"));
  EXPECT_EQ(google.at("managedOAuth").at("connectEnabled"), bj::value(false));

  // A complete contract that is not production is not connectable; an incomplete production
  // one is not either.
  ManagedOAuthDescriptor beta = *managed_oauth_descriptor_for("notion");
  // Starting from the Notion descriptor and changing just the availability shows that this field
  // alone turns connectEnabled off.
  beta.availability = ManagedOAuthAvailability::kPrivateBeta;
  EXPECT_EQ(managed_oauth_descriptor_json(beta).at("managedOAuth").at("connectEnabled"),
            bj::value(false));
  ManagedOAuthDescriptor incomplete = *managed_oauth_descriptor_for("notion");
  incomplete.supported_custody.clear();
  // With no supported custody the contract check gives its reason code, and the JSON form has no
  // custody to name as default, so it writes null.
  EXPECT_EQ(managed_oauth_contract_error(incomplete),
            "managed_oauth_production_contract_incomplete");
  EXPECT_EQ(managed_oauth_descriptor_json(incomplete).at("managedOAuth").at("defaultCustody"),
            bj::value(nullptr));
  ManagedOAuthDescriptor bad_default = *managed_oauth_descriptor_for("notion");
  // The rest of the descriptor stays valid, so the error code can come only from the default mode.
  bad_default.default_auth_mode = ConnectionAuthMode::kNoAuth;
  EXPECT_EQ(managed_oauth_contract_error(bad_default), "managed_oauth_default_mode_invalid");

  // The manifest already has a managedOAuth member of another type. The merge must replace it with
  // the descriptor's object and leave id alone.
  bj::value manifest = bj::parse(R"({"id":"x","managedOAuth":"old"})");
  insert_managed_oauth_descriptor(manifest, *managed_oauth_descriptor_for("vercel"));
  EXPECT_EQ(manifest.at("id"), bj::value("x"));
  EXPECT_EQ(manifest.at("managedOAuth").at("brokerAdapterId"), bj::value("vercel_broker_v1"));
  // A manifest that is not an object has no place for members, so an array or a string must come
  // back unchanged.
  for (const char* text : {R"([1,2])", R"("text")"}) {
    bj::value other = bj::parse(text);
    insert_managed_oauth_descriptor(other, *managed_oauth_descriptor_for("vercel"));
    EXPECT_EQ(other, bj::parse(text));
  }
}

// Shared set-up for the Notion and Vercel tests: one loopback server plays both the provider and
// the brokers, and one pending session supplies the ids and the state nonce the adapters send.
class NotionVercelAdapters : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Sends Notion API calls to the loopback server, so the tests need no network. The Vercel
    // address is never called here; it just has to show up as the grant's base_url.
    env_.set("NUVRA_ENDPOINT_NOTION_API", server_.origin());
    env_.set("NUVRA_ENDPOINT_VERCEL_API", "https://vercel.example");
    session_.session_id = "sess-1";
    session_.instance_id = "app:notion";
    // The nonce is sent as state. Tests that need a session without one clear it, and address
    // building must then fail.
    session_.state_nonce = "nonce-1";
  }
  // Scripts the server's answer for one path. The tests call it before the exchange or refresh
  // that is to receive the answer.
  void reply(std::string path, int status, std::string body) {
    OAuthScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    server_.script(std::move(path), std::move(r));
  }
  // Settings with the user's own client: the code is exchanged at Notion's token endpoint with the
  // id and secret.
  NotionOAuthSettings direct() const {
    return NotionOAuthSettings{"http://127.0.0.1:7777/connections/notion/oauth/callback",
                               NotionDirectSettings{"default", "nid", "nsecret"}};
  }
  // Settings for the broker route. All its addresses are on the loopback server, and the
  // connection name "work" differs from "default" so that the label fallback can be recognised.
  NotionOAuthSettings broker() const {
    return NotionOAuthSettings{
        "http://127.0.0.1:7777/connections/notion/oauth/callback",
        NotionBrokerSettings{"work", server_.origin() + "/api/oauth/notion",
                             server_.origin() + "/api/oauth/notion/start",
                             server_.origin() + "/api/oauth/notion/exchange"}};
  }
  FakeOAuthServer server_;
  auth::ConnectionPendingOAuthSession session_;
};

TEST_F(NotionVercelAdapters, NotionDirectExchange) {
  // The token has spaces around it in the reply, and the grant must hold it trimmed, as "ntok".
  reply("/v1/oauth/token", 200,
        R"({"access_token":" ntok ","token_type":"bearer","workspace_id":"w1",
            "owner":{"user":{"id":"u1","person":{"email":"a@example.com"}}}})");
  auto grant = exchange_notion_authorization_code(direct(), "code-1", session_);
  ASSERT_TRUE(grant) << grant.error().message;
  const auto sent = server_.requests_to("/v1/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  // The client id and secret travel in the Basic header, joined by a colon. The comparison of the
  // full body below shows that they are not repeated there.
  EXPECT_EQ(sent[0].header("authorization"), "Basic " + base64_encode("nid:nsecret"));
  EXPECT_EQ(sent[0].header("notion-version"), "2022-06-28");
  EXPECT_EQ(bj::parse(sent[0].body),
            bj::parse(R"({"grant_type":"authorization_code","code":"code-1",
                "redirect_uri":"http://127.0.0.1:7777/connections/notion/oauth/callback"})"));
  EXPECT_EQ(grant->secret.access_token, "ntok");
  EXPECT_EQ(grant->token_type, "bearer");
  EXPECT_EQ(grant->account_label, "default");
  // Notion's reply is mapped onto the general grant: the owner's person email becomes the account
  // email, the workspace id becomes open_id and the user id becomes union_id.
  EXPECT_EQ(grant->account_email, "a@example.com");
  EXPECT_EQ(grant->open_id, "w1");
  EXPECT_EQ(grant->union_id, "u1");
  EXPECT_EQ(grant->base_url, server_.origin());
  EXPECT_TRUE(grant->scopes.empty());
  // The reply had no refresh token, and the grant must leave it unset rather than hold an empty
  // text.
  EXPECT_FALSE(grant->secret.refresh_token);
}

TEST_F(NotionVercelAdapters, NotionExchangeFailuresAreOneSentence) {
  // Each failing reply must give this same sentence and number, so details of the reply, such as
  // the description that mentions nsecret, do not reach the caller.
  const OAuthAdapterError failed{"Notion authorization could not be completed.", 6};
  // An error member wins over a token in the same reply, and a blank or non-string token counts as
  // none. A refused status and a body that is not JSON end the same way.
  const std::vector<std::pair<int, std::string>> direct_cases = {
      {200, R"({"access_token":"tok","error":"invalid_grant"})"},
      {200, R"({"access_token":"   "})"},
      {200, R"({"access_token":5})"},
      {400, R"({"error":"invalid_client","error_description":"nsecret is wrong"})"},
      {200, "not json"},
  };
  for (const auto& [status, body] : direct_cases) {
    reply("/v1/oauth/token", status, body);
    auto grant = exchange_notion_authorization_code(direct(), "c", session_);
    ASSERT_FALSE(grant) << body;
    EXPECT_EQ(grant.error(), failed) << body;
  }
  // Broker replies add an envelope: a code other than 0 fails even when data holds a token, and so
  // does an error inside data. An array is no usable reply either.
  const std::vector<std::string> broker_cases = {
      R"({"code":1001,"data":{"accessToken":"tok"}})",
      R"({"code":0,"data":{"accessToken":"tok","error":"denied"}})",
      R"([1])",
  };
  for (const std::string& body : broker_cases) {
    reply("/api/oauth/notion/exchange", 200, body);
    auto grant = exchange_notion_authorization_code(broker(), "c", session_);
    ASSERT_FALSE(grant) << body;
    EXPECT_EQ(grant.error(), failed) << body;
  }
  // Refreshing takes no arguments and reports that the account must be reconnected, while revoking
  // reports success.
  EXPECT_EQ(
      refresh_notion_authorization().error(),
      (OAuthAdapterError{
          "Notion authorization cannot be refreshed. Reconnect the account to continue.", 7}));
  EXPECT_TRUE(revoke_notion_authorization());
}

// Checks that the broker's reply is read from data or from the top level, with camelCase or
// snake_case names, and where label, email and base address come from.
TEST_F(NotionVercelAdapters, NotionBrokerReplies) {
  struct Case {
    std::string body;
    std::optional<std::string> email;
    std::string label;
    // "SERVER" stands for the loopback server's origin, which the table cannot spell out as a
    // constant.
    std::string base;
  };
  // The first case takes its label from the workspace name. The second names neither label nor
  // workspace, so the connection name "work" is used, and its blank baseUrl counts as absent. The
  // third uses the reply's own label and base address, and finds the email under owner.
  const std::vector<Case> cases = {
      {R"({"code":0,"data":{"accessToken":"t","workspaceName":"WS","ownerUserEmail":"o@x"}})",
       "o@x", "WS", "SERVER"},
      {R"({"access_token":"t","owner_user_email":"s@x","baseUrl":"  "})", "s@x", "work", "SERVER"},
      {R"({"accessToken":"t","accountLabel":"L","owner":{"user":{"person":{"email":"p@x"}}},
           "base_url":"https://proxy.example/notion"})",
       "p@x", "L", "https://proxy.example/notion"},
  };
  for (const Case& c : cases) {
    reply("/api/oauth/notion/exchange", 200, c.body);
    auto grant = exchange_notion_authorization_code(broker(), "c", session_);
    ASSERT_TRUE(grant) << c.body;
    EXPECT_EQ(grant->account_email, c.email) << c.body;
    EXPECT_EQ(grant->account_label, c.label) << c.body;
    EXPECT_EQ(grant->base_url, c.base == "SERVER" ? server_.origin() : c.base) << c.body;
    // None of the three replies names a token type, so the default is expected.
    EXPECT_EQ(grant->token_type, "Bearer");
  }
  const auto sent = server_.requests_to("/api/oauth/notion/exchange");
  ASSERT_FALSE(sent.empty());
  // The broker receives the nonce as state together with the session and instance ids. No client
  // id or secret is part of the body.
  EXPECT_EQ(bj::parse(sent[0].body),
            bj::parse(R"({"code":"c","state":"nonce-1","sessionId":"sess-1",
                "instanceId":"app:notion",
                "desktopRedirectUri":"http://127.0.0.1:7777/connections/notion/oauth/callback",
                "client":"nuvra-desktop"})"));
}

TEST_F(NotionVercelAdapters, NotionSettingsUrlsAndContexts) {
  EXPECT_EQ(validate_oauth_url_setting("  https://b.example/x ", "L"), "https://b.example/x");
  // The second argument is the label that opens the error text, so the user can tell which setting
  // is wrong.
  EXPECT_EQ(validate_oauth_url_setting("   ", "L").error().text(), "L 不能为空");
  EXPECT_EQ(
      validate_oauth_url_setting("ftp://b.example", "Notion OAuth broker start URL").error().text(),
      "Notion OAuth broker start URL 必须使用 http/https，当前为 ftp");

  const bj::value config = bj::parse(
      R"({"appConnections":{"notion":{"enabled":true,"defaultAccount":"team","clientId":"cid",)"
      R"("clientSecret":"cs"}}})");
  // The last argument chooses the mode: false reads the user's own client from the configuration,
  // true gives the broker.
  auto settings = read_notion_oauth_settings(config, "http://127.0.0.1:1/cb", false);
  ASSERT_TRUE(settings) << settings.error().text();
  const auto& d = std::get<NotionDirectSettings>(settings->mode);
  EXPECT_EQ(d.connection_name, "team");
  EXPECT_EQ(d.client_id, "cid");
  // The full comparison also shows that neither the client id nor the secret is written into the
  // pending context.
  EXPECT_EQ(notion_managed_pending_context(*settings),
            bj::parse(R"({"redirectUri":"http://127.0.0.1:1/cb","accountId":"team",
                "transport":"direct"})"));
  auto url = notion_authorization_url(session_, *settings);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, server_.origin() +
                      "/v1/oauth/authorize?client_id=cid&response_type=code&owner=user&"
                      "redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb&state=nonce-1");
  EXPECT_TRUE(read_notion_oauth_settings(bj::object{}, "x", false)
                  .error()
                  .text()
                  .starts_with("Notion OAuth app credentials are missing."));

  env_.set("NUVRA_NOTION_OAUTH_BROKER_START_URL", "ftp://broker.example/start");
  // The same configuration worked in direct mode. In broker mode the address from the variable is
  // checked, and its ftp scheme is refused with the setting's label.
  EXPECT_EQ(read_notion_oauth_settings(config, "x", true).error().text(),
            "Notion OAuth broker start URL 必须使用 http/https，当前为 ftp");
  // With the variable unset the broker settings can be read again, so no address has to be
  // configured for them.
  env_.unset("NUVRA_NOTION_OAUTH_BROKER_START_URL");
  auto managed = read_notion_oauth_settings(config, "http://127.0.0.1:1/cb", true);
  ASSERT_TRUE(managed) << managed.error().text();
  const bj::value context = notion_managed_pending_context(*managed);
  EXPECT_EQ(context.at("transport"), bj::value("broker"));
  EXPECT_EQ(context.at("broker").as_object().size(), 4u);
  // The nonce is cleared in a copy, so session_ stays usable. Without a state the reply could not
  // be tied to this sign-in, so no address is given.
  auth::ConnectionPendingOAuthSession no_state = session_;
  no_state.state_nonce.clear();
  EXPECT_EQ(notion_authorization_url(no_state, *managed).error(),
            (OAuthAdapterError{"Notion authorization URL is not available.", 0}));
}

TEST_F(NotionVercelAdapters, NotionAddressesEncodeTheirPairs) {
  // The redirect holds "?" and a space, which would break the outer query if they were not
  // encoded. They are expected as "%3F" and "+".
  NotionOAuthSettings broker{"http://127.0.0.1:1/cb?a b", NotionBrokerSettings{}};
  auto& b = std::get<NotionBrokerSettings>(broker.mode);
  // The start address already has a query, so its pairs must stay as they are and the new ones
  // follow after "&". Further down, an address without a query gets "?" instead.
  b.start_url = "https://broker.example/start?team=x&y=1";
  session_.instance_id = "app:notion one";
  EXPECT_EQ(notion_authorization_url(session_, broker).value(),
            "https://broker.example/start?team=x&y=1&state=nonce-1&session_id=sess-1&"
            "instance_id=app%3Anotion+one&desktop_redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb%3Fa+b&"
            "client=nuvra-desktop");
  b.start_url = "https://broker.example/start";
  EXPECT_TRUE(notion_broker_start_url(session_, broker)
                  .value()
                  .starts_with("https://broker.example/start?state=nonce-1&session_id="));

  // Without a scheme the address cannot be used. The inner function names the setting and the
  // cause, while notion_authorization_url replaces both with its fixed sentence.
  b.start_url = "broker.example/start";
  EXPECT_TRUE(notion_broker_start_url(session_, broker)
                  .error()
                  .text()
                  .starts_with("Notion OAuth broker start URL 无效: "));
  EXPECT_EQ(notion_authorization_url(session_, broker).error(),
            (OAuthAdapterError{"Notion authorization URL is not available.", 0}));

  // The space in the client id shows that direct mode encodes its values in the same way as the
  // broker address.
  NotionOAuthSettings direct{"http://127.0.0.1:1/cb", NotionDirectSettings{"default", "c id", "s"}};
  EXPECT_NE(notion_direct_authorize_url(session_, direct).value().find("?client_id=c+id&"),
            std::string::npos);
  // Both modes must refuse a session without a nonce, and must do so with the same text.
  session_.state_nonce.clear();
  for (const NotionOAuthSettings* settings : {&broker, &direct}) {
    // The address was made unusable above. It has to be valid again here, so that the missing
    // nonce is the one reason left for the error.
    b.start_url = "https://broker.example/start";
    EXPECT_EQ(settings == &direct ? notion_direct_authorize_url(session_, *settings).error().text()
                                  : notion_broker_start_url(session_, *settings).error().text(),
              "Notion OAuth pending session 缺少 state nonce");
    EXPECT_EQ(notion_authorization_url(session_, *settings).error(),
              (OAuthAdapterError{"Notion authorization URL is not available.", 0}));
  }
}

// Follows the Vercel adapter through its broker: the context, the address, the exchange and the
// refresh. The errors carry 0 for the address, 6 for the exchange and 8 for the refresh.
TEST_F(NotionVercelAdapters, Vercel) {
  VercelAdapterContext context{
      "http://127.0.0.1:7777/cb",
      OAuthBrokerEndpoints{"vercel", "Vercel", "default", server_.origin() + "/api/oauth/vercel",
                           server_.origin() + "/api/oauth/vercel/start",
                           server_.origin() + "/api/oauth/vercel/exchange",
                           server_.origin() + "/api/oauth/vercel/refresh"}};
  EXPECT_EQ(vercel_managed_pending_context(context).at("broker").as_object().size(), 5u);
  auth::ConnectionPendingOAuthSession no_state = session_;
  no_state.state_nonce.clear();
  EXPECT_EQ(vercel_managed_authorization_url(no_state, context, {}).error(),
            (OAuthAdapterError{"Vercel authorization URL is not available.", 0}));
  EXPECT_TRUE(vercel_managed_authorization_url(session_, context, {"read"}));

  reply("/api/oauth/vercel/exchange", 200, R"({"accessToken":"vt","refreshToken":"vr"})");
  auto grant = exchange_vercel_authorization_code(context, "c", session_);
  ASSERT_TRUE(grant) << grant.error().message;
  // The broker's reply names no base address, so the one set for the Vercel API in SetUp is used.
  EXPECT_EQ(grant->base_url, "https://vercel.example");
  // The broker's own error text must not appear in the result, which is the fixed sentence for a
  // failed exchange.
  reply("/api/oauth/vercel/exchange", 500, R"({"error":"broker detail"})");
  EXPECT_EQ(exchange_vercel_authorization_code(context, "c", session_).error(),
            (OAuthAdapterError{"Vercel authorization could not be completed.", 6}));

  auth::ConnectionSecretValue secret;
  // A blank refresh token counts as none, so the user is asked to reconnect. The empty request
  // list below shows that the broker was not contacted for it.
  secret.refresh_token = "   ";
  EXPECT_EQ(refresh_vercel_authorization(context, secret).error(),
            (OAuthAdapterError{"Vercel authorization needs to be reconnected.", 8}));
  EXPECT_TRUE(server_.requests_to("/api/oauth/vercel/refresh").empty());
  secret.refresh_token = " vr ";
  // The broker's message quotes the refresh token, and the fixed sentence keeps it out of the
  // error. This text also differs from the one for a missing token, although the number is the
  // same.
  reply("/api/oauth/vercel/refresh", 401, R"({"message":"expired for vr"})");
  EXPECT_EQ(refresh_vercel_authorization(context, secret).error(),
            (OAuthAdapterError{"Vercel authorization could not be refreshed.", 8}));
  reply("/api/oauth/vercel/refresh", 200, R"({"accessToken":"vt2"})");
  auto refreshed = refresh_vercel_authorization(context, secret);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->secret.access_token, "vt2");
  const auto sent = server_.requests_to("/api/oauth/vercel/refresh");
  // The two requests are the refused refresh and the successful one; the blank token added none.
  // The second body shows that " vr " was trimmed to "vr" before sending.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bj::parse(sent[1].body).at("refreshToken"), bj::value("vr"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::oauth
