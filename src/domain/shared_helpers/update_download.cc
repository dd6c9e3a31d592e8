/*
 * Opens a partial update file for resuming and hands it out as a session that owns two
 * descriptors, the partial file and its lock. Opening goes in a fixed order: directory, lock,
 * partial file, stored state, then truncation, so nothing in the partial file is read or cut
 * before the lock is held. The stored state counts only if its digest matches the bytes on disk;
 * otherwise the download restarts from zero. Until the session takes them over, local guards own
 * the descriptors, so a failure at any step closes what was opened.
 */
#include "domain/shared_helpers/update_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestBlock = 65536;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the descriptor on early returns. Once release() has handed it over, fd is -1 and the
// destructor does nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// SHA-256 of the first `length` bytes of the file; none when it is shorter or unreadable.
std::optional<std::string> prefix_digest(int fd, std::uint64_t length) {
  Sha256Hasher hasher;
  std::string block(kDigestBlock, '\0');
  std::uint64_t offset = 0;
  // Hashes in blocks, so a large file never sits in memory: a length of 100,000 is read as 65,536
  // and then 34,464 bytes. A short read just advances the offset by what arrived.
  while (offset < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kDigestBlock, length - offset));
    const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length`, which counts as a failure like a read error.
    if (got <= 0) return std::nullopt;
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  return hasher.hex_final();
}

Result<int> open_checked(const fs::path& path) {
  NUVRA_TRY(check_partial_update_file_path(path));
  // There is no O_TRUNC, since the existing bytes are what a resume builds on. O_NOFOLLOW also
  // refuses a link that appears after the check above, and O_CLOEXEC keeps an executed child from
  // inheriting the lock's descriptor and so holding the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(errno_text(errno));
  return fd;
}

}  // namespace

std::optional<Checkpoint> load_partial_update_state(const fs::path& partial_path,
                                                    const ReleaseIdentity& identity,
                                                    int partial_fd) {
  std::ifstream in(partial_update_metadata_path(partial_path), std::ios::binary);
  if (!in) return std::nullopt;
  // Room for one byte past the limit lets an oversized file show as too long instead of being cut
  // to a length that is allowed.
  std::string text(kMaxUpdateHeaderBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto state = app_update::read_checkpoint(text);
  if (!state || state->identity != identity) return std::nullopt;
  if (state->size > kMaxPartialUpdateBytes) return std::nullopt;
  // A total is optional, but a given one must be reachable: size 10 with total 5 is refused, size
  // 10 with total 10 is accepted.
  if (state->total && (*state->total == 0 || *state->total > kMaxPartialUpdateBytes ||
                       state->size > *state->total)) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(partial_fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < state->size) {
    return std::nullopt;
  }
  auto digest = prefix_digest(partial_fd, state->size);
  if (!digest || *digest != hex_encode(state->sha256)) return std::nullopt;
  return std::move(*state);
}

Checkpoint fresh_partial_update_state(const ReleaseIdentity& identity) {
  const Sha256Digest empty = sha256_digest(std::string_view());
  return Checkpoint{.identity = identity, .size = 0, .sha256 = empty};
}

Status check_partial_update_file_path(const fs::path& path) {
  // lstat looks at the link itself, so a link is refused even when its target does not exist.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return ok();
    return fail(errno_text(errno));
  }
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return fail("Invalid partial update file");
  return ok();
}

PartialUpdateDownload::PartialUpdateDownload(PartialUpdateDownload&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(std::move(other.identity_)),
      state_(std::move(other.state_)),
      partial_fd_(std::exchange(other.partial_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PartialUpdateDownload& PartialUpdateDownload::operator=(PartialUpdateDownload&& other) noexcept {
  if (this != &other) {
    close_files();
    path_ = std::move(other.path_);
    identity_ = std::move(other.identity_);
    state_ = std::move(other.state_);
    partial_fd_ = std::exchange(other.partial_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

PartialUpdateDownload::~PartialUpdateDownload() { close_files(); }

void PartialUpdateDownload::close_files() {
  // The lock goes last, so no other session can start while this one still has the partial file
  // open. Setting both to -1 makes a second call harmless.
  if (partial_fd_ >= 0) ::close(std::exchange(partial_fd_, -1));
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

Result<PartialUpdateDownload> open_partial_update_download(const fs::path& partial_path,
                                                           const ReleaseIdentity& identity) {
  const fs::path dir = partial_path.parent_path();
  if (dir.empty()) return fail("Missing partial update directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return fail("Invalid partial update directory");
  }
  fs::path lock_path = partial_path;
  // For "pkg.bin" the lock is "pkg.lock", beside "pkg.part.json".
  lock_path.replace_extension("lock");
  NUVRA_TRY_LET(int lock_raw, open_checked(lock_path));
  Fd lock{lock_raw};
  // LOCK_NB fails at once instead of waiting. The lock belongs to this opening of the file, so a
  // second open in the same process conflicts too.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("Another process is downloading this update");
    return fail(errno_text(errno));
  }
  NUVRA_TRY_LET(int partial_raw, open_checked(partial_path));
  Fd partial{partial_raw};
  NUVRA_TRY(check_partial_update_file_path(partial_update_metadata_path(partial_path)));
  Checkpoint state = load_partial_update_state(partial_path, identity, partial.fd)
                         .value_or(fresh_partial_update_state(identity));
  // With 14 bytes on disk and 10 verified, the file is cut to 10 and writing continues at offset
  // 10. The seek is needed because pread leaves the file position at 0.
  if (::ftruncate(partial.fd, static_cast<off_t>(state.size)) != 0 ||
      ::lseek(partial.fd, static_cast<off_t>(state.size), SEEK_SET) < 0) {
    return fail(errno_text(errno));
  }
  PartialUpdateDownload session;
  session.path_ = partial_path;
  session.identity_ = identity;
  session.state_ = std::move(state);
  session.partial_fd_ = partial.release();
  session.lock_fd_ = lock.release();
  return session;
}

}  // namespace nuvra::domain::shared_helpers
