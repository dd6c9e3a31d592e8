/*
 * Decides whether the paired browser extension may save web pages, and keeps the user's decision.
 * A pairing is identified by a hash of the bridge session id, called subject or generation, and
 * grants in the connection store are scoped to it. The capture state file holds the rest: the
 * verified pairing, the pending ask, the declined pairing and the remembered browser. A handshake
 * records the pairing, then either finds a grant, restores one for a remembered browser, or leaves
 * an ask for the user. Confirming turns that ask into a grant, and revoking disables the grants
 * and forgets the browser. Because a new session changes the generation, records of an earlier
 * pairing stop matching by themselves.
 */
#include "domain/browser_capture/capture_permission.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/evp.h>
#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/capture_state.h"
#include "domain/browser_extension/offline_package.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/grant_rules.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cs = domain::connectors::store;

// First line of the message a browser signs. Changing it makes signatures over the old text fail
// to verify.
constexpr std::string_view kProofContext = "nuvra.browser.capture.v1";
constexpr std::string_view kLogTarget = "nuvra::domain::browser_capture::permission";

// A missing key and a value that is not a string, including JSON null, both read as nullopt. Other
// code relies on this when it clears an entry by setting it to null.
std::optional<std::string> object_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The one locked update of capture_state.json, shared with the appearance.
template <typename Change>
Status update_capture_state(Change change) {
  return browser_extension::update_extension_capture_state(
      [&](bj::object& state) { change(state); });
}

