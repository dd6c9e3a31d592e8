// Plugin package archives.
#include "domain/company/plugin_package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/file_handle.h"
#include "platform/file_security.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "utils/hash.h"
#include "utils/ids.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;

namespace {

// Copies the text at once, since a later call may change errno and strerror may reuse its buffer.
std::string errno_text() { return std::strerror(errno); }

// Creates, writes, flushes and seals (read-only) the staging file; removed again on failure.
Status write_staging_file(const fs::path& staging, std::string_view bytes) {
  // O_EXCL makes an existing name an error, a link included, so the bytes go only into a file
  // created here. That failure returns before give_up exists, and so never unlinks a file this
  // call did not make.
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create plugin package staging file failed: {}", errno_text());
  auto give_up = [&](std::string_view what) -> Status {
    // Taken before close and unlink, as either may overwrite errno and hide the real cause.
    const std::string cause = errno_text();
    ::close(fd);
    ::unlink(staging.c_str());
    return fail("{}{}", what, cause);
  };
  std::size_t written = 0;
  // write may take fewer bytes than offered: if 4 of 10 go through, the next round offers the
  // remaining 6. Empty input skips the loop and leaves an empty file, which is a valid archive.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write plugin package staging file failed: ");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("sync plugin package staging file failed: ");
  // The umask has already trimmed the creation mode, so the actual one is read back. 0644 is
  // sealed as 0444; under a umask of 077 the file has 0600 and is sealed as 0400.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return give_up("read plugin package staging metadata failed: ");
  // Read-only beside the bits it already has: every write bit cleared.
  if (::fchmod(fd, st.st_mode & 07555) != 0) {
    return give_up("seal plugin package staging file failed: ");
  }
  // The second sync covers the mode change, which came after the first; the caller renames the
  // file only once both content and seal are flushed.
  if (::fsync(fd) != 0) return give_up("sync plugin package archive failed: ");
  ::close(fd);
  return ok();
}

// One text for a wrong mode, size or content and also for a file that cannot be opened or read, so
// callers cannot tell these apart.
constexpr std::string_view kMismatch = "plugin_package_store_digest_mismatch";

}  // namespace

Result<fs::path> open_plugin_package_store_dir(const fs::path& parent, std::string_view name) {
  const fs::path dir = parent / std::string(name);
  if (!runtime::nuvra_runtime::ensure_plugin_lockfile_dir(dir)) {
    return fail("plugin_package_store_directory_invalid");
  }
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder shows as a link and fails the S_ISDIR
  // test, where stat would let it through.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail("read plugin package directory failed: {}", errno_text());
  }
  if (!S_ISDIR(st.st_mode)) return fail("plugin_package_store_directory_invalid");
  return dir;
}

// Verification applies this twice, to the path and then to the opened handle. 0222 is the write
// bit of owner, group and others: 0444 passes, 0644 does not.
Status check_sealed_package_file(const struct stat& metadata) {
  if (!S_ISREG(metadata.st_mode) || (metadata.st_mode & 0222) != 0) return fail(kMismatch);
  return ok();
}

Result<ArchiveCommit> commit_plugin_package_archive(const fs::path& staging,
                                                    const fs::path& archive) {
  platform::IoStatus moved = platform::rename_write_through(staging, archive);
  if (moved) return ArchiveCommit::kCommitted;
  // A name already taken is an outcome, not an error: the archive there may hold the same bytes,
  // and it is for the caller to verify it.
  if (moved.error().is_os(platform::win32::kAlreadyExists)) return ArchiveCommit::kAlreadyPresent;
  return fail("commit plugin package archive failed: {}", moved.error().display());
}

