// What lies in the vault's folder: error kinds, secret ids, the file write procedure, the
// vault lock with the repair of interrupted swaps, envelope files and the two scans.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/private_files.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

namespace fs = std::filesystem;

// Both directions of the mapping go by position: a SecretVaultError is cast to an index here, and
// an index found here is cast back to a SecretVaultError. The entries must therefore stand in the
// order of the enumerators, and a new kind needs its entry in the same place.
constexpr std::array<std::string_view, 8> kCodes = {
    "connection_secret_vault_locked",
    "connection_secret_vault_read_timeout",
    "connection_secret_vault_key_missing",
    "connection_secret_vault_decrypt_failed",
    "connection_secret_vault_integrity_failed",
    "connection_secret_vault_legacy_migration_required",
    "connection_secret_vault_rotation_in_progress",
    "connection_secret_vault_portable_passphrase_required",
};

// The object is made on the first call, and leaking it means no static destructor can end the
// mutex while a late thread still holds it at process exit.
PoisonMutex& process_vault_mutex() {
  // One for every vault instance of the process; never destroyed.
  static auto* mutex = new PoisonMutex();
  return *mutex;
}

// Expects a stem already in lower case and cut at its first dot. Only a digit from 1 to 9 makes a
// port name, so "com1" matches, while "com0" and the five-character "com10" do not.
bool is_device_name(std::string_view stem) {
  for (std::string_view name : {"con", "prn", "aux", "nul"}) {
    if (stem == name) return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The key file and the rotation journal share the folder with the secrets, so they are kept out by
// name before a scan could take them for secrets.
bool is_secret_file_name(std::string_view name) {
  return name.ends_with(".json") && name != kVaultKeyFile && name != kRotationJournalFile;
}

// "<stem>.<36-character uuid>.bak": the stem, or nothing for another name.
std::optional<std::string> backup_stem(std::string_view name) {
  // The tail is a dot, the uuid and ".bak", 41 characters in all. "chosen.<uuid>.bak" has 47, so
  // the dot is looked for at index 6 and the uuid at 7. The name must be longer than the tail,
  // which rules out an empty stem.
  constexpr std::size_t kTail = 1 + 36 + 4;
  if (name.size() <= kTail || !name.ends_with(".bak") || name[name.size() - kTail] != '.') {
    return std::nullopt;
  }
  if (!is_uuid(name.substr(name.size() - kTail + 1, 36))) return std::nullopt;
  return std::string(name.substr(0, name.size() - kTail));
}

// A swap interrupted between its two renames leaves the file only in its backup: put it back.
// A backup whose file is in place is an older copy that a failed clean-up left: drop it. Runs
// under the vault lock, when no other write of any process can be in progress.
void repair_interrupted_swaps(const SecretVault& vault) {
  std::error_code ec;
  // Names are gathered before anything is renamed or removed, because changing a folder during its
  // listing can make entries appear twice or not at all.
  std::vector<std::pair<std::string, fs::path>> backups;
  for (fs::directory_iterator it(vault.directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto stem = backup_stem(name)) backups.emplace_back(*stem, it->path());
  }
  // Sorting makes the result independent of the listing order. If one stem has two backups and no
  // file, the first in order is put in place and the second then finds its target there and is
  // removed.
  std::sort(backups.begin(), backups.end());
  for (const auto& [stem, backup] : backups) {
    const fs::path target = vault.directory / (stem + ".json");
    struct stat info {};
    // lstat does not follow links, so even a dangling link counts as a file in place. Only ENOENT
    // proves the target absent; on another error the backup stays untouched, as it may be the one
    // copy left.
    if (::lstat(target.c_str(), &info) == 0) {
      (void)::unlink(backup.c_str());
    } else if (errno == ENOENT) {
      (void)::rename(backup.c_str(), target.c_str());
    }
  }
}

}  // namespace

std::string_view secret_vault_error_code(SecretVaultError kind) {
  return kCodes[static_cast<std::size_t>(kind)];
}

std::span<const std::string_view> secret_vault_error_codes() { return kCodes; }

std::unexpected<Error> vault_failure(SecretVaultError kind) {
  return fail(std::string(secret_vault_error_code(kind)));
}

// The whole text must equal a code. An error that carries a code with more words around it gives
// nothing here.
std::optional<SecretVaultError> secret_vault_error_of(const Error& error) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (error.text() == kCodes[i]) return static_cast<SecretVaultError>(i);
  }
  return std::nullopt;
}