bool allowed(std::span<const std::string_view> ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// Matches active capture grants of any pairing, since no scope id is set. Callers compare
// `scope_id` themselves to tell the current pairing from others.
cs::ConnectionGrantListQuery active_capture_grants() {
  cs::ConnectionGrantListQuery query;
  query.instance_id = std::string(cs::kBrowserAutomationInstance);
  query.capability_id = std::string(cs::kBrowserCaptureCapability);
  query.scope_kind = std::string(cs::kBrowserPairingScope);
  query.status = "active";
  return query;
}

// The stored verified pairing when it belongs to `subject`.
std::optional<bj::object> verified_pairing_of(const bj::object& state, std::string_view subject) {
  const bj::value* v = state.if_contains("verifiedPairing");
  if (!v || !v->is_object()) return std::nullopt;
  // A record left by an earlier session carries another generation and is treated as absent.
  if (object_text(v->as_object(), "generation") != subject) return std::nullopt;
  return v->as_object();
}

// Accepts only the form that generations have: the 7 characters of "paired:" and 64 lowercase hex
// digits, 71 in total. It does not check that the pairing exists or is current.
bool valid_request_id(std::string_view id) {
  if (id.size() != 71 || !id.starts_with("paired:")) return false;
  return std::ranges::all_of(id.substr(7),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kCaptureGranteeLabel = "当前浏览器 · 保存网页内容";

// A grant switched off keeps its id and its own label.
cs::UpsertConnectionGrantInput disabled_capture_grant(const cs::ConnectionGrant& grant) {
  const std::string_view label =
      grant.grantee_label ? std::string_view(*grant.grantee_label) : kCaptureGranteeLabel;
  return new_browser_capture_grant_request(grant.id, grant.scope_id, label, "disabled");
}

// The id is derived from the pairing, so granting the same pairing again addresses the same grant:
// "paired:ab12" gives "grant-browser-capture-ab12". A subject without the prefix is used whole.
std::string capture_grant_id(std::string_view subject) {
  std::string_view digest = subject;
  if (digest.starts_with("paired:")) digest.remove_prefix(7);
  return "grant-browser-capture-" + std::string(digest);
}

}  // namespace

std::string_view capture_auth_error_code(CaptureAuthError error) {
  switch (error) {
    case CaptureAuthError::kOriginNotAllowed:
      return "origin_not_allowed";
    case CaptureAuthError::kNotPaired:
      return "not_paired";
    case CaptureAuthError::kSessionMismatch:
      return "session_mismatch";
    case CaptureAuthError::kRoleNotAllowed:
      return "role_not_allowed";
    case CaptureAuthError::kCapturePermissionRequired:
      // Leaves the switch for the shared return below, which also gives any value outside the enum
      // a code.
      break;
  }
  return "capture_permission_required";
}

// 401 means the caller has no usable session and has to pair or authenticate again. 403 means the
// origin, role or permission is refused, which a new token of the same kind would not change.
int capture_auth_error_status(CaptureAuthError error) {
  return error == CaptureAuthError::kNotPaired || error == CaptureAuthError::kSessionMismatch ? 401
                                                                                              : 403;
}

// Names the current pairing by hashing its session id, so state and grants can refer to it without
// holding the id itself. A new session id gives a new generation, and being unpaired or having no
// session id gives none.
std::optional<std::string> current_capture_generation() {
  const auto state = browser_extension::load_extension_bridge_state();
  if (!state.paired || !state.session_id) return std::nullopt;
  return "paired:" + sha256_hex_of_bytes(*state.session_id);
}

std::expected<CaptureAuthorization, CaptureAuthError> authorize_capture_request(
    std::optional<std::string_view> extension_id, const std::string* authorization,
    bool require_grant) {
  // The order of the checks decides which error the caller sees. The origin comes first, then the
  // token's role, then the pairing, and the grant last.
  if (!extension_id) return std::unexpected(CaptureAuthError::kOriginNotAllowed);
  std::optional<std::string> role;
  // The prefix "Bearer " is 7 characters, so requiring more than 7 keeps an empty token from being
  // looked up. A missing or malformed header leaves `role` unset, just like a token that resolves
  // to no role.
  if (authorization != nullptr && authorization->size() > 7 &&
      std::string_view(*authorization).starts_with("Bearer ")) {
    role = browser_extension::resolve_extension_session_role(
        std::string_view(*authorization).substr(7));
  }
  if (role && *role != "user_browser") return std::unexpected(CaptureAuthError::kRoleNotAllowed);
  const std::optional<std::string> subject = current_capture_generation();
  if (!role) {
    // With a pairing in place, an unresolved token belongs to some other session; without one
    // there is nothing to match it against.
    return std::unexpected(subject ? CaptureAuthError::kSessionMismatch
                                   : CaptureAuthError::kNotPaired);
  }
  // The role and the pairing are looked up separately, so a token can resolve to a role while no
  // generation is available.
  if (!subject) return std::unexpected(CaptureAuthError::kNotPaired);
  // Callers that pass `require_grant` as false get the subject even before the user has allowed
  // capture, which the pairing step needs in order to ask.
  if (require_grant && !has_active_capture_grant(*subject)) {
    return std::unexpected(CaptureAuthError::kCapturePermissionRequired);
  }
  return CaptureAuthorization{*subject, std::string(*extension_id)};
}

bool has_active_capture_grant(std::string_view subject) {
  cs::ConnectionGrantListQuery query;
  query.instance_id = std::string(cs::kBrowserAutomationInstance);
  query.capability_id = std::string(cs::kBrowserCaptureCapability);
  query.scope_kind = std::string(cs::kBrowserPairingScope);
  query.scope_id = std::string(subject);
  query.status = "active";
  auto grants = cs::list_connection_grants(query);
  // A failed lookup counts as no grant, so a store error refuses capture instead of allowing it.
  if (!grants) {
    log::log(log::Level::kWarn, kLogTarget, "[BrowserCapture] grant check failed: {}",
             grants.error().text());
    return false;
  }
  return !grants->empty();
}

bool has_other_active_capture_grant(std::string_view generation) {
  auto grants = cs::list_connection_grants(active_capture_grants());
  // A failed lookup reads as false here too. The result feeds the notice about replacing another
  // browser and does not decide access.
  if (!grants) return false;
  return std::ranges::any_of(*grants, [&](const auto& g) { return g.scope_id != generation; });
}

// Switches off the active capture grants, except those scoped to `keep`. With nullopt none is
// spared, which is how revoking works. The first failed write ends the loop and is returned, so
// grants after it in the list are still active.
Status disable_capture_grants(std::optional<std::string_view> keep) {
  NUVRA_TRY_LET(auto active, cs::list_connection_grants(active_capture_grants()));
  for (const auto& grant : active) {
    if (keep && grant.scope_id == *keep) continue;
    NUVRA_TRY(cs::store_connection_grant(disabled_capture_grant(grant)));
  }
  return ok();
}

// The new grant is written before the others are switched off, so the current pairing holds
// an active grant throughout.
Status grant_capture_permission(std::string_view subject, const CaptureGrantWriter& write_grant) {
  const auto grant = new_browser_capture_grant_request(capture_grant_id(subject), subject,
                                                       kCaptureGranteeLabel, "active");
  // A caller may supply its own writer for the new grant; without one it goes straight to the
  // store. If this write fails, the other browsers keep their grants, because the disabling step
  // is not reached.
  NUVRA_TRY(write_grant ? write_grant(grant) : cs::store_connection_grant(grant));
  return disable_capture_grants(subject);
}

// Builds the one shape of grant this code writes, for both switching on and switching off.
// `target_ref` is the pairing's generation and becomes the scope id that the grant queries filter
// on.
cs::UpsertConnectionGrantInput new_browser_capture_grant_request(std::string_view grant_id,
                                                                 std::string_view target_ref,
                                                                 std::string_view grantee_label,
                                                                 std::string_view status) {
  cs::UpsertConnectionGrantInput input;
  input.id = std::string(grant_id);
  input.instance_id = std::string(cs::kBrowserAutomationInstance);
  input.resource_id = std::nullopt;
  input.capability_id = std::string(cs::kBrowserCaptureCapability);
  input.scope_kind = std::string(cs::kBrowserPairingScope);
  input.scope_id = std::string(target_ref);
  input.grantee_label = std::string(grantee_label);
  input.status = std::string(status);
  return input;
}

fs::path capture_state_path() { return browser_extension::extension_capture_state_path(); }

bj::object load_capture_state() {
  auto text = storage::read_file_if_exists(capture_state_path());
  // An unreadable file and a missing one both give an empty state, so callers see no ask, no
  // verified pairing and no remembered browser.
  if (!text || !*text) return {};
  // A document that does not read as the capture state counts as the default one; one in a
  // positional form counts as the same state keyed.
  return browser_extension::read_capture_state_object(**text).value_or(bj::object());
}

bj::value read_capture_appearance() {
  bj::object state = load_capture_state();
  bj::value* appearance = state.if_contains("appearance");
  // Returns JSON null when no appearance is stored or the stored value is not an object.
  if (appearance == nullptr || !appearance->is_object()) return nullptr;
  return std::move(*appearance);
}

Status record_capture_handshake(std::string_view generation, std::string_view extension_id,
                                const std::optional<std::string>& browser_key,
                                std::span<const std::string_view> allowed_ids) {
  if (!allowed(allowed_ids, extension_id)) {
    return std::unexpected(Error("extension is not allowlisted for capture"));
  }
  // The generation is checked against the bridge state again, since the session may have changed
  // after the caller was authorized. A late handshake then cannot overwrite the record of the
  // newer pairing.
  const auto subject = current_capture_generation();
  if (!subject || *subject != generation) {
    return std::unexpected(Error("pairing generation is no longer current"));
  }
  const bj::object state = load_capture_state();
  if (const bj::value* v = state.if_contains("verifiedPairing"); v && v->is_object()) {
    const bj::object& stored = v->as_object();
    // An identical handshake skips the write, so `verifiedAt` keeps the time of the first one. A
    // missing key equals a missing key here, while gaining, losing or changing a key counts as a
    // difference.
    if (object_text(stored, "generation") == generation &&
        object_text(stored, "extensionId") == extension_id &&
        object_text(stored, "browserKey") == browser_key) {
      return ok();
    }
  }
  return update_capture_state([&](bj::object& s) {
    // The record is built afresh instead of being patched, so a key from an earlier handshake does
    // not stay behind when this one has none.
    bj::object pairing{
        {"generation", generation}, {"extensionId", extension_id}, {"verifiedAt", now_rfc3339()}};
    if (browser_key) pairing["browserKey"] = *browser_key;
    s["verifiedPairing"] = std::move(pairing);
  });
}

Status record_permission_ask(std::string_view generation) {
  return update_capture_state([&](bj::object& s) {
    // There is a single ask slot, so a new pairing's ask replaces the previous one.
    s["ask"] = bj::object{{"generation", generation}, {"askedAt", now_rfc3339()}};
  });
}

// Returns true when the pairing may capture now and false when the user still has to decide. The
// handshake is recorded first, because confirming later requires a verified pairing for the same
// generation.
Result<bool> allow_capture_pairing(const CaptureAuthorization& caller,
                                   const std::optional<std::string>& browser_key,
                                   bool proof_verified,
                                   std::span<const std::string_view> allowed_ids) {
  NUVRA_TRY(
      record_capture_handshake(caller.subject, caller.extension_id, browser_key, allowed_ids));
  if (has_active_capture_grant(caller.subject)) return true;
  const bj::object state = load_capture_state();
  if (const bj::value* v = state.if_contains("rememberedBrowser"); v && v->is_object()) {
    const bj::object& remembered = v->as_object();
    // Knowing the remembered public key is not enough: the signature must have been verified, and
    // the extension id must match as well. A browser that sent no key goes on to the ask.
    if (proof_verified && browser_key &&
        object_text(remembered, "extensionId") == caller.extension_id &&
        object_text(remembered, "publicKey") == *browser_key) {
      NUVRA_TRY(grant_capture_permission(caller.subject));
      log::log(log::Level::kInfo, kLogTarget,
               "[BrowserCapture] the remembered browser paired again and was allowed");
      return true;
    }
  }
  if (const bj::value* v = state.if_contains("ask"); v && v->is_object()) {
    const bj::object& ask = v->as_object();
    auto asked = object_text(ask, "askedAt");
    if (object_text(ask, "generation") == caller.subject && asked) {
      if (auto at = parse_rfc3339(*asked)) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - *at);
        // Limits how often polling rewrites the state file. With calls at 0, 10 and 20 seconds,
        // the first writes the ask, the second leaves it alone and the third stamps it again. As
        // 15 seconds is well below the ask's one-minute life, a browser that keeps calling keeps
        // its request visible.
        if (age.count() < 15) return false;
      }
    }
  }
  NUVRA_TRY(record_permission_ask(caller.subject));
  return false;
}

