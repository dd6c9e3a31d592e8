// Cloud account settings and their commits. Every writer holds the cloud-auth owner lock and
// compares the stored settings with what it loaded first, so a sign-in, a revocation or a
// sign-out of another process is never overwritten.
#include "commands/cloud_account/cloud_account.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commands/cloud_account/device_session_refresh.h"
#include "commands/config/managed_gateway.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "domain/app_capsules/cloud_workspace_links.h"
#include "domain/connectors/secret_vault/vault_key_store.h"
#include "platform/credential_store.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/cloud_auth_lock.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/http_client/url_origin.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;
using S = CloudAccountSettings;

namespace sv = domain::connectors::secret_vault;

constexpr std::string_view kLogTarget = "nuvra::commands::cloud_account";
// Where an earlier release kept the bare API key; read until the next store moves it.
constexpr std::string_view kCredentialService = "nuvra.cloud-account";
constexpr std::string_view kCredentialAccount = "api-key";
constexpr std::string_view kVaultKeyService = "com.nuvra.cloud-account-vault";
constexpr std::string_view kSecretOwner = "cloud-account";
constexpr std::uint64_t kSecretGeneration = 1;
// The cloud's address before it moved; a stored copy of it counts as no address.
constexpr std::string_view kRetiredCloudUrl = "https://cloud.nuvra.io";

// The text fields of the settings file, in the order they are written.
struct TextField {
  std::string_view key;
  std::string S::*member;
};
constexpr TextField kTextFields[] = {
    {"cloudBaseUrl", &S::cloud_base_url},
    {"portalBaseUrl", &S::portal_base_url},
    {"accountId", &S::account_id},
    {"userId", &S::user_id},
    {"userName", &S::user_name},
    {"userEmail", &S::user_email},
    {"userAvatar", &S::user_avatar},
    {"organizationId", &S::organization_id},
    {"workspaceId", &S::workspace_id},
    {"workspaceName", &S::workspace_name},
    {"memberRole", &S::member_role},
    {"membershipRevision", &S::membership_revision},
    {"membershipSource", &S::membership_source},
    {"membershipUpdatedAt", &S::membership_updated_at},
    {"workspaceSyncStatus", &S::workspace_sync_status},
    {"gatewayBaseUrl", &S::gateway_base_url},
    {"gatewayExpiresAt", &S::gateway_expires_at},
    {"planCode", &S::plan_code},
    {"accessStatus", &S::access_status},
    {"expiresAt", &S::expires_at},
    {"updateChannel", &S::update_channel},
    {"deviceId", &S::device_id},
    {"hardwareId", &S::hardware_id},
    {"appVersion", &S::app_version},
    {"buildFlavor", &S::build_flavor},
    {"osPlatform", &S::os_platform},
    {"osArch", &S::os_arch},
    {"lastSeenAt", &S::last_seen_at},
    {"deviceState", &S::device_state},
};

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

