// Test support: a scripted phone with its own Ed25519 key that builds pairing bodies and
// signed envelopes the way a real phone must (signing the canonical payload).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/signed_envelope.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_link::testing {

// Plays the phone's side of pairing and of signed requests in tests. The constructor draws a fresh
// Ed25519 key, the pairing bodies echo the desktop's ticket and hand over the public keys, and the
// envelope methods sign with that same key, so a desktop that stored the signing key from the
// completion can check later envelopes. Nothing changes after construction: the builders are const
// and take what varies as arguments.
class FakePhone {
 public:
  explicit FakePhone(std::string device_id) : device_id_(std::move(device_id)) {
    unsigned char seed[32];
    // The random seed is the Ed25519 private key itself, so each phone signs with a key of its
    // own.
    RAND_bytes(seed, sizeof seed);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    unsigned char pub[32];
    std::size_t length = sizeof pub;
    // The length goes in as the buffer size and comes back as the bytes written, 32 for Ed25519.
    EVP_PKEY_get_raw_public_key(key_.get(), pub, &length);
    signing_key_ =
        base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(pub), length));
    unsigned char box[32];
    // These bytes are not derived from key_ and no private half is kept, so this class could not
    // open anything encrypted to public_key_.
    RAND_bytes(box, sizeof box);
    public_key_ =
        base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(box), 32));
  }

  const std::string& device_id() const { return device_id_; }
  const std::string& signing_key() const { return signing_key_; }
  const std::string& public_key() const { return public_key_; }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument has to be null and the message is
    // signed in one call instead of in updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSign(ctx.get(), signature, &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return base64url_encode_unpadded(
        std::string_view(reinterpret_cast<const char*>(signature), length));
  }

  // The pairing request for a ticket (an object with desktopId, nonce, fingerprint).
  boost::json::object pairing_request(const boost::json::object& ticket,
                                      std::string_view request_id) const {
    return {{"protocol", "nuvra-link.v1"},
            {"requestId", request_id},
            {"desktopId", ticket.at("desktopId")},
            {"nonce", ticket.at("nonce")},
            {"fingerprint", ticket.at("fingerprint")},
            {"mobileLabel", "Pixel of " + device_id_},
            {"requestedAtMillis", 1}};
  }
  // The ticket must also hold publicKey here; at() throws when a key is absent.
  boost::json::object pairing_completion(const boost::json::object& ticket,
                                         std::string_view request_id,
                                         std::uint64_t completed_at = 0) const {
    return {{"protocol", "nuvra-link.v1"},
            {"requestId", request_id},
            {"desktopId", ticket.at("desktopId")},
            {"nonce", ticket.at("nonce")},
            {"desktopPublicKey", ticket.at("publicKey")},
            {"fingerprint", ticket.at("fingerprint")},
            {"mobileDeviceId", device_id_},
            {"mobilePublicKey", public_key_},
            {"mobileSigningPublicKey", signing_key_},
            {"mobileLabel", "Pixel of " + device_id_},
            {"completedAtMillis", completed_at}};
  }

  struct EnvelopeParts {
    std::string intent;
    std::string desktop_id;
    std::string request_id;
    std::string nonce;
    Uint128 issued_at = 0;
    Uint128 expires_at = 0;
    // The payload as sent, and the canonical text the phone signs.
    boost::json::value payload = boost::json::object{};
    // Set this together with payload: it is signed but not sent, so a changed payload with "{}"
    // left here gives a signature over other text than the envelope carries.
    std::string canonical = "{}";
  };
  // The body as text: times keep their full width.
  std::string envelope_text(const EnvelopeParts& parts) const {
    const std::string message = mobile_signed_envelope_message(
        parts.intent, parts.desktop_id, device_id_, parts.request_id, parts.issued_at,
        parts.expires_at, parts.nonce, parts.canonical);
    MobileSignedEnvelope e;
    e.protocol = std::string(kMobileProtocol);
    e.request_id = parts.request_id;
    e.desktop_id = parts.desktop_id;
    e.mobile_device_id = device_id_;
    e.issued_at_millis = parts.issued_at;
    e.expires_at_millis = parts.expires_at;
    e.nonce = parts.nonce;
    e.intent = parts.intent;
    e.payload = parts.payload;
    e.signature = sign(message);
    return to_json_text(e);
  }
  // The body as an object to edit; times within 64 bits.
  boost::json::object envelope(const EnvelopeParts& parts) const {
    // Boost.JSON reads an integer too large for 64 bits as a double, which would lose the low
    // digits of a time.
    return boost::json::parse(envelope_text(parts)).as_object();
  }

 private:
  std::string device_id_;
  // Owns the private key, which makes a FakePhone movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::string signing_key_;
  std::string public_key_;
};

}  // namespace nuvra::domain::nuvra_link::testing