std::optional<std::string> verify_browser_proof(std::string_view public_key,
                                                std::string_view signature,
                                                std::string_view subject,
                                                std::string_view extension_id) {
  auto key = base64url_decode_unpadded(public_key);
  auto sig = base64url_decode_unpadded(signature);
  // An Ed25519 public key is 32 bytes and its signature 64. The lengths must be checked here
  // because the calls below are given those sizes as constants.
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), 32),
      &EVP_PKEY_free);
  if (!pkey) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message has to be passed in one call, not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::nullopt;
  }
  // The signed message is three lines: the context, the subject and the extension id, with no
  // newline at the end. Including the subject ties a signature to one pairing, so it does not
  // verify after the session changes. Both sides must build these bytes identically.
  std::string message(kProofContext);
  message += '\n';
  message += subject;
  message += '\n';
  message += extension_id;
  // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value on error, so
  // the test is against 1 and not for a nonzero result.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), 64,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    return std::nullopt;
  }
  // Returning the key encoded from its decoded bytes gives it one spelling, which the text
  // comparison with the remembered key depends on.
  return base64url_encode_unpadded(*key);
}

BrowserCapturePermissionStatus get_browser_capture_permission_status() {
  BrowserCapturePermissionStatus status;
  const auto bridge = browser_extension::load_extension_bridge_state();
  const auto generation = current_capture_generation();
  const bj::object state = load_capture_state();
  status.paired = generation.has_value();
  status.browser_family = bridge.current_browser_family;
  status.extension_version = bridge.extension_version;
  status.paired_at = bridge.paired_at;
  // Without a pairing the grant and verification fields keep their defaults, even if the state
  // file still holds records of an earlier one.
  if (generation) {
    status.granted = has_active_capture_grant(*generation);
    status.replaces_other_browser = has_other_active_capture_grant(*generation);
    if (auto pairing = verified_pairing_of(state, *generation)) {
      status.verified = true;
      if (auto id = object_text(*pairing, "extensionId")) {
        status.channel = browser_extension::extension_channel(*id);
      }
      status.verified_at = object_text(*pairing, "verifiedAt");
    }
  }
  return status;
}

