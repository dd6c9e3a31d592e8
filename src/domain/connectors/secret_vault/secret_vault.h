// The connection secret vault: every connection secret is one AES-256-GCM envelope file in the
// vault's folder, bound by its authenticated data to its key, owner, owner's auth generation
// and file name. An installed vault keeps each 256-bit key in the platform credential store
// (never beside the envelopes); a portable one derives each envelope's key from a pass phrase
// held in memory with Argon2id. Changing operations and reads take the vault lock: one
// process-wide mutex, then "vault.lock" without waiting, so a holder in another program gives
// rotation_in_progress at once. Key rotation is journalled in "vault-rotation.json" and
// resumable; the vault logs reason codes only, never a secret, key or path.
//
// Other names the pieces use: lock_connection_secret_vault (lock_connection_vault),
// connection_secret_envelope_path (connection_secret_path), read_connection_secret_envelope,
// write_connection_secret_envelope, load_vault_key_config (ensure_current_vault_key_id),
// load_or_create_vault_key_id, seal_connection_secret, open_connection_secret_envelope,
// verify_connection_secret_envelope (check_envelope_binding), list_connection_secret_ids,
// count_legacy_plaintext_secrets, connection_secret_vault_status and read_connection_vault_status
// (connection_vault_status), rotate_connection_vault_key (rotate_vault_key),
// resume_connection_vault_rotation (complete_vault_key_rotation),
// change_portable_vault_passphrase and rotate_portable_connection_vault_key
// (rotate_portable_vault_passphrase), store_connection_secret (create_connection_secret),
// migrate_legacy_vault_secrets (migrate_legacy_connection_secrets), unlock_connection_vault
// (unlock_portable_connection_vault).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/secret_vault/vault_key_store.h"
#include "domain/connectors/secret_vault/vault_records.h"
#include "storage/file_lock.h"
#include "utils/error.h"
#include "utils/poison_mutex.h"

namespace nuvra::domain::connectors::secret_vault {

// The eight failure kinds; the text of each is its code, which callers put into their own
// messages (commands answer the code alone).
enum class SecretVaultError {
  kLocked,
  kReadTimeout,
  kKeyMissing,
  kDecryptFailed,
  kIntegrityFailed,
  kLegacyMigrationRequired,
  kRotationInProgress,
  kPortablePassphraseRequired,
};
std::string_view secret_vault_error_code(SecretVaultError kind);
// Every kind's code, in the order of the kinds.
std::span<const std::string_view> secret_vault_error_codes();
std::unexpected<Error> vault_failure(SecretVaultError kind);
// The kind whose code is the error's whole text; nothing for any other text.
std::optional<SecretVaultError> secret_vault_error_of(const Error& error);

inline constexpr std::string_view kVaultKeyFile = "vault-key.json";
inline constexpr std::string_view kRotationJournalFile = "vault-rotation.json";
inline constexpr std::string_view kVaultLockFile = "vault.lock";
inline constexpr std::string_view kPortableFirstKeyId = "portable-v1";
inline constexpr std::uint32_t kKdfMemoryKib = 65536;
inline constexpr std::uint32_t kKdfIterations = 3;
inline constexpr std::uint32_t kKdfParallelism = 1;
inline constexpr std::chrono::milliseconds kPlatformKeyReadLimit{2000};
inline constexpr std::chrono::milliseconds kPlatformKeyBusyRetry{10};
inline constexpr const char* kVaultPassphraseVariable = "NUVRA_CONNECTION_VAULT_PASSPHRASE";

// The pass phrase a portable vault holds in memory; a blank one is never stored.
class PortableVaultSession {
 public:
  PortableVaultSession() = default;
  explicit PortableVaultSession(std::optional<std::string> passphrase);
  // The held pass phrase (nothing when none); an error when the session's lock is poisoned.
  Result<std::optional<std::string>> read() const;
  // Replaces (or with nothing, clears) the pass phrase; false when the lock is poisoned.
  bool replace(std::optional<std::string> passphrase);

