// Plugin package archives.
#include "domain/company/plugin_package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "utils/hash.h"
#include "utils/ids.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Creates, writes, flushes and seals (read-only) the staging file; removed again on failure.
Status write_staging_file(const fs::path& staging, std::string_view bytes) {
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create plugin package staging file failed: {}", errno_text());
  auto give_up = [&](std::string_view what) -> Status {
    const std::string cause = errno_text();
    ::close(fd);
    ::unlink(staging.c_str());
    return fail("{}{}", what, cause);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write plugin package staging file failed: ");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("sync plugin package staging file failed: ");
  if (::fchmod(fd, 0444) != 0) return give_up("seal plugin package staging file failed: ");
  ::close(fd);
  return ok();
}

Status sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::string cause = errno_text();
    if (fd >= 0) ::close(fd);
    return fail("sync plugin package archive failed: {}", cause);
  }
  ::close(fd);
  return ok();
}

}  // namespace

Result<StoredPluginArchive> store_plugin_package_archive(const fs::path& folder,
                                                         std::string_view bytes) {
  const fs::path dir = folder / "packages" / "sha256";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create plugin package staging file failed: {}", ec.message());
  StoredPluginArchive stored{dir / (sha256_hex_of_bytes(bytes) + ".nuvra-plugin"),
                             sha256_hex_of_bytes(bytes)};
  const fs::path staging = dir / (".staging-" + new_uuid_v4());
  NUVRA_TRY(write_staging_file(staging, bytes));
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0) {
    const std::string cause = errno_text();
    ::unlink(staging.c_str());
    return fail("read plugin package staging metadata failed: {}", cause);
  }
  // The name is the content's digest, so an archive already there holds the same bytes.
  if (::rename(staging.c_str(), stored.path.c_str()) != 0) {
    const std::string cause = errno_text();
    ::unlink(staging.c_str());
    return fail("sync plugin package archive failed: {}", cause);
  }
  NUVRA_TRY(sync_folder(dir));
  return stored;
}

Result<StoredPluginArchive> store_plugin_package_archive_beside_lockfile(std::string_view bytes,
                                                                         const fs::path& lockfile) {
  if (!lockfile.has_parent_path() || lockfile.parent_path().empty()) {
    return fail("plugin_lockfile_parent_missing");
  }
  return store_plugin_package_archive(lockfile.parent_path(), bytes);
}

Result<StoredPluginArchive> store_plugin_package_archive_locked(std::string_view bytes) {
  return runtime::nuvra_runtime::with_plugin_lockfile_lock<StoredPluginArchive>(
      [&](const fs::path& lockfile) {
        return store_plugin_package_archive_beside_lockfile(bytes, lockfile);
      });
}

}  // namespace nuvra::domain::company
