// File security stand-ins over open descriptors, fstat and OFD locks.
#include "platform/file_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nuvra::platform {

namespace {

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

ObjectInfo info_of(const struct stat& st) {
  return ObjectInfo{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
}

// Sets or clears a lock over the whole file, depending on `type`. The zeroed struct matters: open
// file description locks require l_pid to be 0.
Status whole_file_lock(const FileHandle& handle, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far it grows
  // Waits in the kernel; a signal only restarts the wait. A write lock needs a descriptor open for
  // writing, so a handle opened with O_PATH or for reading fails here.
  while (::fcntl(handle.fd(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return ok();
}

}  // namespace

Result<FileHandle> open_no_follow(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  return FileHandle(fd);
}

Result<FileHandle> open_read_no_follow(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  return FileHandle(fd);
}

Result<FileHandle> open_read_write_no_follow(const std::filesystem::path& path) {
  // The mode applies only to a file created by this call; an existing one keeps its mode and
  // content.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return FileHandle(fd);
  // O_NOFOLLOW reports a final link as ELOOP; other errors go to the caller.
  if (errno != ELOOP) return fail(errno_text(errno));
  // A link at the end: open the link itself, as opening a reparse point would.
  return open_no_follow(path);
}

// Describes the object that was opened, even if its path has since come to name another one;
// path_info_no_follow looks the name up anew.
Result<ObjectInfo> handle_info(const FileHandle& handle) {
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0) return fail(errno_text(errno));
  return info_of(st);
}

Result<ObjectInfo> path_info_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  return info_of(st);
}

Result<ObjectSecurity> handle_security(const FileHandle& handle) {
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0) return fail(errno_text(errno));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
  // becomes 0600.
  return ObjectSecurity{st.st_uid, st.st_mode & 07777};
}

uid_t current_user() { return ::geteuid(); }

Status lock_whole_file_exclusive(const FileHandle& handle) {
  return whole_file_lock(handle, F_WRLCK);
}
Status unlock_whole_file(const FileHandle& handle) { return whole_file_lock(handle, F_UNLCK); }

}  // namespace nuvra::platform
