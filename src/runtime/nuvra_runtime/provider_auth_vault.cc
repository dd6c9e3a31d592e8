// Envelopes of the connection secret vault, sealed with OpenSSL's AES-256-GCM.
#include "runtime/nuvra_runtime/provider_auth_vault.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/credential_store.h"
#include "platform/locked_file.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {

struct VaultKeyConfig {
  std::uint32_t version = 1;
  std::string current_key_id;
};
NUVRA_RECORD(VaultKeyConfig, "VaultKeyConfig", field("version", &T::version),
             field("currentKeyId", &T::current_key_id))

struct ConnectionSecretEnvelopeAad {
  std::uint32_t envelope_version = 1;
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
             field("envelopeVersion", &T::envelope_version), field("keyId", &T::key_id),
             field("kdfSalt", &T::kdf_salt), field("kdfAlgorithm", &T::kdf_algorithm),
             field("kdfMemoryKib", &T::kdf_memory_kib), field("kdfIterations", &T::kdf_iterations),
             field("kdfParallelism", &T::kdf_parallelism), field("instanceId", &T::instance_id),
             field("generation", &T::generation), field("secretRefId", &T::secret_ref_id))

struct ConnectionSecretEnvelope {
  std::uint32_t version = 1;
  std::string key_id;
  std::string nonce;
  std::string ciphertext;
  ConnectionSecretEnvelopeAad aad;
  std::optional<std::string> kdf_salt;
};
NUVRA_RECORD(ConnectionSecretEnvelope, "ConnectionSecretEnvelope", field("version", &T::version),
             field("keyId", &T::key_id), field("nonce", &T::nonce),
             field("ciphertext", &T::ciphertext), field("aad", &T::aad),
             field("kdfSalt", &T::kdf_salt).omissible())

// The plaintext: the provider's API key and id token are named credential fields.
struct ConnectionSecretValue {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> oauth_client_secret;
  std::map<std::string, std::string> credential_values;
};
NUVRA_RECORD(ConnectionSecretValue, "ConnectionSecretValue", field("accessToken", &T::access_token),
             field("refreshToken", &T::refresh_token), field("oauthClientId", &T::oauth_client_id),
             field("oauthClientSecret", &T::oauth_client_secret),
             field("credentialValues", &T::credential_values).defaulted())

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kDecryptFailed = "connection_secret_vault_decrypt_failed";
constexpr std::string_view kIntegrityFailed = "connection_secret_vault_integrity_failed";
constexpr std::string_view kLocked = "connection_secret_vault_locked";
constexpr std::string_view kKeyMissing = "connection_secret_vault_key_missing";

fs::path vault_dir() { return storage_plane::connection_auth_secrets_dir(); }

bool valid_secret_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  const std::string lower = ascii_lowercase(id);
  if (lower == "vault-rotation" || lower == "vault-key") return false;
  const std::string stem = lower.substr(0, lower.find('.'));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  if ((stem.starts_with("com") || stem.starts_with("lpt")) && stem.size() == 4 && stem[3] >= '1' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

Result<fs::path> secret_path(std::string_view id) {
  if (!valid_secret_id(id)) return fail(std::string(kIntegrityFailed));
  return vault_dir() / (std::string(id) + ".json");
}

Status ensure_vault_dir() {
  if (!storage::ensure_private_directory(vault_dir())) return fail(std::string(kDecryptFailed));
  return ok();
}

Status write_vault_file(const fs::path& path, std::string_view bytes) {
  if (!storage::write_secret_file_atomic(path, bytes)) return fail(std::string(kDecryptFailed));
  return ok();
}

// One writer at a time across processes; the lock goes with the handle.
Result<platform::LockedFile> lock_vault() {
  NUVRA_TRY(ensure_vault_dir());
  auto lock = platform::LockedFile::open_exclusive(vault_dir() / "vault.lock");
  if (!lock) return fail(std::string(kLocked));
  return std::move(*lock);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return {};
  }
  return out;
}

Result<std::string> read_platform_key(const std::string& key_id) {
  auto stored = platform::read_generic_credential(kConnectionVaultService, key_id);
  if (!stored) return fail(std::string(kLocked));
  if (!*stored) return fail(std::string(kKeyMissing));
  auto key = base64_decode(**stored);
  if (!key || key->size() != kKeyBytes) return fail(std::string(kLocked));
  return std::move(*key);
}

// The key id new envelopes use, creating the first key when the vault has none. Called under
// the vault lock.
Result<std::string> ensure_current_vault_key_id() {
  const fs::path config_path = vault_dir() / "vault-key.json";
  if (!storage::keep_secret_file_private(config_path)) return fail(std::string(kDecryptFailed));
  auto bytes = storage::read_file_if_exists(config_path);
  if (!bytes) return fail(std::string(kDecryptFailed));
  if (*bytes) {
    auto config = from_json_text<VaultKeyConfig>(**bytes);
    if (!config) return fail(std::string(kDecryptFailed));
    if (config->version != 1 || is_blank(config->current_key_id)) return fail(std::string(kLocked));
    return std::string(trim(config->current_key_id));
  }
  const std::string key_id = "platform-" + new_uuid_v4();
  const std::string key = random_bytes(kKeyBytes);
  if (key.size() != kKeyBytes) return fail(std::string(kLocked));
  if (!platform::write_generic_credential(kConnectionVaultService, key_id, base64_encode(key))) {
    return fail(std::string(kLocked));
  }
  NUVRA_TRY(
      write_vault_file(config_path, to_json_text(VaultKeyConfig{1, key_id}, json::Style::kPretty)));
  return key_id;
}

