// Generic credentials of the Windows Credential Manager, as the stand-in keeps them for the
// current user under <standin>/credential-store/ (folders 0700, files 0600):
//   store.key                    32 random bytes that seal every entry (created once)
//   entries/<sha256(T)>.cred     one entry per target name T: the credential's fields, and its
//                                blob (UTF-16LE, as Windows holds it) sealed with AES-256-GCM
//                                under the store key with T as associated data
// A plain file per entry would keep every secret in the clear; libsecret needs a session bus
// and an unlocked keyring, which CI and a head-less desktop lack; the kernel keyring is gone at
// reboot. Entries are replaced through a temporary file, a flush and a rename.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::platform {

// The client's failure kinds (CredReadW/CredWriteW/CredDeleteW: ERROR_NOT_FOUND is no entry,
// ERROR_NO_SUCH_LOGON_SESSION no storage access, any other error a platform failure, a blob
// that is not UTF-16 a bad encoding).
enum class CredentialStoreError {
  kNoEntry,
  kPlatformFailure,
  kNoStorageAccess,
  kBadEncoding,
  kAmbiguousEntry,
  kInvalidAttribute,
};

template <class T>
using CredentialResult = std::expected<T, CredentialStoreError>;

inline constexpr int kCredTypeGeneric = 1;
inline constexpr int kCredPersistEnterprise = 3;

// One generic credential: TargetName "<account>.<service>", UserName the account.
class CredentialEntry {
 public:
  // Checks the attributes (an empty or over-long target or user name is an invalid attribute);
  // touches nothing on disk.
  static CredentialResult<CredentialEntry> open(std::string_view service, std::string_view account);

  const std::string& target_name() const { return target_name_; }
  const std::string& user_name() const { return user_name_; }

  // The blob decoded from UTF-16LE into UTF-8 text.
  CredentialResult<std::string> get_secret_text() const;
  // Creates or replaces the entry (type generic, persist enterprise) with the text as its blob.
  CredentialResult<void> set_secret_text(std::string_view text) const;
  // A missing entry is no entry.
  CredentialResult<void> delete_credential() const;

 private:
  CredentialEntry(std::string target, std::string user)
      : target_name_(std::move(target)), user_name_(std::move(user)) {}
  std::string target_name_;
  std::string user_name_;
};

// Test hooks: a failure an operation answers instead of touching the store, and a delay before
// every read (a store that hangs).
enum class CredentialOperation { kRead, kWrite, kDelete };
struct CredentialStoreFaults {
  std::function<std::optional<CredentialStoreError>(CredentialOperation, std::string_view target)>
      fail;
  std::chrono::milliseconds read_delay{0};
};
// Installs the hooks for the whole process (nothing: none).
void set_credential_store_faults_for_testing(std::optional<CredentialStoreFaults> faults);
// Stores raw blob bytes for the entry (which need not be UTF-16), for bad-encoding cases.
Status write_raw_credential_blob_for_testing(std::string_view service, std::string_view account,
                                             std::string_view blob);

}  // namespace nuvra::platform
