// Browser and API-key sign-in.
#include "commands/cloud_account/sign_in.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "commands/cloud_account/device_session_refresh.h"
#include "commands/config/app_config.h"
#include "domain/connectors/auth/device_auth_gate.h"
#include "domain/connectors/records/cloud_device_session.h"
#include "platform/shell_open.h"
#include "utils/http_client/url_origin.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace auth = domain::connectors::auth;

constexpr std::string_view kLogTarget = "nuvra::commands::cloud_account";
// The key sign-in passes this target for the warning its follow-up sync may log; the rest of the
// code here logs under the first one.
constexpr std::string_view kSecurityLogTarget = "nuvra::commands::cloud_account::security";

// Short local names for the shared answer readers. `member` yields a pointer that is null for an
// absent key, and `member_text` yields an optional, so each call site states its own fallback.
constexpr auto member = answer_member;
constexpr auto member_text = answer_text;

// Strict on purpose of the callers: only a JSON `true` counts. An absent key, null, the number 1
// or the text "true" all read as false, so a reply without a proper "ok" is refused.
bool member_true(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

// The device description every sign-in stamps into the record.
Status apply_device(CloudAccountSettings& s, const DeviceIdentity& id) {
  // Overwrites these six members whatever the record held. The place of the call therefore
  // matters: whatever runs later on the same record has the last word on them.
  s.device_id = id.device_id;
  s.hardware_id = id.hardware_id;
  s.app_version = id.app_version;
  s.build_flavor = id.build_flavor;
  s.os_platform = id.os_platform;
  s.os_arch = id.os_arch;
  // There is nothing here that can fail; the Status return lets callers wrap the call in NUVRA_TRY
  // like their other steps.
  return ok();
}

// After the commit: the device state sync and, with a gateway, the renewal. A revoked device or
// an account changed meanwhile fails the sign-in; any other failure is logged and the
// committed account is the answer.
Result<CloudAccountSummary> sync_after_sign_in(const CloudAccountSettings& committed,
                                               std::string_view log_target,
                                               std::string_view after) {
  // Both callers get here after their gate guard has gone out of scope and the account is
  // committed. An error returned from here fails the call but does not undo that commit.
  auto synced = sync_cloud_device_identity_locked();
  if (!synced) {
    // The error is told apart by its text, so the wording "cloud_device_session_changed" is a
    // contract with the code that raises it. Those two cases mean the committed account no longer
    // stands; anything else, such as an unreachable cloud, falls through to the warning.
    const std::string error = synced.error().text();
    if (is_device_revoked_error(error) || error == "cloud_device_session_changed") {
      return fail(error);
    }
    NUVRA_LOG_WARN(log_target,
                   "[cloud] Failed to refresh the device-level Velkora gateway token after {}: {}",
                   after, error);
    // The committed account, whatever the failed sync did to the stored one afterwards.
    return cloud_account_summary_from_settings(committed);
  }
  // The renewal's outcome is not looked at, so it cannot turn a finished sign-in into a failure.
  // The view is then taken afresh instead of from `committed`, since the sync may have changed the
  // account.
  if (synced->has_gateway) renew_managed_credentials_and_projection();
  return cloud_account_settings_view();
}

RawJson view_json(const CloudAccountSummary& view) {
  return RawJson{cloud_account_summary_json(view, false)};
}

}  // namespace

