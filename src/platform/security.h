// Accounts, tokens and security descriptors. Stand-in: an account SID "S-1-5-21-a-b-c-<uid>"
// names the uid of its last sub-authority (a, b and c come from the machine id); LocalSystem
// and the built-in Administrators are the service's own uid; a token is elevated only with
// NUVRA_STANDIN_ELEVATED=1, never because of uid 0. A protected DACL applied to a file becomes
// its owner, group and mode bits; impersonation sets the calling thread's fsuid and fsgid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"
#include "platform/wait.h"

namespace nuvra::platform {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// The account SID of the current user (effective uid).
std::string current_user_sid();
// The account SID of a uid on this machine.
std::string account_sid_of_uid(std::uint32_t uid);
// The uid an "S-1-5-21-..." SID names: its last sub-authority; nothing for another SID.
std::optional<std::uint32_t> uid_of_account_sid(std::string_view sid);
// The primary group of a uid (the uid itself when the account database has no entry).
std::uint32_t primary_group_of_uid(std::uint32_t uid);

// TokenElevation of the current process.
IoResult<bool> current_token_elevated();

struct AccessEntry {
  bool allow = true;
  std::string flags;  // "OICI", ...
  std::uint32_t mask = 0;
  std::string sid;  // "SY", "BA", or a SID text
};

struct SecurityDescriptor {
  bool has_dacl = false;
  bool dacl_protected = false;
  std::vector<AccessEntry> dacl;
  // The mandatory label's integrity ("ME"), when the SACL holds one.
  std::optional<std::string> integrity_label;
};

// Converts SDDL text with revision 1 (the subset of D: and S: entries the system writes);
// invalid text is ERROR_INVALID_PARAMETER.
IoResult<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl);

// The owner, group and mode bits that stand for a DACL: SY and BA are the service's own uid
// (full control is the owner's bits), an account SID is the primary group of that account;
// "other" gets nothing.
struct FileProtection {
  std::uint32_t owner_uid = 0;
  std::uint32_t group_gid = 0;
  std::uint32_t mode = 0;
};
FileProtection protection_of(const SecurityDescriptor& descriptor, bool is_folder);

// Sets the DACL (protected) on an open entry: its owner, group and mode.
IoStatus set_protected_dacl(NativeHandle entry, const SecurityDescriptor& descriptor,
                            bool is_folder);

// The calling thread acts with another account's file-system identity until the scope ends;
// leaving it always restores the thread's own identity, or the process ends at once.
class ThreadImpersonation {
 public:
  static IoResult<ThreadImpersonation> begin(std::uint32_t uid, std::uint32_t gid);
  ThreadImpersonation(ThreadImpersonation&& other) noexcept : active_(other.active_) {
    other.active_ = false;
  }
  ThreadImpersonation(const ThreadImpersonation&) = delete;
  ThreadImpersonation& operator=(const ThreadImpersonation&) = delete;
  ThreadImpersonation& operator=(ThreadImpersonation&&) = delete;
  ~ThreadImpersonation();

 private:
  ThreadImpersonation() = default;
  bool active_ = false;
};

// The file-system uid the calling thread acts with now.
std::uint32_t current_thread_fsuid();

}  // namespace nuvra::platform
