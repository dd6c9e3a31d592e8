// Cloud account settings and their commits. Every writer holds the cloud-auth owner lock and
// compares the stored settings with what it loaded first, so a sign-in, a revocation or a
// sign-out of another process is never overwritten. The commits take it through the device
// authorization gate, whose mutex comes first and also keeps out this process's sign-in start,
// cancel, clear and exchange commit.
#include "commands/cloud_account/cloud_account.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commands/cloud_account/account_readers.h"
#include "commands/cloud_account/cloud_usage.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "commands/cloud_account/gateway_device_identity.h"
#include "commands/config/ai_provider_change.h"
#include "commands/config/config_paths.h"
#include "commands/config/managed_gateway.h"
#include "domain/app_capsules/cloud_workspace_links.h"
#include "domain/connectors/auth/device_auth_gate.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/secret_vault/vault_key_store.h"
#include "domain/install_settings/install_settings.h"
#include "platform/credential_store.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/cloud_auth_lock.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/cloud_deployment.h"
#include "utils/hash.h"
#include "utils/http_client/url_origin.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;
using S = CloudAccountSettings;

namespace sv = domain::connectors::secret_vault;
namespace auth = domain::connectors::auth;

constexpr std::string_view kLogTarget = "nuvra::commands::cloud_account";
// Where an earlier release kept the bare API key; read until the next store moves it.
constexpr std::string_view kCredentialService = "nuvra.cloud-account";
constexpr std::string_view kCredentialAccount = "api-key";
// The vault key's service before both account vaults shared one name.
constexpr std::string_view kEarlierVaultKeyService = "com.nuvra.cloud-account-vault";
constexpr std::string_view kSecretOwner = "cloud-account";
constexpr std::uint64_t kSecretGeneration = 1;

fs::path settings_path() { return storage_plane::state_dir() / "cloud-account.json"; }

const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

std::optional<std::int64_t> member_int(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_int64()) return m->as_int64();
  if (m->is_uint64() && m->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(m->as_uint64());
  }
  return std::nullopt;
}