Result<std::string> choose_device_auth_origin(std::string_view portal_base_url) {
  // Callers append paths that begin with "/", so the trailing slashes have to go: "abc//" becomes
  // "abc". A text made only of slashes ends up empty, and the validation below decides what
  // happens to it.
  std::string base =
      portal_base_url.empty() ? builtin_cloud_base_url() : std::string(portal_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return validate_cloud_origin(base);
}

std::optional<std::string> valid_cloud_api_key(const std::optional<std::string>& key) {
  // An absent key, a blank one, one that is too short and one with another prefix all give
  // nullopt, so callers have a single case to turn into their own error.
  if (!key) return std::nullopt;
  const std::string_view t = trim(*key);
  if (t.size() < 3 || !t.starts_with(cloud_api_key_prefix())) return std::nullopt;
  return *key;
}

void apply_sign_in_answer(CloudAccountSettings& s, const bj::value& data) {
  // The shared update runs first, then the three user texts. An absent text is written as ""
  // instead of being skipped, because `verify_cloud_key` may start from the stored record, and an
  // old name or picture would otherwise survive next to the new answer.
  update_cloud_account_from_answer(s, data);
  s.user_name = member_text(data, "name").value_or("");
  s.user_email = member_text(data, "email").value_or("");
  s.user_avatar = member_text(data, "avatar").value_or("");
}

Result<OrderedJson> start_device_auth(std::string_view portal_base_url,
                                      const std::optional<std::string>& state_arg,
                                      const std::optional<std::string>& challenge_arg) {
  // The origin, the state and the challenge are all checked before the sign-in is registered, so a
  // call with bad arguments leaves no new pending sign-in behind.
  NUVRA_TRY_LET(std::string origin, choose_device_auth_origin(portal_base_url));
  const std::string state(trim(state_arg.value_or("")));
  if (state.empty()) return fail("Device authorization is missing state");
  const std::string challenge(trim(challenge_arg.value_or("")));
  if (challenge.empty()) return fail("Device authorization is missing PKCE challenge");
  // Registered before the request goes out, because the later checks compare against this entry:
  // twice more in this method, and again in the exchange, which looks it up by state and origin.
  NUVRA_TRY_LET(PendingDeviceAuth pending, register_pending_device_auth(state, origin));
  NUVRA_TRY_LET(DeviceIdentity device, load_device_identity());
  // Only the PKCE challenge is sent here. With S256 it is a hash of the verifier, and the verifier
  // itself first goes out with the poll and the exchange, which ties those requests to whoever
  // began the sign-in.
  NUVRA_TRY_LET(
      bj::value data,
      checked_cloud_data(
          post_cloud_json(origin + "/api/cloud/device-auth/create",
                          bj::object{{"deviceId", device.device_id},
                                     {"state", pending.state},
                                     {"codeChallenge", challenge},
                                     {"codeChallengeMethod", "S256"}}),
          {"Device authorization request failed: ", "Device authorization failed: ",
           "Failed to parse device authorization result: ", "Device authorization failed: ",
           "Device authorization response data is empty"},
          read_cloud_reply<DeviceAuthCreateResponse>));
  // No gate was held during the request, so another sign-in may have taken over meanwhile; then
  // this answer is dropped. The returned guard is not kept, so the gate is free again after this
  // line.
  NUVRA_TRY(verify_device_auth(pending));
  const std::string device_code = member_text(data, "deviceCode").value_or("");
  const std::string url = build_device_verification_url(
      origin, member_text(data, "verificationUrl").value_or(""), device_code, pending.state);
  // Five applies when the cloud names no usable interval. Both integer kinds are tested because
  // Boost.JSON parses a number that fits as int64 and uses uint64 only for larger ones. So 7 gives
  // 7, while -1, 7.5 or the text "7" leave 5 in place.
  std::uint64_t interval = 5;
  if (const bj::value* v = member(data, "interval"); v != nullptr) {
    if (v->is_uint64()) interval = v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) interval = static_cast<std::uint64_t>(v->as_int64());
  }
  // Keeps the value within 32 bits: 5000000000 becomes 4294967295.
  interval = std::min<std::uint64_t>(interval, UINT32_MAX);

  // The browser step: the page must be on a parseable origin, and the sign-in still the pending
  // one while the page opens.
  const std::optional<std::string> page_origin = http::url_origin(url);
  // The shell open also accepts things that are not web pages, such as files and programs. A text
  // without a parseable origin is refused before it can get there.
  if (!page_origin) return fail("cloud_origin_invalid");
  {
    // The guard is named, so the gate stays held until the block ends. That leaves no gap between
    // the check and the opening in which another sign-in could replace this one.
    NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, verify_device_auth(pending));
    // ShellExecute reports success with a value above 32; 2, for instance, means the file was not
    // found. A failed open is only logged, since the caller still receives the address in the
    // answer and can offer it to the user.
    if (auto shown = platform::shell_execute_open(url); !shown || *shown <= 32) {
      NUVRA_LOG_WARN(kLogTarget, "[cloud] Failed to open browser: {}",
                     shown ? std::to_string(*shown) : shown.error().text());
    }
  }
  // The state comes from the pending entry, and it is the value the exchange has to be given
  // later. An absent expiry is returned as "".
  return OrderedJson(bj::object{{"deviceCode", device_code},
                                {"verificationUrl", url},
                                {"expiresAt", member_text(data, "expiresAt").value_or("")},
                                {"interval", interval},
                                {"state", pending.state}});
}

