// The provider OAuth manifest settings: runtime descriptor, authorization URL, token response.
#include "domain/connectors/provider_pool/provider_oauth.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;

// Exercises the OAuth helpers with literal JSON, parsed by this function, which expects valid
// input because it dereferences the result unchecked. The tests cover the runtime descriptor, the
// authorization URL, the exchange response and the time format. Error texts are compared mostly in
// full, so rewording a message in the code means changing it here too.
bj::value oauth_json(std::string_view text) { return *json::parse(text); }

TEST(ProviderOAuthRuntime, Descriptors) {
  // An empty reason stands for a JSON null reasonCode, not for a missing key.
  struct Case {
    std::string manifest;
    std::string mode;
    bool start;
    std::optional<std::string> reason;
    bool credentials;
  };
  const std::string urls =
      R"("authorizationUrl":"https://a.test/auth","tokenUrl":"https://a.test/token")";
  // Most rows change one thing against a working manifest: a leading space in the method, a plain
  // http URL, a marker in the token URL, an executor id. The last two rows have no OAuth block and
  // look at credentialsRequired, where one required field in either list is enough.
  const Case cases[] = {
      {"{}", "custom_required", false, "provider_oauth_manifest_invalid", false},
      {R"({"auth":{"oauth":{)" + urls + "}}}", "provider_pool_standard", true, std::nullopt, false},
      {R"({"auth":{"oauth":{)" + urls + R"(,"tokenAuthMethod":" client_secret_post"}}})",
       "custom_required", false, "provider_oauth_custom_executor_required", false},
      {R"({"auth":{"oauth":{"authorizationUrl":"http://a.test/auth","tokenUrl":"https://a.test/t"}}})",
       "custom_required", false, "provider_oauth_manifest_invalid", false},
      {R"({"auth":{"oauth":{"authorizationUrl":"https://a.test/auth","tokenUrl":"https://a.test/OAuthGetAccessToken"}}})",
       "custom_required", false, "provider_oauth_custom_executor_required", false},
      {R"({"auth":{"oauth":{)" + urls + R"(,"executor":{"id":"shopify_dynamic_oauth_v1"}}}})",
       "provider_pool_shopify", true, std::nullopt, false},
      {R"({"connectionConfig":[{"key":"a","optional":true}]})", "custom_required", false,
       "provider_oauth_manifest_invalid", false},
      {R"({"connectionConfig":[{"key":"a","optional":true}],"credentialFields":[{"key":"k"}]})",
       "custom_required", false, "provider_oauth_manifest_invalid", true},
  };
  for (const Case& c : cases) {
    const bj::object d = describe_provider_oauth_runtime(oauth_json(c.manifest));
    EXPECT_EQ(d.at("mode"), c.mode.c_str()) << c.manifest;
    EXPECT_EQ(d.at("startSupported"), c.start) << c.manifest;
    EXPECT_EQ(d.at("reasonCode"), c.reason ? bj::value(*c.reason) : bj::value(nullptr))
        << c.manifest;
    EXPECT_EQ(d.at("credentialsRequired"), c.credentials) << c.manifest;
    EXPECT_EQ(d.at("redirectUri"),
              "http://localhost:1460/connections/provider-pool/oauth/callback");
  }
}

