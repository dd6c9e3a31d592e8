// The device session refresh writes its dispatch mark before anything is sent, so a crash or a
// second process can tell a refresh that may still be in flight (within 45 s) from a lost one;
// each step rereads the stored account under the device authorization gate (its mutex, then the
// owner lock) and changes nothing when another writer got there first. The gate's mutex is not
// re-entrant: a step takes it once and calls nothing that takes it again.
#include "commands/cloud_account/device_session_refresh.h"

#include <array>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "commands/cloud_account/managed_media_catalog.h"
#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/managed_gateway.h"
#include "domain/connectors/auth/device_auth_gate.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_catalog_step.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/atomic_file.h"
#include "storage/cloud_auth_lock.h"
#include "utils/ids.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace auth = domain::connectors::auth;
using records::CloudDeviceRefreshPlan;
using records::CloudDeviceSession;

constexpr std::string_view kLogTarget = "nuvra::commands::cloud_account";
constexpr auto kDispatchWindow = std::chrono::seconds(45);
constexpr auto kFreshMargin = std::chrono::seconds(60);

constexpr auto member = answer_member;
constexpr auto text_of = answer_text;

// The gate (its mutex, then the owner lock), then the stored account must still be `expected`.
Result<auth::DeviceAuthGateGuard> owned_unchanged(const CloudAccountSettings& expected) {
  NUVRA_TRY_LET(auto gate, auth::acquire_device_auth_owner_lock());
  if (cloud_account_changed(expected, read_cloud_account_document())) {
    return fail(std::string(kSessionChanged));
  }
  return gate;
}

// The account a published projection is bound to; an empty text is written as null.
std::array<std::pair<std::string_view, const std::string*>, 4> binding_texts(
    const CloudAccountSettings& a) {
  return {{{"accountId", &a.account_id},
           {"deviceId", &a.device_id},
           {"cloudBaseUrl", &a.cloud_base_url},
           {"portalBaseUrl", &a.portal_base_url}}};
}

bj::object account_binding(const CloudAccountSettings& a) {
  bj::object identity;
  identity["credentialRef"] =
      bj::object{{"id", a.credential_ref->id}, {"createdAt", a.credential_ref->created_at}};
  for (auto [key, value] : binding_texts(a)) {
    identity[key] = value->empty() ? bj::value(nullptr) : bj::value(*value);
  }
  return identity;
}

// What the model settings may take from the signed-in account.
class CloudManagedGatewayAccount final : public config::ManagedGatewayAccount {
 public:
  std::optional<Credential> projection_identity() const override {
    const CloudAccountSettings a = load_cloud_account_config();
    if (!a.verified || a.gateway_base_url.empty() || !a.credential_ref ||
        is_blank(a.gateway_token)) {
      return std::nullopt;
    }
    return Credential{account_binding(a), a.gateway_base_url, a.gateway_token};
  }
  std::optional<bj::object> metadata_identity() const override {
    const CloudAccountSettings a = load_cloud_account_config();
    if (!a.verified || a.gateway_base_url.empty() || !a.credential_ref) return std::nullopt;
    auto present =
        secret_vault::connection_secret_exists(open_cloud_credential_vault(), a.credential_ref->id);
    if (!present || !*present) return std::nullopt;
    bj::object identity = account_binding(a);
    identity["gatewayBaseUrl"] = a.gateway_base_url;
    return identity;
  }
  Result<bool> clear_unmarked_legacy_session() const override {
    return clear_unmarked_legacy_cloud_login();
  }
};

// What managed admission and the payer checks read of the stored account: the document alone,
// no secret.
class StoredCloudAccountSource final : public runtime::nuvra_runtime::CloudAccountSource {
 public:
  runtime::nuvra_runtime::CloudAccountSettings load() const override {
    const CloudAccountSettings a = read_cloud_account_document();
    runtime::nuvra_runtime::CloudAccountSettings out;
    out.verified = a.verified;
    out.signed_in = a.verified && (a.credential_ref.has_value() || !is_blank(a.api_key));
    out.account_id = a.account_id;
    out.owner_login_generation = a.owner_login_generation;
    out.access_status = a.access_status;
    return out;
  }
  Status assign_owner_login_generation() const override {
    return save_cloud_account_config(read_cloud_account_document());
  }
};

