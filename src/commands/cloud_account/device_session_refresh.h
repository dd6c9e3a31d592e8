// Keeping the device credentials of a browser sign-in usable: the refresh of the device API key
// with its journal mark, the managed model credential the model gateway is called with, and
// the renewal that publishes the gateway's model list as the gateway projection document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::commands::cloud_account {

inline constexpr std::string_view kReauthenticationRequired =
    "cloud_device_reauthentication_required";
inline constexpr std::string_view kRefreshUnavailable = "cloud_device_refresh_unavailable";
inline constexpr std::string_view kRefreshInvalid = "cloud_device_refresh_invalid";
inline constexpr std::string_view kSessionChanged = "cloud_device_session_changed";
inline constexpr std::string_view kManagedCredentialUnavailable =
    "cloud_managed_credential_unavailable";

// Renews the device API key of `account` when it is due (nothing for an account signed in with
// another kind of key). Every step takes the device authorization gate with the owner lock and
// first checks that the stored account is still the one it expects
// ("cloud_device_session_changed" otherwise). The caller holds the refresh lock and not the
// gate. `now` is read once.
Result<CloudAccountSettings> refresh_cloud_device_session(const CloudAccountSettings& account,
                                                          Timestamp now);
// Under the refresh lock: the stored account with its secrets (read under the gate), refreshed
// when due.
Result<CloudAccountSettings> load_and_refresh_cloud_device_session();

// The built-in cloud address (NUVRA_CLOUD_ORIGIN when set, read at each use) + "/api/cloud/v1".
std::string product_cloud_gateway_base_url();
// Whether the gateway credential of `account` (secrets and device session loaded) may be used:
// its gateway base must pass `cloud_gateway_origin` (its error as it is). On the product cloud's
// own gateway the account is a browser sign-in on the built-in cloud whose device key is the
// gateway token and outlives it ("cloud_device_session_invalid" without a device session with
// readable expiries, "cloud_gateway_credential_mismatch" otherwise); any other gateway must not
// be given a device key ("cloud_gateway_credential_mismatch").
Status check_cloud_gateway_credential(const CloudAccountSettings& account);
// The built-in gateway base as it is, else the bare https origin of a custom gateway, as
// `validate_cloud_origin` gives it ("cloud_origin_invalid" for a path, a query or plain http
// other than the configured loopback cloud's).
Result<std::string> cloud_gateway_origin(std::string_view base);
// The gateway expiry when the stored gateway credential passes its check and is good for more
// than 60 s.
std::optional<std::string> usable_gateway_credential_expiry(const CloudAccountSettings& account,
                                                            Timestamp now);
// Signed in, with its ids and key, credentials ready and the device not revoked;
// "cloud_managed_credential_unavailable" otherwise.
Status check_managed_credential_available(const CloudAccountSettings& account);

struct ManagedModelCredential {
  std::string base_url;
  std::string token;
  std::string expires_at;
};
// Under the device authorization gate and the owner lock: the stored account must still be
// `snapshot`'s
// ("cloud_device_session_changed"), ready for managed credentials and hold a gateway
// credential good for more than 60 s ("cloud_managed_credential_unavailable"). Writes nothing.
Result<ManagedModelCredential> commit_managed_model_credential(
    const CloudAccountSettings& snapshot);
// A credential good for more than 60 s, refreshing the device session and syncing the device
// when needed. Callers see only "cloud_device_refresh_pending" and
// "cloud_managed_credential_unavailable".
Result<ManagedModelCredential> load_managed_model_credential();

// For a gateway credential that passes its check (its error otherwise): the product gateway's
// base URL + "/models", else the gateway's origin + "/v1/models".
Result<std::string> managed_gateway_models_url(const CloudAccountSettings& account);
using GatewayModel = VelkoraGatewayModel;
// Ids trimmed; blank ids and repeats dropped (the first stays); order kept.
std::vector<GatewayModel> dedupe_gateway_models(std::vector<GatewayModel> models);
// What ties a projection document to the account: its credential reference, account, device and
// both base URLs. Only for a record whose vault secrets are loaded and ready and that holds this
// very token at this very base ("cloud_credential_unavailable" without a reference,
// "cloud_gateway_credential_mismatch" otherwise), and that passes the gateway credential check.
Result<boost::json::object> cloud_gateway_account_binding(const CloudAccountSettings& account,
                                                          std::string_view gateway_base_url,
                                                          std::string_view gateway_token);
// A projection document an earlier release wrote with the gateway token in the clear is moved to
// the current form for `account` (secrets loaded): no token, version 2, bound to the account; its
// other keys kept. Nothing to move is a success. Errors: "cloud_gateway_invalid", the binding's,
// "cloud_gateway_migration_failed" (the older document stays then).
Status migrate_legacy_cloud_gateway_projection(const CloudAccountSettings& account);
// The projection document with the binding's keys put in (same names replaced, the rest kept),
// written compact through a temporary file beside it and renamed in; `failure` when it cannot be.
Status rewrite_cloud_gateway_projection(boost::json::object document,
                                        const boost::json::object& binding,
                                        std::string_view failure);
// The projection document for the stored account, which must still hold `gateway_token` at
// `gateway_base_url` ("cloud_gateway_credential_mismatch" otherwise); written beside and
// renamed in.
Status write_cloud_gateway_projection(const std::string& gateway_base_url,
                                      const std::string& gateway_token,
                                      const std::vector<GatewayModel>& models);

// The model settings read the signed-in account through this from now on (both programs call it
// once at start); until then they see no account.
// Installs the account the model settings, managed admission and the payer checks read, and
// the gateway catalog that managed model requests are admitted from.
void install_cloud_managed_gateway_account();

// Who the published catalog belongs to: the sign-in, account and device stored when it went out.
struct ManagedCatalogOwner {
  std::string owner_login_generation, account_id, device_id;
};
// Under the owner lock, the stored sign-in ("cloud_model_step_admission_failed" when it is not
// verified or the device is revoked); a verified document without a generation is saved once so
// it gets one.
Result<ManagedCatalogOwner> read_catalog_owner();
// Under the owner lock: the runtime supervisor's owner check told of the projection, and its
// answer (whether a worker start was set off); none, and nothing told, when the stored account
// is no longer `owner` (signed out, device revoked, or another sign-in).
Result<std::optional<bool>> refresh_runtime_for_current_cloud_account(
    const ManagedCatalogOwner& owner, std::uint64_t projection_ms);

// The whole renewal: "Nuvra default model sidecar synced; N models available" or an error.
Result<std::string> renew_managed_model_credentials();
// The device state sync, then for an account with a gateway the renewal, whose failure reads
// "Cloud device credentials refreshed but gateway projection sync failed: " and its text.
Result<CloudAccountSummary> refresh_cloud_credentials_and_projection();

}  // namespace nuvra::commands::cloud_account