// Returns the ask that should be shown to the user, or nullopt. It must be recent, belong to the
// current pairing, not have been declined, and not have been granted already. Nothing is written,
// so an expired ask simply stays in the file and is ignored.
std::optional<BrowserCapturePendingRequest> get_browser_capture_pending_request() {
  const bj::object state = load_capture_state();
  const bj::value* ask = state.if_contains("ask");
  if (!ask || !ask->is_object()) return std::nullopt;
  const auto generation = object_text(ask->as_object(), "generation");
  const auto asked = object_text(ask->as_object(), "askedAt");
  if (!generation || !asked) return std::nullopt;
  const auto at = parse_rfc3339(*asked);
  // A request lives a minute; one stamped in the future counts as fresh.
  if (!at || std::chrono::duration_cast<std::chrono::seconds>(now() - *at).count() > 59) {
    return std::nullopt;
  }
  // A declined pairing stays hidden even while the browser keeps renewing its ask. Pairing anew
  // gives another generation, which this entry does not match.
  if (object_text(state, "declinedGeneration") == *generation) return std::nullopt;
  const auto bridge = browser_extension::load_extension_bridge_state();
  if (current_capture_generation() != *generation) return std::nullopt;
  if (has_active_capture_grant(*generation)) return std::nullopt;
  BrowserCapturePendingRequest request{.request_id = *generation};
  request.browser_family = bridge.current_browser_family;
  request.replaces_other_browser = has_other_active_capture_grant(*generation);
  // Tells the user in advance what confirming will do: a pairing recorded with a browser key is
  // remembered, one without is not.
  if (auto pairing = verified_pairing_of(state, *generation)) {
    request.will_remember = object_text(*pairing, "browserKey").has_value();
  }
  return request;
}