// An accepted id is a single ASCII file name without separators, so a path built from it stays
// inside the vault's folder. The vault's own two names are compared in lower case, which also
// covers file systems that ignore case.
bool is_valid_secret_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  const std::string lower = ascii_lowercase(id);
  if (lower == "vault-rotation" || lower == "vault-key") return false;
  // The device check looks at the part before the first dot: "nul.json" is cut to "nul" and
  // refused, "console" passes. Without a dot, find gives npos and substr keeps the whole id.
  return !is_device_name(std::string_view(lower).substr(0, lower.find('.')));
}

// The functions here that take an id get their path from this one, so a bad id fails before its
// file is looked up.
Result<fs::path> connection_secret_path(const SecretVault& vault, std::string_view id) {
  if (!is_valid_secret_id(id)) return vault_failure(SecretVaultError::kIntegrityFailed);
  return vault.directory / (std::string(id) + ".json");
}

// Takes no lock itself. The repair treats a backup without its file as an interrupted swap, so a
// writer has to hold the vault lock for as long as this runs.
Status write_vault_file(const SecretVault& vault, const fs::path& target, std::string_view bytes) {
  if (!storage::ensure_private_data_folder(vault.directory)) {
    return vault_failure(SecretVaultError::kDecryptFailed);
  }
  // "chosen.json" gets a temporary named "chosen.<uuid>.tmp". It lies in the same folder, so a
  // rename stays within one file system, and its ending keeps it out of both the scans and the
  // repair.
  const fs::path temporary =
      vault.directory / (target.stem().string() + "." + new_uuid_v4() + ".tmp");
  auto file = platform::create_private_file(temporary);
  if (!file) return vault_failure(SecretVaultError::kDecryptFailed);
  // The handle stays open until the new file is in place; a failed write leaves it behind.
  if (!platform::write_all_and_sync(*file, bytes) ||
      !storage::replace_with_uuid_backup(temporary, target)) {
    return vault_failure(SecretVaultError::kDecryptFailed);
  }
  (void)platform::sync_directory(vault.directory);
  return ok();
}

namespace {

// The process mutex comes before the file lock, so threads of this process queue on the mutex and
// only one at a time tries the file. The folder is ensured in between because the lock file lies
// in it.
Result<VaultLock> take_vault_lock(const SecretVault& vault) {
  auto process = process_vault_mutex().lock();
  if (!process) {
    NUVRA_LOG_WARN(kVaultLogTarget, "Connection Secret Vault read failed: process_lock_poisoned");
    return vault_failure(SecretVaultError::kLocked);
  }
  if (!storage::ensure_private_data_folder(vault.directory)) {
    return vault_failure(SecretVaultError::kDecryptFailed);
  }
  auto file = storage::try_lock_file(vault.directory / kVaultLockFile);
  if (!file) {
    NUVRA_LOG_WARN(kVaultLogTarget, "Connection Secret Vault read failed: lock_file_open_failed");
    return vault_failure(SecretVaultError::kLocked);
  }
  // The outer result says whether the lock file could be used, the inner one whether the lock was
  // obtained. An empty inner value is reported at once as a rotation in progress, without waiting.
  if (!*file) return vault_failure(SecretVaultError::kRotationInProgress);
  // Both guards move into the returned object, so the vault stays locked for as long as the caller
  // keeps it.
  return VaultLock(std::move(*process), std::move(**file));
}

}  // namespace

// Meant for changes. The repair comes after the lock is taken; before it, the swap of a running
// writer could be mistaken for an interrupted one.
Result<VaultLock> lock_connection_vault(const SecretVault& vault) {
  NUVRA_TRY_LET(VaultLock lock, take_vault_lock(vault));
  repair_interrupted_swaps(vault);
  return lock;
}