Result<OrderedJson> poll_device_auth(std::string_view portal_base_url, std::string_view device_code,
                                     std::string_view code_verifier) {
  NUVRA_TRY_LET(std::string origin, choose_device_auth_origin(portal_base_url));
  // The poll neither looks at the pending sign-in nor takes the gate, and it stores nothing.
  // Whether the code belongs to the current sign-in is settled in the exchange.
  NUVRA_TRY_LET(bj::value data,
                checked_cloud_data(post_cloud_json(origin + "/api/cloud/device-auth/poll",
                                                   bj::object{{"deviceCode", device_code},
                                                              {"codeVerifier", code_verifier}}),
                                   {"Failed to poll device authorization status: ",
                                    "Polling failed: ", "Failed to parse polling result: ",
                                    "Polling failed: ", "Polling response data is empty"},
                                   read_cloud_reply<DeviceAuthPollResponse>));
  // An absent text becomes JSON null, so the member is present in the answer either way and "no
  // code yet" stays distinct from a text.
  const auto text_or_null = [&](std::string_view key) -> bj::value {
    if (auto t = member_text(data, key)) return bj::value(*t);
    return nullptr;
  };
  // A reply without a state has not been decided yet.
  return OrderedJson(bj::object{{"status", member_text(data, "status").value_or("pending")},
                                {"exchangeCode", text_or_null("exchangeCode")}});
}

Result<RawJson> exchange_device_code(std::string_view portal_base_url,
                                     std::string_view exchange_code, std::string_view code_verifier,
                                     std::string_view state) {
  // The whole exchange happens in the account variant; the two differ only in the form of the
  // result, so a change to the sign-in belongs there.
  NUVRA_TRY_LET(CloudAccountSummary view,
                exchange_device_code_account(portal_base_url, exchange_code, code_verifier, state));
  return view_json(view);
}

