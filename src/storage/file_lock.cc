// Lock files over flock(2): the lock belongs to the open file description, so two handles in
// one process exclude each other just as two processes do.
#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "storage/atomic_file.h"
#include "storage/data_root_guard.h"
#include "storage_plane/roots.h"

namespace nuvra::storage {

namespace {

std::string errno_message() { return std::error_code(errno, std::system_category()).message(); }

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  // Closing the only handle drops the lock; the explicit unlock covers a handle inherited by a
  // child that is still running.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

namespace {

// The lock file opened (and its folder and the file created when missing). The folder is
// looked at only when the open finds it missing: locks are taken on every load and read.
Result<int> open_lock_file(const std::filesystem::path& path, bool system_text_only = false) {
  NUVRA_TRY(check_data_root(path));
  auto open = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); };
  int fd = open();
  const bool no_folder = fd < 0 && (errno == ENOENT || errno == ENOTDIR);
  if (no_folder && path.has_parent_path()) {
    const std::filesystem::path folder = path.parent_path();
    NUVRA_TRY(check_data_root(path));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec && system_text_only) return fail(ec.message());
    if (ec) return fail("create lock folder {} failed: {}", folder.string(), ec.message());
    fd = open();
  }
  if (fd < 0 && system_text_only) return fail(errno_message());
  if (fd < 0) return fail("open lock file {} failed: {}", path.string(), errno_message());
  return fd;
}

}  // namespace

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
  NUVRA_TRY_LET(int fd, open_lock_file(path));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return std::optional<FileLock>(FileLock(fd, path));
    }
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<FileLock>();
    return fail("lock file {} failed: {}", path.string(),
                std::error_code(error, std::system_category()).message());
  }
}

Result<FileLock> wait_lock_file(const std::filesystem::path& path, bool system_text_only) {
  NUVRA_TRY_LET(int fd, open_lock_file(path, system_text_only));
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return FileLock(fd, path);
    if (errno == EINTR) continue;
    const std::string message = errno_message();
    ::close(fd);
    if (system_text_only) return fail(message);
    return fail("lock file {} failed: {}", path.string(), message);
  }
}

Result<std::optional<FileLock>> lock_file(const std::filesystem::path& path,
                                          std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<FileLock> lock;
    NUVRA_TRY_ASSIGN(lock, try_lock_file(path));
    if (lock) return lock;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<FileLock>();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

Result<std::filesystem::path> lock_path_in_locks_dir(std::string_view name) {
  NUVRA_TRY(validate_path_segment(name, "lock file name"));
  return storage_plane::locks_dir() / std::string(name);
}

std::filesystem::path lock_path_beside(const std::filesystem::path& document) {
  std::filesystem::path lock = document;
  lock += ".lock";
  return lock;
}

}  // namespace nuvra::storage
