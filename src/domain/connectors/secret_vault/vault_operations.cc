// The face of the vault: opening instances, creating, inserting, reading (with the move of a
// legacy plaintext file into an envelope), deleting, the status, the legacy migration and the
// purge.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <boost/json/value.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/secret_vault/vault_internal.h"
#include "platform/private_files.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

namespace fs = std::filesystem;

// Works on one vault directory of small private files, where a secret is either a sealed envelope
// or legacy plaintext. Creating, inserting and deleting all follow one order: take the vault lock,
// refuse while a rotation journal exists, then touch the file. Reading makes that journal check
// only when it is about to seal a legacy file, and the purge skips it. The migration drives the
// read once per legacy file, and the status takes no lock at all. The sealing helpers do not lock,
// so whoever calls them must already hold the lock.
Status refuse_during_rotation(const SecretVault& vault) {
  NUVRA_TRY_LET(bool pending, vault_file_exists(rotation_journal_path(vault)));
  if (pending) return vault_failure(SecretVaultError::kRotationInProgress);
  return ok();
}

// Fills in the owner's three fields only. Envelope version, key id and key derivation fields keep
// their defaults, because no key has been chosen at this point.
ConnectionSecretEnvelopeAad owner_aad(std::string_view instance_id, std::uint64_t generation,
                                      std::string_view id) {
  ConnectionSecretEnvelopeAad aad;
  aad.instance_id = std::string(instance_id);
  aad.generation = generation;
  aad.secret_ref_id = std::string(id);
  return aad;
}

// The caller must hold the lock and have checked for a rotation. The id is both the file's name
// and part of the authenticated data, so the two must stay the same value.
Status seal_and_write(const SecretVault& vault, std::string_view instance_id,
                      std::uint64_t generation, std::string_view id,
                      const ConnectionSecretValue& value) {
  NUVRA_TRY_LET(ConnectionSecretEnvelope envelope,
                seal_secret_envelope(vault, value, owner_aad(instance_id, generation, id)));
  return write_secret_envelope(vault, id, envelope);
}

// The key ids the purge deletes from the store: those the key file, the journal and every
// envelope name.
Result<std::set<std::string>> named_key_ids(const SecretVault& vault) {
  std::set<std::string> ids;
  // A key file that does not parse adds no id and does not stop the purge; the journal below is
  // treated alike.
  if (auto text = platform::read_private_file(vault_key_path(vault)); text && *text) {
    if (auto config = from_json_text<VaultKeyConfig>(**text)) ids.insert(config->current_key_id);
  }
  if (auto text = platform::read_private_file(rotation_journal_path(vault)); text && *text) {
    if (auto journal = from_json_text<RotationJournal>(**text)) {
      // Halfway through a rotation envelopes may be under either key, and a next key that has
      // sealed nothing yet is named only here.
      ids.insert(journal->previous_key_id);
      ids.insert(journal->next_key_id);
    }
  }
  std::error_code ec;
  // Without this test a missing directory would set the error code in the iterator and be reported
  // as a failure at the end.
  if (!fs::exists(vault.directory, ec)) return ids;
  for (fs::directory_iterator it(vault.directory, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The two key records were read above. Other names, such as a write's ".bak" backup, are
    // passed over.
    if (!name.ends_with(".json") || name == kVaultKeyFile || name == kRotationJournalFile) {
      continue;
    }
    auto text = platform::read_private_file(it->path());
    // Going on would lose this file's key id: the purge would delete the file and leave its key in
    // the store.
    if (!text || !*text) return vault_failure(SecretVaultError::kDecryptFailed);
    // A legacy plaintext file does not parse as an envelope and names no key, so it adds nothing.
    if (auto envelope = from_json_text<ConnectionSecretEnvelope>(**text)) {
      ids.insert(envelope->key_id);
    }
  }
  // A failed open or step turns the iterator into the end iterator, which ends the loop quietly;
  // this check tells that apart from a complete listing.
  if (ec) return vault_failure(SecretVaultError::kDecryptFailed);
  return ids;
}

}  // namespace

// The reason goes into the log as given, so callers must keep secret text out of it.
void log_vault_read_failure(std::string_view reason) {
  NUVRA_LOG_WARN(kVaultLogTarget, "Connection Secret Vault read failed: {}", reason);
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. Only "no such
// entry" and "a parent is not a directory" mean absent; another error, such as denied access, is a
// failure, or a journal that cannot be examined would pass for no rotation.
Result<bool> vault_file_exists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return vault_failure(SecretVaultError::kDecryptFailed);
}

SecretVault open_connection_secret_vault() {
  const bool portable = storage_plane::portable_root().has_value();
  SecretVault vault;
  vault.directory = storage_plane::connection_auth_secrets_dir();
  vault.portable = portable;
  vault.key_store =
      std::make_shared<PlatformCredentialKeyStore>(std::string(kConnectionVaultService));
  // A portable vault shares the session of the process, while an installed one gets an empty
  // session of its own.
  vault.session =
      portable ? init_connection_vault_session() : std::make_shared<PortableVaultSession>();
  return vault;
}