Result<CloudAccountSummary> exchange_device_code_account(std::string_view portal_base_url,
                                                         std::string_view exchange_code,
                                                         std::string_view code_verifier,
                                                         std::string_view state) {
  // Comes first so that a machine unable to keep the credential stops before any request is made
  // for one.
  NUVRA_TRY(ensure_cloud_credential_storage_ready());
  NUVRA_TRY_LET(std::string origin, choose_device_auth_origin(portal_base_url));
  // Fails unless this state and origin are the registered ones, so a code from another sign-in, or
  // one meant for another origin, is not sent.
  NUVRA_TRY_LET(PendingDeviceAuth pending, current_pending_device_auth(state, origin));
  // The account as it stood before the request. The commit receives it together with the new
  // record, which is how a save made by someone else in between is noticed; it must therefore not
  // be loaded later.
  const CloudAccountSettings snapshot = load_cloud_account_config();
  NUVRA_TRY_LET(DeviceIdentity device, load_device_identity());

  // No key accompanies this request, unlike the one in `revoke_cloud_device`, because the reply is
  // what brings the key. The exchange code and the verifier stand in for it.
  auto reply = post_cloud_json(origin + "/api/cloud/device-auth/exchange",
                               bj::object{{"credentialProtocol", 1},
                                          {"exchangeCode", exchange_code},
                                          {"codeVerifier", code_verifier},
                                          {"deviceId", device.device_id},
                                          {"appVersion", device.app_version},
                                          {"buildFlavor", device.build_flavor},
                                          {"osPlatform", device.os_platform},
                                          {"osArch", device.os_arch},
                                          {"hardwareId", device.hardware_id}});
  // Looked at before the general reply check, which would fold this case into its prefixed
  // message. Only a 503 whose body parses and carries exactly this message gets the bare code; any
  // other 503 goes on to the check below.
  if (reply && !reply->failure && reply->status == 503) {
    if (auto parsed = json::parse(reply->body);
        parsed && member_text(*parsed, "message") == "device_session_rollout_pending") {
      return fail("device_session_rollout_pending");
    }
  }
  NUVRA_TRY_LET(bj::value data,
                checked_cloud_data(
                    reply,
                    {"Failed to exchange authorization code: ",
                     "Failed to exchange authorization code: ", "Failed to parse exchange result: ",
                     "Failed to exchange authorization code: ", "Exchange response data is empty"},
                    read_cloud_reply<DeviceAuthExchangeResponse>));
  // A reply that passed the general check can still decline the code in its data, hence this
  // separate test.
  if (!member_true(data, "ok")) return fail("Authorization code is invalid or expired");
  const std::optional<std::string> api_key = valid_cloud_api_key(member_text(data, "apiKey"));
  if (!api_key) return fail("Authorization response is missing a valid API key");

  // A sign-in replaces the previous account: the defaults are the starting point.
  CloudAccountSettings signed_in;
  // Key, refresh token and both expiry times form one device session. If it cannot be built from
  // them, the sign-in ends here with the stored account untouched.
  NUVRA_TRY_LET(signed_in.device_session,
                records::build_cloud_device_session(api_key, member_text(data, "refreshToken"),
                                                    member_text(data, "accessExpiresAt"),
                                                    member_text(data, "refreshExpiresAt")));
  signed_in.api_key = *api_key;
  signed_in.cloud_base_url = origin;
  signed_in.portal_base_url = origin;
  signed_in.verified = true;
  apply_sign_in_answer(signed_in, data);
  // Runs after the answer was applied, so the local description stands whatever the answer wrote
  // to those members. `bootstrap_cloud_gateway` uses the opposite order, where the cloud's device
  // keys win.
  NUVRA_TRY(apply_device(signed_in, device));

  CloudAccountSettings committed;
  {
    // The pending sign-in is checked once more, now with the gate kept through the commit, so a
    // sign-in replaced during the request cannot overwrite the account.
    NUVRA_TRY_LET(auth::DeviceAuthGateGuard gate, verify_device_auth(pending));
    NUVRA_TRY_ASSIGN(committed, commit_device_auth_exchange(gate, snapshot, signed_in));
    // Done under the same gate and by generation, so it is this sign-in that is cleared. A failed
    // commit returns before this line and leaves the entry registered.
    gate.drop_pending(pending.generation);
  }
  // `committed` was declared outside the block so that the gate is already released when the sync
  // starts.
  return sync_after_sign_in(committed, kLogTarget, "authorization");
}

Result<CloudKeyAndOrigin> resolve_cloud_key_and_origin(std::string_view api_key,
                                                       std::string_view cloud_base_url) {
  CloudKeyAndOrigin out;
  // The origin is validated first because the comparison with the stored one below needs both
  // sides in the same form.
  NUVRA_TRY_ASSIGN(out.origin, validate_cloud_origin(cloud_base_url));
  out.key = std::string(trim(api_key));
  if (out.key.empty()) {
    // The stored key is used only for the origin it was stored with. If the account belongs to
    // origin A and the caller asks for B with a blank key, the call fails here, so the key of A is
    // not sent to B.
    const CloudAccountSettings stored = load_cloud_account_config();
    NUVRA_TRY_LET(std::string stored_origin, validate_cloud_origin(stored.cloud_base_url));
    if (stored_origin != out.origin) return fail("cloud_credential_origin_mismatch");
    out.key = stored.api_key;
  }
  // The test covers both sources, so a stored key has to carry the prefix as well.
  if (!out.key.starts_with(cloud_api_key_prefix())) {
    return fail("Invalid API key format (expected {} prefix)", cloud_api_key_prefix());
  }
  return out;
}