std::optional<std::string> member_string(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

Result<platform::CredentialEntry> credential_entry() {
  auto entry = platform::CredentialEntry::open(kCredentialService, kCredentialAccount);
  if (!entry) return fail("cloud_credential_unavailable");
  return std::move(*entry);
}

template <class N>
void write_optional(json::Writer& w, std::string_view key, const std::optional<N>& v) {
  w.key(key);
  if (!v) {
    w.null();
  } else if constexpr (std::is_signed_v<N>) {
    w.int64(*v);
  } else {
    w.uint64(*v);
  }
}

std::optional<sv::ConnectionSecretRef> stored_ref(const bj::value& file) {
  const bj::value* ref = member(file, "credentialRef");
  if (ref == nullptr || !ref->is_object()) return std::nullopt;
  const bj::value* id = member(*ref, "id");
  const bj::value* created = member(*ref, "createdAt");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return sv::ConnectionSecretRef{std::string(id->as_string()),
                                 created != nullptr && created->is_string()
                                     ? std::string(created->as_string())
                                     : std::string()};
}

// The reference the settings file holds now (a missing or unparsable file holds none). Read
// apart from the record: a secret named by a file that fails the record's read is still the
// one a new secret replaces, and is removed with it.
std::optional<sv::ConnectionSecretRef> file_credential_ref() {
  auto bytes = storage::read_file_if_exists(settings_path());
  if (!bytes || !*bytes) return std::nullopt;
  // A document the record reads (an object or the list of its values) names it there.
  if (auto read = from_json_text<S>(**bytes)) {
    if (read->credential_ref && read->credential_ref->id.empty()) return std::nullopt;
    return read->credential_ref;
  }
  auto parsed = json::parse(**bytes);
  if (!parsed) return std::nullopt;
  return stored_ref(*parsed);
}

std::unexpected<Error> vault_error(const Error& error) {
  switch (sv::secret_vault_error_of(error).value_or(sv::SecretVaultError::kIntegrityFailed)) {
    case sv::SecretVaultError::kLocked:
    case sv::SecretVaultError::kRotationInProgress:
    case sv::SecretVaultError::kPortablePassphraseRequired:
      return fail("cloud_credential_locked");
    case sv::SecretVaultError::kLegacyMigrationRequired:
      return fail("cloud_credential_migration_required");
    default:
      return fail("cloud_credential_unavailable");
  }
}

CloudCredentials credentials_of(const S& s) {
  return CloudCredentials{s.api_key, s.gateway_token, s.device_session};
}

// What a sign-in's checks compare beyond the gate's claim: the settings as they were when it
// began, kept for the newest claim only.
struct StartSettings {
  std::mutex lock;
  std::uint64_t generation = 0;
  std::optional<CloudAccountSettings> settings;
};
StartSettings& start_settings() {
  static StartSettings kept;
  return kept;
}

void keep_start_settings(std::uint64_t generation, const CloudAccountSettings& settings) {
  StartSettings& kept = start_settings();
  const std::lock_guard guard(kept.lock);
  // A later claim that kept its settings first is not overwritten.
  if (kept.settings && kept.generation > generation) return;
  kept.generation = generation;
  kept.settings = settings;
}

std::optional<CloudAccountSettings> start_settings_of(std::uint64_t generation) {
  StartSettings& kept = start_settings();
  const std::lock_guard guard(kept.lock);
  if (!kept.settings || kept.generation != generation) return std::nullopt;
  return kept.settings;
}

Result<CloudCredentialStorageStatus> storage_status_of(const sv::SecretVault& vault,
                                                       const S& settings) {
  CloudCredentialStorageStatus status;
  status.mode = vault.portable ? "portable" : "installed";
  if (settings.credential_ref) {
    auto exists = sv::connection_secret_exists(vault, settings.credential_ref->id);
    if (!exists) return vault_error(exists.error());
    if (*exists) {
      status.has_credentials = true;
      status.state = "ready";
    }
  } else if (!is_blank(settings.api_key)) {
    // The bare key of an earlier release, still in the platform credential store.
    status.has_credentials = true;
    status.state = "ready";
  }
  if (vault.portable) {
    if (!is_cloud_credential_vault_unlocked(vault)) {
      status.state = "locked";
    } else if (!settings.credential_ref || status.has_credentials) {
      status.state = "ready";
    }
  }
  return status;
}

// The caller holds the gate and the owner lock.
Status check_pending(const auth::DeviceAuthGateGuard& gate, const PendingDeviceAuth& pending) {
  const std::optional<auth::PendingDeviceAuthorization> claimed = gate.pending();
  if (!claimed || claimed->state != pending.state || claimed->companion != pending.origin ||
      claimed->generation != pending.generation ||
      claimed->settings_counter != pending.owner_revision) {
    return fail("cloud_device_auth_cancelled");
  }
  // The document alone: the check compares no secret.
  const CloudAccountSettings stored = read_cloud_account_document();
  if (stored.owner_revision != pending.owner_revision) return fail("cloud_device_session_changed");
  if (cloud_account_changed(pending.settings_at_start, stored)) {
    return fail("cloud_device_session_changed");
  }
  return ok();
}

Status link_workspace(const S& s) {
  // The link keeps the workspace, not the key.
  domain::app_capsules::CloudAccountSettings link = capsule_account_settings(s);
  link.api_key.reset();
  return domain::app_capsules::link_default_workspace_to_cloud(link);
}

// Marks the account's bindings revoked; a record without an account opens nothing.
std::optional<Error> revoke_cloud_links_for_account(const S& account) {
  const std::string account_id(trim(account.account_id));
  if (account_id.empty()) return std::nullopt;
  auto db = storage::open_app_database();
  if (!db) return db.error();
  const std::string now_text = now_rfc3339();
  for (auto [sql, what] :
       {std::pair<std::string_view, std::string_view>{
            "UPDATE cloud_account_links SET status = 'revoked', updated_at = ?2 WHERE "
            "account_id = ?1",
            "Failed to revoke cloud account links: {}"},
        {"UPDATE cloud_workspace_links SET sync_status = 'revoked', updated_at = ?2 WHERE "
         "account_id = ?1",
         "Failed to revoke cloud workspace links: {}"}}) {
    auto statement = db->prepare(sql);
    if (!statement) return Error(fmt::format(fmt::runtime(what), statement.error().text()));
    (void)statement->bind_text(1, account_id);
    (void)statement->bind_text(2, now_text);
    if (auto done = statement->step(); !done) {
      return Error(fmt::format(fmt::runtime(what), done.error().text()));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<CloudAccountSettings> load_and_refresh_under_refresh_lock() {
  CloudAccountSettings loaded;
  {
    NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
    // With its credentials: plaintext ones an earlier release left in the file move first.
    loaded = load_cloud_account_with_migration();
  }
  if (loaded.verified && !loaded.api_key.empty()) {
    NUVRA_TRY_LET(loaded, refresh_cloud_device_session(loaded, now()));
  }
  return loaded;
}

CloudAccountSettings default_cloud_account_settings() { return S{}; }

namespace {
// The stored form of a gateway address: trimmed of white space and trailing "/", then "/v1"
// dropped and the Velkora aliases as their canonical origin, as the cloud may send them.
std::string normalized_gateway_base_url(std::string_view url) {
  return normalize_gateway_base_url(trim_base_url(url));
}
}  // namespace

void normalize_cloud_account_settings(CloudAccountSettings& settings) {
  settings.cloud_base_url =
      resolve_cloud_base_url(settings.cloud_base_url, settings.portal_base_url);
  settings.gateway_base_url = normalized_gateway_base_url(settings.gateway_base_url);
}

bool has_plaintext_cloud_credentials(const CloudAccountSettings& settings) {
  return !settings.credential_ref &&
         (!is_blank(settings.api_key) || !is_blank(settings.gateway_token));
}

void apply_account_identity(CloudAccountSettings& s, const CloudAccountIdentityUpdate& update) {
  const std::string account = update.account_id ? std::string(trim(*update.account_id)) : "";
  const std::string user = update.user_id ? std::string(trim(*update.user_id)) : "";
  if (!account.empty()) {
    s.account_id = account;
  } else if (!user.empty()) {
    s.account_id = user;
  }
  if (!user.empty()) {
    s.user_id = user;
  } else if (is_blank(s.user_id) && !is_blank(s.account_id)) {
    s.user_id = s.account_id;
  }
  if (update.velkora_user_id) s.velkora_user_id = update.velkora_user_id;
  if (update.gateway_token_id) s.gateway_token_id = update.gateway_token_id;
}

void apply_cloud_membership(CloudAccountSettings& s, const CloudMembershipUpdate& update) {
  const auto trimmed = [](const std::optional<std::string>& v) {
    return v ? std::string(trim(*v)) : std::string();
  };
  if (std::string id = trimmed(update.organization_id); !id.empty()) s.organization_id = id;
  if (std::string id = trimmed(update.workspace_id); !id.empty()) s.workspace_id = id;
  if (update.workspace_name) s.workspace_name = *update.workspace_name;

  std::string role = trimmed(update.member_role);
  std::transform(role.begin(), role.end(), role.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  if (role == "admin") {
    role = "editor";
  } else if (role == "member") {
    role = "viewer";
  } else if (role != "owner" && role != "editor" && role != "runner" && role != "viewer") {
    role.clear();
  }
  s.member_role = role;

  constexpr std::string_view kRevisionPrefix = "membership:sha256:";
  std::string revision = trimmed(update.membership_revision);
  if (!revision.starts_with(kRevisionPrefix)) revision.clear();
  s.membership_revision = revision;

  std::string source = trimmed(update.membership_source);
  if (source != "cloud_membership") source.clear();
  s.membership_source = source;

  std::string updated_at = trimmed(update.membership_updated_at);
  if (!parse_rfc3339(updated_at)) updated_at.clear();
  s.membership_updated_at = updated_at;

  if (!is_blank(s.workspace_id)) {
    const bool complete =
        !updated_at.empty() && !source.empty() && !revision.empty() && !role.empty();
    s.workspace_sync_status = complete ? "linked" : "membership_stale";
  }
}

void apply_gateway_update(CloudAccountSettings& s, const CloudGatewayUpdate& update) {
  if (update.has_gateway) {
    s.has_gateway = *update.has_gateway;
    if (!s.has_gateway) {
      s.gateway_base_url.clear();
      s.gateway_token.clear();
      s.gateway_token_id.reset();
      s.gateway_expires_at.reset();
    }
  }
  if (update.gateway_base_url) s.gateway_base_url = *update.gateway_base_url;
  if (update.gateway_token) {
    s.gateway_token = *update.gateway_token;
    s.gateway_expires_at.reset();
  }
  // The stored address, given now or kept, always in its normalised form.
  s.gateway_base_url = normalized_gateway_base_url(s.gateway_base_url);
}

void apply_plan_update(CloudAccountSettings& s, const CloudPlanUpdate& update) {
  if (update.plan_code) s.plan_code = *update.plan_code;
  if (update.access_status) s.access_status = *update.access_status;
  if (update.expires_at) s.expires_at = *update.expires_at;
  if (update.device_limit) s.device_limit = *update.device_limit;
  if (update.update_channel) s.update_channel = *update.update_channel;
}

void apply_device_update(CloudAccountSettings& s, const CloudDeviceUpdate& update) {
  if (update.device_id) s.device_id = *update.device_id;
  if (update.app_version) s.app_version = *update.app_version;
  if (update.build_flavor) s.build_flavor = *update.build_flavor;
  if (update.os_platform) s.os_platform = *update.os_platform;
  if (update.os_arch) s.os_arch = *update.os_arch;
  if (update.last_seen_at) s.last_seen_at = *update.last_seen_at;
}

CloudAccountIdentityUpdate account_identity_of_answer(const boost::json::value& data) {
  return {member_string(data, "accountId"), member_string(data, "userId"),
          member_int(data, "velkoraUserId"), member_int(data, "gatewayTokenId")};
}

CloudGatewayUpdate gateway_update_of_answer(const boost::json::value& data) {
  CloudGatewayUpdate update;
  if (const bj::value* v = member(data, "hasGateway"); v && v->is_bool()) {
    update.has_gateway = v->as_bool();
  }
  update.gateway_base_url = member_string(data, "gatewayBaseUrl");
  update.gateway_token = member_string(data, "gatewayToken");
  return update;
}

CloudPlanUpdate plan_update_of_answer(const boost::json::value& data) {
  CloudPlanUpdate update{member_string(data, "planCode"), member_string(data, "accessStatus"),
                         member_string(data, "expiresAt"), std::nullopt,
                         member_string(data, "updateChannel")};
  if (auto n = member_int(data, "deviceLimit"); n && *n >= INT32_MIN && *n <= INT32_MAX) {
    update.device_limit = static_cast<std::int32_t>(*n);
  }
  return update;
}

CloudDeviceUpdate device_update_of_answer(const boost::json::value& data) {
  return {member_string(data, "deviceId"),    member_string(data, "appVersion"),
          member_string(data, "buildFlavor"), member_string(data, "osPlatform"),
          member_string(data, "osArch"),      std::nullopt};
}

fs::path cloud_account_settings_path() { return settings_path(); }

CloudAccountSettings read_cloud_account_document() {
  S settings = default_cloud_account_settings();
  auto bytes = storage::read_file_if_exists(settings_path());
  // The record's own reader: an object, or the list of its values in key order.
  if (bytes && *bytes) {
    if (auto read = from_json_text<S>(**bytes)) settings = std::move(*read);
  }
  normalize_cloud_account_settings(settings);
  return settings;
}

std::string cloud_account_document_text(const S& s) {
  S without_secrets = s;
  without_secrets.api_key.clear();
  without_secrets.gateway_token.clear();
  return to_json_text(without_secrets, json::Style::kPretty);
}

std::filesystem::path cloud_account_marker_path() {
  return storage_plane::state_dir() / ".cloud-account-owned-v1";
}

Status write_cloud_account_marker() {
  std::error_code ec;
  fs::create_directories(cloud_account_marker_path().parent_path(), ec);
  if (ec) return fail("Failed to write cloud account marker: {}", ec.message());
  if (Status marked = storage::write_file_atomic(cloud_account_marker_path(), "owned"); !marked) {
    return fail("Failed to write cloud account marker: {}", marked.error().text());
  }
  return ok();
}

Status save_cloud_account_config(const S& settings) {
  // A thread that already holds the lock passes; another writer makes this one fail at once.
  NUVRA_TRY_LET(auto owner, storage::try_acquire_cloud_auth_owner_lock());
  S copy = settings;
  copy.api_key.clear();
  copy.gateway_token.clear();
  copy.device_session.reset();
  copy.credentials_unreadable = false;
  const S stored = read_cloud_account_document();
  if (!copy.verified) {
    copy.owner_login_generation.clear();
  } else if (!(stored.verified && !stored.owner_login_generation.empty() &&
               stored.owner_login_generation == copy.owner_login_generation &&
               stored.account_id == copy.account_id && stored.device_id == copy.device_id &&
               stored.cloud_base_url == copy.cloud_base_url &&
               stored.portal_base_url == copy.portal_base_url)) {
    copy.owner_login_generation = new_uuid_v4();
  }
  if (stored.owner_revision == UINT64_MAX) return fail("cloud_account_revision_exhausted");
  copy.owner_revision = stored.owner_revision + 1;
  normalize_cloud_account_settings(copy);
  std::error_code ec;
  fs::create_directories(settings_path().parent_path(), ec);
  if (ec) return fail("Failed to create config directory: {}", ec.message());
  // Flushed, renamed over the document in one step and the folder flushed: a reader sees the
  // old document or the new one, never none, and a crash leaves one of the two.
  const fs::path temporary = settings_path().string() + ".tmp-" + new_uuid_v4();
  storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
  if (Status written = storage::write_file_atomic_stepwise(temporary, settings_path(),
                                                           cloud_account_document_text(copy), step,
                                                           /*user_only=*/true);
      !written) {
    // The temporary file is gone again either way; the document is as it was.
    if (step == storage::AtomicWriteStep::kCommit) {
      return fail("Failed to finalize cloud account settings: {}", written.error().text());
    }
    return fail("Failed to write cloud account settings: {}", written.error().text());
  }
  return write_cloud_account_marker();
}

bool is_cloud_credential_vault_unlocked(const sv::SecretVault& vault) {
  if (!vault.session) return false;
  auto passphrase = vault.session->read();
  return passphrase && *passphrase;
}

void hydrate_cloud_credentials(CloudAccountSettings& s, const sv::SecretVault& vault) {
  if (s.credential_ref) {
    // The state is the vault's as this read found it: ready only with the secrets in hand.
    auto read = read_cloud_credentials(vault, *s.credential_ref);
    if (!read) {
      s.credentials_unreadable = true;
      s.credential_state = read.error().text() == "cloud_credential_locked"
                               ? CloudCredentialState::kLocked
                               : CloudCredentialState::kUnavailable;
    } else if (*read) {
      s.api_key = (*read)->api_key;
      s.gateway_token = (*read)->gateway_token;
      s.device_session = (*read)->session;
      s.credential_state = CloudCredentialState::kReady;
    } else {
      s.credential_state = CloudCredentialState::kUnavailable;
    }
    return;
  }
  if (s.api_key.empty()) {
    if (auto entry = credential_entry()) {
      if (auto secret = entry->get_secret_text()) s.api_key = *secret;
    }
  }
  // No reference: what the vault would give a new secret, unless a move is still owed.
  if (s.credential_state == CloudCredentialState::kMigrationRequired) return;
  if (!vault.portable) {
    s.credential_state = CloudCredentialState::kUnavailable;
    return;
  }
  s.credential_state = is_cloud_credential_vault_unlocked(vault) ? CloudCredentialState::kReady
                                                                 : CloudCredentialState::kLocked;
}

CloudAccountSettings load_cloud_account_config() {
  S s = read_cloud_account_document();
  hydrate_cloud_credentials(s, open_cloud_credential_vault());
  return s;
}

namespace {

// Reads fall back to the earlier service once: a key found only there is written under the
// current name and then removed from the earlier one.
class MovingKeyStore final : public sv::VaultKeyStore {
 public:
  explicit MovingKeyStore(std::string_view earlier)
      : current_(std::string(sv::kCloudCredentialVaultService)), earlier_(std::string(earlier)) {}
  std::string_view service() const override { return current_.service(); }
  sv::VaultKeyRead read_vault_key(std::string_view account) const override {
    sv::VaultKeyRead read = current_.read_vault_key(account);
    if (read.kind != sv::VaultKeyRead::Kind::kMissing) return read;
    sv::VaultKeyRead earlier = earlier_.read_vault_key(account);
    if (earlier.kind != sv::VaultKeyRead::Kind::kPresent) return read;
    // The earlier entry goes only once the key is safe under the current name.
    if (current_.write_vault_key(account, earlier.bytes)) earlier_.delete_vault_key(account);
    return earlier;
  }
  bool write_vault_key(std::string_view account, std::string_view key) const override {
    return current_.write_vault_key(account, key);
  }
  bool delete_vault_key(std::string_view account) const override {
    const bool earlier = earlier_.delete_vault_key(account);
    return current_.delete_vault_key(account) && earlier;
  }

 private:
  sv::PlatformCredentialKeyStore current_;
  sv::PlatformCredentialKeyStore earlier_;
};

}  // namespace

std::shared_ptr<const sv::VaultKeyStore> cloud_vault_key_store(std::string_view earlier_service) {
  return std::make_shared<MovingKeyStore>(earlier_service);
}

sv::SecretVault open_cloud_credential_vault() {
  const bool portable = storage_plane::portable_root().has_value();
  return sv::open_secret_vault_with(storage_plane::secrets_dir() / "cloud-account",
                                    cloud_vault_key_store(kEarlierVaultKeyService), portable,
                                    portable ? sv::init_connection_vault_session() : nullptr);
}

Result<std::optional<CloudCredentials>> read_cloud_credentials(const sv::SecretVault& vault,
                                                               const sv::ConnectionSecretRef& ref) {
  auto value = sv::read_connection_secret(
      vault, ref.id, sv::SecretBinding{std::string(kSecretOwner), kSecretGeneration});
  if (!value) return vault_error(value.error());
  if (!*value) return std::optional<CloudCredentials>();
  CloudCredentials c;
  c.api_key = (*value)->access_token.value_or("");
  const auto& values = (*value)->credential_values;
  if (auto it = values.find("gatewayToken"); it != values.end()) c.gateway_token = it->second;
  if (auto it = values.find("deviceSession"); it != values.end()) {
    c.session = records::read_cloud_device_session(it->second);
  }
  return std::optional<CloudCredentials>(std::move(c));
}

Result<sv::ConnectionSecretRef> store_cloud_credentials(const sv::SecretVault& vault,
                                                        const CloudCredentials& credentials) {
  if (is_blank(credentials.api_key) && is_blank(credentials.gateway_token)) {
    return fail("cloud_credential_unavailable");
  }
  sv::ConnectionSecretValue value;
  if (!is_blank(credentials.api_key)) value.access_token = credentials.api_key;
  value.credential_values.emplace("gatewayToken", credentials.gateway_token);
  if (credentials.session) {
    const std::string text = records::write_cloud_device_session(*credentials.session);
    if (!records::read_cloud_device_session(text)) return fail("cloud_session_invalid");
    value.credential_values.emplace("deviceSession", text);
  }
  auto ref = sv::create_connection_secret(vault, kSecretOwner, kSecretGeneration, value);
  if (!ref) return vault_error(ref.error());
  return *ref;
}

bool projection_identity_matches(std::initializer_list<ProjectionIdentityTriple> triples,
                                 const bj::value& document) {
  for (const ProjectionIdentityTriple& t : triples) {
    if (t.previous != t.next) return false;
    const bj::value* held = member(document, t.key);
    if (held == nullptr || !held->is_string() || held->as_string() != t.next) return false;
  }
  return true;
}

Status refresh_cloud_gateway_projection_credential_ref(const CloudAccountSettings& previous,
                                                       const CloudAccountSettings& saved,
                                                       const sv::SecretVault& vault) {
  if (!saved.has_gateway) {
    config::remove_cloud_gateway_projection_file();
    return ok();
  }
  std::optional<bj::value> parsed = config::read_gateway_projection_document();
  if (!parsed || member_int(*parsed, "schemaVersion") != 2) return ok();
  // A document for another account, device, origin or gateway is not this account's any more.
  const bool same_account =
      previous.verified && previous.has_gateway && saved.verified && saved.credential_ref &&
      config::gateway_projection_header_valid(*parsed) &&
      projection_identity_matches(
          {{"accountId", previous.account_id, saved.account_id},
           {"deviceId", previous.device_id, saved.device_id},
           {"cloudBaseUrl", previous.cloud_base_url, saved.cloud_base_url},
           {"portalBaseUrl", previous.portal_base_url, saved.portal_base_url},
           {"gatewayBaseUrl", previous.gateway_base_url, saved.gateway_base_url}},
          *parsed);
  if (!same_account) {
    config::remove_cloud_gateway_projection_file();
    return ok();
  }
  const bj::value ref{{"id", saved.credential_ref->id},
                      {"createdAt", saved.credential_ref->created_at}};
  if (const bj::value* held = member(*parsed, "credentialRef"); held != nullptr && *held == ref) {
    return ok();
  }
  S hydrated = saved;
  hydrate_cloud_credentials(hydrated, vault);
  NUVRA_TRY_LET(
      const bj::object binding,
      cloud_gateway_account_binding(hydrated, hydrated.gateway_base_url, hydrated.gateway_token));
  return rewrite_cloud_gateway_projection(std::move(parsed->as_object()), binding,
                                          "cloud_gateway_projection_refresh_failed");
}

Status save_cloud_account_with_credentials(const CloudAccountSettings& settings) {
  // Settings loaded while the vault could not be read would otherwise drop the stored secret.
  if (settings.credentials_unreadable && is_blank(settings.api_key) &&
      is_blank(settings.gateway_token)) {
    return fail("cloud_credential_locked");
  }
  // Held for the whole store, so nothing reaches the vault while another writer has the account.
  NUVRA_TRY_LET(auto owner, storage::try_acquire_cloud_auth_owner_lock());
  const S previous = read_cloud_account_document();
  const sv::SecretVault vault = open_cloud_credential_vault();
  const std::optional<sv::ConnectionSecretRef> current = file_credential_ref();
  S next = settings;
  next.credential_ref.reset();
  next.credential_storage_version = 0;
  next.credential_state = CloudCredentialState::kUnavailable;
  if (!is_blank(settings.api_key) || !is_blank(settings.gateway_token)) {
    // An unchanged secret keeps its reference, so a store that changes nothing secret writes
    // nothing into the vault.
    if (current) {
      auto stored = read_cloud_credentials(vault, *current);
      if (stored && *stored && **stored == credentials_of(settings)) next.credential_ref = current;
    }
    if (!next.credential_ref) {
      NUVRA_TRY_LET(next.credential_ref, store_cloud_credentials(vault, credentials_of(settings)));
    }
  }
  if (next.credential_ref) {
    next.credential_storage_version = 1;
    next.credential_state = CloudCredentialState::kReady;
  }
  // A sign-out leaves nothing of the account in its vault, not even an entry no file names.
  const bool sign_out = !next.credential_ref && !next.verified;
  if (sign_out) {
    if (Status purged = sv::purge_connection_vault(vault); !purged) {
      return vault_error(purged.error());
    }
  }
  if (Status written = save_cloud_account_config(next); !written) {
    if (next.credential_ref && next.credential_ref != current) {
      (void)sv::delete_connection_secret(vault, next.credential_ref->id);
    }
    return written;
  }
  // The file names the new secret now; the replaced one and the earlier bare key go.
  if (current && current != next.credential_ref && !sign_out) {
    if (Status removed = sv::delete_connection_secret(vault, current->id); !removed) {
      NUVRA_LOG_WARN(kLogTarget, "[cloud] Failed to remove the replaced cloud credential: {}",
                     removed.error().text());
    }
  }
  if (auto entry = credential_entry()) (void)entry->delete_credential();
  // The projection document follows the account it was bound to, or goes.
  return refresh_cloud_gateway_projection_credential_ref(previous, read_cloud_account_document(),
                                                         vault);
}

bool cloud_account_changed(const CloudAccountSettings& loaded, const CloudAccountSettings& stored) {
  return loaded.owner_revision != stored.owner_revision ||
         loaded.credential_ref != stored.credential_ref || loaded.account_id != stored.account_id ||
         loaded.device_id != stored.device_id || loaded.cloud_base_url != stored.cloud_base_url ||
         loaded.portal_base_url != stored.portal_base_url || loaded.verified != stored.verified;
}

CloudAccountSummary cloud_account_summary_from_settings(const CloudAccountSettings& s) {
  CloudAccountSummary m;
  m.has_credentials = !s.api_key.empty();
  m.cloud_base_url = s.cloud_base_url;
  m.portal_base_url = s.portal_base_url;
  m.verified = s.verified;
  m.account_id = s.account_id;
  m.user_id = s.user_id;
  m.user_name = s.user_name;
  m.user_email = s.user_email;
  m.user_avatar = s.user_avatar;
  m.organization_id = s.organization_id;
  m.workspace_id = s.workspace_id;
  m.workspace_name = s.workspace_name;
  m.member_role = s.member_role;
  m.membership_revision = s.membership_revision;
  m.membership_source = s.membership_source;
  m.membership_updated_at = s.membership_updated_at;
  m.workspace_sync_status = s.workspace_sync_status;
  m.has_gateway = s.has_gateway;
  m.gateway_base_url = s.gateway_base_url;
  m.velkora_user_id = s.velkora_user_id;
  m.gateway_token_id = s.gateway_token_id;
  m.plan_code = s.plan_code;
  m.access_status = s.access_status;
  m.expires_at = s.expires_at;
  m.credential_storage_version = s.credential_storage_version;
  m.credential_state = std::string(to_json_value(s.credential_state).as_string());
  if (s.device_limit >= 0) m.device_limit = static_cast<std::uint64_t>(s.device_limit);
  m.update_channel = s.update_channel;
  m.device_id = s.device_id;
  m.app_version = s.app_version;
  m.build_flavor = s.build_flavor;
  m.os_platform = s.os_platform;
  m.os_arch = s.os_arch;
  m.last_seen_at = s.last_seen_at;
  return m;
}

Result<CloudAccountSummary> load_cloud_account_summary() {
  CloudAccountSummary summary = cloud_account_summary_from_settings(load_cloud_account_config());
  summary.credential_state = cloud_credential_storage_status_now().state;
  return summary;
}

std::string cloud_account_summary_json(const CloudAccountSummary& m, bool pretty) {
  std::string out;
  json::Writer w(out, pretty ? json::Style::kPretty : json::Style::kCompact);
  const auto text = [&](std::string_view key, const std::string& v) {
    w.key(key);
    w.string(v);
  };
  const auto flag = [&](std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
  };
  w.begin_object();
  flag("hasCredentials", m.has_credentials);
  text("cloudBaseUrl", m.cloud_base_url);
  text("portalBaseUrl", m.portal_base_url);
  flag("verified", m.verified);
  text("accountId", m.account_id);
  text("userId", m.user_id);
  text("userName", m.user_name);
  text("userEmail", m.user_email);
  text("userAvatar", m.user_avatar);
  text("organizationId", m.organization_id);
  text("workspaceId", m.workspace_id);
  text("workspaceName", m.workspace_name);
  text("memberRole", m.member_role);
  text("membershipRevision", m.membership_revision);
  text("membershipSource", m.membership_source);
  text("membershipUpdatedAt", m.membership_updated_at);
  text("workspaceSyncStatus", m.workspace_sync_status);
  flag("hasGateway", m.has_gateway);
  text("gatewayBaseUrl", m.gateway_base_url);
  w.key("credentialStorageVersion");
  w.uint64(m.credential_storage_version);
  text("credentialState", m.credential_state);
  write_optional(w, "velkoraUserId", m.velkora_user_id);
  write_optional(w, "gatewayTokenId", m.gateway_token_id);
  text("planCode", m.plan_code);
  text("accessStatus", m.access_status);
  text("expiresAt", m.expires_at);
  write_optional(w, "deviceLimit", m.device_limit);
  text("updateChannel", m.update_channel);
  text("deviceId", m.device_id);
  text("appVersion", m.app_version);
  text("buildFlavor", m.build_flavor);
  text("osPlatform", m.os_platform);
  text("osArch", m.os_arch);
  text("lastSeenAt", m.last_seen_at);
  w.end_object();
  return out;
}

// NUVRA_CLOUD_ORIGIN, read at each use, points a test or a staging install at another cloud.
std::string builtin_cloud_base_url() { return cloud_origin(); }

std::string trim_base_url(std::string_view url) {
  std::string t(trim(url));
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

std::string resolve_cloud_base_url(std::string_view first, std::string_view second) {
  // A stored copy of the retired address counts as no cloud address; the portal is the user's.
  if (std::string t = trim_base_url(first); !t.empty() && t != retired_cloud_origin()) return t;
  if (std::string t = trim_base_url(second); !t.empty()) return t;
  return trim_base_url(builtin_cloud_base_url());
}

Result<http::HttpRequest> build_cloud_http_client() {
  http::HttpRequest request;
  request.method = "POST";
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(20);
  request.headers = {{"Content-Type", "application/json"}};
  // The installation's proxy, read anew for every request, so a change of the settings holds
  // from the next request on. A setting that does not parse fails the request before it is
  // sent rather than letting it go out directly past the proxy the user asked for.
  const domain::install_settings::InstallProxySettings settings =
      domain::install_settings::load_install_proxy_settings();
  const auto given = [](const std::optional<std::string>& text) {
    return text && !is_blank(*text);
  };
  if (given(settings.proxy)) {
    auto parsed = domain::connectors::oauth::normalize_proxy_address(*settings.proxy);
    if (!parsed) return fail("cloud_proxy_invalid");
    request.http_proxy = *parsed;
  }
  // A present but blank httpsProxy sends TLS requests directly while plain ones use proxy.
  const std::optional<std::string>& https =
      settings.https_proxy ? settings.https_proxy : settings.proxy;
  if (given(https)) {
    auto parsed = domain::connectors::oauth::normalize_proxy_address(*https);
    if (!parsed) return fail("cloud_proxy_invalid");
    request.https_proxy = *parsed;
  }
  if (request.http_proxy || request.https_proxy) request.no_proxy = settings.no_proxy;
  return request;
}

// An installed vault's keys are in the user's own store and need no unlock; a portable one
// needs the pass phrase this process was given.
Status ensure_cloud_credential_storage_ready() {
  const sv::SecretVault vault = open_cloud_credential_vault();
  if (!vault.portable) return ok();
  auto passphrase = vault.session->read();
  if (passphrase && *passphrase) return ok();
  // Credentials an earlier release kept in the file wait for the vault to take them.
  if (has_plaintext_cloud_credentials(read_cloud_account_document())) {
    return fail("cloud_credential_migration_required");
  }
  return fail("cloud_credential_locked");
}

std::optional<std::string> read_machine_guid() {
  for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(source);
    std::string line;
    if (std::getline(in, line) && !trim(line).empty()) return line;
  }
  return std::nullopt;
}

std::string hardware_id_from_machine_guid(std::string_view guid) {
  const std::string lowered = ascii_lowercase(trim(guid));
  if (lowered.empty()) return "";
  // The label names the scheme, so a later one cannot collide with this one's ids.
  return sha256_hex_bytes("nuvra-hardware-v1\n" + lowered).substr(0, 32);
}

Result<std::string> cloud_display_device_id(std::string_view gateway_id) {
  if (gateway_id.size() < 20) return fail("device_identity_unavailable");
  unsigned __int128 n = 0;
  for (char c : gateway_id.substr(0, 20)) {
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (v < 0) return fail("device_identity_unavailable");
    n = (n << 4) | static_cast<unsigned>(v);
  }
  constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string digits(16, '0');
  for (int i = 15; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = kCrockford[static_cast<std::size_t>(n & 31)];
    n >>= 5;
  }
  return fmt::format("NV-{}-{}-{}-{}", digits.substr(0, 4), digits.substr(4, 4),
                     digits.substr(8, 4), digits.substr(12, 4));
}

Result<DeviceIdentity> load_device_identity() {
  NUVRA_TRY_LET(const std::string gateway_id, gateway_device_id());
  NUVRA_TRY_LET(const std::string display, cloud_display_device_id(gateway_id));
  // Read once per process; a machine without one sends no hardware id.
  static const std::string hardware = [] {
    const std::optional<std::string> guid = read_machine_guid();
    return guid ? hardware_id_from_machine_guid(*guid) : std::string();
  }();
  DeviceIdentity id;
  id.device_id = display;
  id.hardware_id = hardware;
  id.app_version = "2.9.30";
  id.build_flavor = storage_plane::portable_root() ? "portable" : "installed";
  id.os_platform = "windows";
  id.os_arch = normalize_os_arch(
#if defined(__aarch64__)
      "aarch64"
#else
      "x86_64"
#endif
  );
  return id;
}

CloudAccountSettings apply_local_device_identity(CloudAccountSettings settings) {
  if (auto id = load_device_identity()) {
    settings.device_id = id->device_id;
    settings.hardware_id = id->hardware_id;
    settings.app_version = id->app_version;
    settings.build_flavor = id->build_flavor;
    settings.os_platform = id->os_platform;
    settings.os_arch = id->os_arch;
  }
  return settings;
}

Result<PendingDeviceAuth> register_pending_device_auth(const std::string& state,
                                                       const std::string& origin) {
  // A state the interface gave up on is not claimed again, and the sign-in in progress stays.
  NUVRA_TRY_LET(const auth::PendingDeviceAuthorization claimed,
                auth::claim_device_authorization(state, origin));
  PendingDeviceAuth pending{
      claimed.state, claimed.companion, claimed.generation, claimed.settings_counter, {}};
  // Read after the claim let go of the locks: settings saved meanwhile carry another revision
  // than the claim noted, and the checks refuse the sign-in then.
  pending.settings_at_start = load_cloud_account_config();
  keep_start_settings(pending.generation, pending.settings_at_start);
  return pending;
}

Result<auth::DeviceAuthGateGuard> verify_device_auth(const PendingDeviceAuth& pending) {
  NUVRA_TRY_LET(auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
  NUVRA_TRY(check_pending(gate, pending));
  return gate;
}

Result<PendingDeviceAuth> current_pending_device_auth(std::string_view state,
                                                      std::string_view origin) {
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
  const std::optional<auth::PendingDeviceAuthorization> claimed = gate.pending();
  if (!claimed || claimed->state != state || claimed->companion != origin) {
    return fail("cloud_device_auth_cancelled");
  }
  PendingDeviceAuth copy{
      claimed->state, claimed->companion, claimed->generation, claimed->settings_counter, {}};
  copy.settings_at_start = start_settings_of(copy.generation).value_or(load_cloud_account_config());
  NUVRA_TRY(check_pending(gate, copy));
  return copy;
}

CloudCredentialStorageStatus cloud_credential_storage_status_now() {
  const S settings = load_cloud_account_config();
  const sv::SecretVault vault = open_cloud_credential_vault();
  CloudCredentialStorageStatus status;
  if (auto computed = storage_status_of(vault, settings)) {
    status = *computed;
  } else {
    status.mode = vault.portable ? "portable" : "installed";
  }
  if (has_plaintext_cloud_credentials(read_cloud_account_document())) {
    status.state = "migration_required";
    status.has_credentials = true;
  }
  return status;
}

std::string cloud_credential_storage_status_json(const CloudCredentialStorageStatus& status) {
  return to_json_text(OrderedJson(bj::object{
      {"mode", status.mode}, {"state", status.state}, {"hasCredentials", status.has_credentials}}));
}

namespace {
// A record whose secrets cannot be had: nothing secret in memory, and why.
CloudAccountSettings without_cloud_secrets(CloudAccountSettings s, CloudCredentialState state) {
  s.api_key.clear();
  s.gateway_token.clear();
  s.device_session.reset();
  s.credential_state = state;
  return s;
}

// An older projection document that still holds the gateway token is moved for the record;
// until it can be, the managed gateway is not offered from it.
CloudAccountSettings with_projection_migrated(CloudAccountSettings record) {
  if (Status moved = migrate_legacy_cloud_gateway_projection(record); !moved) {
    NUVRA_LOG_WARN(kLogTarget,
                   "[cloud] Legacy gateway projection is unavailable pending credential migration");
  }
  return record;
}
}  // namespace

CloudAccountSettings load_cloud_account_with_migration() {
  if (S plain = read_cloud_account_document();
      is_blank(plain.api_key) && is_blank(plain.gateway_token)) {
    hydrate_cloud_credentials(plain, open_cloud_credential_vault());
    return with_projection_migrated(std::move(plain));
  }
  // Taken without waiting: the plain secrets stay in the file for a later load while another
  // writer holds the account, and this load answers without them.
  auto owner = storage::try_acquire_cloud_auth_owner_lock();
  if (!owner) {
    return without_cloud_secrets(read_cloud_account_document(), CloudCredentialState::kUnavailable);
  }
  const S stored = read_cloud_account_document();
  if (is_blank(stored.api_key) && is_blank(stored.gateway_token)) {
    return with_projection_migrated(load_cloud_account_config());
  }
  const sv::SecretVault vault = open_cloud_credential_vault();
  if (vault.portable && !is_cloud_credential_vault_unlocked(vault)) {
    // Nothing moves while the vault is locked; the unlock moves it.
    return without_cloud_secrets(stored, CloudCredentialState::kMigrationRequired);
  }
  auto ref = store_cloud_credentials(vault, credentials_of(stored));
  if (!ref) {
    NUVRA_LOG_WARN(kLogTarget, "[cloud] Failed to migrate legacy cloud credentials: {}",
                   ref.error().text());
    return without_cloud_secrets(stored, CloudCredentialState::kUnavailable);
  }
  S next = stored;
  next.credential_ref = *ref;
  next.credential_storage_version = 1;
  next.credential_state = CloudCredentialState::kReady;
  if (Status saved = save_cloud_account_config(next); !saved) {
    NUVRA_LOG_WARN(kLogTarget, "[cloud] Failed to persist migrated credential metadata: {}",
                   saved.error().text());
    // The file still holds the plain secrets; the copy in the vault would be named by nothing.
    (void)sv::delete_connection_secret(vault, ref->id);
    return without_cloud_secrets(stored, CloudCredentialState::kUnavailable);
  }
  // The secret the file named before, and the bare key of the earliest releases, are replaced.
  if (stored.credential_ref && stored.credential_ref != next.credential_ref) {
    (void)sv::delete_connection_secret(vault, stored.credential_ref->id);
  }
  if (auto entry = credential_entry()) (void)entry->delete_credential();
  return with_projection_migrated(load_cloud_account_config());
}

Result<CloudCredentialStorageStatus> unlock_cloud_credential_storage(std::string_view passphrase) {
  const sv::SecretVault vault = open_cloud_credential_vault();
  if (!vault.portable || is_blank(passphrase)) return fail("cloud_credential_locked");
  if (Status unlocked = sv::unlock_portable_connection_vault(vault, passphrase); !unlocked) {
    return vault_error(unlocked.error());
  }
  // With the vault open, plain secrets still in the file move into it.
  (void)load_cloud_account_with_migration();
  return cloud_credential_storage_status_now();
}

Result<CloudCredentialStorageStatus> lock_cloud_credential_storage() {
  const sv::SecretVault vault = open_cloud_credential_vault();
  if (vault.portable && !vault.session->replace(std::nullopt)) {
    return fail("cloud_credential_locked");
  }
  return cloud_credential_storage_status_now();
}

CloudAccountSummary cloud_account_settings_view() {
  CloudAccountSummary view = cloud_account_summary_from_settings(load_cloud_account_config());
  const CloudCredentialStorageStatus status = cloud_credential_storage_status_now();
  view.has_credentials = status.has_credentials;
  view.credential_state = status.state;
  return view;
}

std::string cloud_account_settings_view_json() {
  return cloud_account_summary_json(cloud_account_settings_view(), false);
}

std::string build_device_verification_url(std::string_view portal_base_url,
                                          std::string_view verification_url,
                                          std::string_view user_code, std::string_view state) {
  namespace urls = boost::urls;
  const std::string fallback_text = trim_base_url(portal_base_url) + "/connect/device";
  const auto fallback = urls::parse_uri(fallback_text);
  if (!fallback) return {};
  const std::optional<std::string> portal_origin = utils::http_client::url_origin(fallback_text);
  urls::url chosen(*fallback);
  // The cloud's page is opened only on the portal's own origin and without credentials in it.
  if (const std::string_view candidate = trim(verification_url); !candidate.empty()) {
    std::optional<urls::url> parsed;
    if (auto absolute = urls::parse_uri(candidate)) {
      parsed.emplace(*absolute);
    } else if (auto reference = urls::parse_uri_reference(candidate)) {
      urls::url resolved;
      if (urls::resolve(*fallback, *reference, resolved)) parsed = std::move(resolved);
    }
    if (parsed && !parsed->has_userinfo() && portal_origin &&
        utils::http_client::url_origin(parsed->buffer()) == portal_origin) {
      chosen = std::move(*parsed);
    }
  }
  std::string code(trim(user_code));
  std::vector<urls::param> kept;
  // The decoded pairs come by value: each one is kept as it is read.
  for (urls::param pair : chosen.params()) {
    if (pair.key == "state") continue;
    if (pair.key == "code") {
      if (code.empty() && pair.has_value) code = std::string(trim(pair.value));
      continue;
    }
    kept.push_back(std::move(pair));
  }
  auto params = chosen.params();
  params.clear();
  for (const urls::param& p : kept) params.append(p);
  // "code" only when there is one: an empty one would read as a code on the page.
  if (!code.empty()) params.append({"code", code});
  params.append({"state", std::string(state)});
  return std::string(chosen.buffer());
}

const bj::value* answer_member(const bj::value& answer, std::string_view key) {
  return member(answer, key);
}

std::optional<std::string> answer_text(const bj::value& answer, std::string_view key) {
  const bj::value* m = member(answer, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

void mark_device_revoked(CloudAccountSettings& s) {
  apply_gateway_update(s, CloudGatewayUpdate{false, std::nullopt, std::nullopt});
  s.access_status = "device_revoked";
}

void update_cloud_account_from_answer(CloudAccountSettings& settings,
                                      const boost::json::value& data) {
  apply_account_identity(settings, account_identity_of_answer(data));
  apply_cloud_membership(
      settings, {member_string(data, "organizationId"), member_string(data, "workspaceId"),
                 member_string(data, "workspaceName"), member_string(data, "memberRole"),
                 member_string(data, "membershipRevision"), member_string(data, "membershipSource"),
                 member_string(data, "membershipUpdatedAt")});
  apply_plan_update(settings, plan_update_of_answer(data));
  apply_gateway_update(settings, gateway_update_of_answer(data));
}

Result<CloudAccountSettings> commit_device_auth_exchange(const auth::DeviceAuthGateGuard&,
                                                         const CloudAccountSettings& loaded,
                                                         const CloudAccountSettings& updated) {
  // The caller's gate holds the owner lock already; this thread takes it again for the stores.
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  if (cloud_account_changed(loaded, read_cloud_account_document())) {
    return fail("cloud_device_session_changed");
  }
  NUVRA_TRY(save_cloud_account_with_credentials(updated));
  NUVRA_TRY(link_workspace(updated));
  // As stored: the file now names the new secret.
  return load_cloud_account_config();
}

Status commit_cloud_device_revoke(const CloudAccountSettings& loaded,
                                  const CloudAccountSettings& with_identity,
                                  const boost::json::value& data, bool this_device) {
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
  if (cloud_account_changed(loaded, read_cloud_account_document())) {
    return fail("cloud_device_session_changed");
  }
  CloudAccountSettings next = with_identity;
  CloudAccountIdentityUpdate identity = account_identity_of_answer(data);
  // The gateway token's id only for this device, whose gateway goes below anyway.
  if (!this_device) identity.gateway_token_id.reset();
  apply_account_identity(next, identity);
  if (this_device) {
    mark_device_revoked(next);
    (void)remove_velkora_from_runtime_config();
  }
  return save_cloud_account_with_credentials(next);
}

Status with_cloud_device_refresh_lock(const std::function<Status()>& body) {
  static std::mutex in_process;
  const std::lock_guard guard(in_process);
  NUVRA_TRY_LET(auto file, storage::acquire_cloud_refresh_lock());
  return body();
}

Result<http::HttpReply> post_cloud_json(const std::string& url, const bj::value& body,
                                        const std::optional<std::string>& bearer) {
  return post_cloud_json_text(url, json::write(body), bearer);
}

Result<http::HttpReply> post_cloud_json_text(const std::string& url, std::string body,
                                             const std::optional<std::string>& bearer) {
  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  request.url = url;
  request.body = std::move(body);
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return http::fetch(request, 1 << 20);
}

Result<bj::value> checked_cloud_data(const Result<http::HttpReply>& reply, const CloudStepTexts& t,
                                     CloudReplyReader read) {
  if (!reply) return fail("{}", reply.error().text());
  if (reply->failure) return fail("{}{}", t.send, reply->failure->message);
  if (reply->status < 200 || reply->status > 299) {
    return fail("{}HTTP {}", t.status, http::http_status_text(reply->status));
  }
  auto envelope = read(reply->body);
  if (!envelope) return fail("{}{}", t.parse, envelope.error().text());
  if (envelope->code != 0) return fail("{}{}", t.code, envelope->message.value_or(""));
  if (!envelope->data) return fail("{}", t.empty);
  return *envelope->data;
}

std::optional<bj::value> cloud_reply_data_value(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  const bj::value* data = nullptr;
  if (parsed->is_object()) {
    data = parsed->as_object().if_contains("data");
  } else if (parsed->is_array() && parsed->as_array().size() > 1) {
    data = &parsed->as_array()[1];
  }
  if (data == nullptr || data->is_null()) return std::nullopt;
  return *data;
}

bj::value cloud_reply_object_form(bj::value written) {
  if (bj::object* o = written.if_object()) {
    for (auto it = o->begin(); it != o->end();) {
      it = it->value().is_null() ? o->erase(it) : std::next(it);
    }
  }
  return written;
}

Result<CloudAccountSettings> sync_cloud_device_identity(const CloudAccountSettings& loaded) {
  if (!loaded.verified || is_blank(loaded.api_key)) return fail("Cloud account is not connected");
  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  request.url = resolve_cloud_base_url(loaded.cloud_base_url, loaded.portal_base_url) +
                "/api/cloud/device/state/sync";
  request.headers.emplace_back("Authorization", "Bearer " + loaded.api_key);
  const CloudAccountSettings identity = apply_local_device_identity(loaded);
  request.body = to_json_text(CloudDeviceIdentity{identity.device_id, identity.hardware_id,
                                                  identity.app_version, identity.build_flavor,
                                                  identity.os_platform, identity.os_arch});
  const http::HttpReply reply = http::fetch(request, 1 << 20);
  if (reply.failure) return fail("Failed to sync device state: {}", reply.failure->message);
  auto envelope = read_cloud_reply<CloudDeviceStateSyncResponse>(reply.body);
  const std::string message = envelope ? envelope->message.value_or("") : std::string();
  if (reply.status == 401 || ascii_lowercase(trim(message)) == "invalid or expired api key") {
    // The cloud no longer knows this credential: sign out here so that no later request
    // sends it again.
    return reauthenticate_cloud_device(loaded, loaded);
  }
  if (is_device_revoked_error(message)) {
    // The account stays signed in, but this device has no gateway any more.
    NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
    if (cloud_account_changed(loaded, read_cloud_account_document())) {
      return fail("cloud_device_session_changed");
    }
    CloudAccountSettings revoked = loaded;
    mark_device_revoked(revoked);
    NUVRA_TRY(save_cloud_account_with_credentials(revoked));
    (void)remove_velkora_from_runtime_config();
    return fail("device access revoked: this device authorization has been revoked");
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("Failed to sync device state: HTTP {}", http::http_status_text(reply.status));
  }
  if (!envelope) return fail("Failed to parse device sync result: {}", envelope.error().text());
  if (envelope->code != 0) return fail("Failed to sync device state: {}", message);
  if (!envelope->data) return fail("Device sync response data is empty");
  // Only a sync the cloud calls good may change the stored account.
  if (const bj::value* good = member(*envelope->data, "ok");
      good == nullptr || !good->is_bool() || !good->as_bool()) {
    return fail("Device sync did not succeed");
  }
  CloudAccountSettings next = identity;
  const bj::value& data = *envelope->data;
  // A gateway the cloud switched off goes, token and id included; what the same answer names
  // again is kept.
  update_cloud_account_from_answer(next, data);
  // The device keys the answer gives, else the ones sent.
  apply_device_update(next, device_update_of_answer(data));
  // The expiry is the answer's own: a token it renewed never keeps the one it replaced.
  const std::optional<std::string> expiry = answer_text(data, "gatewayExpiresAt");
  next.gateway_expires_at = expiry;
  const std::optional<std::string> seen = answer_text(data, "lastSeenAt");
  next.last_seen_at =
      timestamp_or_now(seen ? std::optional<std::string_view>(*seen) : std::nullopt);
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
  if (cloud_account_changed(loaded, read_cloud_account_document())) {
    return fail("cloud_device_session_changed");
  }
  NUVRA_TRY(save_cloud_account_with_credentials(next));
  // The account and its workspace as the cloud now names them; the record is saved already.
  NUVRA_TRY(link_workspace(next));
  return load_cloud_account_config();
}

Result<CloudAccountSummary> sync_cloud_device_identity_locked() {
  std::optional<CloudAccountSummary> out;
  NUVRA_TRY(with_cloud_device_refresh_lock([&]() -> Status {
    NUVRA_TRY_LET(CloudAccountSettings loaded, load_and_refresh_under_refresh_lock());
    NUVRA_TRY_LET(CloudAccountSettings synced, sync_cloud_device_identity(loaded));
    out = cloud_account_summary_from_settings(synced);
    return ok();
  }));
  return *out;
}

bool is_device_revoked_error(std::string_view text) {
  const std::string t = ascii_lowercase(trim(text));
  for (std::string_view phrase : {"device access revoked", "device authorization has been revoked",
                                  "device has been revoked"}) {
    if (t.find(phrase) != std::string::npos) return true;
  }
  return false;
}

void renew_managed_credentials_and_projection() {
  auto renewed = renew_managed_model_credentials();
  if (!renewed) {
    NUVRA_LOG_WARN(kLogTarget, "[cloud] Failed to sync the Nuvra default model sidecar: {}",
                   renewed.error().text());
  }
}

Result<std::string> clear_cloud_account() {
  // Held to the end: no sign-in begins or commits while the account goes.
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::reset_device_auth_gate());
  const CloudAccountSettings before = load_cloud_account_config();
  // The defaults first: whatever fails below, this computer is signed out. Storing them also
  // removes the account's secret from the vault.
  NUVRA_TRY(save_cloud_account_with_credentials(default_cloud_account_settings()));
  std::optional<Error> revoke_failure;
  if (fs::exists(storage_plane::app_db_path())) {
    revoke_failure = revoke_cloud_links_for_account(before);
  }
  // A payer choice that cannot be removed is harmless: it names an account no longer here.
  std::error_code ec;
  fs::remove(cloud_payer_path(), ec);
  runtime::nuvra_runtime::forget_stored_payer();
  // Every secret and key of the account's vault goes, not only the one the file named.
  Status purged = sv::purge_connection_vault(open_cloud_credential_vault());
  (void)remove_velkora_from_runtime_config();
  if (revoke_failure) return fail(*revoke_failure);
  if (!purged) return vault_error(purged.error());
  return std::string("Cloud account cleared");
}

Status remove_velkora_from_runtime_config() {
  const fs::path file = config::nuvra_runtime_config_file();
  bj::value doc = bj::object();
  auto bytes = storage::read_file_if_exists(file);
  if (!bytes) return fail("Failed to read config file: {}", bytes.error().text());
  if (*bytes) {
    auto parsed = json::parse(**bytes);
    if (!parsed) return fail("Failed to parse config file: {}", parsed.error().text());
    doc = std::move(*parsed);
  }
  const auto object_at = [](bj::value& v, std::initializer_list<std::string_view> path) {
    bj::value* at = &v;
    for (std::string_view key : path) {
      if (!at->is_object()) return static_cast<bj::object*>(nullptr);
      at = at->as_object().if_contains(key);
      if (at == nullptr) return static_cast<bj::object*>(nullptr);
    }
    return at->is_object() ? &at->as_object() : nullptr;
  };
  const auto velkora = [](std::string_view text) {
    return text.starts_with(config::kManagedRefPrefix);
  };
  if (bj::object* providers = object_at(doc, {"models", "providers"})) {
    providers->erase(config::kManagedProviderId);
  }
  if (bj::object* models = object_at(doc, {"agents", "defaults", "models"})) {
    for (auto it = models->begin(); it != models->end();) {
      it = velkora(it->key()) ? models->erase(it) : std::next(it);
    }
  }
  if (bj::object* model = object_at(doc, {"agents", "defaults", "model"})) {
    if (const bj::value* primary = model->if_contains("primary");
        primary != nullptr && primary->is_string() && velkora(primary->as_string())) {
      model->erase("primary");
    }
    if (bj::value* fallbacks = model->if_contains("fallbacks");
        fallbacks != nullptr && fallbacks->is_array()) {
      bj::array kept;
      for (const bj::value& f : fallbacks->as_array()) {
        if (!(f.is_string() && velkora(f.as_string()))) kept.push_back(f);
      }
      *fallbacks = std::move(kept);
    }
  }
  // The configuration holds provider keys and the gateway token: the user's alone.
  if (Status written =
          storage::write_secret_file_atomic(file, json::write(doc, json::Style::kPretty));
      !written) {
    return fail("Failed to write config file: {}", written.error().text());
  }
  config::remove_cloud_gateway_projection_file();
  config::notify_ai_provider_change("cloud-gateway-remove");
  return ok();
}

Result<bool> clear_unmarked_legacy_cloud_login() {
  if (!fs::exists(settings_path()) || fs::exists(cloud_account_marker_path())) return false;
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  const S s = load_cloud_account_config();
  const bool traces = s.verified || s.credential_ref.has_value() ||
                      std::ranges::any_of(
                          std::initializer_list<const std::string*>{
                              &s.api_key, &s.account_id, &s.user_id, &s.user_name, &s.user_email,
                              &s.gateway_token, &s.gateway_base_url},
                          [](const std::string* t) { return !is_blank(*t); });
  if (!traces) {
    NUVRA_TRY(write_cloud_account_marker());
    return false;
  }
  // A sign-in this version never wrote is not trusted: signed out, its secrets gone.
  NUVRA_TRY(save_cloud_account_with_credentials(default_cloud_account_settings()));
  (void)sv::purge_connection_vault(open_cloud_credential_vault());
  (void)remove_velkora_from_runtime_config();
  NUVRA_LOG_INFO(kLogTarget, "[cloud] Cleared unmarked legacy cloud login session: {}",
                 settings_path().string());
  return true;
}

std::filesystem::path cloud_payer_path() {
  return storage_plane::state_dir() / "cloud" / "payer.json";
}

Result<std::string> validate_cloud_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  const auto invalid = [] { return fail("cloud_origin_invalid"); };
  if (!parsed || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment() ||
      parsed->host().empty()) {
    return invalid();
  }
  const std::string scheme = ascii_lowercase(parsed->scheme());
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && path != "/") return invalid();
  std::optional<std::string> origin = http::url_origin(url);
  if (!origin) return invalid();
  if (scheme == "https") return *origin;
  // A loopback stand-in of the cloud speaks plain http; it is accepted only when the
  // environment names that very origin, so no stored setting can downgrade the transport.
  const std::string host = ascii_lowercase(parsed->host());
  if (scheme == "http" && (host == "127.0.0.1" || host == "[::1]") &&
      http::url_origin(cloud_origin()) == origin) {
    return *origin;
  }
  return invalid();
}

Status apply_cloud_account_settings(std::string_view api_key, std::string_view cloud_base_url,
                                    std::string_view portal_base_url) {
  // With migration: a save that changes nothing else still takes a plaintext key of an earlier
  // release out of the file.
  const CloudAccountSettings stored = load_cloud_account_with_migration();
  NUVRA_TRY_LET(std::string cloud, validate_cloud_origin(cloud_base_url));
  NUVRA_TRY_LET(std::string portal, validate_cloud_origin(portal_base_url));
  const std::string_view key = trim(api_key);
  if (key.empty() && cloud == stored.cloud_base_url && portal == stored.portal_base_url) {
    return ok();
  }
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::reset_device_auth_gate());
  // A new address or key signs the previous account out.
  CloudAccountSettings next = default_cloud_account_settings();
  next.cloud_base_url = cloud;
  next.portal_base_url = portal;
  if (!key.empty()) {
    if (!key.starts_with(cloud_api_key_prefix())) return fail("Invalid API key format");
    next.api_key = std::string(key);
  }
  NUVRA_TRY(save_cloud_account_with_credentials(next));
  config::remove_cloud_gateway_projection_file();
  return ok();
}

Result<CloudAccountSettings> with_cloud_device_refresh_lock_g() {
  std::optional<CloudAccountSettings> out;
  NUVRA_TRY(with_cloud_device_refresh_lock([&]() -> Status {
    NUVRA_TRY_LET(out, load_and_refresh_under_refresh_lock());
    return ok();
  }));
  return *out;
}

}  // namespace nuvra::commands::cloud_account
