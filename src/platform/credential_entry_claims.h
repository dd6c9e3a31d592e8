// Claims on credential store entries: a task holds one for as long as it reads or writes an
// entry, so two tasks of the process never work on the same entry at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nuvra::platform {

struct CredentialEntryKey {
  std::string service;
  std::string account;
  friend auto operator<=>(const CredentialEntryKey&, const CredentialEntryKey&) = default;
};

enum class CredentialClaimError {
  kAlreadyClaimed,
  // The registry failed while changing (it could not be locked or grown); it stays unusable for
  // the rest of the process rather than answer from a set it cannot trust.
  kRegistryUnusable,
};

// Removes the key from the process-wide registry, if it is there; reports nothing.
void release_credential_entry(const CredentialEntryKey& key);

// Held while an entry is in use; dropping it frees the entry. Moving hands the claim over, so
// it is released exactly once.
class CredentialEntryClaim {
 public:
  CredentialEntryClaim(CredentialEntryClaim&& other) noexcept
      : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}
  CredentialEntryClaim& operator=(CredentialEntryClaim&& other) noexcept;
  CredentialEntryClaim(const CredentialEntryClaim&) = delete;
  CredentialEntryClaim& operator=(const CredentialEntryClaim&) = delete;
  ~CredentialEntryClaim();

  const CredentialEntryKey& key() const { return key_; }

 private:
  friend std::expected<CredentialEntryClaim, CredentialClaimError> claim_credential_entry(
      std::string_view, std::string_view);
  explicit CredentialEntryClaim(CredentialEntryKey key) : key_(std::move(key)), held_(true) {}
  CredentialEntryKey key_;
  bool held_ = false;
};

// Does not wait: a second claimant of the same service and account fails at once and decides
// itself whether to retry.
std::expected<CredentialEntryClaim, CredentialClaimError> claim_credential_entry(
    std::string_view service, std::string_view account);

}  // namespace nuvra::platform
