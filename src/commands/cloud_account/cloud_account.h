// The cloud account of this computer, shared by the desktop and `nuvra`: the settings file
// "state/cloud-account.json" (no secrets in it), the account's secret (API key, gateway token
// and device session) in the cloud account's own vault,
// the read-only summary, the device identity, the pending browser sign-in of this process, the
// locks and the commits of a sign-in, a device revocation and a sign-out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/cloud_account/cloud_records.h"
#include "domain/connectors/auth/device_auth_gate.h"
#include "domain/connectors/records/cloud_device_session.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/secret_vault/vault_key_store.h"
#include "utils/cloud_deployment.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::cloud_account {

namespace records = domain::connectors::records;
namespace secret_vault = domain::connectors::secret_vault;

// The built-in address of the product cloud.
std::string builtin_cloud_base_url();
// White space around the text and every trailing "/" removed.
std::string trim_base_url(std::string_view url);
// The first URL trimmed (`trim_base_url`) unless empty or the retired cloud address, else the
// second trimmed unless empty, else the built-in address; both empty gives the default of the
// two base URLs below.
std::string resolve_cloud_base_url(std::string_view first, std::string_view second);

// The last known state of the credential store entry that holds the account's secrets.
enum class CloudCredentialState { kReady, kLocked, kMigrationRequired, kUnavailable };
NUVRA_STRING_ENUM(CloudCredentialState, "CloudCredentialState",
                  value(CloudCredentialState::kReady, "ready"),
                  value(CloudCredentialState::kLocked, "locked"),
                  value(CloudCredentialState::kMigrationRequired, "migration_required"),
                  value(CloudCredentialState::kUnavailable, "unavailable"))

struct CloudAccountSettings {
  // Counted by the save: the stored revision + 1, whatever the caller's record carries.
  std::uint64_t owner_revision = 0;
  // A UUID naming the current sign-in; "" while not verified (the save's rule).
  std::string owner_login_generation;
  // The two secrets live in the vault and the document never carries them; they are still
  // read, since files of earlier releases hold them until they move into the vault.
  std::string api_key;
  std::string cloud_base_url = resolve_cloud_base_url({}, {});
  std::string portal_base_url = resolve_cloud_base_url({}, {});
  bool verified = false;
  std::string account_id, user_id, user_name, user_email, user_avatar;
  std::string organization_id, workspace_id, workspace_name, member_role;
  std::string membership_revision, membership_source, membership_updated_at;
  std::string workspace_sync_status;
  bool has_gateway = false;
  std::string gateway_base_url;
  std::string gateway_token;
  std::optional<std::string> gateway_expires_at;
  std::optional<secret_vault::ConnectionSecretRef> credential_ref;
  // 0 while the secrets are (or were) kept in the file, 1 once they are in the vault.
  std::uint32_t credential_storage_version = 0;
  CloudCredentialState credential_state = CloudCredentialState::kUnavailable;
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
  std::string plan_code, access_status, expires_at;
  std::int32_t device_limit = 0;
  std::string update_channel;
  std::string device_id, app_version, build_flavor, os_platform, os_arch;
  std::string last_seen_at;

