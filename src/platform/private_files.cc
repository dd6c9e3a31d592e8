// Owner-only files and folders over open(2) with O_NOFOLLOW, fchmod and fsync.
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/ids.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

std::string errno_text(int error = errno) {
  return std::error_code(error, std::system_category()).message();
}

// Tightens a folder or file of ours that group or others may use; `tightened` tells whether
// it was wider.
Status tighten(int fd, bool* tightened = nullptr) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_text());
  if ((info.st_mode & 077) == 0) return ok();
  if (info.st_uid != ::geteuid()) return ok();
  // Only group and others lose access; the owner keeps what it had.
  if (::fchmod(fd, info.st_mode & 07700) != 0) return fail(errno_text());
  if (tightened) *tightened = true;
  return ok();
}

}  // namespace

Status ensure_private_directory(const fs::path& dir, bool* changed) {
  if (changed) *changed = false;
  auto open_dir = [&] {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  // Most calls find the folder there: the walk up for missing ones runs only when it is not.
  int fd = open_dir();
  if (fd < 0 && errno == ENOENT) {
    // The missing folders from the outermost down, each created owner-only.
    std::vector<fs::path> missing;
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
      struct stat info {};
      if (::lstat(at.c_str(), &info) == 0) break;
      if (errno != ENOENT) return fail(errno_text());
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), kPrivateDir) != 0 && errno != EEXIST) return fail(errno_text());
    }
    if (changed && !missing.empty()) *changed = true;
    fd = open_dir();
  }
  if (fd < 0) {
    // A folder the user linked in place is theirs to set up: used as it is.
    struct stat info {};
    if (errno == ELOOP && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // Its own mode says nothing about the folders above it.
      if (changed) *changed = true;
      return ok();
    }
    return fail(errno_text());
  }
  FileHandle handle(fd);
  return tighten(handle.fd(), changed);
}

Status restrict_to_user(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return ok();
    return fail(errno_text());
  }
  if (S_ISLNK(info.st_mode) || (info.st_mode & 077) == 0 || info.st_uid != ::geteuid()) {
    return ok();
  }
  if (::chmod(path.c_str(), info.st_mode & 07700) != 0) return fail(errno_text());
  return ok();
}

Result<FileHandle> create_private_file(const fs::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return fail(errno_text());
  FileHandle handle(fd);
  // The umask may have cleared bits but never adds any; group and others stay out.
  return handle;
}

Status write_all_and_sync(const FileHandle& file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) return fail(errno_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd()) != 0) return fail(errno_text());
  return ok();
}

Status sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  FileHandle handle(fd);
  if (::fsync(handle.fd()) != 0) return fail(errno_text());
  return ok();
}

Result<std::optional<std::string>> read_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text());
  }
  FileHandle handle(fd);
  struct stat info {};
  if (::fstat(handle.fd(), &info) != 0) return fail(errno_text());
  if (!S_ISREG(info.st_mode)) return fail(errno_text(EINVAL));
  NUVRA_TRY(tighten(handle.fd()));
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(handle.fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Status write_private_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path temporary =
      target.parent_path() / (target.filename().string() + "." + new_uuid_v4() + ".tmp");
  {
    NUVRA_TRY_LET(FileHandle file, create_private_file(temporary));
    if (Status written = write_all_and_sync(file, bytes); !written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(temporary.c_str());
    return fail(why);
  }
  (void)sync_directory(target.parent_path());
  return ok();
}

}  // namespace nuvra::platform