SecretVault open_secret_vault_with(fs::path directory,
                                   std::shared_ptr<const VaultKeyStore> key_store, bool portable,
                                   std::shared_ptr<PortableVaultSession> session) {
  SecretVault vault;
  vault.directory = std::move(directory);
  vault.portable = portable;
  vault.key_store = std::move(key_store);
  // A session is taken over only for a portable vault. In the other cases, a null argument
  // included, a new one is made, so the pointer is never null.
  vault.session =
      portable && session ? std::move(session) : std::make_shared<PortableVaultSession>();
  return vault;
}

// Turns an instance id into a file name part: " App:Mail " gives "app-mail". Different ids can
// give the same slug ("a:b" and "a-b"), so it does not identify an instance by itself.
std::string secret_id_slug(std::string_view instance_id) {
  std::string slug;
  const std::string lower = ascii_lowercase(trim(instance_id));
  // One "-" for each character that is not kept, however many bytes it takes.
  for (std::size_t i = 0; i < lower.size();) {
    // The call moves i past the character it returns, which is why the loop header has no step.
    const char32_t c = next_utf8_scalar(lower, i);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    slug.push_back(keep ? static_cast<char>(c) : '-');
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "connection";
  // For "::a:b:" the slug is "--a-b-" here; the first kept character is at 2 and the last at 4, so
  // 3 characters remain, "a-b".
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return slug;
}

// Instance "app:mail" at generation 6 gets the id "app-mail-6-" plus a new UUID. That UUID is why
// no check for a taken name is made, unlike in the insert. The envelope is bound to the instance
// id as given, not to its slug.
Result<ConnectionSecretRef> create_connection_secret(const SecretVault& vault,
                                                     std::string_view instance_id,
                                                     std::uint64_t generation,
                                                     const ConnectionSecretValue& value) {
  ConnectionSecretRef ref;
  ref.id = secret_id_slug(instance_id) + "-" + std::to_string(generation) + "-" + new_uuid_v4();
  ref.created_at = now_rfc3339();
  NUVRA_TRY_LET(VaultLock lock, lock_connection_vault(vault));
  // Checked with the lock held, so no other holder of the lock can start a journal between this
  // check and the write.
  NUVRA_TRY(refuse_during_rotation(vault));
  NUVRA_TRY(seal_and_write(vault, instance_id, generation, ref.id, value));
  return ref;
}

// Stores a secret under an id the caller chose and never overwrites: an existing file, envelope or
// legacy, gives kIntegrityFailed and stays as it was.
Status insert_connection_secret(const SecretVault& vault, std::string_view instance_id,
                                std::uint64_t generation, std::string_view id,
                                const ConnectionSecretValue& value) {
  NUVRA_TRY_LET(VaultLock lock, lock_connection_vault(vault));
  NUVRA_TRY(refuse_during_rotation(vault));
  NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, id));
  NUVRA_TRY_LET(bool taken, vault_file_exists(path));
  if (taken) return vault_failure(SecretVaultError::kIntegrityFailed);
  return seal_and_write(vault, instance_id, generation, id, value);
}

// Has three outcomes: an error, success with no value when the file is missing, and success with
// the value. Whether the text parses as an envelope decides between decrypting it and treating it
// as legacy plaintext.
Result<std::optional<ConnectionSecretValue>> read_connection_secret(
    const SecretVault& vault, std::string_view id, const std::optional<SecretBinding>& expected) {
  NUVRA_TRY_LET(VaultLock lock, lock_connection_vault_to_read(vault, id));
  NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, id));
  auto text = platform::read_private_file(path);
  if (!text) return vault_failure(SecretVaultError::kDecryptFailed);
  if (!*text) return std::optional<ConnectionSecretValue>();
  if (auto envelope = from_json_text<ConnectionSecretEnvelope>(**text)) {
    // The binding is compared before decryption, so a read for the wrong owner ends without the
    // envelope being opened.
    NUVRA_TRY(check_envelope_binding(*envelope, id, expected));
    NUVRA_TRY_LET(ConnectionSecretValue value, open_secret_envelope(vault, *envelope));
    return std::optional<ConnectionSecretValue>(std::move(value));
  }
  // The plaintext is checked before the missing binding is reported, so a malformed file gives its
  // own error and not kLegacyMigrationRequired.
  NUVRA_TRY_LET(ConnectionSecretValue value,
                read_secret_plaintext(
                    **text, SecretPlaintextOwner{
                                expected ? std::optional(expected->instance_id) : std::nullopt,
                                std::string(id),
                                expected ? std::optional(expected->generation) : std::nullopt}));
  // Only a read that names the owner may seal a legacy file; the file stays as it is otherwise.
  if (!expected) return vault_failure(SecretVaultError::kLegacyMigrationRequired);
  // Envelopes stay readable during a rotation; only this path writes, so only it has to refuse.
  NUVRA_TRY(refuse_during_rotation(vault));
  NUVRA_TRY(seal_and_write(vault, expected->instance_id, expected->generation, id, value));
  return std::optional<ConnectionSecretValue>(std::move(value));
}