Result<RawJson> verify_cloud_key(std::string_view api_key, std::string_view cloud_base_url) {
  // A stored device key may be due for its refresh; verifying it waits for that first.
  if (trim(api_key).empty()) NUVRA_TRY(with_cloud_device_refresh_lock_g());

  // These three carry the state read under the first lock across the request to the second lock.
  CloudAccountSettings snapshot;
  CloudKeyAndOrigin resolved;
  std::uint64_t generation = 0;
  {
    // The account, the key chosen from it and the generation are read under one guard, so they
    // describe the same moment. The guard ends with the block, and the request below runs without
    // it.
    NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
    NUVRA_TRY(ensure_cloud_credential_storage_ready());
    snapshot = load_cloud_account_with_migration();
    NUVRA_TRY_ASSIGN(resolved, resolve_cloud_key_and_origin(api_key, cloud_base_url));
    generation = gate.generation();
  }

  NUVRA_TRY_LET(utils::http_client::HttpRequest request, build_cloud_http_client());
  request.url = resolved.origin + "/api/cloud/verify-key";
  // For a blank `api_key` this is the stored key, which `resolve_cloud_key_and_origin` has already
  // matched to the origin used in the address above.
  request.headers.emplace_back("Authorization", "Bearer " + resolved.key);
  request.body = "{}";
  NUVRA_TRY_LET(bj::value data,
                checked_cloud_data(http::fetch(request, 1 << 20),
                                   {"Verification request failed: ", "Verification failed: ",
                                    "Failed to parse verification result: ",
                                    "Verification failed: ", "Verification response data is empty"},
                                   read_cloud_reply<VerifyKeyResponse>));
  if (!member_true(data, "ok")) return fail("API key is invalid or expired");

  CloudAccountSettings committed;
  {
    NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
    // The generation moves when the device session changes hands. A different value than before
    // the request means the answer belongs to an earlier state, and it is dropped before anything
    // is built from it.
    NUVRA_TRY(auth::check_device_session_generation(gate, generation));
    CloudAccountSettings next;
    // Verifying the key already stored keeps the rest of the record, its device session included.
    // Any other key or origin starts from defaults, so that nothing of the previous account, such
    // as its session, ends up beside the new key.
    if (resolved.key == snapshot.api_key && resolved.origin == snapshot.cloud_base_url) {
      next = snapshot;
    } else {
      // Only a fresh record needs this; a kept one retains the portal origin it already has.
      next.portal_base_url = resolved.origin;
    }
    next.api_key = resolved.key;
    next.cloud_base_url = resolved.origin;
    next.verified = true;
    apply_sign_in_answer(next, data);
    NUVRA_TRY_LET(DeviceIdentity device, load_device_identity());
    NUVRA_TRY(apply_device(next, device));
    // Still under the second guard. The snapshot from before the request goes along as the state
    // the commit expects to replace.
    NUVRA_TRY_ASSIGN(committed, commit_device_auth_exchange(gate, snapshot, next));
  }
  NUVRA_TRY_LET(CloudAccountSummary view,
                sync_after_sign_in(committed, kSecurityLogTarget, "login"));
  return view_json(view);
}