 private:
  mutable PoisonMutex mutex_;
  std::optional<std::string> passphrase_;  // guarded by mutex_
};

// The process-wide session every connection vault instance shares, made on first use from
// NUVRA_CONNECTION_VAULT_PASSPHRASE (kept when not blank), which then leaves the environment in
// every case so no child inherits it.
std::shared_ptr<PortableVaultSession> init_connection_vault_session();
// Tests only: the next use makes a new session from the environment.
void reset_connection_vault_session_for_testing();

// A vault instance: opening touches nothing on disk and cannot fail.
struct SecretVault {
  std::filesystem::path directory;
  bool portable = false;
  std::shared_ptr<const VaultKeyStore> key_store;
  std::shared_ptr<PortableVaultSession> session;
};

// "connection-auth" under the data directory's "secrets" folder, service
// "com.nuvra.connection-secret-vault", portable exactly when the program has a portable root.
SecretVault open_connection_secret_vault();
// Another owner's vault. An installed instance keeps a private empty session.
SecretVault open_secret_vault_with(std::filesystem::path directory,
                                   std::shared_ptr<const VaultKeyStore> key_store, bool portable,
                                   std::shared_ptr<PortableVaultSession> session);

// The expected owner and generation of a read.
struct SecretBinding {
  std::string instance_id;
  std::uint64_t generation = 0;
};

// ---- Storage, envelope, lock and scans -----------------------------------------------------

// Plain file names only (letters, digits, "-", "." and "_"; not the vault's own files, not a
// Windows device name before the first ".").
bool is_valid_secret_id(std::string_view id);
Result<std::filesystem::path> connection_secret_path(const SecretVault& vault, std::string_view id);
Result<ConnectionSecretEnvelope> read_secret_envelope(const SecretVault& vault,
                                                      std::string_view id);
Status write_secret_envelope(const SecretVault& vault, std::string_view id,
                             const ConnectionSecretEnvelope& envelope);
// The write procedure of every vault file: pretty bytes to "<stem>.<uuid>.tmp" (0600, flushed),
// then swapped in through "<stem>.<uuid>.bak", which is put back when the swap fails.
Status write_vault_file(const SecretVault& vault, const std::filesystem::path& target,
                        std::string_view bytes);

// Held for a whole changing operation or read: the file lock goes first, then the mutex.
class VaultLock {
 public:
  VaultLock(PoisonMutex::Guard process, storage::FileLock file)
      : process_(std::move(process)), file_(std::move(file)) {}

