// Vault keys in the platform credential store, and the in-use registry of its entries.
#include "domain/connectors/secret_vault/vault_key_store.h"

#include <set>
#include <utility>

#include "platform/credential_store.h"
#include "platform/environment.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/poison_mutex.h"

namespace nuvra::domain::connectors::secret_vault {
namespace {

using platform::CredentialEntry;
using platform::CredentialStoreError;

// Pairs being read now, shared by every store instance in the process. Two stores with the same
// service and account therefore exclude each other.
struct InUseRegistry {
  PoisonMutex mutex;
  std::set<std::pair<std::string, std::string>> pairs;
};
InUseRegistry& in_use() {
  // Never destroyed: a reader thread may still release its pair during static teardown.
  static auto* registry = new InUseRegistry();
  return *registry;
}

bool keychain_disabled() {
  // Exactly "1": " 1", "01" and "true" read the store normally.
  auto value = platform::env_raw_text("NUVRA_DOGFOOD_DISABLE_KEYCHAIN");
  return value && *value == "1";
}

// Turns a store error into the fixed word that may be logged. The switch has no default, so a
// compiler can point out an enumerator added later; the last case falls out to the final return.
std::string_view failure_code(CredentialStoreError error) {
  switch (error) {
    case CredentialStoreError::kNoEntry:
      return "key_missing";
    case CredentialStoreError::kPlatformFailure:
      return "platform_failure";
    case CredentialStoreError::kNoStorageAccess:
      return "storage_access_denied";
    case CredentialStoreError::kBadEncoding:
      return "invalid_encoding";
    case CredentialStoreError::kAmbiguousEntry:
      return "ambiguous_entry";
    case CredentialStoreError::kInvalidAttribute:
      break;
  }
  return "invalid_entry";
}

}  // namespace

void log_vault_key_read_failure(std::string_view code) {
  NUVRA_LOG_WARN(kVaultLogTarget, "Connection Secret Vault platform key read failed: {}", code);
}

std::expected<CredentialEntryGuard, CredentialEntryRefusal> acquire_credential_entry_guard(
    std::string_view service, std::string_view account) {
  auto lock = in_use().mutex.lock();
  if (!lock) return std::unexpected(CredentialEntryRefusal{false});
  // The insert is both test and claim, in one step under the lock, so two threads cannot both win
  // the same pair.
  auto [at, inserted] = in_use().pairs.emplace(std::string(service), std::string(account));
  if (!inserted) return std::unexpected(CredentialEntryRefusal{true});
  // The guard is plain data without a destructor: the winner must hand it to
  // release_credential_entry_guard, or the pair stays busy.
  return CredentialEntryGuard{at->first, at->second};
}

void release_credential_entry_guard(const CredentialEntryGuard& guard) {
  auto lock = in_use().mutex.lock();
  if (!lock) return;
  in_use().pairs.erase({guard.service, guard.account});
}

// The disable switch is checked first, then the pair is claimed, then the store is opened. A busy
// refusal tells deadline_read_worker to retry; any other refusal ends its loop.
VaultKeyRead PlatformCredentialKeyStore::read_vault_key(std::string_view account) const {
  if (keychain_disabled()) return VaultKeyRead::unavailable(false);
  auto guard = acquire_credential_entry_guard(service_, account);
  if (!guard) return VaultKeyRead::unavailable(guard.error().busy);
  // The lambda gives its several early returns one exit, so each of them reaches the release
  // below.
  VaultKeyRead answer = [&] {
    auto entry = CredentialEntry::open(service_, account);
    if (!entry) return VaultKeyRead::unavailable(false);
    auto text = entry->get_secret_text();
    if (!text) {
      log_vault_key_read_failure(failure_code(text.error()));
      // Missing and unavailable must stay apart: the vault reports the first as key_missing and
      // the second as locked.
      return text.error() == CredentialStoreError::kNoEntry ? VaultKeyRead::missing()
                                                            : VaultKeyRead::unavailable(false);
    }
    auto key = base64_decode(*text);
    if (!key) return VaultKeyRead::unavailable(false);
    // The length is not checked here; read_platform_vault_key refuses anything but 32 bytes.
    return VaultKeyRead::present(std::move(*key));
  }();
  release_credential_entry_guard(*guard);
  return answer;
}

bool PlatformCredentialKeyStore::write_vault_key(std::string_view account,
                                                 std::string_view key) const {
  auto entry = CredentialEntry::open(service_, account);
  if (!entry) return false;
  // Base64 because the entry holds text; read_vault_key decodes it.
  return entry->set_secret_text(base64_encode(key)).has_value();
}

bool PlatformCredentialKeyStore::delete_vault_key(std::string_view account) const {
  auto entry = CredentialEntry::open(service_, account);
  if (!entry) return false;
  auto deleted = entry->delete_credential();
  // Treating an absent entry as success lets a resumed rotation repeat the deletion of a key that
  // is already gone.
  return deleted || deleted.error() == CredentialStoreError::kNoEntry;
}

}  // namespace nuvra::domain::connectors::secret_vault