Status dismiss_browser_capture_request(std::string_view request_id) {
  // Only the form is checked. Declining a pairing that is no longer current hides nothing, as the
  // entry is compared with the generation of the ask.
  if (!valid_request_id(request_id)) return fail("unknown capture request");
  return update_capture_state([&](bj::object& s) { s["declinedGeneration"] = request_id; });
}

Result<BrowserCapturePermissionStatus> confirm_browser_capture_permission(
    const std::optional<std::string>& request_id, const CaptureGrantWriter& write_grant) {
  const auto subject = current_capture_generation();
  if (!subject) return fail("浏览器还没有连接 Nuvra");
  // The prompt may have been open while the browser paired again. Comparing ids keeps the user's
  // consent from going to a pairing they were not shown; without an id, the current pairing is
  // confirmed.
  if (request_id && *request_id != *subject) return fail("浏览器连接已经变化，请按最新的确认操作");
  const auto pairing = verified_pairing_of(load_capture_state(), *subject);
  if (!pairing) return fail("请先在浏览器里打开 Nuvra 扩展完成连接，再回来确认");
  // The grant is written before the state is cleared, so if it fails the ask is still there and
  // the user can try again.
  NUVRA_TRY(grant_capture_permission(*subject, write_grant));
  NUVRA_TRY(update_capture_state([&](bj::object& s) {
    // A browser that proved its key is given its grant back when it pairs again.
    if (auto key = object_text(*pairing, "browserKey")) {
      s["rememberedBrowser"] =
          bj::object{{"extensionId", object_text(*pairing, "extensionId").value_or("")},
                     {"publicKey", *key},
                     {"rememberedAt", now_rfc3339()}};
    } else {
      // Confirming a browser without a key also forgets the one remembered before, since only one
      // is kept. Null reads as absent, because readers test for an object first.
      s["rememberedBrowser"] = nullptr;
    }
    s["ask"] = nullptr;
    s["declinedGeneration"] = nullptr;
  }));
  return get_browser_capture_permission_status();
}

Result<BrowserCapturePermissionStatus> revoke_browser_capture_permission() {
  const auto generation = current_capture_generation();
  // The remembered browser is cleared before the grants are disabled. In the other order, a
  // handshake arriving in between could still match it and be granted again.
  NUVRA_TRY(update_capture_state([&](bj::object& s) {
    s["rememberedBrowser"] = nullptr;
    s["ask"] = nullptr;
    // Marks the current pairing as declined, so its next ask does not prompt the user right after
    // revoking. When unpaired there is nothing to decline and the entry is cleared.
    s["declinedGeneration"] = generation ? bj::value(*generation) : bj::value(nullptr);
  }));
  NUVRA_TRY(disable_capture_grants(std::nullopt));
  return get_browser_capture_permission_status();
}

}  // namespace nuvra::domain::browser_capture
