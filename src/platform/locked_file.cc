// LockedFile over open(2), flock(2), pwrite/ftruncate and fdatasync.
#include "platform/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nuvra::platform {
namespace {

// Reads errno, so it has to run before another call can change it.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

// The source is left at -1, so its destructor doesn't close the descriptor that moved here.
LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and drop the lock.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockedFile::~LockedFile() { close(); }

void LockedFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the flock with the last descriptor of the open file
    fd_ = -1;
  }
}

namespace {

// Opens first and then waits for the lock; operation is LOCK_EX or LOCK_SH. O_APPEND sends each
// write to the current end of the file, so no seek is needed before appending.
Result<int> open_locked(const std::filesystem::path& path, int operation) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text());
  while (::flock(fd, operation) != 0) {
    // A signal can interrupt the wait, which then starts again; other errors give up.
    if (errno != EINTR) {
      // The text is taken before the close, which may overwrite errno.
      const std::string why = errno_text();
      ::close(fd);
      return fail(why);
    }
  }
  return fd;
}

}  // namespace

Result<LockedFile> LockedFile::open_exclusive(const std::filesystem::path& path) {
  NUVRA_TRY_LET(int fd, open_locked(path, LOCK_EX));
  return LockedFile(fd);
}

Result<std::optional<LockedFile>> LockedFile::try_open_exclusive(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text());
  // LOCK_NB makes flock return at once with EWOULDBLOCK when the lock is held elsewhere. That case
  // becomes an empty optional, while other failures become errors.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<LockedFile>();
    return fail(std::strerror(e));
  }
  return std::optional<LockedFile>(LockedFile(fd));
}

Result<LockedFile> LockedFile::open_shared(const std::filesystem::path& path) {
  NUVRA_TRY_LET(int fd, open_locked(path, LOCK_SH));
  return LockedFile(fd);
}

Result<std::uint64_t> LockedFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_text());
  return static_cast<std::uint64_t>(st.st_size);
}

// pread may return less than asked, so the loop goes on until length is reached or the file ends.
// With a 10-byte file, offset 6 and length 8, the first pass reads 4 bytes, the next reads 0, and
// the result is cut to 4 bytes.
Result<std::string> LockedFile::read_at(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// write may take just part of the bytes, so the loop continues from done. Success is reported
// after fdatasync, when the data and the new file size have been flushed; after an error, some of
// the bytes may already be in the file.
Status LockedFile::append_synced(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd_) != 0) return fail(errno_text());
  return ok();
}

// The new length is flushed too, and a later append starts there because of O_APPEND.
Status LockedFile::truncate_synced(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(errno_text());
  if (::fdatasync(fd_) != 0) return fail(errno_text());
  return ok();
}

}  // namespace nuvra::platform
