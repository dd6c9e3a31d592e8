// The pairing window, its ticket and QR code, and the two pairing routes.
#include "domain/nuvra_link/pairing.h"

#include <memory>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <qrencode.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

namespace {

// Takes a phone from a scanned invite to a registered device. accept_pairing_request checks the
// phone's data against the open invite and stores a pending request, the desktop approves or
// denies it by id, and complete_pairing reports that decision or, once approved, registers the
// device and closes the window. These steps share the invite and the request map inside
// NuvraLinkState, which are read and changed only under its lock. The remaining functions build
// what an invite shows: key, nonce, fingerprint, ticket and QR image.
struct PairingConfirmationPayload {
  std::string protocol;
  std::string request_id;
  std::string desktop_id;
  std::string nonce;
  std::string fingerprint;
  std::string mobile_label;
  Uint128 requested_at_millis = 0;
};
// The quoted names are the JSON keys the phone sends, so changing one changes the protocol even
// when the member stays the same.
NUVRA_RECORD(PairingConfirmationPayload, "PairingConfirmationPayload",
             field("protocol", &T::protocol), field("requestId", &T::request_id),
             field("desktopId", &T::desktop_id), field("nonce", &T::nonce),
             field("fingerprint", &T::fingerprint), field("mobileLabel", &T::mobile_label),
             field("requestedAtMillis", &T::requested_at_millis));

constexpr std::string_view kWindowClosed = "The desktop pairing window is not open.";
constexpr std::string_view kInviteExpired = "This pairing invite has expired.";

MobileLinkResponse unreadable_body() {
  return link_error_answer("invalidJson", "Request body could not be read.");
}

// The pending case leaves the switch and shares the final return, which also covers a value
// outside the enumerators.
std::string_view status_word(PairingRequestStatus status) {
  switch (status) {
    case PairingRequestStatus::kApproved:
      return "approved";
    case PairingRequestStatus::kDenied:
      return "denied";
    case PairingRequestStatus::kPendingDesktopConfirmation:
      break;
  }
  return "pendingDesktopConfirmation";
}

// Answers 200 for each status, so the phone must read `status` and not the HTTP code. The ids and
// nonce are echoed from the phone's own payload; the registry id and pairing time are filled in
// only when a record is passed, which happens on approval.
MobileLinkResponse completion_answer(const PairingCompletionPayload& payload,
                                     std::string_view status,
                                     std::optional<std::string_view> reason,
                                     const MobileDeviceRecord* record = nullptr) {
  MobilePairingCompletionResponse response;
  response.status = std::string(status);
  response.request_id = payload.request_id;
  response.desktop_id = payload.desktop_id;
  response.nonce = payload.nonce;
  response.desktop_clock = format_rfc3339(now());
  if (reason) response.reason = std::string(*reason);
  if (record != nullptr) {
    response.desktop_registry_id = record->desktop_registry_id;
    response.paired_at_millis = record->paired_at_millis;
  }
  return mobile_json_response(200, response);
}

// Checks only that the text decodes to 32 bytes, which is 43 unpadded base64url characters.
// Surrounding whitespace is ignored for the check, but the payload keeps it.
bool is_mobile_public_key(std::string_view text) {
  auto bytes = base64url_decode_unpadded(trim(text));
  return bytes && bytes->size() == 32;
}

}  // namespace

PendingPairingRequestView pending_request_view(const PendingPairingRequest& request) {
  return PendingPairingRequestView{request.request_id,
                                   request.desktop_id,
                                   request.nonce,
                                   request.fingerprint,
                                   request.mobile_label,
                                   std::string(status_word(request.status)),
                                   request.requested_at_millis,
                                   request.decided_at_millis};
}

