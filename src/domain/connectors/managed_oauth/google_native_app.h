// The product's native Google client for the managed sign-in: its configuration from
// NUVRA_GOOGLE_OAUTH_NATIVE_APP, the policy that decides whether the managed mode may be used
// (a reason code when not), and the descriptor the Google catalog entries publish.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::managed_oauth {

inline constexpr std::string_view kGoogleManagedRedirectUri =
    "http://localhost:1457/connections/google/oauth/callback";
// Google's client ids end in this suffix.
inline constexpr std::string_view kGoogleClientIdSuffix = ".apps.googleusercontent.com";

enum class ProviderAppEnvironment { kDevelopment = 0, kStaging = 1, kProduction = 2 };
NUVRA_STRING_ENUM(ProviderAppEnvironment, "ProviderAppEnvironment",
                  value(ProviderAppEnvironment::kDevelopment, "development"),
                  value(ProviderAppEnvironment::kStaging, "staging"),
                  value(ProviderAppEnvironment::kProduction, "production"))
enum class ProviderAppKind { kPublicNative, kConfidentialWeb, kGithubApp, kCustom };
NUVRA_STRING_ENUM(ProviderAppKind, "ProviderAppKind",
                  value(ProviderAppKind::kPublicNative, "public_native"),
                  value(ProviderAppKind::kConfidentialWeb, "confidential_web"),
                  value(ProviderAppKind::kGithubApp, "github_app"),
                  value(ProviderAppKind::kCustom, "custom"))
enum class ProviderAppHealth { kHealthy, kDegraded, kSuspended };
NUVRA_STRING_ENUM(ProviderAppHealth, "ProviderAppHealth",
                  value(ProviderAppHealth::kHealthy, "healthy"),
                  value(ProviderAppHealth::kDegraded, "degraded"),
                  value(ProviderAppHealth::kSuspended, "suspended"))

struct InstalledClient {
  std::string client_id;
  std::optional<std::string> client_secret;
};
NUVRA_RECORD(InstalledClient, "InstalledClient", field("client_id", &T::client_id),
             field("client_secret", &T::client_secret).defaulted())

struct ProviderDeveloperApp {
  std::string provider_id;
  ProviderAppEnvironment environment = ProviderAppEnvironment::kProduction;
  ProviderAppKind app_kind = ProviderAppKind::kPublicNative;
  std::string client_id;
  std::optional<std::string> client_secret_ref;
  std::optional<std::string> private_key_ref;
  std::vector<std::string> redirect_uris;
  std::vector<std::string> approved_scopes;
  std::string review_status;
  std::optional<std::string> verification_expires_at;
  std::string owner_team;
  std::string rotation_policy;
  ProviderAppHealth health = ProviderAppHealth::kHealthy;
};
NUVRA_RECORD(ProviderDeveloperApp, "ProviderDeveloperApp", field("providerId", &T::provider_id),
             field("environment", &T::environment), field("appKind", &T::app_kind),
             field("clientId", &T::client_id),
             field("clientSecretRef", &T::client_secret_ref).defaulted(),
             field("privateKeyRef", &T::private_key_ref).defaulted(),
             field("redirectUris", &T::redirect_uris), field("approvedScopes", &T::approved_scopes),
             field("reviewStatus", &T::review_status),
             field("verificationExpiresAt", &T::verification_expires_at).defaulted(),
             field("ownerTeam", &T::owner_team), field("rotationPolicy", &T::rotation_policy),
             field("health", &T::health))

struct LiveVerification {
  std::string mode;
  std::string status;
  std::string client_id;
  ProviderAppEnvironment environment = ProviderAppEnvironment::kProduction;
  std::string checked_at;
  std::string evidence_ref;
  std::vector<std::string> scopes;
  bool fresh_install = false;
  bool desktop = false;
  bool resource_read = false;
  bool refresh = false;
  bool disconnect = false;
};
NUVRA_RECORD(LiveVerification, "LiveVerification", field("mode", &T::mode),
             field("status", &T::status), field("clientId", &T::client_id),
             field("environment", &T::environment), field("checkedAt", &T::checked_at),
             field("evidenceRef", &T::evidence_ref), field("scopes", &T::scopes),
             field("freshInstall", &T::fresh_install), field("desktop", &T::desktop),
             field("resourceRead", &T::resource_read), field("refresh", &T::refresh),
             field("disconnect", &T::disconnect))

struct GoogleNativeApp {
  InstalledClient installed;
  ProviderDeveloperApp developer_app;
  LiveVerification verification;
};
NUVRA_RECORD(GoogleNativeApp, "GoogleNativeApp", field("installed", &T::installed),
             field("developerApp", &T::developer_app), field("verification", &T::verification))

// NUVRA_GOOGLE_OAUTH_ENVIRONMENT: unset (or not valid UTF-8) is production, one of the three
// exact texts that environment, anything else none (invalid, equal to no record's).
std::optional<ProviderAppEnvironment> google_oauth_environment();
// NUVRA_GOOGLE_OAUTH_NATIVE_APP read anew; none when unset or not a valid app.
std::optional<GoogleNativeApp> load_google_native_app();
bool is_blank_or_masked_secret(const std::optional<std::string>& secret);
// The first failing group's reason, none when the managed mode may be used.
std::optional<std::string> google_managed_policy_reason(
    const GoogleNativeApp& app, std::optional<ProviderAppEnvironment> environment, Timestamp now);
// The managed descriptor of "google" with the policy's outcome.
boost::json::object google_managed_oauth_descriptor();

}  // namespace nuvra::domain::connectors::managed_oauth
