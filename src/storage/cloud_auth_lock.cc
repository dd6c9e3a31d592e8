// The cloud-auth lock files over flock(2) lock files: each open handle is its own holder, so
// another thread of this process is refused like another process, and only the per-thread
// registry lets a thread take the owner lock again.
#include "storage/cloud_auth_lock.h"

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "storage_plane/roots.h"

namespace nuvra::storage {

namespace fs = std::filesystem;

namespace detail {

// One thread's held paths. The mutex is only for a guard dropped on another thread; the
// owning thread never waits on it for long.
struct HeldLockRegistry {
  struct Entry {
    std::size_t holders = 0;
    // The shared handle of the owner lock; empty for paths entered by count alone.
    FileLock handle;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;

  bool contains(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    return it != entries.end() && it->second.holders > 0;
  }
  void enter(const std::string& key, std::optional<FileLock> handle = std::nullopt) {
    std::lock_guard lock(mutex);
    Entry& entry = entries[key];
    ++entry.holders;
    if (handle) entry.handle = std::move(*handle);
  }
  void leave(const std::string& key) {
    FileLock closing;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(key);
      if (it == entries.end()) return;
      if (it->second.holders > 1) {
        --it->second.holders;
        return;
      }
      closing = std::move(it->second.handle);
      entries.erase(it);
    }
    // `closing` releases the file here, outside the registry's mutex.
  }
};

}  // namespace detail

namespace {

using detail::HeldLockRegistry;

const std::shared_ptr<HeldLockRegistry>& this_thread_registry() {
  thread_local const std::shared_ptr<HeldLockRegistry> registry =
      std::make_shared<HeldLockRegistry>();
  return registry;
}

std::string registry_key(const fs::path& path) { return path.string(); }

Result<fs::path> owner_lock_path() {
  fs::path dir;
  NUVRA_TRY_ASSIGN(dir, cloud_auth_lock_dir());
  return dir / std::string(kCloudAuthOwnerLockName);
}

}  // namespace

Result<fs::path> cloud_auth_lock_dir() {
  const fs::path dir = storage_plane::state_dir() / std::string(kCloudAuthLockDirName);
  std::error_code ec;
  // A link could point the lock anywhere, and two programs could then lock different files.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    return fail(std::string(kCloudAccountLockUnavailable));
  }
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(fs::symlink_status(dir, ec))) {
    return fail(std::string(kCloudAccountLockUnavailable));
  }
  return dir;
}

Result<CloudAuthLockGuard> try_lock_cloud_auth_file(const fs::path& path) {
  auto lock = try_lock_file(path);
  if (!lock) return fail(std::string(kCloudAccountLockUnavailable));
  if (!*lock) return fail(std::string(kCloudAccountBusy));
  return CloudAuthLockGuard(std::move(**lock));
}

Result<CloudAuthLockGuard> lock_cloud_auth_file_with_wait(const fs::path& path,
                                                          std::chrono::milliseconds wait) {
  auto lock = lock_file(path, wait, kLockPollInterval);
  if (!lock) return fail(std::string(kCloudAccountLockUnavailable));
  if (!*lock) return fail(std::string(kCloudAccountBusy));
  return CloudAuthLockGuard(std::move(**lock));
}

Result<CloudAuthLockGuard> acquire_cloud_refresh_lock(std::chrono::milliseconds wait) {
  fs::path dir;
  NUVRA_TRY_ASSIGN(dir, cloud_auth_lock_dir());
  return lock_cloud_auth_file_with_wait(dir / std::string(kCloudAuthRefreshLockName), wait);
}

bool held_cloud_auth_lock_contains(const fs::path& path) {
  return this_thread_registry()->contains(registry_key(path));
}

void held_cloud_auth_lock_enter(const fs::path& path) {
  this_thread_registry()->enter(registry_key(path));
}

void held_cloud_auth_lock_leave(const fs::path& path) {
  this_thread_registry()->leave(registry_key(path));
}

CloudAuthOwnerLock::CloudAuthOwnerLock(CloudAuthOwnerLock&& other) noexcept
    : registry_(std::move(other.registry_)), path_(std::move(other.path_)) {
  other.registry_.reset();
}

CloudAuthOwnerLock& CloudAuthOwnerLock::operator=(CloudAuthOwnerLock&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    other.registry_.reset();
    path_ = std::move(other.path_);
  }
  return *this;
}

CloudAuthOwnerLock::~CloudAuthOwnerLock() { release(); }

void CloudAuthOwnerLock::release() {
  if (!registry_) return;
  registry_->leave(registry_key(path_));
  registry_.reset();
}

namespace {

// Both entry points: the folder first (its error is returned), then the thread's own hold,
// then the file. `wait` absent means do not wait.
Result<std::pair<std::shared_ptr<HeldLockRegistry>, fs::path>> take_owner_lock(
    std::optional<std::chrono::milliseconds> wait) {
  fs::path path;
  NUVRA_TRY_ASSIGN(path, owner_lock_path());
  const std::shared_ptr<HeldLockRegistry>& registry = this_thread_registry();
  const std::string key = registry_key(path);
  if (registry->contains(key)) {
    registry->enter(key);
    return std::pair{registry, path};
  }
  // Only this thread adds to its registry, so nothing can enter the path while we wait.
  CloudAuthLockGuard guard;
  NUVRA_TRY_ASSIGN(
      guard, wait ? lock_cloud_auth_file_with_wait(path, *wait) : try_lock_cloud_auth_file(path));
  registry->enter(key, guard.release_handle());
  return std::pair{registry, path};
}

}  // namespace

Result<CloudAuthOwnerLock> acquire_cloud_auth_owner_lock(std::chrono::milliseconds wait) {
  std::pair<std::shared_ptr<HeldLockRegistry>, fs::path> hold;
  NUVRA_TRY_ASSIGN(hold, take_owner_lock(wait));
  return CloudAuthOwnerLock(std::move(hold.first), std::move(hold.second));
}

Result<CloudAuthOwnerLock> try_acquire_cloud_auth_owner_lock() {
  std::pair<std::shared_ptr<HeldLockRegistry>, fs::path> hold;
  NUVRA_TRY_ASSIGN(hold, take_owner_lock(std::nullopt));
  return CloudAuthOwnerLock(std::move(hold.first), std::move(hold.second));
}

}  // namespace nuvra::storage