// The managed model credential the model access runtime applies to gateway routes (and the
// supervisor hands its worker).
class StoredManagedCredentialLoader final : public runtime::nuvra_runtime::ManagedCredentialLoader {
 public:
  Result<runtime::nuvra_runtime::ManagedCredential> load() const override {
    NUVRA_TRY_LET(ManagedModelCredential loaded, load_managed_model_credential());
    return runtime::nuvra_runtime::ManagedCredential{
        std::move(loaded.base_url), std::move(loaded.token), std::move(loaded.expires_at)};
  }
};

// The gateway's model catalog as the admission of a managed model request: the renewal's
// catalog request (which publishes the list), then the routes of the configuration that the
// published list projects. Asked under the owner lock, which this thread may take again; the
// renewal's steps take the gate's mutex after it, so a gate holder on another thread waits for
// the owner lock only up to its time-out and never for good.
class CloudManagedModelCatalog final : public runtime::nuvra_runtime::ManagedModelCatalog {
 public:
  Result<runtime::nuvra_runtime::OrderedFallbackRoutes> provider_entry(
      const runtime::nuvra_runtime::TextModelRoute&) const override {
    NUVRA_TRY(renew_managed_model_credentials());
    NUVRA_TRY_LET(bj::value projected, config::load_app_config(true));
    return runtime::nuvra_runtime::managed_gateway_admission(projected);
  }
};

}  // namespace

// The device signs out: the next use needs a new browser sign-in.
std::unexpected<Error> reauthenticate_cloud_device(const CloudAccountSettings& expected,
                                                   CloudAccountSettings to_clear) {
  auto gate = owned_unchanged(expected);
  if (!gate) return std::unexpected(gate.error());
  mark_device_revoked(to_clear);
  to_clear.verified = false;
  to_clear.api_key.clear();
  to_clear.device_session.reset();
  if (Status saved = save_cloud_account_with_credentials(to_clear); !saved) {
    return std::unexpected(saved.error());
  }
  NUVRA_LOG_WARN(kLogTarget, "[cloud] The device session ended; sign in again");
  return fail(std::string(kReauthenticationRequired));
}

void install_cloud_managed_gateway_account() {
  static const CloudManagedGatewayAccount account;
  static const platform::ScopedOverride<const config::ManagedGatewayAccount> installed(account);
  static const StoredCloudAccountSource source;
  static const platform::ScopedOverride<const runtime::nuvra_runtime::CloudAccountSource>
      installed_source(source);
  static const StoredManagedCredentialLoader loader;
  static const platform::ScopedOverride<const runtime::nuvra_runtime::ManagedCredentialLoader>
      installed_loader(loader);
  static const CloudManagedModelCatalog catalog;
  static const platform::ScopedOverride<const runtime::nuvra_runtime::ManagedModelCatalog>
      installed_catalog(catalog);
  install_managed_media_catalog_source();
  note_hook_installed("cloud_managed_gateway_account");
}

