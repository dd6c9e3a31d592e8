/*
 * Establishes that a hub plugin release descriptor was signed by the publisher key the hub answer
 * states. verify_hub_publisher_key goes first: it matches the names, then turns the key's text
 * into 32 raw bytes and a fingerprint. verify_hub_descriptor_signature takes that result and
 * checks the signature over the bytes its caller hands in. Failures of the two come back as the
 * error codes of the header, and no state is kept between calls.
 */
#include "domain/plugins/hub_publisher.h"

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "utils/hash.h"

namespace nuvra::domain::plugins {

Status check_hub_descriptor_publisher(const HubDescriptorPublisher& publisher,
                                      std::string_view answer_publisher_id,
                                      const HubPublisherKeyFacts& key) {
  if (publisher.publisher_id != answer_publisher_id || publisher.publisher_id != key.publisher_id ||
      publisher.key_id != key.key_id || key.algorithm != "ed25519")
    return fail(std::string(kHubPublisherKeyMismatch));
  return ok();
}

namespace {

// RFC 8410's DER prefix of an Ed25519 SubjectPublicKeyInfo.
constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                             0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

bool check_hub_identifier(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Holds null when OpenSSL refuses the bytes, so callers test the pointer before use.
PkeyPtr ed25519_public_key(const std::array<std::uint8_t, 32>& key) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
                 &EVP_PKEY_free);
}

}  // namespace

Result<HubPublisherVerifyingKey> verify_hub_publisher_key(const HubDescriptorPublisher& publisher,
                                                          std::string_view answer_publisher_id,
                                                          const HubPublisherKeyState& key,
                                                          Timestamp now) {
  // After this the key id and algorithm are known to match. The key's status and revoked_at are
  // not read here; prepare_hub_plugin_release_install refuses on them beforehand.
  NUVRA_TRY(check_hub_descriptor_publisher(publisher, answer_publisher_id,
                                           {key.publisher_id, key.key_id, key.algorithm}));
  auto created = parse_rfc3339(key.created_at);
  if (!created) return fail(std::string(kHubDescriptorInvalid));
  if (*created > now || !check_hub_identifier(key.key_id))
    return fail(std::string(kHubPublisherKeyMismatch));
  const auto spki = base64url_decode_unpadded(key.public_key_spki);
  if (!spki) return fail(std::string(kHubDescriptorInvalid));
  // The length test must come first: memcmp reads 12 bytes and the copy below takes the 32 after
  // them, 12 + 32 = 44.
  if (spki->size() != kEd25519SpkiPrefix.size() + 32 ||
      std::memcmp(spki->data(), kEd25519SpkiPrefix.data(), kEd25519SpkiPrefix.size()) != 0 ||
      "sha256:" + sha256_hex_of_bytes(*spki) != key.fingerprint) {
    return fail(std::string(kHubPublisherKeyInvalid));
  }
  HubPublisherVerifyingKey verifying;
  std::memcpy(verifying.key.data(), spki->data() + kEd25519SpkiPrefix.size(), 32);
  // Built to learn whether OpenSSL takes the key, then freed at once; the raw bytes are what is
  // kept.
  if (!ed25519_public_key(verifying.key)) return fail(std::string(kHubPublisherKeyInvalid));
  verifying.fingerprint = key.fingerprint;
  return verifying;
}

Status verify_hub_descriptor_signature(const HubPublisherVerifyingKey& key,
                                       std::string_view signed_bytes,
                                       std::string_view signature_value) {
  const auto signature = base64url_decode_unpadded(signature_value);
  if (!signature || !ed25519_signature_verifies(key.key, signed_bytes, *signature)) {
    return fail(std::string(kHubSignatureInvalid));
  }
  return ok();
}

bool ed25519_public_key_builds(const std::array<std::uint8_t, 32>& key) {
  return ed25519_public_key(key) != nullptr;
}

bool ed25519_signature_verifies(const std::array<std::uint8_t, 32>& key,
                                std::string_view signed_bytes, std::string_view signature) {
  if (signature.size() != 64) return false;
  PkeyPtr pkey = ed25519_public_key(key);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing, and OpenSSL wants the whole
  // message in one EVP_DigestVerify call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // OpenSSL gives 1 for a match and another value for a mismatch or an error, hence the == 1.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                          signed_bytes.size()) == 1;
}

}  // namespace nuvra::domain::plugins