  // In memory only, never in the file.
  std::optional<records::CloudDeviceSession> device_session;
  // Sent to the cloud, never stored.
  std::string hardware_id;
  // The file names a secret the vault could not give (locked or unreadable): the secrets above
  // are unknown rather than empty, and storing them as empty is refused.
  bool credentials_unreadable = false;
  friend bool operator==(const CloudAccountSettings&, const CloudAccountSettings&) = default;
};
// Every key may be missing and takes the default record's value then.
NUVRA_RECORD(
    CloudAccountSettings, "CloudAccountSettings",
    field("ownerRevision", &T::owner_revision).defaulted(),
    field("ownerLoginGeneration", &T::owner_login_generation).defaulted(),
    field("apiKey", &T::api_key).defaulted().omit_if_empty(),
    field("cloudBaseUrl", &T::cloud_base_url).defaulted(),
    field("portalBaseUrl", &T::portal_base_url).defaulted(),
    field("verified", &T::verified).defaulted(), field("accountId", &T::account_id).defaulted(),
    field("userId", &T::user_id).defaulted(), field("userName", &T::user_name).defaulted(),
    field("userEmail", &T::user_email).defaulted(),
    field("userAvatar", &T::user_avatar).defaulted(),
    field("organizationId", &T::organization_id).defaulted(),
    field("workspaceId", &T::workspace_id).defaulted(),
    field("workspaceName", &T::workspace_name).defaulted(),
    field("memberRole", &T::member_role).defaulted(),
    field("membershipRevision", &T::membership_revision).defaulted(),
    field("membershipSource", &T::membership_source).defaulted(),
    field("membershipUpdatedAt", &T::membership_updated_at).defaulted(),
    field("workspaceSyncStatus", &T::workspace_sync_status).defaulted(),
    field("hasGateway", &T::has_gateway).defaulted(),
    field("gatewayBaseUrl", &T::gateway_base_url).defaulted(),
    field("gatewayToken", &T::gateway_token).defaulted().omit_if_empty(),
    field("gatewayExpiresAt", &T::gateway_expires_at),
    field("credentialRef", &T::credential_ref).omit_if_none(),
    field("credentialStorageVersion", &T::credential_storage_version)
        .defaulted()
        .omit_if_equal(std::uint32_t{0}),
    field("credentialState", &T::credential_state).defaulted(),
    field("velkoraUserId", &T::velkora_user_id), field("gatewayTokenId", &T::gateway_token_id),
    field("planCode", &T::plan_code).defaulted(),
    field("accessStatus", &T::access_status).defaulted(),
    field("expiresAt", &T::expires_at).defaulted(),
    field("deviceLimit", &T::device_limit).defaulted(),
    field("updateChannel", &T::update_channel).defaulted(),
    field("deviceId", &T::device_id).defaulted(), field("appVersion", &T::app_version).defaulted(),
    field("buildFlavor", &T::build_flavor).defaulted(),
    field("osPlatform", &T::os_platform).defaulted(), field("osArch", &T::os_arch).defaulted(),
    field("lastSeenAt", &T::last_seen_at).defaulted(), optional_tail())

// Every key at its default: signed out, both base URLs the product cloud's.
CloudAccountSettings default_cloud_account_settings();
// "cloud-account.json" in the state folder.
std::filesystem::path cloud_account_settings_path();
// The document "cloud-account.json" as stored (pretty, two spaces); a file that is missing or
// fails the read gives the default record, silently. No secrets are read from the vault.
CloudAccountSettings read_cloud_account_document();
// `cloudBaseUrl` resolved from the two base URLs (`resolve_cloud_base_url`) and
// `gatewayBaseUrl` trimmed (`trim_base_url`) and normalised (`normalize_gateway_base_url`);
// `portalBaseUrl` and every other key stay as they are.
void normalize_cloud_account_settings(CloudAccountSettings& settings);
// No `credentialRef`, but a non-blank API key or gateway token: secrets an earlier release
// kept in the file itself, waiting for the vault to take them.
bool has_plaintext_cloud_credentials(const CloudAccountSettings& settings);

// What a cloud answer says of the account; a value not given leaves its key alone.
struct CloudAccountIdentityUpdate {
  std::optional<std::string> account_id, user_id;
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
};
// The ids trimmed: the account id becomes the given account id, else the given user id, else
// stays; the user id becomes the given one, else stays when not blank, else takes the account
// id when that is not blank. A given Velkora id replaces the stored one.
void apply_account_identity(CloudAccountSettings& settings,
                            const CloudAccountIdentityUpdate& update);