Result<CloudAccountSettings> refresh_cloud_device_session(const CloudAccountSettings& account,
                                                          Timestamp started) {
  using Action = CloudDeviceRefreshPlan::Action;
  if (!records::is_cloud_device_api_key(account.api_key)) return account;
  NUVRA_TRY_LET(CloudDeviceRefreshPlan plan,
                records::plan_cloud_device_refresh(account.device_session, started));
  if (plan.action == Action::kNothing) return account;
  if (plan.action == Action::kReauthenticate && !plan.lost_dispatch) {
    return reauthenticate_cloud_device(account, account);
  }
  // The refresh token goes only to a plain https origin (or the configured loopback stand-in):
  // a stored setting must not send it in the clear or to a path of someone else's choosing.
  NUVRA_TRY_LET(std::string origin, validate_cloud_origin(account.cloud_base_url));
  if (plan.action == Action::kReauthenticate) return reauthenticate_cloud_device(account, account);

  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  request.url = origin + "/api/cloud/device-auth/refresh";
  const std::string refresh_token = account.device_session->refresh_token;
  bool dispatched_before = plan.resumed;

  // Intent: the mark is stored before the request leaves.
  CloudAccountSettings written = account;
  CloudAccountSettings baseline;
  {
    NUVRA_TRY_LET(auto gate, owned_unchanged(account));
    if (!written.device_session) return fail(std::string(records::kCloudDeviceSessionInvalid));
    written.device_session->refresh_dispatched_at = format_rfc3339(plan.dispatched_at);
    NUVRA_TRY(save_cloud_account_with_credentials(written));
    baseline = load_cloud_account_config();
  }

  request.body =
      json::write(bj::object{{"refreshToken", refresh_token}, {"deviceId", written.device_id}});
  std::optional<http::HttpReply> answer;
  for (int attempts = 1;; ++attempts) {
    http::HttpReply reply = http::fetch(request, 1 << 20);
    if (!reply.failure && (reply.status == 401 || (reply.status >= 200 && reply.status <= 299))) {
      answer = std::move(reply);
      break;
    }
    if (reply.failure && reply.failure->connect_failed && !dispatched_before) {
      // Nothing reached the cloud: the mark goes again and the refresh token stays usable.
      NUVRA_TRY_LET(auto gate, owned_unchanged(baseline));
      CloudAccountSettings restored = written;
      restored.device_session->refresh_dispatched_at.reset();
      NUVRA_TRY(save_cloud_account_with_credentials(restored));
      return fail(std::string(kRefreshUnavailable));
    }
    dispatched_before = true;
    if (attempts > 1 || now() - plan.dispatched_at > kDispatchWindow) {
      return fail(std::string(kRefreshUnavailable));
    }
  }

  { NUVRA_TRY_LET(auto gate, owned_unchanged(baseline)); }
  if (answer->status == 401) return reauthenticate_cloud_device(baseline, written);

  auto body = json::parse(answer->body);
  if (!body || !body->is_object()) return fail(std::string(kRefreshInvalid));
  const bj::value* code = member(*body, "code");
  const bj::value* data = member(*body, "data");
  const bool code_zero = code != nullptr && ((code->is_int64() && code->as_int64() == 0) ||
                                             (code->is_uint64() && code->as_uint64() == 0));
  if (!code_zero || data == nullptr || !data->is_object())
    return fail(std::string(kRefreshInvalid));
  const std::optional<std::string> key = text_of(*data, "apiKey");
  if (!key || !records::is_cloud_device_api_key(*key)) return fail(std::string(kRefreshInvalid));
  NUVRA_TRY_LET(std::optional<CloudDeviceSession> session,
                records::build_cloud_device_session(key, text_of(*data, "refreshToken"),
                                                    text_of(*data, "accessExpiresAt"),
                                                    text_of(*data, "refreshExpiresAt")));
  if (!session) return fail(std::string(kRefreshInvalid));

  // Commit: the new pair ends the mark.
  NUVRA_TRY_LET(auto gate, owned_unchanged(baseline));
  CloudAccountSettings next = written;
  next.api_key = *key;
  next.device_session = std::move(session);
  if (next.gateway_base_url == product_cloud_gateway_base_url()) {
    next.gateway_token = *key;
    next.gateway_expires_at = next.device_session->access_expires_at;
    NUVRA_TRY(check_cloud_gateway_credential(next));
  }
  NUVRA_TRY(save_cloud_account_with_credentials(next));
  return load_cloud_account_config();
}

Result<CloudAccountSettings> load_and_refresh_cloud_device_session() {
  std::optional<CloudAccountSettings> out;
  NUVRA_TRY(with_cloud_device_refresh_lock([&]() -> Status {
    CloudAccountSettings loaded;
    {
      NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
      loaded = load_cloud_account_with_migration();
    }
    NUVRA_TRY_LET(out, refresh_cloud_device_session(loaded, now()));
    return ok();
  }));
  return std::move(*out);
}

std::string product_cloud_gateway_base_url() {
  std::string base = resolve_cloud_base_url("", "");
  return base + "/api/cloud/v1";
}