Result<ArchiveCheck> verify_stored_plugin_package_archive(const fs::path& archive,
                                                          std::string_view expected) {
  struct stat st {};
  if (::lstat(archive.c_str(), &st) != 0) {
    // Only absence at this first look counts as missing; a file that vanishes before the open
    // below is reported as a mismatch.
    if (errno == ENOENT) return ArchiveCheck::kMissing;
    return fail("read plugin package metadata failed: {}", errno_text());
  }
  NUVRA_TRY(check_sealed_package_file(st));
  if (static_cast<std::uint64_t>(st.st_size) != expected.size()) return fail(kMismatch);
  Result<platform::FileHandle> handle = platform::open_read_no_follow(archive);
  if (!handle) return fail(kMismatch);
  // The path may have come to name another file since the lstat, so the tests are repeated on the
  // handle, from which the content is then read.
  struct stat opened {};
  if (::fstat(handle->fd(), &opened) != 0) return fail(kMismatch);
  NUVRA_TRY(check_sealed_package_file(opened));
  if (!runtime::nuvra_runtime::verify_plugin_lockfile_handle(*handle, archive)) {
    return fail(kMismatch);
  }
  // Compared piece by piece against the expected bytes (equal content has the equal digest);
  // one byte past the expected length shows a file that grew since its size was read.
  std::string piece(std::min<std::size_t>(expected.size() + 1, std::size_t{1} << 20), '\0');
  std::size_t got = 0;
  for (;;) {
    // The offset comes from `got`, so a retry after EINTR reads the same place again and a short
    // read merely adds a round.
    const ssize_t n = ::pread(handle->fd(), piece.data(), piece.size(), static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kMismatch);
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    // The length test has to come first, or memcmp would run past the end of `expected`. For 14
    // expected bytes the buffer holds 15, so a file that grew can return 15 and is refused before
    // any comparison.
    if (got + count > expected.size() ||
        std::memcmp(piece.data(), expected.data() + got, count) != 0) {
      return fail(kMismatch);
    }
    got += count;
  }
  if (got != expected.size()) return fail(kMismatch);
  return ArchiveCheck::kVerified;
}

Result<StoredPluginArchive> store_plugin_package_archive(const fs::path& folder,
                                                         std::string_view bytes) {
  // The folders are opened one level at a time so that each is tested for being a link; testing
  // only the last would miss a linked "packages".
  NUVRA_TRY_LET(fs::path packages, open_plugin_package_store_dir(folder, "packages"));
  NUVRA_TRY_LET(fs::path dir, open_plugin_package_store_dir(packages, "sha256"));
  const std::string digest = sha256_hex_of_bytes(bytes);
  StoredPluginArchive stored{dir / (digest + ".nuvra-plugin"), digest};
  // Runs before anything is written. Verified bytes are answered from the stored file, and a
  // spoiled archive ends the call with an error instead of being overwritten.
  NUVRA_TRY_LET(ArchiveCheck present, verify_stored_plugin_package_archive(stored.path, bytes));
  if (present == ArchiveCheck::kVerified) return stored;
  // Staging in the final folder keeps the rename within one directory, and the fresh UUID gives
  // each writer its own file even for equal bytes.
  const fs::path staging = dir / ("." + digest + "." + new_uuid_v4() + ".staging");
  NUVRA_TRY(write_staging_file(staging, bytes));
  auto committed = commit_plugin_package_archive(staging, stored.path);
  std::error_code ignored;
  // After a successful commit the staging name is gone; in the other two outcomes the file is
  // still there. A failed removal is ignored, since it must not replace the result of the commit.
  if (!committed || *committed == ArchiveCommit::kAlreadyPresent) fs::remove(staging, ignored);
  if (!committed) return std::unexpected(committed.error());
  // Another writer may have committed first: the one archive there is what counts.
  NUVRA_TRY_LET(ArchiveCheck after, verify_stored_plugin_package_archive(stored.path, bytes));
  // The commit found or placed an archive, so absence now means that it was removed in between.
  if (after == ArchiveCheck::kMissing) return fail("plugin_package_store_create_race");
  return stored;
}

Result<StoredPluginArchive> store_plugin_package_archive_beside_lockfile(std::string_view bytes,
                                                                         const fs::path& lockfile) {
  // A bare name such as "lockfile.json" has an empty parent, and going on would create "packages"
  // relative to the working directory.
  if (!lockfile.has_parent_path() || lockfile.parent_path().empty()) {
    return fail("plugin_lockfile_parent_missing");
  }
  return store_plugin_package_archive(lockfile.parent_path(), bytes);
}

Result<StoredPluginArchive> store_plugin_package_archive_locked(std::string_view bytes) {
  // The whole store runs inside the callback, so the lock covers staging, commit and the final
  // check, and the folder comes from the lockfile path handed in with the lock.
  return runtime::nuvra_runtime::with_plugin_lockfile_lock<StoredPluginArchive>(
      [&](const fs::path& lockfile) {
        return store_plugin_package_archive_beside_lockfile(bytes, lockfile);
      });
}

}  // namespace nuvra::domain::company