// Hashes the three values joined by colons and shows the first 10 digest bytes to be compared by
// eye. 80 bits encode to 14 characters, hence groups of 4, 4, 4 and 2. Changing the order, the
// separator or the length gives a different fingerprint for the same invite.
std::string pairing_fingerprint(std::string_view desktop_id, std::string_view public_key,
                                std::string_view nonce) {
  const Sha256Digest digest = sha256_digest(fmt::format("{}:{}:{}", desktop_id, public_key, nonce));
  const std::string text =
      base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(digest.data()), 10));
  return fmt::format("{} {} {} {}", text.substr(0, 4), text.substr(4, 4), text.substr(8, 4),
                     text.substr(12, 2));
}

PairingTicket pairing_ticket_from_session(const PairingInvite& session) {
  // The values are matched to the ticket's fields by position, so this order must follow the
  // struct's declaration. The ticket carries `expires_at`, while the expiry checks in the routes
  // use `expires_at_millis`.
  return PairingTicket{1,
                       session.desktop_id,
                       session.desktop_name,
                       session.lan_url,
                       session.relay_url,
                       session.public_key,
                       session.nonce,
                       session.fingerprint,
                       session.expires_at};
}

Result<std::string> render_pairing_qr(std::string_view text) {
  // libqrencode reads a null-terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string input(text);
  // Version 0 lets the library pick the smallest symbol that holds the text. The unique_ptr frees
  // the code on each way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) {
    // libqrencode reports the cause of a null result through errno, so nothing that may change
    // errno should run before this.
    return fail("Failed to generate Nuvra Link QR code: {}",
                std::error_code(errno, std::generic_category()).message());
  }
  constexpr int kModule = 8;
  // The QR standard asks for four light modules around the symbol; scanners may fail to find it
  // with less.
  constexpr int kQuiet = 4;
  const int width = code->width;
  // The quiet zone counts on both sides: a 21-module symbol gives (21 + 8) * 8 = 232 pixels.
  const int size = (width + 2 * kQuiet) * kModule;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" "
      "height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#111111\" d=\"",
      size);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the lowest bit of a module byte tells dark from light; the other bits describe the
      // module's role and must be masked off.
      if ((code->data[y * width + x] & 1) == 0) continue;
      // Each dark module becomes a closed square in one shared path. The module at 0,0 gives "M32
      // 32h8v8h-8z", shifted by the quiet zone.
      svg += fmt::format("M{} {}h{}v{}h-{}z", (x + kQuiet) * kModule, (y + kQuiet) * kModule,
                         kModule, kModule, kModule);
    }
  }
  svg += "\"/></svg>";
  return svg;
}

// Turns 32 random bytes into an X25519 private key and returns its public half in base64url. The
// private half exists only during this call.
Result<std::string> new_pairing_public_key() {
  std::optional<std::string> secret = secure_random_bytes(32);
  if (!secret) return fail("Failed to generate Nuvra Link key: no secure random bytes");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(secret->data()), 32),
      &EVP_PKEY_free);
  // Runs after OpenSSL has taken its own copy and before the null check, so the raw bytes are
  // wiped on failure too. A plain memset could be optimised away here.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!key) return fail("Failed to generate Nuvra Link key: key generation failed");
  std::string public_key(32, '\0');
  // Passed in as the buffer's capacity and set by OpenSSL to the bytes written, which is why it is
  // checked again below.
  std::size_t length = public_key.size();
  const bool got =
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                  &length) == 1;
  if (!got || length != 32) return fail("Failed to generate Nuvra Link key: no public key");
  return base64url_encode_unpadded(public_key);
}

std::string new_pairing_nonce() {
  std::string uuid = new_uuid_v4();
  // Dropping the four hyphens leaves 32 hex digits, so a nonce is 38 characters with its prefix.
  std::erase(uuid, '-');
  return "nonce_" + uuid;
}

