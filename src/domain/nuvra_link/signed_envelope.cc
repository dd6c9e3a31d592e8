// The signed request check, in the order whose first failure decides the answer.
#include "domain/nuvra_link/signed_envelope.h"

#include <memory>

#include <fmt/core.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {

namespace {

// Checks a signed phone request in two stages, with the payload decoding of the header's template
// between them. check_envelope parses the body and tests it against the clock, this desktop's
// identity and the paired phones, then hands back a Checked with its own copies of what later
// steps need. The caller builds the signed message from that, and check_signature_and_replay
// verifies it and records the request in the shared link state. Each refusal is returned as a
// response with a status and a reason, so the first failing test settles the result.
MobileLinkResponse answer(std::uint16_t http, std::string_view code, std::string_view reason) {
  return mobile_json_response(http, boost::json::object{{"status", code}, {"reason", reason}});
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// May hold null when allocation fails; is_curve_point tests its numbers together before using
// them.
BnPtr bn_new() { return BnPtr(BN_new(), &BN_free); }

// Whether the 32 bytes decode to a point of edwards25519 (RFC 8032 5.1.3): y below p and
// (y^2 - 1) / (d y^2 + 1) a square, with x = 0 not marked negative.
bool is_curve_point(const std::array<std::uint8_t, 32>& encoded) {
  // The encoding is little-endian, so the top bit of byte 31 is the sign of x and must be cleared
  // before the rest is read as y.
  std::array<std::uint8_t, 32> y_bytes = encoded;
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  BnCtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = bn_new(), y = bn_new(), d = bn_new(), one = bn_new(), y2 = bn_new(), u = bn_new(),
        v = bn_new(), x2 = bn_new(), inverse = bn_new(), num = bn_new();
  if (!ctx || !p || !y || !d || !one || !y2 || !u || !v || !x2 || !inverse || !num) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_lebin2bn(y_bytes.data(), 32, y.get()) == nullptr) return false;
  // Each y has one accepted encoding: p itself would otherwise pass as another spelling of 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_one(one.get());
  // Builds d as (p - 121665) times the inverse of 121666, which keeps the minus sign out of the
  // modular arithmetic.
  BN_set_word(num.get(), 121666);
  if (BN_mod_inverse(inverse.get(), num.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_mod_mul(d.get(), num.get(), inverse.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // v has no zero for any y, because -1/d is not a square modulo p, so a null here means the
  // library call failed.
  if (BN_mod_inverse(inverse.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), inverse.get(), p.get(), ctx.get());
  // x squared is 0 just for y = 1 and y = p - 1. Zero has no negative, so a set sign bit makes the
  // encoding invalid.
  if (BN_is_zero(x2.get())) return !x_negative;
  // For a nonzero square both x and p - x are roots, so either sign bit is valid and x_negative
  // needs no further test.
  BnPtr root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()), &BN_free);
  if (!root) return false;
  // BN_mod_sqrt may hand back a value that is no root when none exists.
  BnPtr check = bn_new();
  BN_mod_sqr(check.get(), root.get(), p.get(), ctx.get());
  return BN_cmp(check.get(), x2.get()) == 0;
}

// Reads N bytes without a bounds check, so callers must compare the size with N first, as both
// decoders do.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const std::string& bytes) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

}  // namespace

std::optional<std::string> decode_link_base64url(std::string_view text) {
  return base64url_decode_unpadded(trim(text));
}

// Undecodable text and a wrong length get separate messages. A 64-byte signature is 86 characters
// of unpadded base64url.
Result<std::array<std::uint8_t, 64>> decode_mobile_signature(std::string_view text) {
  auto bytes = decode_link_base64url(text);
  if (!bytes) return fail("Mobile session signature could not be read.");
  if (bytes->size() != 64) return fail("Mobile session signature length is invalid.");
  return to_array<64>(*bytes);
}

// The curve test runs last, on exactly 32 bytes, so a stored key that is no point is refused
// before any payload is read.
Result<std::array<std::uint8_t, 32>> decode_mobile_signing_key(std::string_view text) {
  auto bytes = decode_link_base64url(text);
  if (!bytes) return fail("Device signing key could not be read.");
  if (bytes->size() != 32) return fail("Device signing key length is invalid.");
  auto key = to_array<32>(*bytes);
  if (!is_curve_point(key)) return fail("Device signing key is invalid.");
  return key;
}

bool ed25519_signature_valid(const std::array<std::uint8_t, 32>& key,
                             const std::array<std::uint8_t, 64>& signature,
                             std::string_view message) {
  // Ed25519 does its own hashing, so the digest argument of the init call stays null and the
  // message is verified in one call rather than in updates.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
  // with 1 turns both into false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string mobile_signed_envelope_message(std::string_view intent, std::string_view desktop_id,
                                           std::string_view mobile_device_id,
                                           std::string_view request_id, Uint128 issued_at_millis,
                                           Uint128 expires_at_millis, std::string_view nonce,
                                           std::string_view canonical_payload) {
  // The payload enters the message as a 43-character digest, so its size and line breaks do not
  // affect the layout.
  const Sha256Digest digest = sha256_digest(canonical_payload);
  const std::string digest_text = base64url_encode_unpadded(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", kMobileProtocol, intent, desktop_id,
                     mobile_device_id, request_id, issued_at_millis, expires_at_millis, nonce,
                     digest_text);
}

// Returns a pointer into `records`, valid while that vector lives unchanged, or null when no id
// matches. The first match wins.
const MobileDeviceRecord* find_mobile_device(const std::vector<MobileDeviceRecord>& records,
                                             std::string_view mobile_device_id) {
  for (const MobileDeviceRecord& record : records) {
    if (record.mobile_device_id == mobile_device_id) return &record;
  }
  return nullptr;
}

void prune_mobile_replay_cache(MobileReplayCache& cache, std::uint64_t now) { cache.prune(now); }

namespace envelope_detail {

std::variant<Checked, MobileLinkResponse> check_envelope(std::string_view body,
                                                         std::string_view intent) {
  auto envelope = from_json_text<MobileSignedEnvelope>(body);
  if (!envelope) return answer(400, "invalidJson", "Mobile session request could not be read.");
  if (envelope->protocol != kMobileProtocol) {
    return answer(400, "invalidProtocol", "Mobile session protocol mismatch.");
  }
  if (envelope->intent != intent) {
    return answer(400, "invalidIntent", "Mobile session intent mismatch.");
  }
  // The desktop id is not tested here; a blank one fails the later comparison with this desktop's
  // id and is answered as wrongDesktop.
  if (is_blank(envelope->request_id) || is_blank(envelope->mobile_device_id) ||
      is_blank(envelope->nonce)) {
    return answer(400, "invalidRequest", "Mobile session request is incomplete.");
  }
  // The clock is read once and carried in Checked, so the window tests and the later pruning use
  // the same moment.
  const std::uint64_t now = now_epoch_millis();
  // An expiry equal to now still passes: at 1000, an expiry of 1000 is accepted and 999 is
  // refused.
  if (envelope->expires_at_millis < now) {
    return answer(401, "expired", "Mobile session request expired.");
  }
  // On the full width: an issue time of 2^64 or more is always ahead of the clock.
  if (envelope->issued_at_millis > Uint128{now} + 60'000) {
    // Phones may run up to 60 seconds ahead: with now at 1,000,000, an issue time of 1,060,000
    // passes and 1,060,001 does not.
    return answer(401, "invalidClock", "Mobile session request time is not trusted.");
  }
  auto identity = load_or_create_desktop_identity();
  if (!identity) return answer(500, "failed", identity.error().text());
  // Comes before the registry lookup, so an unpaired phone addressing another desktop hears
  // wrongDesktop, not untrustedDevice.
  if (envelope->desktop_id != identity->desktop_id) {
    return answer(401, "wrongDesktop", "This phone is connected to a different desktop.");
  }
  auto devices = load_mobile_device_registry();
  if (!devices) return answer(500, "failed", devices.error().text());
  const MobileDeviceRecord* device = find_mobile_device(*devices, envelope->mobile_device_id);
  if (device == nullptr) {
    return answer(401, "untrustedDevice", "This phone has not completed desktop trust.");
  }
  // Answered with HTTP 200 although nothing was verified, so a client has to read the status
  // field.
  if (!device->mobile_signing_public_key) {
    return answer(200, "needsRePairing",
                  "This phone must be paired again before using mobile sessions.");
  }
  auto key = decode_mobile_signing_key(*device->mobile_signing_public_key);
  if (!key) return answer(400, "invalidMobileSigningKey", key.error().text());
  // The device is copied because the pointer refers to the local registry, which is gone after the
  // return.
  return Checked{std::move(*envelope), *device, *key, now};
}

std::optional<MobileLinkResponse> check_signature_and_replay(NuvraLinkState& state,
                                                             const Checked& checked,
                                                             std::string_view message) {
  const MobileSignedEnvelope& e = checked.envelope;
  // Decoding and verifying happen before the lock, so slow work does not hold up other requests
  // and a bad signature takes no cache room.
  auto signature = decode_mobile_signature(e.signature);
  if (!signature) return answer(400, "invalidSignature", signature.error().text());
  if (!ed25519_signature_valid(checked.key, *signature, message)) {
    return answer(401, "invalidSignature", "Mobile session signature is invalid.");
  }
  // The lock is held from the pruning to the insert; otherwise two copies of one request could
  // both find the key absent.
  auto locked = lock_link_state(state);
  if (!locked) return answer(500, "failed", kLockPoisoned);
  auto& cache = (*locked)->mobile_replay_cache;
  // Pruning first frees the room of expired requests before the capacity test.
  prune_mobile_replay_cache(cache, checked.now);
  std::string key = fmt::format("{}:{}:{}", e.mobile_device_id, e.request_id, e.nonce);
  // Tested before the capacity, so a repeat is reported as a replay even when the cache is full.
  if (cache.contains(key)) {
    return answer(401, "replayedRequest", "Mobile session request was already processed.");
  }
  // A full cache refuses rather than forgets: a dropped live entry would let a replay in.
  if (cache.size() >= (*locked)->replay_cache_capacity) {
    return answer(500, "failed", "Too many mobile session requests are still valid.");
  }
  // Stored with the envelope's own expiry at full width, so the entry is kept for as long as the
  // same envelope could pass the expiry test.
  cache.insert(std::move(key), e.expires_at_millis);
  return std::nullopt;
}

}  // namespace envelope_detail

}  // namespace nuvra::domain::nuvra_link
