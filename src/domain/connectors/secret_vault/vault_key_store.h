// The vault's key store: VaultKeyStore, the interface through which a vault reads, writes and
// deletes its 32-byte keys, and PlatformCredentialKeyStore, its form over the platform
// credential store (one generic credential per service and key id, the key as padded base64
// text). Held shared, so a read can go on in a worker thread after the vault stopped waiting.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nuvra::domain::connectors::secret_vault {

inline constexpr std::string_view kVaultLogTarget = "nuvra::domain::connectors::secret_vault";
inline constexpr std::string_view kConnectionVaultService = "com.nuvra.connection-secret-vault";
inline constexpr std::string_view kCloudCredentialVaultService = "com.nuvra.cloud-credential-vault";

// The answer of one key read.
struct VaultKeyRead {
  enum class Kind { kPresent, kMissing, kUnavailable };
  Kind kind = Kind::kUnavailable;
  std::string bytes;  // kPresent: the decoded key, whatever its length
  bool busy = false;  // kUnavailable: another read of the same entry is in progress

  static VaultKeyRead present(std::string bytes) { return {Kind::kPresent, std::move(bytes)}; }
  static VaultKeyRead missing() { return {Kind::kMissing, {}}; }
  static VaultKeyRead unavailable(bool busy) { return {Kind::kUnavailable, {}, busy}; }
};

class VaultKeyStore {
 public:
  virtual ~VaultKeyStore() = default;
  virtual std::string_view service() const = 0;
  virtual VaultKeyRead read_vault_key(std::string_view account) const = 0;
  // Failures carry no detail.
  virtual bool write_vault_key(std::string_view account, std::string_view key) const = 0;
  // A missing entry counts as deleted.
  virtual bool delete_vault_key(std::string_view account) const = 0;
};

class PlatformCredentialKeyStore final : public VaultKeyStore {
 public:
  explicit PlatformCredentialKeyStore(std::string service) : service_(std::move(service)) {}
  std::string_view service() const override { return service_; }
  // Unavailable without touching the store while NUVRA_DOGFOOD_DISABLE_KEYCHAIN is exactly "1";
  // busy at once while another read of the same entry runs in this process.
  VaultKeyRead read_vault_key(std::string_view account) const override;
  bool write_vault_key(std::string_view account, std::string_view key) const override;
  bool delete_vault_key(std::string_view account) const override;

 private:
  std::string service_;
};

// The warning every failed key read logs: "Connection Secret Vault platform key read failed: "
// followed by the reason code. Nothing else is logged: no key, account or path.
void log_vault_key_read_failure(std::string_view code);

// The in-use registry of credential entries: one process-wide set of (service, account) pairs.
// A guard is had only when its pair was not in the set; it never waits for the pair.
struct CredentialEntryGuard {
  std::string service;
  std::string account;
};
struct CredentialEntryRefusal {
  bool busy = false;  // false: the registry's lock is poisoned
};
std::expected<CredentialEntryGuard, CredentialEntryRefusal> acquire_credential_entry_guard(
    std::string_view service, std::string_view account);
// Removes the pair; a poisoned registry keeps it.
void release_credential_entry_guard(const CredentialEntryGuard& guard);

}  // namespace nuvra::domain::connectors::secret_vault
