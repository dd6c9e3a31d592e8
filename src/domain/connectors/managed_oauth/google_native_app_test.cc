// The managed Google policy: each rule group in its order, the environment variable, the
// secret rule, and the descriptor the catalog publishes.
#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/managed_oauth/google_native_app.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::managed_oauth {
namespace {

namespace bj = boost::json;

// Checks the policy by starting from one record that passes and spoiling it a little for each
// case. The JSON goes through the real record reader before the policy sees it, so field names and
// optional fields are exercised as well. The table uses the fixed instant here and a fixed
// environment, which keeps the time limits exact. The later tests go through the environment
// variables, and the descriptor test also uses the real clock, so its dates lie far from the
// present.
const Timestamp kNow = *parse_rfc3339("2026-06-01T12:00:00+00:00");

// Builds the passing record, with some harmless variation. The check time 14:00+02:00 is 12:00
// UTC, exactly kNow, so the offset has to be applied. The verified scopes come in another order
// with an additional "x", and the unknown key "extra" must not stop the reader.
bj::object valid_app() {
  // One id serves all three places, since the policy compares the developer app's id with both the
  // installed client's and the verification's.
  const std::string id = "1234-abc.apps.googleusercontent.com";
  return bj::object{
      {"installed", bj::object{{"client_id", id}}},
      {"developerApp",
       bj::object{
           {"providerId", "google"},
           {"environment", "production"},
           {"appKind", "public_native"},
           {"clientId", id},
           {"redirectUris", bj::array{"http://localhost:1457/connections/google/oauth/callback"}},
           {"approvedScopes", bj::array{"drive.readonly", "gmail.readonly"}},
           {"reviewStatus", "approved"},
           {"verificationExpiresAt", "2026-12-01T00:00:00Z"},
           {"ownerTeam", "platform"},
           {"rotationPolicy", "90d"},
           {"health", "healthy"},
           {"extra", 1}}},
      {"verification", bj::object{{"mode", "live"},
                                  {"status", "pass"},
                                  {"clientId", id},
                                  {"environment", "production"},
                                  {"checkedAt", "2026-06-01T14:00:00+02:00"},
                                  {"evidenceRef", "run-7"},
                                  {"scopes", bj::array{"gmail.readonly", "drive.readonly", "x"}},
                                  {"freshInstall", true},
                                  {"desktop", true},
                                  {"resourceRead", true},
                                  {"refresh", true},
                                  {"disconnect", true}}}};
}

// A record that cannot be read fails the test with the reader's error, then continues with a
// default record instead of dereferencing a missing one.
GoogleNativeApp read(const bj::object& o) {
  auto app = from_json_value<GoogleNativeApp>(o);
  EXPECT_TRUE(app) << app.error().text();
  return app ? *app : GoogleNativeApp{};
}

TEST(GoogleManagedPolicy, RuleGroupsInOrder) {
  using Change = std::function<void(bj::object&)>;
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // changes would be lost.
  auto dev = [](bj::object& o) -> bj::object& { return o["developerApp"].as_object(); };
  auto live = [](bj::object& o) -> bj::object& { return o["verification"].as_object(); };
  struct Case {
    std::string name;
    Change change;
    std::optional<std::string> reason;
  };
  // The changes capture the two helpers by reference, so the helpers must outlive this table.
  const std::vector<Case> cases = {
      {"valid", [](bj::object&) {}, std::nullopt},
      {"suspended wins over everything",
       [&](bj::object& o) {
         // The other two edits would each give a different reason alone, configuration invalid and
         // live verification required, so this case proves that suspension comes first.
         dev(o)["health"] = "suspended";
         dev(o)["providerId"] = "other";
         live(o)["mode"] = "dry";
       },
       "google_managed_suspended"},
      {"degraded", [&](bj::object& o) { dev(o)["health"] = "degraded"; },
       "google_managed_review_required"},
      {"client id differs",
       [&](bj::object& o) {
         // The new id still has the right suffix, so it is the comparison with the developer app's
         // id that fails.
         o["installed"].as_object()["client_id"] = "other.apps.googleusercontent.com";
       },
       "google_managed_configuration_invalid"},
      {"no suffix",
       [&](bj::object& o) {
         // All three ids change together to keep them equal, leaving the suffix rule as the one
         // that fails; "1234" is also shorter than the suffix.
         o["installed"].as_object()["client_id"] = "1234";
         dev(o)["clientId"] = "1234";
         live(o)["clientId"] = "1234";
       },
       "google_managed_configuration_invalid"},
      {"secret ref", [&](bj::object& o) { dev(o)["clientSecretRef"] = "vault:1"; },
       "google_managed_configuration_invalid"},
      {"redirect missing", [&](bj::object& o) { dev(o)["redirectUris"] = bj::array{}; },
       "google_managed_configuration_invalid"},
      {"blank owner", [&](bj::object& o) { dev(o)["ownerTeam"] = "  "; },
       "google_managed_configuration_invalid"},
      {"blank secret", [&](bj::object& o) { o["installed"].as_object()["client_secret"] = " "; },
       "google_managed_configuration_invalid"},
      {"masked secret",
       [&](bj::object& o) { o["installed"].as_object()["client_secret"] = "****abcd"; },
       "google_managed_configuration_invalid"},
      {"real secret",
       [&](bj::object& o) { o["installed"].as_object()["client_secret"] = "GOCSPX"; },
       std::nullopt},
      {"null secret", [&](bj::object& o) { o["installed"].as_object()["client_secret"] = nullptr; },
       std::nullopt},
      {"not approved", [&](bj::object& o) { dev(o)["reviewStatus"] = "pending"; },
       "google_managed_review_required"},
      {"expires now",
       [&](bj::object& o) { dev(o)["verificationExpiresAt"] = "2026-06-01T12:00:00Z"; },
       "google_managed_review_required"},
      {"expiry unreadable", [&](bj::object& o) { dev(o)["verificationExpiresAt"] = "soon"; },
       "google_managed_review_required"},
      {"checked in the future",
       [&](bj::object& o) { live(o)["checkedAt"] = "2026-06-01T12:00:01Z"; },
       "google_managed_live_verification_required"},
      {"checked exactly now", [&](bj::object& o) { live(o)["checkedAt"] = "2026-06-01T12:00:00Z"; },
       std::nullopt},
      {"no refresh", [&](bj::object& o) { live(o)["refresh"] = false; },
       "google_managed_live_verification_required"},
      {"scope not verified",
       [&](bj::object& o) { live(o)["scopes"] = bj::array{"drive.readonly"}; },
       "google_managed_live_verification_required"},
      {"no approved scopes", [&](bj::object& o) { dev(o)["approvedScopes"] = bj::array{}; },
       "google_managed_live_verification_required"},
      {"staging verification", [&](bj::object& o) { live(o)["environment"] = "staging"; },
       "google_managed_live_verification_required"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh record, so no change carries over into the next one.
    bj::object o = valid_app();
    c.change(o);
    EXPECT_EQ(google_managed_policy_reason(read(o), ProviderAppEnvironment::kProduction, kNow),
              c.reason)
        << c.name;
  }
  // An invalid environment equals no record's.
  EXPECT_EQ(google_managed_policy_reason(read(valid_app()), std::nullopt, kNow),
            "google_managed_configuration_invalid");
}

TEST(GoogleManagedPolicy, EnvironmentAndLoading) {
  testing::ScopedEnv env;
  env.unset("NUVRA_GOOGLE_OAUTH_ENVIRONMENT");
  EXPECT_EQ(google_oauth_environment(), ProviderAppEnvironment::kProduction);
  env.set("NUVRA_GOOGLE_OAUTH_ENVIRONMENT", "staging");
  EXPECT_EQ(google_oauth_environment(), ProviderAppEnvironment::kStaging);
  // The comparison is case-sensitive, so a capital letter makes the value invalid instead of
  // production.
  env.set("NUVRA_GOOGLE_OAUTH_ENVIRONMENT", "Production");
  EXPECT_EQ(google_oauth_environment(), std::nullopt);

  env.unset("NUVRA_GOOGLE_OAUTH_NATIVE_APP");
  EXPECT_FALSE(load_google_native_app());
  // Text after the JSON value makes the whole variable unusable, whereas the trailing newline
  // further down is accepted.
  env.set("NUVRA_GOOGLE_OAUTH_NATIVE_APP", bj::serialize(valid_app()) + " x");
  EXPECT_FALSE(load_google_native_app());
  bj::object missing = valid_app();
  // The verification has no default in the record, so leaving it out fails the load rather than
  // giving an unverified app.
  missing.erase("verification");
  env.set("NUVRA_GOOGLE_OAUTH_NATIVE_APP", bj::serialize(missing));
  EXPECT_FALSE(load_google_native_app());
  env.set("NUVRA_GOOGLE_OAUTH_NATIVE_APP", bj::serialize(valid_app()) + "\n");
  EXPECT_TRUE(load_google_native_app());

  EXPECT_FALSE(is_blank_or_masked_secret(std::nullopt));
  EXPECT_TRUE(is_blank_or_masked_secret(std::string("\t")));
  // Three stars are still an ordinary secret; masking starts at four.
  EXPECT_FALSE(is_blank_or_masked_secret(std::string("***")));
  EXPECT_TRUE(is_blank_or_masked_secret(std::string("****")));
  EXPECT_TRUE(is_blank_or_masked_secret(std::string("*****")));
}

TEST(GoogleManagedPolicy, DescriptorCarriesTheOutcome) {
  testing::ScopedEnv env;
  env.unset("NUVRA_GOOGLE_OAUTH_ENVIRONMENT");
  env.unset("NUVRA_GOOGLE_OAUTH_NATIVE_APP");
  // With no app loaded the policy is not run, and the descriptor supplies this reason itself.
  bj::object d = google_managed_oauth_descriptor();
  EXPECT_EQ(d.at("managedOAuth").at("reasonCode"), bj::value("google_managed_not_configured"));
  EXPECT_EQ(d.at("managedOAuth").at("availability"), bj::value("unavailable"));
  EXPECT_EQ(d.at("managedOAuth").at("approvedScopes"), bj::array());

  bj::object o = valid_app();
  // The descriptor takes the real time, so the expiry is moved far ahead and the check well into
  // the past to keep both valid whenever the test runs.
  o["developerApp"].as_object()["verificationExpiresAt"] = "2200-01-01T00:00:00Z";
  o["verification"].as_object()["checkedAt"] = "2020-01-01T00:00:00Z";
  // The desktop flag is not a policy condition: the mode stays in production and connectable, and
  // just desktopVerified turns false.
  o["verification"].as_object()["desktop"] = false;
  env.set("NUVRA_GOOGLE_OAUTH_NATIVE_APP", bj::serialize(o));
  d = google_managed_oauth_descriptor();
  const bj::object& m = d.at("managedOAuth").as_object();
  EXPECT_TRUE(m.at("reasonCode").is_null()) << bj::serialize(m);
  EXPECT_EQ(m.at("availability"), bj::value("production"));
  EXPECT_EQ(m.at("connectEnabled"), bj::value(true));
  EXPECT_EQ(m.at("desktopVerified"), bj::value(false));
  // The published list is the approved one in its own order, without the verified "x".
  EXPECT_EQ(m.at("approvedScopes"), (bj::array{"drive.readonly", "gmail.readonly"}));
  // Google offers managed and byo_oauth; the managed mode is left out of the advanced list.
  EXPECT_EQ(d.at("advancedAuth"), bj::parse(R"({"enabled":true,"deliveryModes":["byo_oauth"]})"));

  // The dates and the desktop flag keep their earlier edits, so the suspended health alone changes
  // the outcome.
  o["developerApp"].as_object()["health"] = "suspended";
  env.set("NUVRA_GOOGLE_OAUTH_NATIVE_APP", bj::serialize(o));
  d = google_managed_oauth_descriptor();
  EXPECT_EQ(d.at("managedOAuth").at("availability"), bj::value("suspended"));
  EXPECT_EQ(d.at("managedOAuth").at("connectEnabled"), bj::value(false));
}

}  // namespace
}  // namespace nuvra::domain::connectors::managed_oauth