struct CipherContext {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
};

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view aad,
                         std::string_view plaintext) {
  CipherContext c;
  int len = 0;
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!c.ctx ||
      EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) !=
          1 ||
      EVP_EncryptUpdate(c.ctx.get(), o, &len, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail(std::string(kDecryptFailed));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(c.ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, o + plaintext.size()) !=
          1) {
    return fail(std::string(kDecryptFailed));
  }
  return out;
}

Result<std::string> open_sealed(std::string_view key, std::string_view nonce, std::string_view aad,
                                std::string_view sealed) {
  if (sealed.size() < kTagBytes) return fail(std::string(kIntegrityFailed));
  const std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(body.size()));
  CipherContext c;
  int len = 0;
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) !=
          1 ||
      EVP_DecryptUpdate(c.ctx.get(), o, &len, bytes_of(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    return fail(std::string(kDecryptFailed));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(c.ctx.get(), o + len, &tail) != 1) {
    return fail(std::string(kIntegrityFailed));
  }
  return out;
}

std::string owner_instance(std::string_view owner) { return "provider-auth:" + std::string(owner); }

}  // namespace

Result<ProviderSecretRef> write_connection_secret(std::string_view owner, std::uint64_t generation,
                                                  const ProviderSecretValue& value) {
  auto sealed = [&]() -> Result<ProviderSecretRef> {
    NUVRA_TRY_LET(platform::LockedFile lock, lock_vault());
    NUVRA_TRY_LET(std::string key_id, ensure_current_vault_key_id());
    NUVRA_TRY_LET(std::string key, read_platform_key(key_id));
    ProviderSecretRef ref{"provider-" + std::string(owner) + "-" + new_uuid_v4(), now_rfc3339()};
    NUVRA_TRY_LET(fs::path path, secret_path(ref.id));
    ConnectionSecretValue plain;
    plain.access_token = value.access_token;
    plain.refresh_token = value.refresh_token;
    if (value.api_key) plain.credential_values["apiKey"] = *value.api_key;
    if (value.id_token) plain.credential_values["idToken"] = *value.id_token;
    ConnectionSecretEnvelope envelope;
    envelope.key_id = key_id;
    envelope.aad.key_id = key_id;
    envelope.aad.instance_id = owner_instance(owner);
    envelope.aad.generation = generation;
    envelope.aad.secret_ref_id = ref.id;
    const std::string nonce = random_bytes(kNonceBytes);
    if (nonce.size() != kNonceBytes) return fail(std::string(kDecryptFailed));
    NUVRA_TRY_LET(std::string ciphertext,
                  seal(key, nonce, to_json_text(envelope.aad), to_json_text(plain)));
    envelope.nonce = base64_encode(nonce);
    envelope.ciphertext = base64_encode(ciphertext);
    NUVRA_TRY(write_vault_file(path, to_json_text(envelope, json::Style::kPretty)));
    return ref;
  }();
  if (!sealed) return fail("写入 Connection Secret Vault 失败: {}", sealed.error());
  return sealed;
}

Result<std::optional<ProviderSecretValue>> resolve_provider_secret(const ProviderSecretRef& ref) {
  NUVRA_TRY_LET(fs::path path, secret_path(ref.id));
  if (!storage::keep_secret_file_private(path)) return fail(std::string(kDecryptFailed));
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail(std::string(kDecryptFailed));
  if (!*bytes) return std::optional<ProviderSecretValue>();
  auto envelope = from_json_text<ConnectionSecretEnvelope>(**bytes);
  if (!envelope) return fail(std::string(kDecryptFailed));
  if (envelope->version != 1 || envelope->aad.envelope_version != 1 ||
      envelope->aad.key_id != envelope->key_id || envelope->aad.secret_ref_id != ref.id ||
      envelope->aad.kdf_salt != envelope->kdf_salt) {
    return fail(std::string(kIntegrityFailed));
  }
  auto nonce = base64_decode(envelope->nonce);
  auto ciphertext = base64_decode(envelope->ciphertext);
  if (!nonce || !ciphertext || nonce->size() != kNonceBytes)
    return fail(std::string(kDecryptFailed));
  NUVRA_TRY_LET(std::string key, read_platform_key(envelope->key_id));
  NUVRA_TRY_LET(std::string plain,
                open_sealed(key, *nonce, to_json_text(envelope->aad), *ciphertext));
  auto value = from_json_text<ConnectionSecretValue>(plain);
  if (!value) return fail(std::string(kDecryptFailed));
  ProviderSecretValue out;
  out.access_token = value->access_token;
  out.refresh_token = value->refresh_token;
  if (auto it = value->credential_values.find("apiKey"); it != value->credential_values.end()) {
    out.api_key = it->second;
  }
  if (auto it = value->credential_values.find("idToken"); it != value->credential_values.end()) {
    out.id_token = it->second;
  }
  return std::optional<ProviderSecretValue>(std::move(out));
}

Result<bool> connection_secret_exists(std::string_view secret_id) {
  NUVRA_TRY_LET(fs::path path, secret_path(secret_id));
  std::error_code ec;
  const bool exists = fs::is_regular_file(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(std::string(kDecryptFailed));
  return exists;
}

Status delete_connection_secret(std::string_view secret_id) {
  NUVRA_TRY_LET(fs::path path, secret_path(secret_id));
  NUVRA_TRY_LET(platform::LockedFile lock, lock_vault());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::string(kDecryptFailed));
  return ok();
}

}  // namespace nuvra::runtime::nuvra_runtime