Status check_cloud_gateway_credential(const CloudAccountSettings& account) {
  NUVRA_TRY(cloud_gateway_origin(account.gateway_base_url));
  const auto mismatch = [] { return fail("cloud_gateway_credential_mismatch"); };
  if (account.gateway_base_url != product_cloud_gateway_base_url()) {
    // Someone else's gateway never gets this device's own key.
    if (records::is_cloud_device_api_key(account.gateway_token)) return mismatch();
    return ok();
  }
  // The cloud's own gateway is reached with the device key of a browser sign-in, and its
  // credential lives no longer than that key.
  const auto invalid = [] { return fail(std::string(records::kCloudDeviceSessionInvalid)); };
  if (!account.device_session || !account.gateway_expires_at) return invalid();
  auto access_expiry = parse_rfc3339(account.device_session->access_expires_at);
  auto gateway_expiry = parse_rfc3339(*account.gateway_expires_at);
  if (!access_expiry || !gateway_expiry) return invalid();
  if (account.cloud_base_url != resolve_cloud_base_url("", "") ||
      !records::is_cloud_device_api_key(account.api_key) ||
      account.gateway_token != account.api_key || *gateway_expiry > *access_expiry) {
    return mismatch();
  }
  return ok();
}

Result<std::string> cloud_gateway_origin(std::string_view base) {
  if (base == product_cloud_gateway_base_url()) return std::string(base);
  // A custom gateway is a bare https origin: the token must not travel in the clear or to a
  // path that the origin's owner did not name.
  return validate_cloud_origin(base);
}

std::optional<std::string> usable_gateway_credential_expiry(const CloudAccountSettings& account,
                                                            Timestamp now) {
  if (!account.has_gateway || is_blank(account.gateway_token)) return std::nullopt;
  if (!check_cloud_gateway_credential(account)) return std::nullopt;
  if (!account.gateway_expires_at) return std::nullopt;
  // Read over every year the text can name: a far expiry is a usable one.
  auto expiry = parse_rfc3339_epoch_millis(*account.gateway_expires_at);
  if (!expiry || !(static_cast<std::int64_t>(epoch_millis(now + kFreshMargin)) < *expiry)) {
    return std::nullopt;
  }
  return account.gateway_expires_at;
}

Status check_managed_credential_available(const CloudAccountSettings& a) {
  if (!a.verified || a.account_id.empty() || a.device_id.empty() || a.api_key.empty() ||
      a.credential_state != CloudCredentialState::kReady || a.access_status == "device_revoked") {
    return fail(std::string(kManagedCredentialUnavailable));
  }
  return ok();
}

namespace {

// Which account and device the last renewal of this process tried, so a caller that waited
// behind a failed renewal of the same account does not send a second one.
struct RenewalState {
  std::mutex lock;
  std::uint64_t generation = 0;
  std::optional<std::vector<std::string>> last_owner;
};
RenewalState& renewal_state() {
  static RenewalState state;
  return state;
}

// The account file's path, then the account, the device and both base URLs.
std::vector<std::string> owner_key(const CloudAccountSettings& a) {
  return {cloud_account_settings_path().string(), a.account_id, a.device_id, a.cloud_base_url,
          a.portal_base_url};
}

}  // namespace

Result<ManagedModelCredential> commit_managed_model_credential(
    const CloudAccountSettings& snapshot) {
  NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
  if (cloud_account_changed(snapshot, read_cloud_account_document())) {
    return fail(std::string(kSessionChanged));
  }
  // From here on the stored record counts, not the snapshot.
  const CloudAccountSettings stored = load_cloud_account_with_migration();
  NUVRA_TRY(check_managed_credential_available(stored));
  std::optional<std::string> expiry = usable_gateway_credential_expiry(stored, now());
  if (!expiry) return fail(std::string(kManagedCredentialUnavailable));
  // The usable expiry has passed the credential check already.
  NUVRA_TRY_LET(std::string base, cloud_gateway_origin(stored.gateway_base_url));
  return ManagedModelCredential{std::move(base), stored.gateway_token, std::move(*expiry)};
}