TEST(ProviderOAuthRuntime, AuthorizationUrl) {
  ProviderOAuthStartPlan plan;
  // The URL already has a query, so the first added parameter must follow '&' rather than a second
  // '?'.
  plan.authorization_url = "https://a.test/auth?tenant=t1";
  plan.client_id = "cid";
  plan.requested_scopes = {"read", "write"};
  // Keys are given out of order and with one number: the expected URL has access_type before
  // prompt and no max.
  plan.authorization_params = oauth_json(R"({"prompt":"consent","access_type":"offline","max":3})");
  EXPECT_EQ(*build_provider_authorization_url(plan, "st", "http://localhost:1460/cb", "ch"),
            "https://a.test/auth?tenant=t1&client_id=cid&redirect_uri=http%3A%2F%2Flocalhost%3A1460"
            "%2Fcb&response_type=code&state=st&scope=read+write&code_challenge=ch&code_challenge_"
            "method=S256&access_type=offline&prompt=consent");
  // The Shopify executor drops response_type, and with no scopes, extra parameters or challenge
  // only the client id, redirect and state remain.
  plan.executor_id = "shopify_dynamic_oauth_v1";
  plan.requested_scopes.clear();
  plan.authorization_params = nullptr;
  EXPECT_EQ(*build_provider_authorization_url(plan, "st", "r", std::nullopt),
            "https://a.test/auth?tenant=t1&client_id=cid&redirect_uri=r&state=st");
  plan.authorization_url = "not a url";
  // Only the start is compared, because the rest of the message comes from the URL library.
  EXPECT_TRUE(build_provider_authorization_url(plan, "st", "r", std::nullopt)
                  .error()
                  .text()
                  .starts_with("[provider_oauth_manifest_invalid] Invalid authorization URL: "));
}

TEST(ProviderOAuthRuntime, ExchangeResponse) {
  ProviderOAuthStartPlan plan;
  plan.requested_scopes = {"read"};
  plan.client_id = "cid";
  EXPECT_EQ(
      parse_provider_oauth_exchange_response(plan, oauth_json(R"({"ok":false})")).error().text(),
      "[provider_oauth_exchange_failed] Provider rejected authorization (provider_error).");
  // A numeric error code is written into the message as its digits.
  EXPECT_EQ(
      parse_provider_oauth_exchange_response(plan, oauth_json(R"({"ok":false,"error_code":7})"))
          .error()
          .text(),
      "[provider_oauth_exchange_failed] Provider rejected authorization (7).");
  EXPECT_EQ(parse_provider_oauth_exchange_response(plan, oauth_json("{}")).error().text(),
            "[provider_oauth_exchange_failed] Token response did not include an access token.");
  // Three tolerated oddities in one answer: spaces around the token are trimmed, an expiry given
  // as text is ignored, and a blank scope falls back to the requested "read".
  auto set = parse_provider_oauth_exchange_response(
      plan, oauth_json(R"({"access_token":" a ","expires_in":"3600","scope":""})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->access_token, "a");
  EXPECT_FALSE(set->expires_at);
  EXPECT_EQ(set->scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(set->token_type, "Bearer");
  // The token now sits one level down, while token_type is still read from the top level through
  // its fallback path.
  plan.token_response_envelope = oauth_json(R"({"accessTokenPath":"authed_user.access_token"})");
  plan.authorization_url = "https://slack.com/oauth/v2_user/authorize";
  // The access token is found here, so the failure comes from the token type alone.
  EXPECT_EQ(parse_provider_oauth_exchange_response(
                plan, oauth_json(R"({"authed_user":{"access_token":"x"},"token_type":"bot"})"))
                .error()
                .text(),
            "[provider_oauth_exchange_failed] Slack did not return a user token.");
  set = parse_provider_oauth_exchange_response(
      plan,
      oauth_json(R"({"authed_user":{"access_token":"x"},"token_type":"user","expires_in":60})"));
  ASSERT_TRUE(set);
  // The expiry depends on the current clock, so only its presence and its UTC suffix can be
  // checked.
  EXPECT_TRUE(set->expires_at && set->expires_at->ends_with("+00:00"));
}

TEST(ProviderOAuthRuntime, TimeTexts) {
  // 1777629600 is 20574 days of 86400 seconds plus 36000 seconds, which is 10:00:00. The cases
  // that follow keep this second and vary the nanoseconds to reach 3, 6 and 9 digits.
  EXPECT_EQ(provider_pool_time_text(1777629600, 0), "2026-05-01T10:00:00+00:00");
  EXPECT_EQ(provider_pool_time_text(1777629600, 250000000), "2026-05-01T10:00:00.250+00:00");
  EXPECT_EQ(provider_pool_time_text(1777629600, 250001000), "2026-05-01T10:00:00.250001+00:00");
  EXPECT_EQ(provider_pool_time_text(1777629600, 1), "2026-05-01T10:00:00.000000001+00:00");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
