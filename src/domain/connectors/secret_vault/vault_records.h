// The records of the connection secret vault: the secret reference and value, the envelope
// and its authenticated data, the key configuration, the rotation journal, the older local
// API credential record, and the status and rotation results the interface is shown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::connectors::secret_vault {

// Where a non-secret record points at a stored secret: its id and when it was stored.
struct ConnectionSecretRef {
  std::string id;
  std::string created_at;
  friend bool operator==(const ConnectionSecretRef&, const ConnectionSecretRef&) = default;
};
NUVRA_RECORD(ConnectionSecretRef, "ConnectionSecretRef", field("id", &T::id),
             field("createdAt", &T::created_at))

// The plaintext of one secret. In the array form the two tokens are needed, the rest may be
// left off the end.
struct ConnectionSecretValue {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> oauth_client_secret;
  std::map<std::string, std::string> credential_values;
  friend bool operator==(const ConnectionSecretValue&, const ConnectionSecretValue&) = default;
};
NUVRA_RECORD(ConnectionSecretValue, "ConnectionSecretValue", field("accessToken", &T::access_token),
             field("refreshToken", &T::refresh_token),
             field("oauthClientId", &T::oauth_client_id).defaulted(),
             field("oauthClientSecret", &T::oauth_client_secret).defaulted(),
             field("credentialValues", &T::credential_values).defaulted())

// One of the four texts present, or any credential value.
bool has_secret_material(const ConnectionSecretValue& value);

// What the AEAD tag binds a ciphertext to: its key and key derivation, its owner, the owner's
// auth generation and its file name. Always written with all ten keys, absent values as null.
struct ConnectionSecretEnvelopeAad {
  std::uint32_t envelope_version = 0;
  std::string key_id;
  std::optional<std::string> kdf_salt;
  std::optional<std::string> kdf_algorithm;
  std::optional<std::uint32_t> kdf_memory_kib;
  std::optional<std::uint32_t> kdf_iterations;
  std::optional<std::uint32_t> kdf_parallelism;
  std::string instance_id;
  std::uint64_t generation = 0;
  std::string secret_ref_id;
  friend bool operator==(const ConnectionSecretEnvelopeAad&,
                         const ConnectionSecretEnvelopeAad&) = default;
};
NUVRA_RECORD(ConnectionSecretEnvelopeAad, "ConnectionSecretEnvelopeAad",
             field("envelopeVersion", &T::envelope_version).defaulted(),
             field("keyId", &T::key_id).defaulted(), field("kdfSalt", &T::kdf_salt),
             field("kdfAlgorithm", &T::kdf_algorithm), field("kdfMemoryKib", &T::kdf_memory_kib),
             field("kdfIterations", &T::kdf_iterations),
             field("kdfParallelism", &T::kdf_parallelism), field("instanceId", &T::instance_id),
             field("generation", &T::generation), field("secretRefId", &T::secret_ref_id))

// One secret's file. "kdfSalt" is written only by a portable vault; null reads as absent.
struct ConnectionSecretEnvelope {
  std::uint32_t version = 0;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  ConnectionSecretEnvelopeAad aad;
  std::optional<std::string> kdf_salt;
  friend bool operator==(const ConnectionSecretEnvelope&,
                         const ConnectionSecretEnvelope&) = default;
};
NUVRA_RECORD(ConnectionSecretEnvelope, "ConnectionSecretEnvelope", field("version", &T::version),
             field("keyId", &T::key_id), field("nonce", &T::nonce),
             field("ciphertext", &T::ciphertext), field("aad", &T::aad),
             field("kdfSalt", &T::kdf_salt).defaulted().omit_if_none())

// The bytes the tag covers and the bytes that are encrypted: compact JSON, declaration order.
std::string envelope_aad_bytes(const ConnectionSecretEnvelopeAad& aad);
std::string secret_value_bytes(const ConnectionSecretValue& value);

// "vault-key.json": which key seals new secrets. Every field is required.
struct VaultKeyConfig {
  std::uint32_t version = 1;
  std::string current_key_id;
};
NUVRA_RECORD(VaultKeyConfig, "VaultKeyConfig", field("version", &T::version),
             field("currentKeyId", &T::current_key_id))

// "vault-rotation.json": present while the envelopes move from one key to another.
struct RotationJournal {
  std::uint32_t version = 1;
  std::string previous_key_id;
  std::string next_key_id;
  std::vector<std::string> pending_secret_ids;
  std::uint64_t next_index = 0;
};
NUVRA_RECORD(RotationJournal, "RotationJournal", field("version", &T::version),
             field("previousKeyId", &T::previous_key_id), field("nextKeyId", &T::next_key_id),
             field("pendingSecretIds", &T::pending_secret_ids), field("nextIndex", &T::next_index))

// A secret bound to its instance, reference and generation: a plaintext form the vault reads
// (legacy files and decrypted envelopes alike) and never writes.
struct LocalApiCredentialRecord {
  std::uint32_t version = 0;
  std::string kind;
  std::string instance_id;
  std::uint64_t generation = 0;
  std::string secret_ref_id;
  ConnectionSecretValue secret;
};
NUVRA_RECORD(LocalApiCredentialRecord, "LocalApiCredentialRecord", field("version", &T::version),
             field("kind", &T::kind), field("instanceId", &T::instance_id),
             field("generation", &T::generation), field("secretRefId", &T::secret_ref_id),
             field("secret", &T::secret), deny_unknown_fields())

inline constexpr std::string_view kLocalApiCredentialKind = "local-api-credential";

// What the interface is shown of the vault.
struct ConnectionVaultStatus {
  std::string mode;  // "installed" or "portable"
  std::optional<std::string> current_key_id;
  bool rotation_in_progress = false;
  std::uint64_t encrypted_secret_count = 0;
  std::uint64_t legacy_secret_count = 0;
  std::optional<bool> portable_unlocked;  // null for an installed vault
  friend bool operator==(const ConnectionVaultStatus&, const ConnectionVaultStatus&) = default;
};
NUVRA_RECORD(ConnectionVaultStatus, "ConnectionVaultStatus", field("mode", &T::mode),
             field("currentKeyId", &T::current_key_id),
             field("rotationInProgress", &T::rotation_in_progress),
             field("encryptedSecretCount", &T::encrypted_secret_count),
             field("legacySecretCount", &T::legacy_secret_count),
             field("portableUnlocked", &T::portable_unlocked))

// The answer of a key rotation or pass-phrase change.
struct VaultRotationResult {
  std::string key_id;
  std::uint64_t rotated = 0;
  std::uint64_t remaining = 0;
  bool resumed = false;
  friend bool operator==(const VaultRotationResult&, const VaultRotationResult&) = default;
};
NUVRA_RECORD(VaultRotationResult, "VaultRotationResult", field("keyId", &T::key_id),
             field("rotated", &T::rotated), field("remaining", &T::remaining),
             field("resumed", &T::resumed))

}  // namespace nuvra::domain::connectors::secret_vault