// What a cloud answer says of the account's organisation, workspace and membership.
struct CloudMembershipUpdate {
  std::optional<std::string> organization_id, workspace_id, workspace_name, member_role,
      membership_revision, membership_source, membership_updated_at;
};
// A non-blank organisation or workspace id replaces the stored one (trimmed); a given workspace
// name replaces the stored one as given. The role is stored as "owner", "editor" (also for
// "admin"), "runner" or "viewer" (also for "member"), any case and blanks around it, else as "";
// the revision only when it begins with "membership:sha256:", the source only when it is
// "cloud_membership", the update time only when it is RFC 3339 text, each else as "". With a
// workspace id the sync status becomes "linked" when all four hold, else "membership_stale";
// without one it stays.
void apply_cloud_membership(CloudAccountSettings& settings, const CloudMembershipUpdate& update);
struct CloudGatewayUpdate {
  std::optional<bool> has_gateway;
  std::optional<std::string> gateway_base_url, gateway_token;
};
// A flag false drops the gateway (address, token, token id, expiry); a given address is stored
// normalised; a given token is stored as given and clears the expiry.
void apply_gateway_update(CloudAccountSettings& settings, const CloudGatewayUpdate& update);
struct CloudPlanUpdate {
  std::optional<std::string> plan_code, access_status, expires_at;
  std::optional<std::int32_t> device_limit;
  std::optional<std::string> update_channel;
};
// Every given value replaces the stored one as given.
void apply_plan_update(CloudAccountSettings& settings, const CloudPlanUpdate& update);
struct CloudDeviceUpdate {
  std::optional<std::string> device_id, app_version, build_flavor, os_platform, os_arch;
  std::optional<std::string> last_seen_at;
};
// Every given value replaces the stored one as given.
void apply_device_update(CloudAccountSettings& settings, const CloudDeviceUpdate& update);
// The same updates as a cloud answer's members of those names give them (a member of another
// type counts as not given; `lastSeenAt` is left to the caller).
CloudAccountIdentityUpdate account_identity_of_answer(const boost::json::value& data);
CloudGatewayUpdate gateway_update_of_answer(const boost::json::value& data);
CloudPlanUpdate plan_update_of_answer(const boost::json::value& data);
CloudDeviceUpdate device_update_of_answer(const boost::json::value& data);
// The document's text, never with the two secrets.
std::string cloud_account_document_text(const CloudAccountSettings& settings);
// The document alone, the secrets stripped: under the owner lock (taken without waiting unless
// this thread holds it), revision and login generation by the stored document, the temporary
// file flushed and renamed over the document, the folder flushed, then the ownership marker.
Status save_cloud_account_config(const CloudAccountSettings& settings);
// ".cloud-account-owned-v1" in the state folder: "owned", written after each save.
std::filesystem::path cloud_account_marker_path();
// "owned" written over the marker ("Failed to write cloud account marker: " and the reason).
Status write_cloud_account_marker();

// The vault's secrets into the record its reference names (a vault that cannot be read marks
// them unreadable and leaves them as they were); without a reference, the bare key an earliest
// release kept in the platform credential store when the record has none.
void hydrate_cloud_credentials(CloudAccountSettings& settings,
                               const secret_vault::SecretVault& vault);
// A portable vault's unlock state holds a pass phrase (an installed vault has none).
bool is_cloud_credential_vault_unlocked(const secret_vault::SecretVault& vault);
// The defaults when the file is missing or unreadable; the secrets as far as the vault gives
// them (a vault that cannot be read leaves them empty).
CloudAccountSettings load_cloud_account_config();
// The secrets into the vault (a new secret only when one of them changed, the replaced one
// removed after the file names the new one), the rest through `save_cloud_account_config`,
// all under the owner lock taken without waiting; then the gateway projection document is
// brought in step with the saved account (`refresh_cloud_gateway_projection_credential_ref`),
// whose error is this store's although the account is saved.
Status save_cloud_account_with_credentials(const CloudAccountSettings& settings);
// After a save: no gateway, or a document bound to another account, device, origin or gateway,
// removes the document; one of this account under an older credential reference is bound to
// the saved one. A document that does not read, or of another version, is left alone. Errors:
// the binding's, "cloud_gateway_projection_refresh_failed".
Status refresh_cloud_gateway_projection_credential_ref(const CloudAccountSettings& previous,
                                                       const CloudAccountSettings& saved,
                                                       const secret_vault::SecretVault& vault);
// True when every key's previous and new texts are equal and the document holds that text.
struct ProjectionIdentityTriple {
  std::string_view key, previous, next;
};
bool projection_identity_matches(std::initializer_list<ProjectionIdentityTriple> triples,
                                 const boost::json::value& document);
// The settings with their secrets after plain secrets of an earlier release (API key, gateway
// token) moved into the vault, under the owner lock taken without waiting. Held elsewhere, or a
// locked portable vault: no secret, "unavailable" or "migration_required", the file unchanged.
// Then an older gateway projection document is moved for the record.
CloudAccountSettings load_cloud_account_with_migration();

// The key store of the account's two vaults, service "com.nuvra.cloud-credential-vault"; a key
// still under `earlier_service` (where an earlier release kept it) moves on its first read.
std::shared_ptr<const secret_vault::VaultKeyStore> cloud_vault_key_store(
    std::string_view earlier_service);