// Parses the body before taking the lock, so an unreadable one never touches shared state. A
// closed or expired window is a 200 answer with status "expired", while bad data gets an error
// code. A repeated request id replaces the stored entry, along with any decision on it.
MobileLinkResponse accept_pairing_request(NuvraLinkState& state, std::string_view body) {
  auto payload = from_json_text<PairingConfirmationPayload>(body);
  if (!payload) return unreadable_body();
  auto locked = lock_link_state(state);
  if (!locked) return link_failure_answer(kLockPoisoned);
  // Refers into the guarded state, so it is valid only while `locked` lives, which here is until
  // the function returns.
  const std::optional<PairingInvite>& session = (*locked)->pairing_invite;
  if (!session) {
    return mobile_json_response(
        200, boost::json::object{{"status", "expired"}, {"reason", kWindowClosed}});
  }
  // The comparison is strict: an invite still counts as open in the very millisecond it expires.
  if (session->expires_at_millis < now_epoch_millis()) {
    return mobile_json_response(200, boost::json::object{{"status", "expired"},
                                                         {"requestId", nullptr},
                                                         {"desktopId", session->desktop_id},
                                                         {"reason", kInviteExpired}});
  }
  if (payload->protocol != kPairingProtocol) {
    return link_error_answer("invalidProtocol", "Protocol mismatch.");
  }
  // All three values must equal those of the current invite, so a phone holding an earlier ticket
  // with another nonce is turned away.
  if (payload->desktop_id != session->desktop_id || payload->nonce != session->nonce ||
      payload->fingerprint != session->fingerprint) {
    return link_error_answer("mismatchedTicket", "Pairing invite mismatch.");
  }
  // The id becomes the map key and the label is what the desktop lists, so neither may be blank.
  if (is_blank(payload->request_id) || is_blank(payload->mobile_label)) {
    return link_error_answer("invalidRequest", "Pairing request is incomplete.");
  }
  PendingPairingRequest request;
  request.request_id = payload->request_id;
  request.desktop_id = payload->desktop_id;
  request.nonce = payload->nonce;
  request.fingerprint = payload->fingerprint;
  request.mobile_label = payload->mobile_label;
  request.requested_at_millis = payload->requested_at_millis;
  (*locked)->pending_pairing_requests.insert_or_assign(payload->request_id, std::move(request));
  return mobile_json_response(
      200, MobilePairingRequestResponse{"pendingDesktopConfirmation", payload->request_id,
                                        session->desktop_id, std::nullopt});
}

