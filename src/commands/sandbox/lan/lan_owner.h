// The cloud account that LAN work belongs to, and the checks that stop the work once another
// account (or none) is signed in on this desktop. The owner lock is only tried, never waited
// for, so a check never queues behind a sign-in: a busy moment is
// "lan_owner_verification_unavailable", which callers retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/file_handle.h"
#include "storage/cloud_auth_lock.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

inline constexpr std::string_view kLanOwnerUnavailable = "lan_owner_verification_unavailable";

struct LanOwner {
  std::string owner_login_generation;
  std::string account_id;
  std::string device_id;
  friend bool operator==(const LanOwner&, const LanOwner&) = default;
};

// Under the owner lock: "lan_account_changed" without a file or with another signed-in owner,
// "lan_owner_verification_unavailable" when the lock is busy or the file does not read.
Status verify_lan_owner_held(const LanOwner& owner);

// Runs `step` only after a successful check, with the owner lock still held.
template <class Step>
auto with_verified_lan_owner(const LanOwner& owner, Step&& step) -> std::invoke_result_t<Step> {
  auto lock = storage::try_acquire_cloud_auth_owner_lock();
  if (!lock) return fail(std::string(kLanOwnerUnavailable));
  if (auto checked = verify_lan_owner_held(owner); !checked) return std::unexpected(checked.error());
  auto result = step();
  if (!result && result.error().text() == "cloud_login_verification_unavailable") {
    return fail(std::string(kLanOwnerUnavailable));
  }
  return result;
}

Status verify_lan_owner(const LanOwner& owner);

// "lan_lease_expired" once the current UTC second reaches `expires_at`.
Status check_lan_lease_expiry(std::int64_t expires_at);

// Retries a busy check every 60 ms until `limit` has passed; the lease, when given, is checked
// before each try.
Status wait_for_lan_owner(std::chrono::milliseconds limit, std::optional<std::int64_t> expires_at,
                          const LanOwner& owner);

// Seconds since the Unix epoch by the system clock.
std::int64_t unix_now();

// Whether `root` still names the directory held open by `held`.
bool same_project_directory(const std::filesystem::path& root, const platform::FileHandle& held);

}  // namespace nuvra::commands::sandbox