 private:
  PoisonMutex::Guard process_;
  storage::FileLock file_;
};
// Also puts back a file an interrupted write left only in its backup (a crash between the two
// renames of the swap), and drops backups whose file is in place.
Result<VaultLock> lock_connection_vault(const SecretVault& vault);
// The lock for reading one secret: puts back that secret's file when a swap left it only in
// its backup, without looking at the rest of the folder.
Result<VaultLock> lock_connection_vault_to_read(const SecretVault& vault, std::string_view id);

Result<ConnectionSecretEnvelope> seal_secret_envelope(const SecretVault& vault,
                                                      const ConnectionSecretValue& value,
                                                      ConnectionSecretEnvelopeAad aad,
                                                      std::optional<std::string> key_id = {});
Result<ConnectionSecretValue> open_secret_envelope(const SecretVault& vault,
                                                   const ConnectionSecretEnvelope& envelope);
// A decrypted or legacy plaintext: the bare value, or, when the object holds any key of the
// local API credential record, that record checked against the instance (when known), the
// reference it is kept under and, when one is expected, the generation. A wrapped record that
// does not check out is an integrity failure, never read as a bare value.
struct SecretPlaintextOwner {
  std::optional<std::string> instance_id;
  std::string secret_ref_id;
  std::optional<std::uint64_t> generation;
};
Result<ConnectionSecretValue> read_secret_plaintext(std::string_view text,
                                                    const SecretPlaintextOwner& owner);
Status check_envelope_binding(const ConnectionSecretEnvelope& envelope, std::string_view id,
                              const std::optional<SecretBinding>& expected);
// Argon2id v0x13, 65,536 KiB, 3 passes, 1 lane, 32 bytes.
Result<std::string> derive_portable_key(std::string_view passphrase, std::string_view salt);

Result<std::vector<std::string>> list_envelope_secret_ids(const SecretVault& vault);
Result<std::uint64_t> count_legacy_secret_files(const SecretVault& vault);

// ---- Keys, rotation and portable unlock ----------------------------------------------------

Result<std::string> ensure_current_vault_key_id(const SecretVault& vault);
// As blocking work of the shared runtime, waited for at most 2 s; never cached. Once the
// runtime's stop has begun none starts (locked).
Result<std::string> read_platform_vault_key(const SecretVault& vault, std::string_view key_id);

// The channel of one key read: room for one answer, which a late reader may still send.
struct VaultKeyReadChannel;
// Reads the key, retrying every 10 ms while the entry is busy, less than `limit` has passed
// since the read began and the shared runtime is not stopping, then sends the last answer.
void deadline_read_worker(std::shared_ptr<const VaultKeyStore> store, std::string key_id,
                          std::chrono::milliseconds limit,
                          std::shared_ptr<VaultKeyReadChannel> channel);

Result<std::string> portable_session_passphrase(const SecretVault& vault);
Status unlock_portable_connection_vault(const SecretVault& vault, std::string_view passphrase);
Result<VaultRotationResult> rotate_vault_key(const SecretVault& vault);
// Finishes a pending journal; the caller holds the vault lock.
Result<VaultRotationResult> complete_vault_key_rotation(const SecretVault& vault);
Result<VaultRotationResult> rotate_portable_vault_passphrase(const SecretVault& vault,
                                                             std::string_view new_passphrase);

// ---- Operations ----------------------------------------------------------------------------

// Whether the secret's file is there (no lock, not opened: a legacy or broken file counts).
Result<bool> connection_secret_exists(const SecretVault& vault, std::string_view id);
// A new secret "<slug of the owner>-<generation>-<uuid>" sealed for the owner as given.
Result<ConnectionSecretRef> create_connection_secret(const SecretVault& vault,
                                                     std::string_view instance_id,
                                                     std::uint64_t generation,
                                                     const ConnectionSecretValue& value);
// Under an id the caller chooses; integrity_failed when any file has that name.
Status insert_connection_secret(const SecretVault& vault, std::string_view instance_id,
                                std::uint64_t generation, std::string_view id,
                                const ConnectionSecretValue& value);
// No secret when there is no file. A legacy plaintext file is sealed in place when the read
// names its owner, else legacy_migration_required.
Result<std::optional<ConnectionSecretValue>> read_connection_secret(
    const SecretVault& vault, std::string_view id, const std::optional<SecretBinding>& expected);
// Any file under the name, envelope or legacy; a missing one counts as deleted.
Status delete_connection_secret(const SecretVault& vault, std::string_view id);
Result<ConnectionVaultStatus> connection_vault_status(const SecretVault& vault);

struct LegacySecretBinding {
  std::string instance_id;
  std::string secret_id;
  std::uint64_t generation = 0;
};
// Seals every named legacy file under its binding (each read locks by itself); fails with
// legacy_migration_required when unnamed legacy files remain. The number migrated.
Result<std::uint64_t> migrate_legacy_connection_secrets(
    const SecretVault& vault, std::span<const LegacySecretBinding> bindings);
// Deletes every file but the lock, then (installed) every key the files named.
Status purge_connection_vault(const SecretVault& vault);

// The id slug of an owner: trimmed, lower case, other characters "-", "-" trimmed, or
// "connection".
std::string secret_id_slug(std::string_view instance_id);

}  // namespace nuvra::domain::connectors::secret_vault