// Copies the members `data` holds into `s`; the rest stays.
void copy_members(S& s, const bj::value& data) {
  for (const TextField& f : kTextFields) {
    const bj::value* m = member(data, f.key);
    if (m != nullptr && m->is_string()) s.*f.member = std::string(m->as_string());
  }
  if (const bj::value* v = member(data, "verified"); v && v->is_bool()) s.verified = v->as_bool();
  if (auto n = member_int(data, "velkoraUserId")) s.velkora_user_id = n;
  if (auto n = member_int(data, "gatewayTokenId")) s.gateway_token_id = n;
  if (auto n = member_int(data, "deviceLimit"); n && *n >= 0) {
    s.device_limit = static_cast<std::uint64_t>(*n);
  }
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

std::string settings_text(const S& s) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.key("verified");
  w.boolean(s.verified);
  for (const TextField& f : kTextFields) {
    w.key(f.key);
    w.string(s.*f.member);
  }
  write_optional(w, "velkoraUserId", s.velkora_user_id);
  write_optional(w, "gatewayTokenId", s.gateway_token_id);
  write_optional(w, "deviceLimit", s.device_limit);
  w.key("credentialRef");
  if (s.credential_ref) {
    w.begin_object();
    w.key("id");
    w.string(s.credential_ref->id);
    w.key("createdAt");
    w.string(s.credential_ref->created_at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("credentialStorageVersion");
  w.uint64(1);
  w.end_object();
  return out;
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

// The reference the settings file holds now (a missing or unreadable file holds none).
std::optional<sv::ConnectionSecretRef> file_credential_ref() {
  auto bytes = storage::read_file_if_exists(settings_path());
  if (!bytes || !*bytes) return std::nullopt;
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

std::string trimmed_url(std::string_view url) {
  std::string t(trim(url));
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

// The process's pending browser sign-in.
struct PendingCell;
PendingCell& pending_cell_ref();
struct PendingCell {
  std::mutex lock;
  std::optional<PendingDeviceAuth> pending;
  std::uint64_t next_serial = 1;
  // The newest last; a sign-in the interface gave up on stays refused.
  std::vector<std::string> cancelled;
};
constexpr std::size_t kCancelledStatesKept = 32;

PendingCell& pending_cell_ref() {
  static PendingCell cell;
  return cell;
}
PendingCell& pending_cell() { return pending_cell_ref(); }

void forget_pending_device_auth() {
  PendingCell& cell = pending_cell_ref();
  const std::lock_guard guard(cell.lock);
  cell.pending.reset();
}

Status check_pending(const PendingDeviceAuth& pending) {
  {
    PendingCell& cell = pending_cell();
    const std::lock_guard guard(cell.lock);
    if (!cell.pending || cell.pending->serial != pending.serial ||
        std::find(cell.cancelled.begin(), cell.cancelled.end(), pending.state) !=
            cell.cancelled.end()) {
      return fail("cloud_device_auth_cancelled");
    }
  }
  if (cloud_account_changed(pending.settings_at_start, load_cloud_account_config())) {
    return fail("cloud_device_session_changed");
  }
  return ok();
}

// The projected gateway provider of the model settings goes with the account's credential.
Status remove_cloud_gateway_provider() {
  std::error_code ec;
  fs::remove(config::managed_gateway_projection_file(), ec);
  if (ec) return fail("Failed to remove the cloud gateway provider: {}", ec.message());
  return ok();
}

Status link_workspace(const S& s) {
  domain::app_capsules::CloudAccountSettings link;
  const auto given = [](const std::string& v) {
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  };
  link.verified = s.verified;
  link.cloud_base_url = given(s.cloud_base_url);
  link.portal_base_url = given(s.portal_base_url);
  link.account_id = given(s.account_id);
  link.device_id = given(s.device_id);
  link.organization_id = given(s.organization_id);
  link.workspace_id = given(s.workspace_id);
  link.member_role = given(s.member_role);
  link.membership_revision = given(s.membership_revision);
  link.membership_source = given(s.membership_source);
  link.membership_updated_at = given(s.membership_updated_at);
  link.workspace_sync_status = given(s.workspace_sync_status);
  return domain::app_capsules::link_default_workspace_to_cloud(link);
}


std::optional<Error> revoke_cloud_links(const std::string& account_id) {
  auto db = storage::open_app_database();
  if (!db) return Error(fmt::format("Failed to revoke cloud account links: {}", db.error().text()));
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


// The stored account with its device session refreshed when due; the caller holds the refresh
// lock.
Result<CloudAccountSettings> load_and_refresh_under_refresh_lock() {
  CloudAccountSettings loaded;
  {
    NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
    loaded = load_cloud_account_config();
  }
  if (loaded.verified && !loaded.api_key.empty()) {
    NUVRA_TRY_LET(loaded, refresh_cloud_device_session(loaded, now()));
  }
  return loaded;
}

}  // namespace

CloudAccountSettings load_cloud_account_config() {
  S s;
  auto bytes = storage::read_file_if_exists(settings_path());
  if (bytes && *bytes) {
    if (auto parsed = json::parse(**bytes); parsed && parsed->is_object()) {
      copy_members(s, *parsed);
      s.credential_ref = stored_ref(*parsed);
      // Earlier forms kept the key and the gateway token in the file; they are read until the
      // next store moves them into the vault.
      for (auto [key, to] :
           {std::pair{"apiKey", &S::api_key}, {"gatewayToken", &S::gateway_token}}) {
        if (const bj::value* v = member(*parsed, key); v && v->is_string()) {
          s.*to = std::string(v->as_string());
        }
      }
    }
  }
  if (s.credential_ref) {
    auto read = read_cloud_credentials(open_cloud_credential_vault(), *s.credential_ref);
    if (!read) {
      s.credentials_unreadable = true;
    } else if (*read) {
      s.api_key = (*read)->api_key;
      s.gateway_token = (*read)->gateway_token;
      s.device_session = (*read)->session;
    }
  } else if (auto entry = credential_entry()) {
    if (auto secret = entry->get_secret_text()) s.api_key = *secret;
  }
  return s;
}

sv::SecretVault open_cloud_credential_vault() {
  const bool portable = storage_plane::portable_root().has_value();
  return sv::open_secret_vault_with(
      storage_plane::secrets_dir() / "cloud-account",
      std::make_shared<sv::PlatformCredentialKeyStore>(std::string(kVaultKeyService)), portable,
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

Status store_cloud_account_settings(const CloudAccountSettings& settings) {
  // Settings loaded while the vault could not be read would otherwise drop the stored secret.
  if (settings.credentials_unreadable && is_blank(settings.api_key) &&
      is_blank(settings.gateway_token)) {
    return fail("cloud_credential_locked");
  }
  const sv::SecretVault vault = open_cloud_credential_vault();
  const std::optional<sv::ConnectionSecretRef> current = file_credential_ref();
  S next = settings;
  next.credential_ref.reset();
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
  std::error_code ec;
  fs::create_directories(settings_path().parent_path(), ec);
  if (ec) return fail("Failed to create config directory: {}", ec.message());
  if (Status written = storage::write_secret_file_atomic(settings_path(), settings_text(next));
      !written) {
    if (next.credential_ref && next.credential_ref != current) {
      (void)sv::delete_connection_secret(vault, next.credential_ref->id);
    }
    return fail("Failed to write cloud account settings: {}", written.error().text());
  }
  // The file names the new secret now; the replaced one and the earlier bare key go.
  if (current && current != next.credential_ref) {
    if (Status removed = sv::delete_connection_secret(vault, current->id); !removed) {
      NUVRA_LOG_WARN(kLogTarget, "[cloud] Failed to remove the replaced cloud credential: {}",
                     removed.error().text());
    }
  }
  if (auto entry = credential_entry()) (void)entry->delete_credential();
  return ok();
}

bool cloud_account_changed(const CloudAccountSettings& loaded, const CloudAccountSettings& stored) {
  return !(loaded == stored);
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
  m.has_gateway = !s.gateway_base_url.empty();
  m.gateway_base_url = s.gateway_base_url;
  m.velkora_user_id = s.velkora_user_id;
  m.gateway_token_id = s.gateway_token_id;
  m.plan_code = s.plan_code;
  m.access_status = s.access_status;
  m.expires_at = s.expires_at;
  m.device_limit = s.device_limit;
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
  const S settings = load_cloud_account_config();
  CloudAccountSummary summary = cloud_account_summary_from_settings(settings);
  if (settings.credential_ref) {
    auto read = read_cloud_credentials(open_cloud_credential_vault(), *settings.credential_ref);
    if (!read) {
      const std::string code = read.error().text();
      summary.credential_state = code == "cloud_credential_locked" ? "locked"
                                 : code == "cloud_credential_migration_required"
                                     ? "migration_required"
                                     : "unavailable";
    } else if (!*read) {
      summary.credential_state = "unavailable";
    }
    return summary;
  }
  auto entry = credential_entry();
  if (!entry) {
    summary.credential_state = "unavailable";
  } else if (auto secret = entry->get_secret_text();
             !secret && secret.error() != platform::CredentialStoreError::kNoEntry) {
    summary.credential_state = "unavailable";
  }
  return summary;
}

std::string cloud_account_summary_json(const CloudAccountSummary& m) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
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
std::string builtin_cloud_base_url() {
  const char* origin = std::getenv("NUVRA_CLOUD_ORIGIN");
  return origin != nullptr && *origin != 0 ? std::string(origin)
                                           : std::string(NUVRA_CLOUD_BASE_URL);
}
std::string_view cloud_api_key_prefix() { return NUVRA_CLOUD_API_KEY_PREFIX; }

std::string resolve_cloud_base_url(std::string_view first, std::string_view second) {
  for (std::string_view candidate : {first, second}) {
    const std::string t = trimmed_url(candidate);
    if (!t.empty() && t != kRetiredCloudUrl) return t;
  }
  return trimmed_url(builtin_cloud_base_url());
}

Result<http::HttpRequest> build_cloud_http_client() {
  http::HttpRequest request;
  request.method = "POST";
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(20);
  request.headers = {{"Content-Type", "application/json"}};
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
  auto bytes = storage::read_file_if_exists(settings_path());
  if (bytes && *bytes) {
    if (auto parsed = json::parse(**bytes);
        parsed &&
        (member(*parsed, "apiKey") != nullptr || member(*parsed, "gatewayToken") != nullptr)) {
      return fail("cloud_credential_migration_required");
    }
  }
  return fail("cloud_credential_locked");
}

Result<DeviceIdentity> load_device_identity() {
  std::string hardware;
  for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(source);
    if (std::getline(in, hardware) && !trim(hardware).empty()) break;
  }
  hardware = std::string(trim(hardware));
  const bool hex =
      hardware.size() >= 20 && std::all_of(hardware.begin(), hardware.begin() + 20,
                                           [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!hex) return fail("device_identity_unavailable");
  DeviceIdentity id;
  id.hardware_id = ascii_lowercase(hardware);
  id.device_id = "dev_" + sha256_hex_bytes("nuvra-device:" + id.hardware_id).substr(0, 32);
  id.app_version = "2.9.30";
  id.build_flavor = "standard";
  id.os_platform = "windows";
  id.os_arch = "x86_64";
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

Result<PendingDeviceAuth> register_pending_device_auth(const std::string& state) {
  if (state.empty() || state.size() > 256) return fail("cloud_device_auth_invalid_state");
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  PendingCell& cell = pending_cell();
  const std::lock_guard guard(cell.lock);
  PendingDeviceAuth pending{state, cell.next_serial++, load_cloud_account_config()};
  cell.pending = pending;
  return pending;
}

Status confirm_pending_device_auth(const PendingDeviceAuth& pending) {
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  return check_pending(pending);
}

Result<PendingDeviceAuth> take_pending_device_auth(const PendingDeviceAuth& pending) {
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  NUVRA_TRY(check_pending(pending));
  PendingCell& cell = pending_cell();
  const std::lock_guard guard(cell.lock);
  PendingDeviceAuth taken = std::move(*cell.pending);
  cell.pending.reset();
  return taken;
}

std::string build_device_auth_browser_url(std::string_view base_url,
                                          std::string_view verification_url,
                                          std::string_view device_code, std::string_view state) {
  const std::string base = trimmed_url(base_url);
  std::string chosen = base + "/connect/device";
  std::string carried_code;
  auto parsed_verification = boost::urls::parse_uri(verification_url);
  if (!verification_url.empty() && parsed_verification) {
    for (const auto& p : parsed_verification->params()) {
      if (p.key == "code" && p.has_value) carried_code = p.value;
    }
    const auto origin = utils::http_client::url_origin(verification_url);
    if (origin && origin == utils::http_client::url_origin(base)) {
      chosen = std::string(verification_url);
    }
  }
  auto parsed = boost::urls::parse_uri(chosen);
  if (!parsed) return {};
  boost::urls::url url(*parsed);
  auto params = url.params();
  params.erase("code");
  params.erase("state");
  params.append({"code", device_code.empty() ? carried_code : std::string(device_code)});
  params.append({"state", std::string(state)});
  return std::string(url.buffer());
}

void update_cloud_account_from_answer(CloudAccountSettings& settings,
                                      const boost::json::value& data) {
  copy_members(settings, data);
  if (const bj::value* token = member(data, "gatewayToken"); token && token->is_string()) {
    settings.gateway_token = std::string(token->as_string());
  }
}

Result<CloudAccountSettings> commit_device_auth_exchange(const CloudAccountSettings& loaded,
                                                         const CloudAccountSettings& updated) {
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  if (cloud_account_changed(loaded, load_cloud_account_config())) {
    return fail("cloud_device_session_changed");
  }
  NUVRA_TRY(store_cloud_account_settings(updated));
  NUVRA_TRY(link_workspace(updated));
  // As stored: the file now names the new secret.
  return load_cloud_account_config();
}

Status commit_cloud_device_revoke(const CloudAccountSettings& loaded,
                                  const CloudAccountSettings& with_identity,
                                  const boost::json::value& data, bool this_device) {
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  if (cloud_account_changed(loaded, load_cloud_account_config())) {
    return fail("cloud_device_session_changed");
  }
  CloudAccountSettings next = with_identity;
  for (std::string_view key : {"accountId", "userId"}) {
    const bj::value* v = member(data, key);
    if (v == nullptr || !v->is_string()) continue;
    (key == "accountId" ? next.account_id : next.user_id) = std::string(v->as_string());
  }
  if (auto n = member_int(data, "velkoraUserId")) next.velkora_user_id = n;
  if (this_device) {
    next.api_key.clear();
    next.gateway_token.clear();
    next.device_session.reset();
    next.gateway_expires_at.clear();
    next.gateway_base_url.clear();
    next.gateway_token_id.reset();
    next.device_state = "device_revoked";
    NUVRA_TRY(remove_cloud_gateway_provider());
  }
  return store_cloud_account_settings(next);
}

Status with_cloud_device_refresh_lock(const std::function<Status()>& body) {
  static std::mutex in_process;
  const std::lock_guard guard(in_process);
  NUVRA_TRY_LET(fs::path dir, storage::cloud_auth_lock_dir());
  NUVRA_TRY_LET(auto file, storage::lock_cloud_auth_file_with_wait(
                               dir / "cloud_device_refresh_lock", std::chrono::seconds(20)));
  return body();
}

Result<CloudEnvelope> parse_cloud_envelope(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail("{}", parsed.error().text());
  if (!parsed->is_object()) return fail("the answer is not a JSON object");
  auto code = member_int(*parsed, "code");
  if (!code) return fail("missing field `code`");
  CloudEnvelope e;
  e.code = *code;
  if (const bj::value* d = member(*parsed, "data"); d && d->is_object()) e.data = *d;
  if (const bj::value* m = member(*parsed, "message"); m && m->is_string()) {
    e.message = std::string(m->as_string());
  }
  return e;
}

Result<CloudAccountSettings> sync_cloud_device_identity(const CloudAccountSettings& loaded) {
  if (!loaded.verified || is_blank(loaded.api_key)) return fail("Cloud account is not connected");
  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  request.url = resolve_cloud_base_url(loaded.cloud_base_url, loaded.portal_base_url) +
                "/api/cloud/device/state/sync";
  request.headers.emplace_back("Authorization", "Bearer " + loaded.api_key);
  const CloudAccountSettings identity = apply_local_device_identity(loaded);
  request.body = json::write(OrderedJson(bj::object{{"deviceId", identity.device_id},
                                                    {"hardwareId", identity.hardware_id},
                                                    {"appVersion", identity.app_version},
                                                    {"buildFlavor", identity.build_flavor},
                                                    {"osPlatform", identity.os_platform},
                                                    {"osArch", identity.os_arch}}));
  const http::HttpReply reply = http::fetch(request, 1 << 20);
  if (reply.failure) return fail("Failed to sync device state: {}", reply.failure->message);
  auto envelope = parse_cloud_envelope(reply.body);
  const std::string message = envelope ? envelope->message : std::string();
  if (reply.status == 401 || ascii_lowercase(trim(message)) == "invalid or expired api key") {
    // The cloud no longer knows this credential: sign out here so that no later request
    // sends it again.
    NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
    if (cloud_account_changed(loaded, load_cloud_account_config())) {
      return fail("cloud_device_session_changed");
    }
    CloudAccountSettings signed_out = loaded;
    signed_out.api_key.clear();
    signed_out.device_session.reset();
    signed_out.gateway_base_url.clear();
    signed_out.gateway_token.clear();
    signed_out.gateway_expires_at.clear();
    signed_out.gateway_token_id.reset();
    signed_out.credential_ref.reset();
    signed_out.access_status = "device_revoked";
    signed_out.verified = false;
    NUVRA_TRY(store_cloud_account_settings(signed_out));
    return fail("cloud_device_reauthentication_required");
  }
  if (is_device_revoked_error(message)) {
    return fail("device access revoked: this device authorization has been revoked");
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("Failed to sync device state: HTTP {}", reply.status);
  }
  if (!envelope) return fail("Failed to parse device sync result: {}", envelope.error().text());
  if (envelope->code != 0) return fail("Failed to sync device state: {}", message);
  if (!envelope->data) return fail("Device sync response data is empty");
  CloudAccountSettings next = identity;
  update_cloud_account_from_answer(next, *envelope->data);
  next.last_seen_at = now_rfc3339();
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  if (cloud_account_changed(loaded, load_cloud_account_config())) {
    return fail("cloud_device_session_changed");
  }
  NUVRA_TRY(store_cloud_account_settings(next));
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
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  forget_pending_device_auth();
  const CloudAccountSettings before = load_cloud_account_config();
  // The defaults first: whatever fails below, this computer is signed out. Storing them also
  // removes the account's secret from the vault.
  NUVRA_TRY(store_cloud_account_settings(CloudAccountSettings{}));
  std::optional<Error> revoke_failure;
  if (!before.account_id.empty() && fs::exists(storage_plane::app_db_path())) {
    revoke_failure = revoke_cloud_links(before.account_id);
  }
  // A payer choice that cannot be removed is harmless: it names an account no longer here.
  std::error_code ec;
  fs::remove(cloud_payer_path(), ec);
  runtime::nuvra_runtime::forget_stored_payer();
  (void)remove_cloud_gateway_provider();
  if (revoke_failure) return fail(*revoke_failure);
  return std::string("Cloud account cleared");
}

std::filesystem::path cloud_payer_path() { return storage_plane::state_dir() / "cloud" / "payer.json"; }

Result<std::string> normalize_cloud_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  const auto invalid = [] { return fail("cloud_origin_invalid"); };
  if (!parsed || ascii_lowercase(parsed->scheme()) != "https" || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment() || parsed->host().empty()) {
    return invalid();
  }
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && path != "/") return invalid();
  std::optional<std::string> origin = http::url_origin(url);
  if (!origin) return invalid();
  return *origin;
}

Status apply_cloud_account_settings(std::string_view api_key, std::string_view cloud_base_url,
                                    std::string_view portal_base_url) {
  const CloudAccountSettings stored = load_cloud_account_config();
  NUVRA_TRY_LET(std::string cloud, normalize_cloud_origin(cloud_base_url));
  NUVRA_TRY_LET(std::string portal, normalize_cloud_origin(portal_base_url));
  const std::string_view key = trim(api_key);
  if (key.empty() && cloud == stored.cloud_base_url && portal == stored.portal_base_url) {
    return ok();
  }
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  forget_pending_device_auth();
  // A new address or key signs the previous account out.
  CloudAccountSettings next;
  next.cloud_base_url = cloud;
  next.portal_base_url = portal;
  if (!key.empty()) {
    if (!key.starts_with(cloud_api_key_prefix())) return fail("Invalid API key format");
    next.api_key = std::string(key);
  }
  NUVRA_TRY(store_cloud_account_settings(next));
  std::error_code ec;
  fs::remove(config::managed_gateway_projection_file(), ec);
  return ok();
}

Status cancel_pending_device_auth(std::string_view state) {
  if (state.empty() || state.size() > 256) return fail("cloud_device_auth_invalid_state");
  PendingCell& cell = pending_cell();
  const std::lock_guard guard(cell.lock);
  if (cell.pending && cell.pending->state == state) cell.pending.reset();
  if (std::find(cell.cancelled.begin(), cell.cancelled.end(), state) == cell.cancelled.end()) {
    cell.cancelled.emplace_back(state);
    if (cell.cancelled.size() > kCancelledStatesKept) cell.cancelled.erase(cell.cancelled.begin());
  }
  return ok();
}

std::vector<std::string> cancelled_device_auth_states() {
  PendingCell& cell = pending_cell();
  const std::lock_guard guard(cell.lock);
  return cell.cancelled;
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