Result<OrderedJson> revoke_cloud_device(const std::optional<std::string>& device_id,
                                        const std::optional<std::string>& reason) {
  // The callback can return only a Status, so the answer leaves through this optional. It is
  // filled just before the callback's `ok()`, and every failure returns at the NUVRA_TRY, so the
  // dereference at the end finds a value.
  std::optional<OrderedJson> out;
  NUVRA_TRY(with_cloud_device_refresh_lock([&]() -> Status {
    // Loading through the refresh step means the request below uses a key that was brought up to
    // date first. The lock stays held across that request, so a refresh that honours it cannot
    // replace the key in the meantime.
    NUVRA_TRY_LET(const CloudAccountSettings loaded, load_and_refresh_under_refresh_lock());
    if (!loaded.verified || loaded.api_key.empty()) return fail("Cloud account is not connected");
    // `loaded` stays as it was read, because the commit needs it as the expected state; all edits
    // go to this copy.
    CloudAccountSettings record = loaded;
    record.cloud_base_url = resolve_cloud_base_url(loaded.cloud_base_url, loaded.portal_base_url);
    if (record.device_id.empty()) {
      NUVRA_TRY_LET(DeviceIdentity device, load_device_identity());
      NUVRA_TRY(apply_device(record, device));
    }
    const std::string current = record.device_id;
    // A missing id and one of spaces only are treated alike: both fall back to the record's own
    // device. If that is empty too, there is nothing to name in the request and the call fails
    // before sending.
    std::string target(trim(device_id.value_or("")));
    if (target.empty()) target = std::string(trim(current));
    if (target.empty()) return fail("Current device ID is empty; cannot revoke device");
    bj::object body{{"deviceId", target}};
    // A blank reason is left out of the body instead of being sent as an empty text.
    if (const std::string why(trim(reason.value_or(""))); !why.empty()) body["reason"] = why;
    NUVRA_TRY_LET(
        bj::value data,
        checked_cloud_data(post_cloud_json(record.cloud_base_url + "/api/cloud/device/revoke", body,
                                           loaded.api_key),
                           {"Failed to revoke device: ", "Failed to revoke device: ",
                            "Failed to parse device revoke result: ", "Failed to revoke device: ",
                            "Device revoke response data is empty"},
                           read_cloud_reply<CloudDeviceRevokeResponse>));
    if (!member_true(data, "ok")) return fail("Device revoke did not succeed");
    // The last argument tells the commit whether the revoked device is this one, since only then
    // does the local account lose its gateway. Revoking another device passes false.
    NUVRA_TRY(commit_cloud_device_revoke(loaded, record, data, target == current));
    bj::object answer;
    // The answer is built from this fixed list: keys the cloud left out appear as null, and
    // anything else in its reply is not passed on.
    for (std::string_view key :
         {"ok", "accountId", "userId", "deviceId", "deviceRevoked", "deviceAlreadyRevoked",
          "gatewayTokenRevoked", "gatewayTokenAlreadyRevoked", "gatewayTokenAlreadyMissing",
          "velkoraUserId", "gatewayTokenId"}) {
      const bj::value* v = member(data, key);
      answer[key] = v != nullptr ? *v : bj::value(nullptr);
    }
    out = OrderedJson(std::move(answer));
    return ok();
  }));
  return *out;
}

