// Who may capture: the paired extension from a known origin with the pairing's bearer secret,
// never one of the system's own browsers, and (beyond the hello) holding a capture grant. The
// hello records the verified pairing in capture_state.json, gives a remembered browser its
// grant back, and otherwise leaves a permission ask for the desktop program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "domain/connectors/store/grant_rules.h"
#include "utils/error.h"
#include "utils/hash.h"
#include "utils/record.h"

namespace nuvra::domain::browser_capture {

enum class CaptureAuthError {
  kOriginNotAllowed,
  kNotPaired,
  kSessionMismatch,
  kRoleNotAllowed,
  kCapturePermissionRequired,
};
std::string_view capture_auth_error_code(CaptureAuthError error);
int capture_auth_error_status(CaptureAuthError error);

struct CaptureAuthorization {
  std::string subject;  // "paired:" + SHA-256 hex of the pairing secret
  std::string extension_id;
};

// "paired:" + lowercase SHA-256 hex of the bridge state's session id; none unless it is paired
// and names a session.
std::optional<std::string> current_capture_generation();

// `extension_id` is the identifier the caller matched from the Origin (none: not allowed);
// `authorization` the raw header value.
std::expected<CaptureAuthorization, CaptureAuthError> authorize_capture_request(
    std::optional<std::string_view> extension_id, const std::string* authorization,
    bool require_grant);

// Capture grants: connection grants of the browser automation app on the pairing subject.
// A failed listing answers false (the grant store decides "granted").
bool has_active_capture_grant(std::string_view subject);
// Whether an active capture grant names another pairing than `generation`.
bool has_other_active_capture_grant(std::string_view generation);
// Switches every active capture grant off except the one of `keep`; the first failure stops.
Status disable_capture_grants(std::optional<std::string_view> keep);
// How the active capture grant is written: the connection store's own write, or the
// connector service's, which first brings the connections view (and its instances) up to date.
using CaptureGrantWriter = std::function<Result<connectors::store::ConnectionGrant>(
    const connectors::store::UpsertConnectionGrantInput&)>;
// The active grant of `subject`, then every other one disabled.
Status grant_capture_permission(std::string_view subject,
                                const CaptureGrantWriter& write_grant = {});
// The upsert of one capture grant of the browser automation app on a pairing target: capability
// "browser.capture.library", scope "browser_pairing" on `target_ref`, no resource.
connectors::store::UpsertConnectionGrantInput new_browser_capture_grant_request(
    std::string_view grant_id, std::string_view target_ref, std::string_view grantee_label,
    std::string_view status);

std::filesystem::path capture_state_path();
// The whole capture state object; a missing or unreadable file reads as {}.
boost::json::object load_capture_state();
// The appearance object of the capture state, or null.
boost::json::value read_capture_appearance();

Status record_capture_handshake(std::string_view generation, std::string_view extension_id,
                                const std::optional<std::string>& browser_key,
                                std::span<const std::string_view> allowed_ids);
Status record_permission_ask(std::string_view generation);
// Whether capture is granted after the handshake.
Result<bool> allow_capture_pairing(const CaptureAuthorization& caller,
                                   const std::optional<std::string>& browser_key,
                                   bool proof_verified,
                                   std::span<const std::string_view> allowed_ids);

// The public key re-encoded (base64url, no padding) when `signature` is a valid Ed25519
// signature by `public_key` over "nuvra.browser.capture.v1\n<subject>\n<extension id>".
std::optional<std::string> verify_browser_proof(std::string_view public_key,
                                                std::string_view signature,
                                                std::string_view subject,
                                                std::string_view extension_id);

// What the permission page shows: the paired extension, whether the user confirmed it and
// whether it may capture now.
struct BrowserCapturePermissionStatus {
  bool paired = false;
  bool verified = false;
  bool granted = false;
  bool replaces_other_browser = false;
  std::optional<std::string> channel;
  std::optional<std::string> browser_family;
  std::optional<std::string> extension_version;
  std::optional<std::string> paired_at;
  std::optional<std::string> verified_at;
};
NUVRA_RECORD(BrowserCapturePermissionStatus, "BrowserCapturePermissionStatus",
             field("paired", &T::paired), field("verified", &T::verified),
             field("granted", &T::granted),
             field("replacesOtherBrowser", &T::replaces_other_browser),
             field("channel", &T::channel), field("browserFamily", &T::browser_family),
             field("extensionVersion", &T::extension_version), field("pairedAt", &T::paired_at),
             field("verifiedAt", &T::verified_at))

struct BrowserCapturePendingRequest {
  std::string request_id;
  std::optional<std::string> browser_family;
  bool replaces_other_browser = false;
  bool will_remember = false;
};
NUVRA_RECORD(BrowserCapturePendingRequest, "BrowserCapturePendingRequest",
             field("requestId", &T::request_id), field("browserFamily", &T::browser_family),
             field("replacesOtherBrowser", &T::replaces_other_browser),
             field("willRemember", &T::will_remember))

// Never fails: unreadable state reads as nothing stored.
BrowserCapturePermissionStatus get_browser_capture_permission_status();
// The extension's ask while it is under 60 s old, not dismissed, from the extension paired
// now and not yet granted.
std::optional<BrowserCapturePendingRequest> get_browser_capture_pending_request();
// "unknown capture request" unless the id is "paired:" and 64 lowercase hex digits.
Status dismiss_browser_capture_request(std::string_view request_id);
// The paired browser becomes the one granted (any other loses its grant) and remembered.
Result<BrowserCapturePermissionStatus> confirm_browser_capture_permission(
    const std::optional<std::string>& request_id, const CaptureGrantWriter& write_grant = {});
// Forgets the remembered browser, declines the current pairing and disables every browser's
// capture grant; the verified pairing stays.
Result<BrowserCapturePermissionStatus> revoke_browser_capture_permission();

using ::nuvra::base64url_decode_unpadded;
using ::nuvra::base64url_encode_unpadded;

}  // namespace nuvra::domain::browser_capture
