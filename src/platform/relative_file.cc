/*
 * Walks and changes a folder tree one name at a time, starting from handles that are already open.
 * A caller begins with open_file_system_root, goes down with open_relative and passes each handle
 * it gets to the next step. Creating, renaming, swapping and deleting take a folder handle and a
 * single name, which single_name checks before the kernel sees it, and their failures go through
 * fail_relative. For an object already held, final_volume_path gives a path that open_final_path
 * can open, while reopen_file and set_file_times reach it through /proc/self/fd and so need /proc
 * mounted.
 */
#include "platform/relative_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace nuvra::platform {

namespace {

// What would break confinement is refused as Windows refuses a reparse point on the way.
std::unexpected<IoError> fail_relative(int err) {
  // In openat2, ELOOP means a link was met, EXDEV that the path would leave the folder or cross a
  // mount, and EAGAIN that the kernel could not rule out an escape during a concurrent rename. A
  // rename between two mounts also gives EXDEV and ends here as permission denied.
  if (err == ELOOP || err == EXDEV || err == EAGAIN)
    return io_fail_kind(IoErrorKind::kPermissionDenied);
  return io_fail_errno(err);
}

bool single_name(std::string_view name) {
  // A slash would make several steps out of one. A NUL is refused because the calls take C
  // strings: "a\0b" would act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::int64_t nanos(const statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

timespec time_of(std::int64_t ns) {
  // UTIME_OMIT tells utimensat to leave that time alone. Otherwise the value is split:
  // 1'500'000'000 becomes 1 second and 500'000'000 nanoseconds.
  if (ns < 0) return timespec{0, UTIME_OMIT};
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The open(2) access bits of each kind of access.
int access_flags(RelativeAccess access) {
  switch (access) {
    case RelativeAccess::kAttributes:
      // O_PATH needs no read right on the object itself, but the handle cannot be read or written.
      return O_PATH;
    case RelativeAccess::kRead:
      return O_RDONLY;
    case RelativeAccess::kWrite:
      return O_WRONLY;
    case RelativeAccess::kReadWrite:
      return O_RDWR;
  }
  return O_PATH;
}

}  // namespace

IoResult<FileHandle> open_relative(const FileHandle& folder, std::string_view name,
                                   const RelativeOpen& how) {
  if (!single_name(name)) return io_fail_kind(IoErrorKind::kPermissionDenied);
  open_how o{};
  std::uint64_t flags = O_CLOEXEC | O_NOFOLLOW;
  flags |= access_flags(how.access);
  if (how.append) flags |= O_APPEND;
  // A link opened for its attributes comes back as itself, for the caller to refuse; asking
  // for a folder there would turn it into "not a directory".
  const bool path_only = how.access == RelativeAccess::kAttributes && !how.create;
  if (how.kind == RelativeKind::kDirectory && !path_only) flags |= O_DIRECTORY;
  if (how.create) {
    // O_PATH cannot be combined with creating. With it cleared, an attributes-only request creates
    // the file and holds it read-only, since O_RDONLY is 0.
    flags &= ~static_cast<std::uint64_t>(O_PATH);
    // O_EXCL makes a taken name fail, even when it is a link that points nowhere.
    flags |= O_CREAT | O_EXCL;
    // Set only when creating: openat2 rejects a non-zero mode without O_CREAT as invalid.
    o.mode = how.mode;
  }
  o.flags = flags;
  o.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  if (how.same_mount) o.resolve |= RESOLVE_NO_XDEV;
  const std::string text(name);
  long fd;
  // A signal can interrupt the open before it takes effect, so it is simply tried again.
  do {
    fd = ::syscall(SYS_openat2, folder.fd(), text.c_str(), &o, sizeof o);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_relative(errno);
  FileHandle handle(static_cast<int>(fd));
  // The kind is read from the opened descriptor and not from the name, so a rename in between
  // cannot change what is being judged.
  if (how.kind != RelativeKind::kAny) {
    struct stat st {};
    if (::fstat(handle.fd(), &st) != 0) return io_fail_errno(errno);
    // kFile rules out folders only; a pipe, a device or a link opened for its attributes passes
    // this test.
    if (how.kind == RelativeKind::kFile && S_ISDIR(st.st_mode))
      return io_fail(IoError::os(win32::kAccessDenied));
    // A link gets through here so that the caller can recognise it with entry_status; this happens
    // only for an attributes-only open, the one case without O_DIRECTORY.
    if (how.kind == RelativeKind::kDirectory && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
      return io_fail(IoError::os(win32::kDirectory));
  }
  return handle;
}

IoResult<FileHandle> open_file_system_root() {
  // An O_PATH handle is enough to resolve names from, but the folder cannot be listed through it.
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_fail_errno(errno);
  return FileHandle(fd);
}

IoStatus make_directory_relative(const FileHandle& folder, std::string_view name) {
  if (!single_name(name)) return io_fail_kind(IoErrorKind::kPermissionDenied);
  // The umask can narrow 0700 further. No handle is returned, so the caller opens the new folder
  // with open_relative.
  if (::mkdirat(folder.fd(), std::string(name).c_str(), 0700) != 0) return fail_relative(errno);
  return io_ok();
}

IoResult<EntryStatus> entry_status(const FileHandle& handle) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, which also works for
  // O_PATH handles and for a link held as itself.
  if (::statx(handle.fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0)
    return io_fail_errno(errno);
  EntryStatus out;
  const bool dir = S_ISDIR(sx.stx_mode);
  // The same number as st_dev, which the rest of the stand-ins use as the volume serial.
  out.identity.volume_serial =
      static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.identity.file_id_high = 0;
  out.identity.file_id_low = sx.stx_ino;
  // On many Linux file systems a folder's link count grows with its subfolders, so folders are
  // given a fixed 1.
  out.identity.links = dir ? 1u : sx.stx_nlink;
  out.is_directory = dir;
  out.is_reparse_point = S_ISLNK(sx.stx_mode);
  // Read-only means that no one has a write bit: 0444 & 0222 is 0, while 0644 leaves 0200.
  out.read_only = (sx.stx_mode & 0222) == 0;
  out.size = sx.stx_size;
  // Keeps the permission, set-id and sticky bits and drops the file type, which the two flags
  // above express.
  out.mode = sx.stx_mode & 07777;
  out.owner = sx.stx_uid;
  out.group = sx.stx_gid;
  // Not every file system records a birth time; the mask says whether it was filled in, and the
  // time of the last status change stands in otherwise.
  out.created_ns = (sx.stx_mask & STATX_BTIME) ? nanos(sx.stx_btime) : nanos(sx.stx_ctime);
  out.accessed_ns = nanos(sx.stx_atime);
  out.written_ns = nanos(sx.stx_mtime);
  return out;
}

IoStatus rename_relative(const FileHandle& from_folder, std::string_view from_name,
                         const FileHandle& to_folder, std::string_view to_name) {
  if (!single_name(from_name) || !single_name(to_name))
    return io_fail_kind(IoErrorKind::kPermissionDenied);
  // The kernel checks the target and renames in one step, so a file that appears at the last
  // moment is not overwritten; the call fails with "exists" instead.
  if (::renameat2(from_folder.fd(), std::string(from_name).c_str(), to_folder.fd(),
                  std::string(to_name).c_str(), RENAME_NOREPLACE) != 0)
    return fail_relative(errno);
  return io_ok();
}

IoStatus exchange_relative(const FileHandle& a_folder, std::string_view a_name,
                           const FileHandle& b_folder, std::string_view b_name) {
  if (!single_name(a_name) || !single_name(b_name))
    return io_fail_kind(IoErrorKind::kPermissionDenied);
  // Both names must exist, and at no moment is either of them missing.
  if (::renameat2(a_folder.fd(), std::string(a_name).c_str(), b_folder.fd(),
                  std::string(b_name).c_str(), RENAME_EXCHANGE) != 0)
    return fail_relative(errno);
  return io_ok();
}

IoStatus unlink_relative(const FileHandle& folder, std::string_view name) {
  if (!single_name(name)) return io_fail_kind(IoErrorKind::kPermissionDenied);
  // Without AT_REMOVEDIR the kernel refuses folders. A link is removed itself, not its target.
  if (::unlinkat(folder.fd(), std::string(name).c_str(), 0) != 0) return fail_relative(errno);
  return io_ok();
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) are skipped, so each character counts once, at its first byte.
    // A first byte from 0xF0 starts a four-byte character, which needs a surrogate pair: "a", a
    // two-byte letter and an emoji are 7 bytes but 1 + 1 + 2 = 4 units.
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

IoResult<std::string> final_volume_path(const FileHandle& handle) {
  const std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
  // Room for the largest answer Windows gives; a longer one is cut and refused below.
  std::string out(4 * kFinalPathUnits, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n < 0) return io_fail_errno(errno);
  // readlink returns a length and writes no terminator, so the buffer is cut to what was filled.
  out.resize(static_cast<std::size_t>(n));
  // Only a path on the volume names the object: not "pipe:[..]", nor the old name of an
  // object already deleted (the kernel adds " (deleted)" to it).
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0) return io_fail_errno(errno);
  if (out.empty() || out.front() != '/' || st.st_nlink == 0)
    return io_fail(IoError::os(win32::kFileNotFound));
  // The limit is measured in UTF-16 units and not in bytes: 32,767 units pass, 32,768 do not.
  if (utf16_units(out) >= kFinalPathUnits) return io_fail(IoError::os(win32::kFilenameExcedRange));
  return out;
}

IoResult<FileHandle> open_final_path(std::string_view path) {
  // Only absolute paths are taken, so the AT_FDCWD below never brings in the current folder.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return io_fail(IoError::os(win32::kInvalidName));
  open_how o{};
  // With O_PATH and O_NOFOLLOW together, a link as the last name is returned as itself even under
  // RESOLVE_NO_SYMLINKS; a link earlier in the path still fails. Mounts may be crossed, as the
  // path starts at the root.
  o.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  o.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string text(path);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &o, sizeof o);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_relative(errno);
  return FileHandle(static_cast<int>(fd));
}

IoResult<FileHandle> reopen_file(const FileHandle& handle, RelativeAccess access) {
  // O_NONBLOCK keeps the open from hanging, for example on a pipe that has no writer.
  int flags = O_CLOEXEC | O_NONBLOCK;
  flags |= access_flags(access);
  struct stat before {};
  if (::fstat(handle.fd(), &before) != 0) return io_fail_errno(errno);
  // A link held as itself has nothing to reopen for reading: following it would leave it.
  if (S_ISLNK(before.st_mode) && access != RelativeAccess::kAttributes)
    return io_fail_kind(IoErrorKind::kPermissionDenied);
  const std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
  int fd;
  do {
    // The /proc entry is itself a link that has to be followed, so O_NOFOLLOW must not be added
    // here.
    fd = ::open(link.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_fail_errno(errno);
  FileHandle again(fd);
  struct stat after {};
  if (::fstat(fd, &after) != 0) return io_fail_errno(errno);
  // Device and inode together identify the object; a mismatch means something else was opened, and
  // it is refused.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return io_fail_kind(IoErrorKind::kPermissionDenied);
  // Reads block again once the object is known to be what it was.
  if (access != RelativeAccess::kAttributes)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return again;
}

IoStatus set_file_times(const FileHandle& handle, std::int64_t accessed_ns,
                        std::int64_t written_ns) {
  // The order is fixed by utimensat: access time first, then write time.
  const timespec times[2] = {time_of(accessed_ns), time_of(written_ns)};
  // Through the descriptor's own name, which also serves a handle opened for attributes only.
  const std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
  // Flags of 0 follow the /proc link, so the times land on the object and not on the entry.
  if (::utimensat(AT_FDCWD, link.c_str(), times, 0) != 0) return io_fail_errno(errno);
  return io_ok();
}

IoResult<VolumeSpace> disk_free_space(std::string_view folder_path) {
  struct statvfs sv {};
  if (::statvfs(std::string(folder_path).c_str(), &sv) != 0) return io_fail_errno(errno);
  // Block counts are in units of f_frsize: 1,000 blocks of 4,096 bytes are 4,096,000 bytes.
  // f_bfree includes blocks reserved for privileged users, and f_bavail leaves them out.
  return VolumeSpace{static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize,
                     static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize,
                     static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize};
}

}  // namespace nuvra::platform