// Removes the file whatever its form. A file already gone counts as success, so a delete can be
// repeated.
Status delete_connection_secret(const SecretVault& vault, std::string_view id) {
  NUVRA_TRY_LET(VaultLock lock, lock_connection_vault(vault));
  NUVRA_TRY(refuse_during_rotation(vault));
  NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, id));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return vault_failure(SecretVaultError::kDecryptFailed);
  }
  return ok();
}

// Reads each part in turn without the lock, so a write in between can show in one figure and not
// in another. A key file that does not parse leaves the key id empty instead of failing the call.
Result<ConnectionVaultStatus> connection_vault_status(const SecretVault& vault) {
  ConnectionVaultStatus status;
  status.mode = vault.portable ? "portable" : "installed";
  if (auto text = platform::read_private_file(vault_key_path(vault)); text && *text) {
    if (auto config = from_json_text<VaultKeyConfig>(**text)) {
      status.current_key_id = std::move(config->current_key_id);
    }
  }
  NUVRA_TRY_ASSIGN(status.rotation_in_progress, vault_file_exists(rotation_journal_path(vault)));
  NUVRA_TRY_LET(std::vector<std::string> ids, list_envelope_secret_ids(vault));
  status.encrypted_secret_count = ids.size();
  NUVRA_TRY_ASSIGN(status.legacy_secret_count, count_legacy_secret_files(vault));
  if (vault.portable) status.portable_unlocked = portable_session_passphrase(vault).has_value();
  return status;
}

// Seals the legacy files the bindings name and returns how many it moved. The first failure ends
// the run, but files moved by then stay sealed, and a later run skips them.
Result<std::uint64_t> migrate_legacy_connection_secrets(
    const SecretVault& vault, std::span<const LegacySecretBinding> bindings) {
  // Taking the lock first puts back a file that a killed write left only in its backup, so the
  // scan below sees it (else it was skipped as missing, restored by the next read's lock, and
  // the run ended with a legacy file left).
  { NUVRA_TRY_LET(VaultLock lock, lock_connection_vault(vault)); }
  std::uint64_t migrated = 0;
  for (const LegacySecretBinding& binding : bindings) {
    NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, binding.secret_id));
    auto text = platform::read_private_file(path);
    if (!text) return vault_failure(SecretVaultError::kDecryptFailed);
    if (!*text || from_json_text<ConnectionSecretEnvelope>(**text)) continue;
    // Called for its side effect: given a binding, the read seals the legacy file in place. It
    // takes the lock itself, so none is held across this loop.
    NUVRA_TRY(read_connection_secret(vault, binding.secret_id,
                                     SecretBinding{binding.instance_id, binding.generation}));
    ++migrated;
  }
  // What is left now is legacy files no binding named. They fail the whole call, even when other
  // files were moved.
  NUVRA_TRY_LET(std::uint64_t remaining, count_legacy_secret_files(vault));
  if (remaining > 0) return vault_failure(SecretVaultError::kLegacyMigrationRequired);
  return migrated;
}

Status purge_connection_vault(const SecretVault& vault) {
  NUVRA_TRY_LET(VaultLock lock, lock_connection_vault(vault));
  // The ids must be gathered first, because the files that name them are deleted below.
  NUVRA_TRY_LET(std::set<std::string> key_ids, named_key_ids(vault));
  std::error_code ec;
  // The list is finished before the first unlink, since changing a directory while iterating over
  // it makes the listing unreliable.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(vault.directory, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    // The lock file stays because this call holds it: with the name gone, another process could
    // create and lock a new one meanwhile. Subdirectories stay too.
    if (it->path().filename() != kVaultLockFile && it->is_regular_file(ec)) {
      files.push_back(it->path());
    }
  }
  if (ec) return vault_failure(SecretVaultError::kDecryptFailed);
  for (const fs::path& file : files) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return vault_failure(SecretVaultError::kDecryptFailed);
    }
  }
  // Keys go only after every listed file is gone, so a failed unlink cannot leave an envelope
  // whose key was deleted here. A null key store is an error only when there is an id to delete.
  if (!vault.portable) {
    for (const std::string& key_id : key_ids) {
      if (!vault.key_store || !vault.key_store->delete_vault_key(key_id)) {
        return vault_failure(SecretVaultError::kLocked);
      }
    }
  }
  return ok();
}

}  // namespace nuvra::domain::connectors::secret_vault
