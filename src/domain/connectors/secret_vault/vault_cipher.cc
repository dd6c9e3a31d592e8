// Sealing and opening envelopes: key material, AES-256-GCM over the compact value with the
// compact authenticated data, the binding checks, and the Argon2id key of a portable vault.
#include <argon2.h>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/secret_vault/vault_internal.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

// Salt length for new envelopes. It sits above the floor below it, which matters for salts read
// back from a file.
constexpr std::size_t kSaltBytes = 16;
// Argon2 itself refuses salts under 8 bytes, so raising this value would shut out envelopes that
// carry a shorter salt than the new floor.
constexpr std::size_t kMinSaltBytes = 8;
constexpr std::string_view kArgon2id = "argon2id";

// The pass phrase the caller holds, else the session's.
Result<std::string> passphrase_of(const SecretVault& vault,
                                  const std::optional<std::string>& passphrase) {
  // A phrase passed in wins and the session is not read at all, so a caller can work with a phrase
  // the session does not hold.
  if (passphrase) return *passphrase;
  return portable_session_passphrase(vault);
}

}  // namespace

Result<std::string> derive_portable_key(std::string_view passphrase, std::string_view salt) {
  // Sealing passes 16 bytes, so this catches a short salt decoded from an envelope, before any
  // memory is spent on hashing.
  if (salt.size() < kMinSaltBytes) return vault_failure(SecretVaultError::kDecryptFailed);
  std::string key(kAes256KeyBytes, '\0');
  // The library takes passes before memory. Both are 32-bit integers, so swapping them still
  // compiles but yields another key. One call fills 65,536 KiB (64 MiB) three times. Changing any
  // of these constants makes existing portable envelopes unopenable, because opening derives with
  // the same constants.
  const int rc =
      argon2id_hash_raw(kKdfIterations, kKdfMemoryKib, kKdfParallelism, passphrase.data(),
                        passphrase.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return vault_failure(SecretVaultError::kDecryptFailed);
  return key;
}

// Gets the key, completes the authenticated data, then encrypts. Callers supply only the owner,
// generation and reference in aad; version, key id and KDF fields are overwritten here, so stale
// values from an earlier envelope cannot survive.
Result<ConnectionSecretEnvelope> seal_with_key_material(
    const SecretVault& vault, const ConnectionSecretValue& value, ConnectionSecretEnvelopeAad aad,
    std::string key_id, const std::optional<std::string>& passphrase) {
  std::string key;
  std::optional<std::string> salt_text;
  if (vault.portable) {
    NUVRA_TRY_LET(std::string phrase, passphrase_of(vault, passphrase));
    // A new salt per envelope gives each one its own key from the same phrase, at the price of one
    // full Argon2id run per seal.
    auto salt = secure_random_bytes(kSaltBytes);
    if (!salt) return vault_failure(SecretVaultError::kDecryptFailed);
    NUVRA_TRY_ASSIGN(key, derive_portable_key(phrase, *salt));
    salt_text = base64_encode(*salt);
  } else {
    NUVRA_TRY_ASSIGN(key, read_platform_vault_key(vault, key_id));
  }
  // These fields must be final before the data is serialized for the cipher. Opening rebuilds the
  // same bytes from the stored envelope, so a field changed after sealing would fail
  // authentication.
  aad.envelope_version = 1;
  aad.key_id = key_id;
  aad.kdf_salt = salt_text;
  if (vault.portable) {
    aad.kdf_algorithm = std::string(kArgon2id);
    aad.kdf_memory_kib = kKdfMemoryKib;
    aad.kdf_iterations = kKdfIterations;
    aad.kdf_parallelism = kKdfParallelism;
  } else {
    // An installed vault's key comes from the store, so the KDF fields are cleared even when the
    // caller's aad had them set.
    aad.kdf_algorithm.reset();
    aad.kdf_memory_kib.reset();
    aad.kdf_iterations.reset();
    aad.kdf_parallelism.reset();
  }
  if (key.size() != kAes256KeyBytes) return vault_failure(SecretVaultError::kLocked);
  // GCM must not see the same nonce twice under one key. An installed vault uses one key for many
  // envelopes, so the nonce is drawn fresh for each seal.
  auto nonce = secure_random_bytes(kGcmNonceBytes);
  if (!nonce) return vault_failure(SecretVaultError::kDecryptFailed);
  auto sealed = aes256_gcm_seal(key, *nonce, envelope_aad_bytes(aad), secret_value_bytes(value));
  if (!sealed) return vault_failure(SecretVaultError::kDecryptFailed);
  ConnectionSecretEnvelope envelope;
  envelope.version = 1;
  // The key id and salt are stored twice: here, where opening finds them before it can decrypt,
  // and inside the authenticated data. check_envelope_binding requires both copies to match.
  envelope.key_id = std::move(key_id);
  envelope.nonce = base64_encode(*nonce);
  envelope.ciphertext = base64_encode(*sealed);
  envelope.kdf_salt = std::move(salt_text);
  envelope.aad = std::move(aad);
  return envelope;
}

Result<ConnectionSecretEnvelope> seal_secret_envelope(const SecretVault& vault,
                                                      const ConnectionSecretValue& value,
                                                      ConnectionSecretEnvelopeAad aad,
                                                      std::optional<std::string> key_id) {
  // Rotation names the next key explicitly. Without a name the current id is used, and on a vault
  // with no key file that lookup creates the id and writes the file, so a first seal changes the
  // folder.
  std::string id;
  if (key_id) {
    id = std::move(*key_id);
  } else {
    NUVRA_TRY_ASSIGN(id, ensure_current_vault_key_id(vault));
  }
  return seal_with_key_material(vault, value, std::move(aad), std::move(id), std::nullopt);
}

// Reverses seal_with_key_material. It does not compare the envelope with a file name or an
// expected owner; that is check_envelope_binding's part, and callers that need it run it as well.
Result<ConnectionSecretValue> open_with_key_material(const SecretVault& vault,
                                                     const ConnectionSecretEnvelope& envelope,
                                                     const std::optional<std::string>& passphrase) {
  std::string key;
  if (vault.portable) {
    NUVRA_TRY_LET(std::string phrase, passphrase_of(vault, passphrase));
    // An envelope sealed by an installed vault has no salt, so a portable vault stops here with
    // decrypt_failed.
    if (!envelope.kdf_salt) return vault_failure(SecretVaultError::kDecryptFailed);
    auto salt = base64_decode(*envelope.kdf_salt);
    if (!salt) return vault_failure(SecretVaultError::kDecryptFailed);
    // The fixed parameters, whatever the authenticated data says.
    NUVRA_TRY_ASSIGN(key, derive_portable_key(phrase, *salt));
  } else {
    NUVRA_TRY_ASSIGN(key, read_platform_vault_key(vault, envelope.key_id));
  }
  auto nonce = base64_decode(envelope.nonce);
  auto ciphertext = base64_decode(envelope.ciphertext);
  // The nonce length is checked before the cipher is called, so a malformed field counts as
  // decrypt_failed and not as an authentication failure.
  if (!nonce || !ciphertext || nonce->size() != kGcmNonceBytes) {
    return vault_failure(SecretVaultError::kDecryptFailed);
  }
  if (key.size() != kAes256KeyBytes) return vault_failure(SecretVaultError::kLocked);
  AeadOpened opened = aes256_gcm_open(key, *nonce, envelope_aad_bytes(envelope.aad), *ciphertext);
  if (!opened.plaintext) {
    // Only a failed authentication check becomes integrity_failed: a wrong key, or altered
    // ciphertext or authenticated data. Other cipher failures stay decrypt_failed.
    return vault_failure(opened.failure == AeadOpenFailure::kNotAuthentic
                             ? SecretVaultError::kIntegrityFailed
                             : SecretVaultError::kDecryptFailed);
  }
  // The owner is taken from the authenticated data that has just passed the cipher's check, so a
  // wrapped record inside must agree with the envelope around it.
  return read_secret_plaintext(
      *opened.plaintext, SecretPlaintextOwner{envelope.aad.instance_id, envelope.aad.secret_ref_id,
                                              envelope.aad.generation});
}

Result<ConnectionSecretValue> read_secret_plaintext(std::string_view text,
                                                    const SecretPlaintextOwner& owner) {
  auto parsed = json::parse(text);
  if (!parsed) return vault_failure(SecretVaultError::kDecryptFailed);
  // One matching key is enough. For example {"version":1} counts as wrapped, fails the record
  // checks below and gives integrity_failed, where text that is not JSON gives decrypt_failed.
  bool wrapped = false;
  if (const boost::json::object* o = parsed->if_object()) {
    for (std::string_view key :
         {"version", "kind", "instanceId", "generation", "secretRefId", "secret"}) {
      wrapped = wrapped || o->contains(key);
    }
  }
  // Both forms are read from the text, so a key named twice fails the read like any other
  // malformed plaintext, where the parsed value would keep the last.
  if (!wrapped) {
    auto value = from_json_text<ConnectionSecretValue>(text);
    if (!value) return vault_failure(SecretVaultError::kDecryptFailed);
    return std::move(*value);
  }
  auto record = from_json_text<LocalApiCredentialRecord>(text);
  // The parse result is tested first because the later terms dereference it. An absent owner
  // instance or generation skips just that comparison; the reference id is compared in every case.
  if (!record || record->version != 1 || record->kind != kLocalApiCredentialKind ||
      is_blank(record->instance_id) || is_blank(record->secret_ref_id) ||
      (owner.instance_id && record->instance_id != *owner.instance_id) ||
      record->secret_ref_id != owner.secret_ref_id ||
      (owner.generation && record->generation != *owner.generation) ||
      !has_secret_material(record->secret)) {
    return vault_failure(SecretVaultError::kIntegrityFailed);
  }
  return std::move(record->secret);
}

Result<ConnectionSecretValue> open_secret_envelope(const SecretVault& vault,
                                                   const ConnectionSecretEnvelope& envelope) {
  return open_with_key_material(vault, envelope, std::nullopt);
}

Status check_envelope_binding(const ConnectionSecretEnvelope& envelope, std::string_view id,
                              const std::optional<SecretBinding>& expected) {
  const ConnectionSecretEnvelopeAad& aad = envelope.aad;
  // Compares fields without decrypting. A file copied from id "a-1-x" to "b-1-x" fails here, since
  // its authenticated data still names "a-1-x".
  bool bound = envelope.version == 1 && !is_blank(envelope.key_id) && aad.secret_ref_id == id &&
               !is_blank(aad.instance_id) && aad.envelope_version == 1 &&
               aad.key_id == envelope.key_id && aad.kdf_salt == envelope.kdf_salt;
  // A salt marks a pass-phrase envelope, whose recorded parameters must equal the constants used
  // for derivation. An absent parameter compares unequal and fails too.
  if (bound && envelope.kdf_salt) {
    bound = aad.kdf_algorithm == kArgon2id && aad.kdf_memory_kib == kKdfMemoryKib &&
            aad.kdf_iterations == kKdfIterations && aad.kdf_parallelism == kKdfParallelism;
  }
  // Rotation and unlock know just the file name and pass no expectation, so owner and generation
  // are then left uncompared.
  if (bound && expected) {
    bound = aad.instance_id == expected->instance_id && aad.generation == expected->generation;
  }
  if (!bound) return vault_failure(SecretVaultError::kIntegrityFailed);
  return ok();
}

}  // namespace nuvra::domain::connectors::secret_vault
