// Cross-process exclusive lock files: try and waiting forms, and a guard that releases the
// lock when it goes away. Lock files stay on disk; removing one would let two holders in.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage {

// Holds an exclusive lock on a file. The lock belongs to this object's own open handle: a
// second FileLock on the same file is refused, whether in another process or in this one.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  friend Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);
  friend Result<FileLock> wait_lock_file(const std::filesystem::path& path, bool system_text_only);
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

inline constexpr std::chrono::milliseconds kLockPollInterval{10};

// Creates the lock file (and its folder) when missing and takes the lock at once. Nothing when
// another holder has it; an error text for any other failure (folder, open or lock).
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

// Tries every `poll` until `timeout` has passed; nothing when the lock stayed busy all along.
Result<std::optional<FileLock>> lock_file(const std::filesystem::path& path,
                                          std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds poll = kLockPollInterval);

// Creates the lock file (and its folder) when missing and waits as long as it takes for the
// lock. Errors as try_lock_file's, or the system's text alone when `system_text_only`.
Result<FileLock> wait_lock_file(const std::filesystem::path& path, bool system_text_only = false);

// "<locks root>/<name>"; the name must be a single path segment.
Result<std::filesystem::path> lock_path_in_locks_dir(std::string_view name);
// "<document>.lock", beside the document it guards.
std::filesystem::path lock_path_beside(const std::filesystem::path& document);

}  // namespace nuvra::storage