// "secrets/cloud-account": the cloud account's own vault, its keys apart from the connections'.
secret_vault::SecretVault open_cloud_credential_vault();
struct CloudCredentials {
  std::string api_key;
  std::string gateway_token;
  std::optional<records::CloudDeviceSession> session;
  friend bool operator==(const CloudCredentials&, const CloudCredentials&) = default;
};
// Nothing when the secret is missing; a "deviceSession" text that does not read is no session.
// Vault failures: "cloud_credential_locked", "cloud_credential_unavailable",
// "cloud_credential_migration_required".
Result<std::optional<CloudCredentials>> read_cloud_credentials(
    const secret_vault::SecretVault& vault, const secret_vault::ConnectionSecretRef& ref);
// A new secret (owner "cloud-account", generation 1); both tokens blank:
// "cloud_credential_unavailable".
Result<secret_vault::ConnectionSecretRef> store_cloud_credentials(
    const secret_vault::SecretVault& vault, const CloudCredentials& credentials);
// Whether the stored account moved on since `loaded`: its revision, secret reference, account,
// device, base URLs or sign-in.
bool cloud_account_changed(const CloudAccountSettings& loaded, const CloudAccountSettings& stored);

struct CloudAccountSummary {
  bool has_credentials = false;
  std::string cloud_base_url, portal_base_url;
  bool verified = false;
  std::string account_id, user_id, user_name, user_email, user_avatar, organization_id;
  std::string workspace_id, workspace_name, member_role, membership_revision, membership_source;
  std::string membership_updated_at, workspace_sync_status;
  bool has_gateway = false;
  std::string gateway_base_url;
  std::uint64_t credential_storage_version = 0;
  std::string credential_state = "unavailable";  // ready, locked, migration_required, unavailable
  std::optional<std::int64_t> velkora_user_id, gateway_token_id;
  std::string plan_code, access_status, expires_at;
  // None for a stored limit below 0, which the unsigned form cannot hold.
  std::optional<std::uint64_t> device_limit;
  std::string update_channel, device_id, app_version, build_flavor, os_platform, os_arch;
  std::string last_seen_at;
};
Result<CloudAccountSummary> load_cloud_account_summary();
CloudAccountSummary cloud_account_summary_from_settings(const CloudAccountSettings& settings);
// The 34 keys in their fixed order, pretty (two spaces) for a terminal, compact for an answer.
std::string cloud_account_summary_json(const CloudAccountSummary& summary, bool pretty = true);

using nuvra::cloud_api_key_prefix;

// The bounds and proxy of every cloud account request ("cloud_proxy_invalid").
Result<utils::http_client::HttpRequest> build_cloud_http_client();
Status ensure_cloud_credential_storage_ready();

struct DeviceIdentity {
  std::string device_id, hardware_id, app_version, build_flavor, os_platform, os_arch;
};
// The cloud's view of this device: the display form of the gateway device id, the hashed
// machine id (empty when there is none), version, flavour, platform and architecture. Errors
// are the gateway identity's.
Result<DeviceIdentity> load_device_identity();
std::optional<std::string> read_machine_guid();
// 32 hex digits of a labelled SHA-256 of the trimmed, lower-cased id; "" for a blank one.
std::string hardware_id_from_machine_guid(std::string_view guid);
// "NV-XXXX-XXXX-XXXX-XXXX": the first 20 hex digits as 16 Crockford base-32 digits.
Result<std::string> cloud_display_device_id(std::string_view gateway_id);
CloudAccountSettings apply_local_device_identity(CloudAccountSettings settings);

// The browser sign-in of this process: the device authorization gate's claim (the origin is
// its companion) and the settings as they were when it began.
struct PendingDeviceAuth {
  std::string state;
  std::string origin;
  std::uint64_t generation = 0;
  std::uint64_t owner_revision = 0;
  CloudAccountSettings settings_at_start;
};
// Claims the gate for that state ("cloud_device_auth_invalid_state", "cloud_device_auth_cancelled"
// for a state the interface gave up on, or the lock's error) and replaces any earlier sign-in.
Result<PendingDeviceAuth> register_pending_device_auth(const std::string& state,
                                                       const std::string& origin = {});
