// The process-wide set of claimed credential entries, held only to insert or remove a key.
#include "platform/credential_entry_claims.h"

#include <exception>
#include <mutex>
#include <set>

namespace nuvra::platform {
namespace {

struct ClaimRegistry {
  std::mutex mutex;
  std::set<CredentialEntryKey> claimed;
  bool unusable = false;  // guarded by mutex
};

ClaimRegistry& registry() {
  static ClaimRegistry r;
  return r;
}

}  // namespace

std::expected<CredentialEntryClaim, CredentialClaimError> claim_credential_entry(
    std::string_view service, std::string_view account) {
  CredentialEntryKey key{std::string(service), std::string(account)};
  ClaimRegistry& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    if (r.unusable) return std::unexpected(CredentialClaimError::kRegistryUnusable);
    try {
      if (!r.claimed.insert(key).second) {
        return std::unexpected(CredentialClaimError::kAlreadyClaimed);
      }
    } catch (const std::exception&) {
      r.unusable = true;
      return std::unexpected(CredentialClaimError::kRegistryUnusable);
    }
  } catch (const std::system_error&) {
    return std::unexpected(CredentialClaimError::kRegistryUnusable);
  }
  return CredentialEntryClaim(std::move(key));
}

void release_credential_entry(const CredentialEntryKey& key) {
  ClaimRegistry& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    if (!r.unusable) r.claimed.erase(key);
  } catch (const std::system_error&) {
    // Not lockable: later claims fail as well, so there is nothing to keep consistent.
  }
}

CredentialEntryClaim& CredentialEntryClaim::operator=(CredentialEntryClaim&& other) noexcept {
  if (this != &other) {
    if (held_) release_credential_entry(key_);
    key_ = std::move(other.key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

CredentialEntryClaim::~CredentialEntryClaim() {
  if (held_) release_credential_entry(key_);
}

}  // namespace nuvra::platform
