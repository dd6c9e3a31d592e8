// Pairing a phone: the five-minute window with its QR ticket, the phone's request and
// completion routes, and the desktop's approve, deny and pending list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

inline constexpr std::string_view kPairingProtocol = "nuvra-link.v1";
inline constexpr std::uint64_t kPairingWindowMillis = 300'000;

struct PairingTicket {
  std::uint8_t version = 1;
  std::string desktop_id;
  std::string desktop_name;
  std::string lan_url;
  std::optional<std::string> relay_url;
  std::string public_key;
  std::string nonce;
  std::string fingerprint;
  std::string expires_at;
};
NUVRA_RECORD(PairingTicket, "PairingTicket", field("version", &T::version),
             field("desktopId", &T::desktop_id), field("desktopName", &T::desktop_name),
             field("lanUrl", &T::lan_url), field("relayUrl", &T::relay_url),
             field("publicKey", &T::public_key), field("nonce", &T::nonce),
             field("fingerprint", &T::fingerprint), field("expiresAt", &T::expires_at));

// The JSON form of a pending request, keys in this order.
struct PendingPairingRequestView {
  std::string request_id;
  std::string desktop_id;
  std::string nonce;
  std::string fingerprint;
  std::string mobile_label;
  std::string status;
  Uint128 requested_at_millis = 0;
  std::optional<std::uint64_t> decided_at_millis;
};
NUVRA_RECORD(PendingPairingRequestView, "PendingPairingRequest", field("requestId", &T::request_id),
             field("desktopId", &T::desktop_id), field("nonce", &T::nonce),
             field("fingerprint", &T::fingerprint), field("mobileLabel", &T::mobile_label),
             field("status", &T::status), field("requestedAtMillis", &T::requested_at_millis),
             field("decidedAtMillis", &T::decided_at_millis));
PendingPairingRequestView pending_request_view(const PendingPairingRequest& request);

std::string pairing_fingerprint(std::string_view desktop_id, std::string_view public_key,
                                std::string_view nonce);
PairingTicket pairing_ticket_from_session(const PairingInvite& session);
// An SVG of the text's QR code at level M: 8 units a module, a quiet zone of 4 modules.
Result<std::string> render_pairing_qr(std::string_view text);
// A fresh X25519 public key in base64url; the private half is wiped at once.
Result<std::string> new_pairing_public_key();
std::string new_pairing_nonce();

MobileLinkResponse accept_pairing_request(NuvraLinkState& state, std::string_view body);
MobileLinkResponse complete_pairing(NuvraLinkState& state, std::string_view body);

Status decide_pairing_request(NuvraLinkState& state, std::string_view request_id,
                              PairingRequestStatus decision);
Result<LinkOutcome> approve_pairing_request(NuvraLinkState& state, std::string_view request_id);
Result<LinkOutcome> deny_pairing_request(NuvraLinkState& state, std::string_view request_id);
Result<std::vector<PendingPairingRequestView>> list_pending_pairing_requests(NuvraLinkState& state);

}  // namespace nuvra::domain::nuvra_link