Result<VaultLock> lock_connection_vault_to_read(const SecretVault& vault, std::string_view id) {
  NUVRA_TRY_LET(VaultLock lock, take_vault_lock(vault));
  // Only a file that is not in place can be waiting in a backup; listing the folder for the
  // stale backups beside files in place is left to the next change.
  NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, id));
  struct stat info {};
  // Any lstat failure starts the repair, so asking for an id that was never stored also costs a
  // listing of the folder.
  if (::lstat(path.c_str(), &info) != 0) repair_interrupted_swaps(vault);
  return lock;
}

// A missing file, an unreadable one and text that is no envelope all give kDecryptFailed. A caller
// that must tell absence apart asks connection_secret_exists first.
Result<ConnectionSecretEnvelope> read_secret_envelope(const SecretVault& vault,
                                                      std::string_view id) {
  NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, id));
  auto text = platform::read_private_file(path);
  if (!text || !*text) return vault_failure(SecretVaultError::kDecryptFailed);
  auto envelope = from_json_text<ConnectionSecretEnvelope>(**text);
  if (!envelope) return vault_failure(SecretVaultError::kDecryptFailed);
  return std::move(*envelope);
}

Status write_secret_envelope(const SecretVault& vault, std::string_view id,
                             const ConnectionSecretEnvelope& envelope) {
  NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, id));
  return write_vault_file(vault, path, to_json_text(envelope, json::Style::kPretty));
}

namespace {

// Every secret file's id and text, for the scans; a missing folder is empty.
Result<std::vector<std::pair<std::string, std::string>>> read_secret_files(
    const SecretVault& vault) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  // exists gives false both for a missing folder and for a failed check; only `ec` tells them
  // apart, so an unreadable vault is not reported as an empty one.
  if (!fs::exists(vault.directory, ec)) {
    if (ec) return vault_failure(SecretVaultError::kDecryptFailed);
    return files;
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(vault.directory, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) names.push_back(std::move(name));
  }
  // A failed open or increment turns the iterator into the end iterator, so the loop may simply
  // stop. This check keeps a partial listing from passing as complete.
  if (ec) return vault_failure(SecretVaultError::kDecryptFailed);
  // With sorted names, both the order of the ids and the file whose failure is reported first are
  // the same on each run.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    if (!is_secret_file_name(name)) continue;
    if (!is_valid_utf8(name)) return vault_failure(SecretVaultError::kIntegrityFailed);
    std::string id = name.substr(0, name.size() - 5);
    // One bad name fails the whole scan instead of being skipped, so a count or list that is
    // returned covers all secret files.
    if (!is_valid_secret_id(id)) return vault_failure(SecretVaultError::kIntegrityFailed);
    auto text = platform::read_private_file(vault.directory / name);
    if (!text || !*text) return vault_failure(SecretVaultError::kDecryptFailed);
    files.emplace_back(std::move(id), std::move(**text));
  }
  return files;
}

}  // namespace

// Files that do not read as envelopes are left out without an error. Neither scan takes the vault
// lock itself.
Result<std::vector<std::string>> list_envelope_secret_ids(const SecretVault& vault) {
  NUVRA_TRY_LET(auto files, read_secret_files(vault));
  std::vector<std::string> ids;
  for (auto& [id, text] : files) {
    if (from_json_text<ConnectionSecretEnvelope>(text)) ids.push_back(std::move(id));
  }
  return ids;
}

// A file counts when it reads as a plain secret value but not as an envelope. One that reads as
// neither, such as "[1,2,3]", is passed over.
Result<std::uint64_t> count_legacy_secret_files(const SecretVault& vault) {
  NUVRA_TRY_LET(auto files, read_secret_files(vault));
  std::uint64_t count = 0;
  for (const auto& [id, text] : files) {
    if (!from_json_text<ConnectionSecretEnvelope>(text) &&
        from_json_text<ConnectionSecretValue>(text)) {
      ++count;
    }
  }
  return count;
}

// A bad id is an error, not false. Only the file in place is looked at, so a secret that lies in a
// backup alone counts as absent until a repair puts it back.
Result<bool> connection_secret_exists(const SecretVault& vault, std::string_view id) {
  NUVRA_TRY_LET(fs::path path, connection_secret_path(vault, id));
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace nuvra::domain::connectors::secret_vault
