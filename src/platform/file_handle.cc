/*
 * Wraps Linux descriptors in an owning handle and reports failures as I/O results built from
 * errno. The static openers pass their descriptor through one helper that turns a negative value
 * into an error, and the handle then closes the descriptor when it is destroyed or assigned over.
 * Streaming reads and writes share the descriptor's file offset, while the whole-file read keeps
 * its own. Attributes come from one conversion of a stat record, whether taken from a handle or
 * from a path. The rename at the end works on paths alone and syncs the target's folder before it
 * reports success.
 */
#include "platform/file_handle.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// Must receive the result of the system call directly, since errno is read here and another call
// in between could change it.
IoResult<FileHandle> opened(int fd) {
  if (fd < 0) return io_fail_errno(errno);
  return FileHandle(fd);
}

EntryAttributes attributes_of(const struct stat& st) {
  EntryAttributes a;
  a.is_directory = S_ISDIR(st.st_mode);
  a.is_reparse_point = S_ISLNK(st.st_mode);
  if (a.is_reparse_point) a.reparse_tag = kReparseTagSymlink;
  return a;
}

}  // namespace

// Each number is padded to 16 hex digits, so texts have equal length: volume 0x801 and file 0x2a
// give "0000000000000801-", then 30 zeros and "2a".
std::string FileIdentity::text() const {
  return fmt::format("{:016x}-{:016x}{:016x}", volume_serial, file_id_high, file_id_low);
}

IoResult<FileHandle> FileHandle::open_entry_no_follow(const fs::path& path) {
  // O_PATH together with O_NOFOLLOW yields a handle on the link itself. Such a handle serves fstat
  // but cannot read or write content.
  return opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

IoResult<FileHandle> FileHandle::open_directory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return io_fail(IoError::os(win32::kAccessDenied));
  return opened(fd);
}

IoResult<FileHandle> FileHandle::open_read(const fs::path& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

IoResult<FileHandle> FileHandle::create_new(const fs::path& path) {
  // O_EXCL makes the check for the name and the creation one step, so two callers cannot both
  // create the file.
  return opened(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

IoResult<FileHandle> FileHandle::open_append(const fs::path& path) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
}

IoResult<FileHandle> FileHandle::standard_stream(int which) {
  // Duplicates onto the lowest free descriptor from 3 up, so closing this handle leaves the
  // standard stream open.
  return opened(::fcntl(which, F_DUPFD_CLOEXEC, 3));
}

IoResult<std::size_t> FileHandle::read_some(char* out, std::size_t size) {
  // Only an interrupted call is repeated; a short read is returned as it is. A `size` of 0 also
  // gives 0, which then does not mean the end.
  for (;;) {
    const ssize_t n = ::read(fd_, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_fail_errno(errno);
  }
}

IoStatus FileHandle::read_exact(char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Short reads add up: for 10 bytes, a read of 4 is followed by a request for 6. When the end
    // comes first, the bytes read so far are already in `out` and consumed.
    NUVRA_TRY_LET(std::size_t n, read_some(out + done, size - done));
    if (n == 0) {
      return io_fail(
          IoError::with_message(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    done += n;
  }
  return io_ok();
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the handle empty, so a second close or the destructor does nothing.
  fd_ = -1;
}

IoResult<EntryAttributes> FileHandle::attributes() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_fail_errno(errno);
  return attributes_of(st);
}

IoResult<FileIdentity> FileHandle::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_fail_errno(errno);
  // The inode number fits the low half, so the high half stays 0. The link count takes part in ==,
  // so identities of one file taken before and after a hard link is added differ.
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), 0,
                      static_cast<std::uint64_t>(st.st_ino),
                      S_ISDIR(st.st_mode) ? 1u : static_cast<std::uint32_t>(st.st_nlink)};
}

IoResult<std::uint64_t> FileHandle::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_fail_errno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

IoStatus FileHandle::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return io_fail_errno(errno);
  return io_ok();
}

IoStatus FileHandle::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the bytes; the next round continues after them.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail_errno(errno);
    if (n == 0) return io_fail_kind(IoErrorKind::kWriteZero);
    done += static_cast<std::size_t>(n);
  }
  return io_ok();
}

IoResult<std::string> FileHandle::read_all(std::size_t limit) const {
  std::string out;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the shared offset alone, so the read starts at 0 whatever was read before. It
    // needs a seekable file; a pipe fails.
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail_errno(errno);
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
    // Checked after each block: exactly `limit` bytes pass, and the buffer can exceed the limit by
    // at most one block before the refusal.
    if (out.size() > limit) return io_fail_other("file too large");
  }
}

IoStatus FileHandle::flush() {
  if (::fsync(fd_) != 0) return io_fail_errno(errno);
  return io_ok();
}

IoStatus FileHandle::delete_child(std::string_view name) const {
  // A string_view need not end in a null character, which unlinkat requires.
  const std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) return io_fail_errno(errno);
  return io_ok();
}

IoResult<EntryAttributes> entry_attributes_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_fail_errno(errno);
  return attributes_of(st);
}

IoStatus rename_write_through(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) !=
      0) {
    // A file system without the no-replace move: a hard link never replaces either.
    if (errno != EINVAL && errno != ENOSYS) return io_fail_errno(errno);
    // link fails when `to` exists, which keeps the no-replace rule. Both names exist until the
    // unlink, and stay if it fails.
    if (::link(from.c_str(), to.c_str()) != 0) return io_fail_errno(errno);
    if (::unlink(from.c_str()) != 0) return io_fail_errno(errno);
  }
  const int file = ::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file >= 0) {
    ::fsync(file);
    ::close(file);
  }
  // The new name is an entry of the folder, so the folder needs its own fsync. An error from here
  // on comes after the move has taken place.
  const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return io_fail_errno(errno);
  const int rc = ::fsync(dir);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(dir);
  if (rc != 0) return io_fail_errno(err);
  return io_ok();
}

}  // namespace nuvra::platform