namespace {

Result<ManagedModelCredential> load_managed_model_credential_unmapped() {
  RenewalState& state = renewal_state();
  std::uint64_t generation;
  {
    const std::lock_guard guard(state.lock);
    generation = state.generation;
  }
  std::optional<ManagedModelCredential> out;
  NUVRA_TRY(with_cloud_device_refresh_lock([&]() -> Status {
    CloudAccountSettings r;
    {
      NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
      r = load_cloud_account_with_migration();
      NUVRA_TRY(check_managed_credential_available(r));
    }
    if (records::is_cloud_device_api_key(r.api_key) && r.device_session &&
        r.device_session->refresh_token.empty()) {
      return fail(std::string(records::kCloudDeviceRefreshPending));
    }
    if (!usable_gateway_credential_expiry(r, now())) {
      const std::vector<std::string> key = owner_key(r);
      {
        const std::lock_guard guard(state.lock);
        if (state.generation != generation && state.last_owner == key) {
          return fail(std::string(kManagedCredentialUnavailable));
        }
      }
      auto refreshed = refresh_cloud_device_session(r, now());
      Result<CloudAccountSettings> synced =
          refreshed ? sync_cloud_device_identity(*refreshed)
                    : Result<CloudAccountSettings>(std::unexpected(refreshed.error()));
      {
        const std::lock_guard guard(state.lock);
        ++state.generation;
        state.last_owner = key;
      }
      if (!synced) return std::unexpected(synced.error());
      r = std::move(*synced);
    }
    NUVRA_TRY_ASSIGN(out, commit_managed_model_credential(r));
    return ok();
  }));
  return std::move(*out);
}

bool device_revoked(const CloudAccountSettings& a) { return a.access_status == "device_revoked"; }

}  // namespace

Result<ManagedCatalogOwner> read_catalog_owner() {
  NUVRA_TRY_LET(auto owner, storage::acquire_cloud_auth_owner_lock());
  CloudAccountSettings stored = read_cloud_account_document();
  if (!stored.verified || device_revoked(stored)) {
    return fail(std::string(runtime::nuvra_runtime::kStepAdmissionFailed));
  }
  // A document an earlier release wrote has no sign-in generation yet; the save gives it one.
  if (stored.owner_login_generation.empty()) {
    NUVRA_TRY(save_cloud_account_config(stored));
    stored = read_cloud_account_document();
    if (stored.owner_login_generation.empty()) {
      return fail(std::string(runtime::nuvra_runtime::kStepAdmissionFailed));
    }
  }
  return ManagedCatalogOwner{stored.owner_login_generation, stored.account_id, stored.device_id};
}

Result<std::optional<bool>> refresh_runtime_for_current_cloud_account(
    const ManagedCatalogOwner& owner, std::uint64_t projection_ms) {
  NUVRA_TRY_LET(auto lock, storage::acquire_cloud_auth_owner_lock());
  const CloudAccountSettings stored = read_cloud_account_document();
  // Signed out or in anew since the projection: that sign-in's own renewal tells the worker.
  if (!stored.verified || device_revoked(stored) ||
      stored.owner_login_generation != owner.owner_login_generation ||
      stored.account_id != owner.account_id || stored.device_id != owner.device_id) {
    return std::optional<bool>();
  }
  return std::optional<bool>(runtime::supervisor::notify_managed_catalog_projected(
      owner.owner_login_generation, projection_ms));
}

Result<ManagedModelCredential> load_managed_model_credential() {
  auto credential = load_managed_model_credential_unmapped();
  if (!credential && credential.error().text() != records::kCloudDeviceRefreshPending) {
    NUVRA_LOG_DEBUG(kLogTarget, "[cloud] managed model credential: {}", credential.error().text());
    return fail(std::string(kManagedCredentialUnavailable));
  }
  return credential;
}

Result<std::string> managed_gateway_models_url(const CloudAccountSettings& account) {
  NUVRA_TRY(check_cloud_gateway_credential(account));
  NUVRA_TRY_LET(std::string gateway, cloud_gateway_origin(account.gateway_base_url));
  if (gateway == product_cloud_gateway_base_url()) return gateway + "/models";
  return gateway + "/v1/models";
}