// The gate and the owner lock held while the sign-in is still the pending one
// ("cloud_device_auth_cancelled" otherwise) and the stored settings have not moved on since it
// began ("cloud_device_session_changed").
Result<domain::connectors::auth::DeviceAuthGateGuard> verify_device_auth(
    const PendingDeviceAuth& pending);
// Under the gate: a copy of the pending sign-in of exactly that state and origin
// ("cloud_device_auth_cancelled" otherwise), still current ("cloud_device_session_changed").
Result<PendingDeviceAuth> current_pending_device_auth(std::string_view state,
                                                      std::string_view origin);

// The credential storage as the interface sees it: "installed" or "portable"; "ready",
// "locked", "migration_required" or "unavailable"; whether a secret is stored.
struct CloudCredentialStorageStatus {
  std::string mode = "installed";
  std::string state = "unavailable";
  bool has_credentials = false;
};
// The status of the stored settings, never failing: a vault that cannot answer reads as
// "unavailable"; plaintext secrets still in the file as "migration_required".
CloudCredentialStorageStatus cloud_credential_storage_status_now();
std::string cloud_credential_storage_status_json(const CloudCredentialStorageStatus& status);
// A portable vault unlocked with the pass phrase (blank, or an installed program:
// "cloud_credential_locked"), plaintext secrets then moved into it.
Result<CloudCredentialStorageStatus> unlock_cloud_credential_storage(std::string_view passphrase);
Result<CloudCredentialStorageStatus> lock_cloud_credential_storage();
// The view of the stored account with the storage's `hasCredentials` and state; its 34 keys,
// compact.
CloudAccountSummary cloud_account_settings_view();
std::string cloud_account_settings_view_json();

// The page the user opens to approve the device: the cloud's verification URL when it is on
// the portal's origin (a relative one resolved against it) and carries no credentials, else
// "<portal>/connect/device"; its query keeps its other pairs, then "code" (the user code, else
// a non-blank "code" the page carried; left out when there is none), then "state". Empty when
// the portal base URL gives no URL.
std::string build_device_verification_url(std::string_view portal_base_url,
                                          std::string_view verification_url,
                                          std::string_view user_code, std::string_view state);

// A member of a cloud answer (nothing when the answer is no object or lacks it) and its text.
const boost::json::value* answer_member(const boost::json::value& answer, std::string_view key);
std::optional<std::string> answer_text(const boost::json::value& answer, std::string_view key);

// The gateway dropped and `accessStatus` "device_revoked"; the sign-in and its key stay.
void mark_device_revoked(CloudAccountSettings& settings);
// Under the owner lock, unless the stored account moved on since `expected`
// ("cloud_device_session_changed"): the device revoked and signed out (no key, no session,
// unverified). Fails with "cloud_device_reauthentication_required" once saved.
std::unexpected<Error> reauthenticate_cloud_device(const CloudAccountSettings& expected,
                                                   CloudAccountSettings record);

// Applies what a cloud answer holds of the account's identity, workspace membership, plan and
// gateway (`apply_account_identity`, `apply_cloud_membership`, `apply_plan_update`,
// `apply_gateway_update`), each by its own rules; members of other names change nothing.
void update_cloud_account_from_answer(CloudAccountSettings& settings,
                                      const boost::json::value& data);

// Under the caller's device authorization gate (which also holds the owner lock): stores
// `updated` when the stored settings still equal `loaded` ("cloud_device_session_changed"
// otherwise) and links the local workspace to the account.
Result<CloudAccountSettings> commit_device_auth_exchange(
    const domain::connectors::auth::DeviceAuthGateGuard& gate, const CloudAccountSettings& loaded,
    const CloudAccountSettings& updated);
// Takes the gate itself: the caller holds the refresh lock, never the gate.
Status commit_cloud_device_revoke(const CloudAccountSettings& loaded,
                                  const CloudAccountSettings& with_identity,
                                  const boost::json::value& data, bool this_device);

