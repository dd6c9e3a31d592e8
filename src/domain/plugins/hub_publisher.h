// The publisher member of a plugin hub release descriptor: who published the release and which
// of their keys signed the descriptor. Read strictly; held against the hub answer's publisher
// and key before the descriptor's signature is trusted, and the key's checks and the Ed25519
// signature check themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kHubPublisherKeyMismatch = "hub_plugin_publisher_key_mismatch";
inline constexpr std::string_view kHubPublisherKeyInvalid = "hub_plugin_publisher_key_invalid";
inline constexpr std::string_view kHubDescriptorInvalid = "hub_plugin_descriptor_invalid";
inline constexpr std::string_view kHubSignatureInvalid = "hub_plugin_signature_invalid";

struct HubDescriptorPublisher {
  std::string publisher_id;
  std::string key_id;
  friend bool operator==(const HubDescriptorPublisher&, const HubDescriptorPublisher&) = default;
};
NUVRA_RECORD(HubDescriptorPublisher, "HubDescriptorPublisher",
             field("publisherId", &T::publisher_id), field("keyId", &T::key_id),
             deny_unknown_fields())

// The publisher key as the hub answer states it.
struct HubPublisherKeyFacts {
  std::string publisher_id;
  std::string key_id;
  std::string algorithm;
};

// Byte for byte: the descriptor's publisher is the answer's and the key's, the key is the one
// named, and the key is an Ed25519 key; else kHubPublisherKeyMismatch.
Status check_hub_descriptor_publisher(const HubDescriptorPublisher& publisher,
                                      std::string_view answer_publisher_id,
                                      const HubPublisherKeyFacts& key);

// A publisher's signing key as the hub answer states it.
struct HubPublisherKeyState {
  std::string id;
  std::string publisher_id;
  std::string key_id;
  std::string algorithm;
  // Base64url (no fill) of the 44-byte DER SubjectPublicKeyInfo of an Ed25519 key.
  std::string public_key_spki;
  // "sha256:" and the lower-case hex SHA-256 of those 44 bytes.
  std::string fingerprint;
  std::string status;
  std::string created_at;
  std::optional<std::string> revoked_at;
  friend bool operator==(const HubPublisherKeyState&, const HubPublisherKeyState&) = default;
};
NUVRA_RECORD(HubPublisherKeyState, "HubPublisherKeyState", field("id", &T::id),
             field("publisherId", &T::publisher_id), field("keyId", &T::key_id),
             field("algorithm", &T::algorithm), field("publicKeySpki", &T::public_key_spki),
             field("fingerprint", &T::fingerprint), field("status", &T::status),
             field("createdAt", &T::created_at), field("revokedAt", &T::revoked_at).required(),
             deny_unknown_fields())

struct HubPublisherVerifyingKey {
  std::array<std::uint8_t, 32> key{};
  std::string fingerprint;
};

// The key a descriptor's signature is checked with, in this order: the publisher checks above
// (kHubPublisherKeyMismatch); createdAt must read as RFC 3339 (kHubDescriptorInvalid) and not be
// later than `now`, and the key id must be a hub identifier (mismatch); the SPKI must decode as
// base64url (kHubDescriptorInvalid), be 44 bytes with the Ed25519 prefix, match the fingerprint
// and hold a usable Ed25519 key (kHubPublisherKeyInvalid).
Result<HubPublisherVerifyingKey> verify_hub_publisher_key(const HubDescriptorPublisher& publisher,
                                                          std::string_view answer_publisher_id,
                                                          const HubPublisherKeyState& key,
                                                          Timestamp now);

// Whether OpenSSL takes the 32 bytes as an Ed25519 public key.
bool ed25519_public_key_builds(const std::array<std::uint8_t, 32>& key);
// Whether the 64 signature bytes verify as Ed25519 over `signed_bytes` under the raw key; a
// key that is not one verifies nothing.
bool ed25519_signature_verifies(const std::array<std::uint8_t, 32>& key,
                                std::string_view signed_bytes, std::string_view signature);

// The signature value (base64url of 64 bytes) must verify as Ed25519 over `signed_bytes`
// under `key`; else kHubSignatureInvalid.
Status verify_hub_descriptor_signature(const HubPublisherVerifyingKey& key,
                                       std::string_view signed_bytes,
                                       std::string_view signature_value);

}  // namespace nuvra::domain::plugins