std::vector<GatewayModel> dedupe_gateway_models(std::vector<GatewayModel> models) {
  std::vector<GatewayModel> kept;
  std::set<std::string> seen;
  for (GatewayModel& m : models) {
    std::string id(trim(m.id));
    if (id.empty() || !seen.insert(id).second) continue;
    kept.push_back(GatewayModel{std::move(id), std::move(m.owned_by)});
  }
  return kept;
}

Result<bj::object> cloud_gateway_account_binding(const CloudAccountSettings& account,
                                                 std::string_view gateway_base_url,
                                                 std::string_view gateway_token) {
  if (!account.credential_ref) return fail("cloud_credential_unavailable");
  if (gateway_token.empty() || account.credential_state != CloudCredentialState::kReady ||
      account.gateway_token != gateway_token || account.gateway_base_url != gateway_base_url) {
    return fail("cloud_gateway_credential_mismatch");
  }
  NUVRA_TRY(check_cloud_gateway_credential(account));
  bj::object binding;
  binding["credentialRef"] = bj::object{{"id", account.credential_ref->id},
                                        {"createdAt", account.credential_ref->created_at}};
  for (auto [key, value] : binding_texts(account)) binding[key] = *value;
  return binding;
}

Status rewrite_cloud_gateway_projection(boost::json::object document,
                                        const boost::json::object& binding,
                                        std::string_view failure) {
  for (const auto& member : binding) document[member.key()] = member.value();
  const std::filesystem::path file = config::cloud_gateway_projection_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(std::string(failure));
  const std::filesystem::path temporary = file.string() + ".tmp-" + new_uuid_v4();
  if (!storage::write_file_atomic_via(temporary, file, bj::serialize(document))) {
    return fail(std::string(failure));
  }
  return ok();
}

Status migrate_legacy_cloud_gateway_projection(const CloudAccountSettings& account) {
  std::optional<bj::value> parsed = config::read_gateway_projection_document();
  if (!parsed || !parsed->is_object()) return ok();
  if (config::text_member(*parsed, "projection") != config::kProjectionMarker ||
      config::text_member(*parsed, "providerId") != config::kManagedProviderId) {
    return ok();
  }
  bj::object& doc = parsed->as_object();
  // The older form: no version or the integer 1, and the token in the clear.
  if (const bj::value* version = doc.if_contains("schemaVersion"); version != nullptr) {
    const bool one = (version->is_int64() && version->as_int64() == 1) ||
                     (version->is_uint64() && version->as_uint64() == 1);
    if (!one) return ok();
  }
  if (!doc.contains("gatewayToken")) return ok();
  const bj::value* base = doc.if_contains("gatewayBaseUrl");
  const bj::value* token = doc.if_contains("gatewayToken");
  if (base == nullptr || !base->is_string() || !token->is_string()) {
    return fail("cloud_gateway_invalid");
  }
  NUVRA_TRY_LET(const bj::object binding,
                cloud_gateway_account_binding(account, base->as_string(), token->as_string()));
  doc.erase("gatewayToken");
  doc["schemaVersion"] = 2;
  return rewrite_cloud_gateway_projection(std::move(doc), binding,
                                          "cloud_gateway_migration_failed");
}