Result<RawJson> bootstrap_cloud_gateway() {
  NUVRA_TRY(ensure_cloud_credential_storage_ready());
  // Only its failure matters: the load moves an older gateway credential on the way.
  NUVRA_TRY(config::load_app_config(true));
  // Same pattern as in `verify_cloud_key`: account and generation are read together under the
  // gate, which is released before the request.
  CloudAccountSettings snapshot;
  std::uint64_t generation = 0;
  {
    NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
    snapshot = load_cloud_account_config();
    generation = gate.generation();
  }
  const auto blank = [](const std::string& t) { return is_blank(t); };
  // All four conditions are needed; a gateway flag with a blank address or token counts as not
  // ready. When they hold, the cloud is not asked and the method goes straight to the credential
  // renewal.
  const bool gateway_ready = snapshot.verified && snapshot.has_gateway &&
                             !blank(snapshot.gateway_base_url) && !blank(snapshot.gateway_token);
  if (!gateway_ready) {
    CloudAccountSettings record = snapshot;
    record.cloud_base_url =
        resolve_cloud_base_url(snapshot.cloud_base_url, snapshot.portal_base_url);
    NUVRA_TRY_LET(DeviceIdentity device, load_device_identity());
    // The initialiser is positional, so a new order of the members of `CloudDeviceIdentity` would
    // silently put these values under the wrong names.
    const std::string body =
        to_json_text(CloudDeviceIdentity{device.device_id, device.hardware_id, device.app_version,
                                         device.build_flavor, device.os_platform, device.os_arch});
    // The device description is all this request carries. No key is passed, which is why it also
    // works for a device that is signed out.
    NUVRA_TRY_LET(
        bj::value data,
        checked_cloud_data(
            post_cloud_json_text(record.cloud_base_url + "/api/cloud/device/bootstrap", body),
            {"Nuvra default model service is unavailable: ",
             "Nuvra default model service is unavailable: ",
             "Failed to parse Nuvra default model service bootstrap result: ",
             "Nuvra default model service is unavailable: ",
             "Nuvra default model service bootstrap response data is empty"},
            read_cloud_reply<CloudDeviceBootstrapResponse>));
    if (!member_true(data, "ok")) return fail("Nuvra default model service is unavailable");
    // More than `verified` is asked for: without a key or a user id the record is treated as
    // signed out and takes its identity from the answer.
    const bool signed_in =
        snapshot.verified && !blank(snapshot.api_key) && !blank(snapshot.user_id);
    CloudAccountIdentityUpdate identity = account_identity_of_answer(data);
    if (signed_in) {
      // Only the Velkora ids, the gateway and the device keys of a signed-in account change.
      identity.account_id.reset();
      identity.user_id.reset();
      apply_account_identity(record, identity);
    } else {
      // Signed out, the answer has to bring a usable key, because the gateway alone would leave
      // the record without a credential. Nothing has been stored yet when this fails.
      const std::optional<std::string> key = valid_cloud_api_key(member_text(data, "apiKey"));
      if (!key) return fail("Nuvra default model service returned an invalid credential");
      record.api_key = *key;
      record.verified = true;
      apply_account_identity(record, identity);
      record.user_name = member_text(data, "name").value_or("");
      record.user_email = member_text(data, "email").value_or("");
      record.user_avatar = member_text(data, "avatar").value_or("");
      apply_plan_update(record, plan_update_of_answer(data));
    }
    // The gateway keys always, a token dropping its expiry; false drops the gateway.
    apply_gateway_update(record, gateway_update_of_answer(data));
    // The device keys the answer gives, else the ones sent.
    NUVRA_TRY(apply_device(record, device));
    apply_device_update(record, device_update_of_answer(data));
    // Without a time from the cloud, the moment of this answer is used.
    record.last_seen_at = member_text(data, "lastSeenAt").value_or(now_rfc3339());
    {
      // Two checks guard the save: the generation, and a comparison of the stored document with
      // the snapshot, which catches a changed account under an unchanged generation. Both and the
      // save share one guard, so no other holder of the gate can write in between.
      NUVRA_TRY_LET(const auth::DeviceAuthGateGuard gate, auth::acquire_device_auth_owner_lock());
      NUVRA_TRY(auth::check_device_session_generation(gate, generation));
      if (cloud_account_changed(snapshot, read_cloud_account_document())) {
        return fail("cloud_device_session_changed");
      }
      NUVRA_TRY(save_cloud_account_with_credentials(record));
    }
  }
  // Runs for a ready gateway and a new one alike. Unlike after a sign-in, its failure fails the
  // call, although a record saved above stays saved.
  NUVRA_TRY(renew_managed_model_credentials());
  return view_json(cloud_account_summary_from_settings(load_cloud_account_config()));
}

Result<std::string> remove_cloud_gateway() {
  // The log line and the success text are reached only when the clean-up succeeded.
  NUVRA_TRY(remove_velkora_from_runtime_config());
  NUVRA_LOG_INFO(kLogTarget, "[cloud] ✓ Nuvra default model projection removed");
  return std::string("Nuvra default model projection removed");
}

}  // namespace nuvra::commands::cloud_account
