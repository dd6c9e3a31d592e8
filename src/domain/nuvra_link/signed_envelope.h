// The check of a phone's signed request: the envelope, its time window, the desktop and the
// paired phone, the Ed25519 signature over the canonical message, and the replay cache.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/link_state.h"
#include "utils/error.h"
#include "utils/json_members.h"
#include "utils/record.h"
#include "utils/uint128.h"

namespace nuvra::domain::nuvra_link {

// The envelope's protocol, which is also the first line of the message the phone signs.
inline constexpr std::string_view kMobileProtocol = "nuvra-mobile-chat.v1";
inline constexpr std::string_view kPayloadUnreadable = "Mobile session payload could not be read.";

struct MobileSignedEnvelope {
  std::string protocol;
  std::string request_id;
  std::string desktop_id;
  std::string mobile_device_id;
  Uint128 issued_at_millis = 0;
  Uint128 expires_at_millis = 0;
  std::string nonce;
  std::string intent;
  boost::json::value payload;
  std::string signature;
};
NUVRA_RECORD(MobileSignedEnvelope, "MobileSignedEnvelope", field("protocol", &T::protocol),
             field("requestId", &T::request_id), field("desktopId", &T::desktop_id),
             field("mobileDeviceId", &T::mobile_device_id),
             field("issuedAtMillis", &T::issued_at_millis),
             field("expiresAtMillis", &T::expires_at_millis), field("nonce", &T::nonce),
             field("intent", &T::intent), field("payload", &T::payload),
             field("signature", &T::signature));

template <class P>
struct VerifiedMobileRequest {
  MobileDeviceRecord device;
  MobileSignedEnvelope envelope;
  P payload;
};

// The nine lines the phone signs; the last is the base64url SHA-256 of `canonical_payload`.
std::string mobile_signed_envelope_message(std::string_view intent, std::string_view desktop_id,
                                           std::string_view mobile_device_id,
                                           std::string_view request_id, Uint128 issued_at_millis,
                                           Uint128 expires_at_millis, std::string_view nonce,
                                           std::string_view canonical_payload);

// The signed message over the payload record written back in its canonical form.
template <class P>
Result<std::string> build_mobile_signed_message(std::string_view intent,
                                                std::string_view desktop_id,
                                                std::string_view mobile_device_id,
                                                std::string_view request_id,
                                                Uint128 issued_at_millis, Uint128 expires_at_millis,
                                                std::string_view nonce, const P& payload) {
  // The record writer cannot fail; the failure text stays for a payload that one day could.
  const std::string canonical = write_canonical_payload(payload);
  return mobile_signed_envelope_message(intent, desktop_id, mobile_device_id, request_id,
                                        issued_at_millis, expires_at_millis, nonce, canonical);
}

// Base64url without padding, after trimming Unicode white space at both ends.
std::optional<std::string> decode_link_base64url(std::string_view text);
Result<std::array<std::uint8_t, 64>> decode_mobile_signature(std::string_view text);
Result<std::array<std::uint8_t, 32>> decode_mobile_signing_key(std::string_view text);
// The RFC 8032 check of `signature` over `message` with the key.
bool ed25519_signature_valid(const std::array<std::uint8_t, 32>& key,
                             const std::array<std::uint8_t, 64>& signature,
                             std::string_view message);

const MobileDeviceRecord* find_mobile_device(const std::vector<MobileDeviceRecord>& records,
                                             std::string_view mobile_device_id);
void prune_mobile_replay_cache(MobileReplayCache& cache, std::uint64_t now);

namespace envelope_detail {

// What the checks before the payload give: the envelope, the phone and the time of step 5.
struct Checked {
  MobileSignedEnvelope envelope;
  MobileDeviceRecord device;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t now = 0;
};
std::variant<Checked, MobileLinkResponse> check_envelope(std::string_view body,
                                                         std::string_view intent);
// The signature over the signed message, then the replay cache; none when accepted.
std::optional<MobileLinkResponse> check_signature_and_replay(NuvraLinkState& state,
                                                             const Checked& checked,
                                                             std::string_view message);

}  // namespace envelope_detail

template <class P>
std::variant<VerifiedMobileRequest<P>, MobileLinkResponse> verify_mobile_signed_request(
    NuvraLinkState& state, std::string_view body, std::string_view intent) {
  auto checked = envelope_detail::check_envelope(body, intent);
  if (auto* answer = std::get_if<MobileLinkResponse>(&checked)) return std::move(*answer);
  auto& ready = std::get<envelope_detail::Checked>(checked);
  // The payload's own text in the body; none for the envelope's array form.
  auto payload = read_mobile_payload<P>(ready.envelope.payload, json::member_text(body, "payload"));
  if (!payload) return link_error_answer("invalidPayload", kPayloadUnreadable);
  const MobileSignedEnvelope& e = ready.envelope;
  auto message =
      build_mobile_signed_message(e.intent, e.desktop_id, e.mobile_device_id, e.request_id,
                                  e.issued_at_millis, e.expires_at_millis, e.nonce, *payload);
  if (!message) return link_error_answer("invalidPayload", kPayloadUnreadable);
  if (auto refused = envelope_detail::check_signature_and_replay(state, ready, *message)) {
    return std::move(*refused);
  }
  return VerifiedMobileRequest<P>{std::move(ready.device), std::move(ready.envelope),
                                  std::move(*payload)};
}

}  // namespace nuvra::domain::nuvra_link