Status write_cloud_gateway_projection(const std::string& gateway_base_url,
                                      const std::string& gateway_token,
                                      const std::vector<GatewayModel>& models) {
  const CloudAccountSettings account = load_cloud_account_config();
  NUVRA_TRY_LET(const bj::object binding,
                cloud_gateway_account_binding(account, gateway_base_url, gateway_token));
  bool has_default = false;
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.key("schemaVersion");
  w.uint64(2);
  w.key("providerId");
  w.string(config::kManagedProviderId);
  w.key("gatewayBaseUrl");
  w.string(gateway_base_url);
  w.key("models");
  w.begin_array();
  for (const GatewayModel& m : models) {
    has_default = has_default || m.id == "deepseek-chat";
    w.begin_object();
    w.key("id");
    w.string(m.id);
    w.key("owned_by");
    if (m.owned_by) {
      w.string(*m.owned_by);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("primaryModel");
  if (has_default) {
    w.string(std::string(config::kManagedRefPrefix) + "deepseek-chat");
  } else {
    w.null();
  }
  w.key("syncedAt");
  w.string(format_rfc3339(now()));
  w.key("projection");
  w.string(config::kProjectionMarker);
  for (const auto& member : binding) {
    w.key(member.key());
    w.value(member.value());
  }
  w.end_object();
  const std::filesystem::path file = config::cloud_gateway_projection_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("cloud_gateway_projection_write_failed");
  if (Status written = storage::write_file_atomic(file, out); !written) {
    return fail("cloud_gateway_projection_write_failed");
  }
  return ok();
}

Result<std::string> renew_managed_model_credentials() {
  // Only its failure matters: the load moves an older gateway credential on the way.
  NUVRA_TRY(config::load_app_config(true));
  NUVRA_TRY_LET(CloudAccountSettings s, load_and_refresh_cloud_device_session());
  if (s.gateway_base_url == product_cloud_gateway_base_url()) {
    // The catalog belongs to one sign-in: checked before the credential renewal and again after
    // it, so a sign-in anew in between publishes nothing for the wrong account.
    install_cloud_managed_gateway_account();  // admission reads this library's account
    const std::string generation = s.owner_login_generation;
    const auto same_owner = [&] {
      return runtime::nuvra_runtime::with_managed_admission(generation, [] { return ok(); });
    };
    NUVRA_TRY(same_owner());
    NUVRA_TRY(load_managed_model_credential());
    NUVRA_TRY(same_owner());
    s = load_cloud_account_config();
  }
  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  request.method = "GET";
  request.headers.clear();
  ModelsResponse listed;
  for (bool retried = false;;) {
    if (!s.verified || !s.has_gateway) return fail("cloud_gateway_unavailable");
    NUVRA_TRY_LET(request.url, managed_gateway_models_url(s));
    if (is_blank(s.gateway_token)) return fail("cloud_credential_unavailable");
    request.headers = {{"Authorization", "Bearer " + s.gateway_token}};
    const http::HttpReply reply = http::fetch(request, 8 << 20);
    if (reply.failure) return fail("cloud_model_catalog_network_error");
    if (reply.status == 401 && !retried) {
      retried = true;
      NUVRA_TRY(sync_cloud_device_identity_locked());
      NUVRA_TRY_LET(s, load_and_refresh_cloud_device_session());
      continue;
    }
    if (reply.status < 200 || reply.status > 299) {
      return fail("cloud_model_catalog_http_{}", reply.status);
    }
    auto answer = from_json_text<ModelsResponse>(reply.body);
    if (!answer) return fail("cloud_model_catalog_invalid_response");
    listed = std::move(*answer);
    break;
  }
  std::vector<GatewayModel> models = dedupe_gateway_models(std::move(listed.data));
  const auto projection_started = std::chrono::steady_clock::now();
  ManagedCatalogOwner owner;
  {
    NUVRA_TRY_LET(auto lock, owned_unchanged(s));
    NUVRA_TRY(write_cloud_gateway_projection(s.gateway_base_url, s.gateway_token, models));
    NUVRA_TRY_LET(owner, read_catalog_owner());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - projection_started);
  NUVRA_TRY(refresh_runtime_for_current_cloud_account(owner,
                                                      static_cast<std::uint64_t>(elapsed.count())));
  NUVRA_LOG_INFO(kLogTarget, "[cloud] ✓ Nuvra default model sidecar synced: {} models",
                 models.size());
  return fmt::format("Nuvra default model sidecar synced; {} models available", models.size());
}

Result<CloudAccountSummary> refresh_cloud_credentials_and_projection() {
  NUVRA_TRY_LET(CloudAccountSummary view, sync_cloud_device_identity_locked());
  if (view.has_gateway) {
    Result<std::string> renewed = renew_managed_model_credentials();
    if (!renewed) {
      return fail("Cloud device credentials refreshed but gateway projection sync failed: {}",
                  renewed.error().text());
    }
  }
  return view;
}

}  // namespace nuvra::commands::cloud_account
