// The managed Google policy reads its two variables and the clock at each evaluation, so an
// expiring review takes effect at the next catalog build or connect start.
#include "domain/connectors/managed_oauth/google_native_app.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "domain/connectors/managed_oauth/managed_oauth.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::managed_oauth {

namespace bj = boost::json;

namespace {

// Decides whether the product's own Google client may be used for managed sign-in and turns the
// outcome into catalog JSON. The descriptor function loads the app record and hands it to the
// policy with the configured environment and the current time. The policy returns the first reason
// code that applies, or none. That one result then sets the availability, which must be in place
// before the JSON is built, and afterwards the reason, the verified flag and the scopes are
// written into the same object.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::optional<ProviderAppEnvironment> google_oauth_environment() {
  const char* raw = std::getenv("NUVRA_GOOGLE_OAUTH_ENVIRONMENT");
  if (raw == nullptr || !is_valid_utf8(raw)) return ProviderAppEnvironment::kProduction;
  const std::string_view text = raw;
  if (text == "development") return ProviderAppEnvironment::kDevelopment;
  if (text == "staging") return ProviderAppEnvironment::kStaging;
  if (text == "production") return ProviderAppEnvironment::kProduction;
  // An unknown text such as "Production" gets here and yields none, which the policy reports as
  // google_managed_configuration_invalid rather than falling back to production.
  return std::nullopt;
}

std::optional<GoogleNativeApp> load_google_native_app() {
  const char* raw = std::getenv("NUVRA_GOOGLE_OAUTH_NATIVE_APP");
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  auto app = from_json_text<GoogleNativeApp>(raw);
  // A malformed record gives the same none as an unset variable, so the descriptor shows
  // google_managed_not_configured for both.
  if (!app) return std::nullopt;
  return std::move(*app);
}

// An absent secret passes, while one that is present must hold real text: "***" is accepted,
// "****" and "****abcd" count as masked.
bool is_blank_or_masked_secret(const std::optional<std::string>& secret) {
  if (!secret) return false;
  if (is_blank(*secret)) return true;
  return secret->size() > 3 && secret->starts_with("****");
}

std::optional<std::string> google_managed_policy_reason(
    const GoogleNativeApp& app, std::optional<ProviderAppEnvironment> environment, Timestamp now) {
  const ProviderDeveloperApp& dev = app.developer_app;
  const LiveVerification& live = app.verification;
  // Suspension is tested first so that it is reported even when the rest of the record is wrong
  // too.
  if (dev.health == ProviderAppHealth::kSuspended) return "google_managed_suspended";

  // The environment is tested before it is dereferenced, and the live check below relies on this
  // group having passed when it reads it again.
  const bool configured =
      environment && dev.environment == *environment && dev.provider_id == "google" &&
      dev.app_kind == ProviderAppKind::kPublicNative && dev.client_id == app.installed.client_id &&
      dev.client_id.size() >= kGoogleClientIdSuffix.size() &&
      dev.client_id.ends_with(kGoogleClientIdSuffix) && !dev.client_secret_ref &&
      !dev.private_key_ref && contains(dev.redirect_uris, kGoogleManagedRedirectUri) &&
      !is_blank(dev.owner_team) && !is_blank(dev.rotation_policy) &&
      !is_blank_or_masked_secret(app.installed.client_secret);
  if (!configured) return "google_managed_configuration_invalid";

  // A missing or unreadable expiry leaves this empty, which the next test treats like an expired
  // review.
  std::optional<Timestamp> expires;
  if (dev.verification_expires_at) {
    if (auto t = parse_rfc3339(*dev.verification_expires_at)) expires = *t;
  }
  // The expiry instant itself is already too late: with now equal to expires the review is
  // required again.
  if (dev.review_status != "approved" || !expires || dev.health != ProviderAppHealth::kHealthy ||
      !(now < *expires)) {
    return "google_managed_review_required";
  }

  auto checked = parse_rfc3339(live.checked_at);
  // Each approved scope must have been verified live; further verified scopes do no harm, but an
  // empty approved list fails.
  const bool scopes_covered =
      !dev.approved_scopes.empty() &&
      std::all_of(dev.approved_scopes.begin(), dev.approved_scopes.end(),
                  [&](const std::string& s) { return contains(live.scopes, s); });
  if (live.mode != "live" || live.status != "pass" || live.client_id != dev.client_id ||
      live.environment != *environment || !checked || *checked > now ||
      is_blank(live.evidence_ref) || !live.refresh || !scopes_covered) {
    return "google_managed_live_verification_required";
  }
  return std::nullopt;
}

bj::object google_managed_oauth_descriptor() {
  const std::optional<GoogleNativeApp> app = load_google_native_app();
  const std::optional<std::string> reason =
      app ? google_managed_policy_reason(*app, google_oauth_environment(), nuvra::now())
          : std::optional<std::string>("google_managed_not_configured");
  // The dereference relies on the lookup having a fixed entry for "google"; its initial
  // availability is replaced just below.
  ManagedOAuthDescriptor descriptor = *managed_oauth_descriptor_for("google");
  descriptor.availability = !reason ? ManagedOAuthAvailability::kProduction
                            : *reason == "google_managed_suspended"
                                ? ManagedOAuthAvailability::kSuspended
                                : ManagedOAuthAvailability::kUnavailable;
  bj::object out = managed_oauth_descriptor_json(descriptor);
  bj::object& managed = out["managedOAuth"].as_object();
  managed["reasonCode"] = reason ? bj::value(*reason) : bj::value(nullptr);
  if (reason) {
    managed["desktopVerified"] = false;
    managed["approvedScopes"] = bj::array();
  } else {
    // No reason implies a loaded app, because a missing one has set a reason above.
    const LiveVerification& v = app->verification;
    // These four flags do not affect the policy, so the mode can be in production while this is
    // false.
    managed["desktopVerified"] = v.fresh_install && v.desktop && v.resource_read && v.disconnect;
    bj::array scopes;
    for (const std::string& s : app->developer_app.approved_scopes) scopes.emplace_back(s);
    managed["approvedScopes"] = std::move(scopes);
  }
  return out;
}

}  // namespace nuvra::domain::connectors::managed_oauth