// The phone may call this repeatedly: pending and denied answers change nothing. Approval works
// once, since it removes the invite, and a later call gets the "expired" answer for a closed
// window.
MobileLinkResponse complete_pairing(NuvraLinkState& state, std::string_view body) {
  auto parsed = from_json_text<PairingCompletionPayload>(body);
  if (!parsed) return unreadable_body();
  const PairingCompletionPayload& payload = *parsed;
  auto locked = lock_link_state(state);
  if (!locked) return link_failure_answer(kLockPoisoned);
  LinkStateData& data = **locked;
  if (!data.pairing_invite) {
    return mobile_json_response(200, boost::json::object{{"status", "expired"},
                                                         {"requestId", payload.request_id},
                                                         {"desktopId", nullptr},
                                                         {"nonce", nullptr},
                                                         {"reason", kWindowClosed}});
  }
  const PairingInvite& session = *data.pairing_invite;
  // Looked up before the expiry check, which depends on it: a stored request may still finish
  // after the invite runs out. With expiry at 1000 and the time at 1001, a known id goes on while
  // an unknown one is told the invite has expired.
  auto pending = data.pending_pairing_requests.find(payload.request_id);
  if (session.expires_at_millis < now_epoch_millis() &&
      pending == data.pending_pairing_requests.end()) {
    return mobile_json_response(200, boost::json::object{{"status", "expired"},
                                                         {"requestId", payload.request_id},
                                                         {"desktopId", session.desktop_id},
                                                         {"nonce", session.nonce},
                                                         {"reason", kInviteExpired}});
  }
  if (payload.protocol != kPairingProtocol) {
    return link_error_answer("invalidProtocol", "Protocol mismatch.");
  }
  // Stricter than the first route: the phone must also return the desktop's public key from the
  // invite.
  if (payload.desktop_id != session.desktop_id || payload.nonce != session.nonce ||
      payload.fingerprint != session.fingerprint ||
      payload.desktop_public_key != session.public_key) {
    return link_error_answer("mismatchedTicket", "Pairing invite mismatch.");
  }
  // The signing key is optional; a missing one passes, but one that is present must decode.
  if (payload.mobile_signing_public_key &&
      !decode_mobile_signing_key(*payload.mobile_signing_public_key)) {
    return link_error_answer("invalidMobileSigningKey", "Mobile signing key is invalid.");
  }
  if (is_blank(payload.mobile_device_id)) {
    return link_error_answer("invalidMobileDevice", "Missing mobile device identifier.");
  }
  if (!is_mobile_public_key(payload.mobile_public_key)) {
    return link_error_answer("invalidMobileKey", "Mobile device key is invalid.");
  }
  // An unknown id gets this far only if the invite had not expired above, so the phone is told to
  // wait and not that it failed.
  if (pending == data.pending_pairing_requests.end()) {
    return completion_answer(payload, "pending",
                             "The desktop has not received this confirmation yet.");
  }
  switch (pending->second.status) {
    case PairingRequestStatus::kApproved: {
      // Registration comes first, so when it fails the request and invite both stay and the phone
      // can try again.
      auto record = register_mobile_device(payload, session);
      if (!record) return link_failure_answer(record.error().text());
      data.pending_pairing_requests.erase(pending);
      // `session` refers to the invite destroyed here and must not be read afterwards; the answer
      // below uses only the payload and the new record.
      data.pairing_invite.reset();
      return completion_answer(payload, "approved", std::nullopt, &*record);
    }
    case PairingRequestStatus::kDenied:
      // The denied request stays in the map, so asking again under the same id gives the same
      // answer while the invite remains.
      return completion_answer(payload, "denied", "The desktop did not approve this pairing.");
    case PairingRequestStatus::kPendingDesktopConfirmation:
      break;
  }
  return completion_answer(payload, "pending", "Confirm this phone on the desktop.");
}

// Records the decision only; the phone learns of it, and is registered if approved, at its next
// complete_pairing call. The id is trimmed before the lookup, and an empty or unknown one is an
// error.
Status decide_pairing_request(NuvraLinkState& state, std::string_view request_id,
                              PairingRequestStatus decision) {
  const std::string_view id = trim(request_id);
  if (id.empty()) return fail("Missing pairing request.");
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  auto found = locked->pending_pairing_requests.find(std::string(id));
  if (found == locked->pending_pairing_requests.end()) {
    return fail("This phone pairing request was not found.");
  }
  // The previous status is not checked, so the latest decision wins for as long as the request is
  // stored.
  found->second.status = decision;
  found->second.decided_at_millis = now_epoch_millis();
  return ok();
}

// Success means the decision was stored, not that the device is registered yet.
Result<LinkOutcome> approve_pairing_request(NuvraLinkState& state, std::string_view request_id) {
  NUVRA_TRY(decide_pairing_request(state, request_id, PairingRequestStatus::kApproved));
  return LinkOutcome{"approved", "This phone is approved."};
}

Result<LinkOutcome> deny_pairing_request(NuvraLinkState& state, std::string_view request_id) {
  NUVRA_TRY(decide_pairing_request(state, request_id, PairingRequestStatus::kDenied));
  return LinkOutcome{"denied", "This phone is denied."};
}

// Builds separate view objects under the lock, so the caller can use the list after it is
// released. Requests are not filtered by status: decided ones appear too, until they are removed.
Result<std::vector<PendingPairingRequestView>> list_pending_pairing_requests(
    NuvraLinkState& state) {
  NUVRA_TRY_LET(auto locked, lock_link_state(state));
  std::vector<PendingPairingRequestView> out;
  for (const auto& [id, request] : locked->pending_pairing_requests) {
    out.push_back(pending_request_view(request));
  }
  return out;
}

}  // namespace nuvra::domain::nuvra_link
