// The cloud-auth lock files: the lock folder, the try and waiting file locks, the per-thread
// registry of held paths, and the re-entrant owner lock that serialises cloud account writers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "storage/file_lock.h"
#include "utils/error.h"

namespace nuvra::storage {

inline constexpr std::string_view kCloudAccountBusy = "cloud_account_busy";
inline constexpr std::string_view kCloudAccountLockUnavailable = "cloud_account_lock_unavailable";
inline constexpr std::string_view kCloudAuthLockDirName = "cloud-auth";
inline constexpr std::string_view kCloudAuthOwnerLockName = "owner.lock";
inline constexpr std::string_view kCloudAuthRefreshLockName = "refresh.lock";
inline constexpr std::chrono::milliseconds kCloudAuthOwnerLockWait{5000};
inline constexpr std::chrono::milliseconds kCloudAuthRefreshLockWait{40000};

// <state>/cloud-auth, created with its missing parents. "cloud_account_lock_unavailable" when
// the path is a symbolic link (nothing is created then) or the folder cannot be made.
Result<std::filesystem::path> cloud_auth_lock_dir();

// Owns the open handle that holds the lock; dropping it releases the lock.
class CloudAuthLockGuard {
 public:
  CloudAuthLockGuard() = default;
  explicit CloudAuthLockGuard(FileLock lock) : lock_(std::move(lock)) {}

  bool held() const { return lock_.held(); }
  const std::filesystem::path& path() const { return lock_.path(); }
  FileLock release_handle() { return std::move(lock_); }

 private:
  FileLock lock_;
};

// Does not wait. "cloud_account_busy" while any other handle holds the lock (another process
// or another thread of this one), "cloud_account_lock_unavailable" for any other failure.
Result<CloudAuthLockGuard> try_lock_cloud_auth_file(const std::filesystem::path& path);

// Tries every 10 ms until `wait` has passed, then "cloud_account_busy"; any other failure is
// returned at once.
Result<CloudAuthLockGuard> lock_cloud_auth_file_with_wait(const std::filesystem::path& path,
                                                          std::chrono::milliseconds wait);

// "refresh.lock" after waiting up to `wait` (40 s unless a caller asks otherwise). Not
// re-entrant: a thread that asks twice waits for itself and gets "cloud_account_busy".
Result<CloudAuthLockGuard> acquire_cloud_refresh_lock(
    std::chrono::milliseconds wait = kCloudAuthRefreshLockWait);

// The calling thread's count of holders per lock path.
bool held_cloud_auth_lock_contains(const std::filesystem::path& path);
void held_cloud_auth_lock_enter(const std::filesystem::path& path);
// The path is forgotten when its count reaches zero.
void held_cloud_auth_lock_leave(const std::filesystem::path& path);

namespace detail {
struct HeldLockRegistry;
}

class CloudAuthOwnerLock;

// Granted at once to a thread that already holds it; otherwise waits up to `wait` (5 s unless
// a caller asks otherwise). Errors: "cloud_account_busy", "cloud_account_lock_unavailable".
Result<CloudAuthOwnerLock> acquire_cloud_auth_owner_lock(
    std::chrono::milliseconds wait = kCloudAuthOwnerLockWait);

// As above without waiting: "cloud_account_busy" at once while held elsewhere.
Result<CloudAuthOwnerLock> try_acquire_cloud_auth_owner_lock();

// A hold on "owner.lock" by the thread that took it. Every guard of one thread shares the one
// handle, which closes when the thread's last guard goes, so an inner guard that outlives the
// outer one still keeps the file locked.
class CloudAuthOwnerLock {
 public:
  CloudAuthOwnerLock() = default;
  CloudAuthOwnerLock(CloudAuthOwnerLock&& other) noexcept;
  CloudAuthOwnerLock& operator=(CloudAuthOwnerLock&& other) noexcept;
  CloudAuthOwnerLock(const CloudAuthOwnerLock&) = delete;
  CloudAuthOwnerLock& operator=(const CloudAuthOwnerLock&) = delete;
  ~CloudAuthOwnerLock();

  bool held() const { return registry_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  friend Result<CloudAuthOwnerLock> acquire_cloud_auth_owner_lock(std::chrono::milliseconds);
  friend Result<CloudAuthOwnerLock> try_acquire_cloud_auth_owner_lock();
  CloudAuthOwnerLock(std::shared_ptr<detail::HeldLockRegistry> registry, std::filesystem::path path)
      : registry_(std::move(registry)), path_(std::move(path)) {}

  // The registry of the thread that took the hold, so a guard dropped elsewhere still
  // counts down the right thread.
  std::shared_ptr<detail::HeldLockRegistry> registry_;
  std::filesystem::path path_;
};

}  // namespace nuvra::storage