// The in-process lock and the cross-process lock file "refresh.lock" together, always taken
// before the owner lock.
Status with_cloud_device_refresh_lock(const std::function<Status()>& body);
// POST "/api/cloud/device/state/sync" for `loaded` and the stored account after its commit
// (the caller holds the refresh lock and not the gate, which the commits take).
Result<CloudAccountSettings> sync_cloud_device_identity(const CloudAccountSettings& loaded);
// Under the refresh lock: the device session refreshed when due, then the sync; the summary.
Result<CloudAccountSummary> sync_cloud_device_identity_locked();
bool is_device_revoked_error(std::string_view text);
// Renews the managed model credentials and publishes the gateway's models; the outcome is
// only logged (see device_session_refresh.h for the parts).
void renew_managed_credentials_and_projection();

// Default settings over the stored ones, the account's link rows revoked, the payer record
// and the credentials removed, the cloud gateway provider dropped from the model settings.
// The settings stay reset when revoking the link rows fails; that failure is the answer.
Result<std::string> clear_cloud_account();

// Velkora out of the agent runtime configuration (its provider, its models, a default or
// fallback naming it), the gateway projection deleted, the model configuration told.
Status remove_velkora_from_runtime_config();

// The first upgrade step: a signed-in document without the ownership marker (an earlier
// release wrote it) is cleared to the defaults; one without sign-in traces gets the marker.
// True when a sign-in was cleared.
Result<bool> clear_unmarked_legacy_cloud_login();

// "state/cloud/payer.json": which cloud organisation pays for this account's use.
std::filesystem::path cloud_payer_path();

// A bare https origin ("https://host[:port]", no user, path "/" at most, no query or
// fragment); "cloud_origin_invalid" otherwise. An http origin on 127.0.0.1 or [::1] passes only
// when it equals the origin of NUVRA_CLOUD_ORIGIN.
Result<std::string> validate_cloud_origin(std::string_view url);
// Both origins and, when the trimmed key is not blank, the API key, over the default settings:
// the previous sign-in goes. Unchanged origins with a blank key write nothing.
Status apply_cloud_account_settings(std::string_view api_key, std::string_view cloud_base_url,
                                    std::string_view portal_base_url);
// Under the refresh lock: the stored account, its device session refreshed when due.
Result<CloudAccountSettings> with_cloud_device_refresh_lock_g();
// The stored account, its device session refreshed when due; the caller holds the refresh lock.
Result<CloudAccountSettings> load_and_refresh_under_refresh_lock();

// An answer read as the envelope its request expects (the data record checked by its rules):
// the code, the message and the data value as it came, for the callers that take members of it.
struct CloudReplyHead {
  std::int32_t code = 0;
  std::optional<std::string> message;
  std::optional<boost::json::value> data;
};
using CloudReplyReader = Result<CloudReplyHead> (*)(std::string_view body);
// The `data` value of an envelope already read (object or array form); none when null.
std::optional<boost::json::value> cloud_reply_data_value(std::string_view body);
// A written record without its null members.
boost::json::value cloud_reply_object_form(boost::json::value written);
template <class Envelope>
Result<CloudReplyHead> read_cloud_reply(std::string_view body) {
  auto envelope = from_json_text<Envelope>(body);
  if (!envelope) return fail(envelope.error());
  CloudReplyHead head{envelope->code, std::move(envelope->message), std::nullopt};
  if (envelope->data) {
    head.data = cloud_reply_data_value(body);
    // A record given in its array form is handed on as the object it stands for.
    if (!head.data || !head.data->is_object()) {
      head.data = cloud_reply_object_form(to_json_value(*envelope->data));
    }
  }
  return head;
}

// The texts one cloud step reports its failures with: a transport failure, a status outside
// 200..299 (followed by "HTTP <status> <reason>"), an unreadable answer, a non-zero `code`
// (followed by the message) and a missing `data`.
struct CloudStepTexts {
  std::string_view send, status, parse, code, empty;
};
// One POST of a JSON object to the cloud, with the account's key when given.
Result<utils::http_client::HttpReply> post_cloud_json(
    const std::string& url, const boost::json::value& body,
    const std::optional<std::string>& bearer = std::nullopt);
// The same with the body already written (a record in its own key order).
Result<utils::http_client::HttpReply> post_cloud_json_text(
    const std::string& url, std::string body,
    const std::optional<std::string>& bearer = std::nullopt);
// The envelope's data after the four common checks, the answer read as `read` says.
Result<boost::json::value> checked_cloud_data(const Result<utils::http_client::HttpReply>& reply,
                                              const CloudStepTexts& texts, CloudReplyReader read);

}  // namespace nuvra::commands::cloud_account
