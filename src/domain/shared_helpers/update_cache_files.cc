// App update package cache files.
#include "domain/shared_helpers/update_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "domain/shared_helpers/neighbour_checks.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/logging.h"

namespace nuvra::domain::shared_helpers {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so it must run before anything else that may change it.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// ".tmp" and six random characters in `dir`, created exclusively.
Result<std::pair<fs::path, int>> create_temporary(const fs::path& dir) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // Only a name already taken is worth another try; any other error is returned at once.
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = ".tmp";
    // The subtraction leaves out the string's terminating null.
    for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof(kChars) - 1)];
    const fs::path path = dir / name;
    // O_EXCL makes the call fail if the name exists, even as a link, so no other file is ever
    // opened here. The caller takes over the descriptor and the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair(path, fd);
    if (errno != EEXIST) return fail(errno_text());
  }
  return fail(std::error_code(EEXIST, std::generic_category()).message());
}

// write() may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
// call is repeated.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the pieces, flushes and renames over `target`; the temporary file goes on failure.
Status commit(const fs::path& dir, const fs::path& target,
              std::initializer_list<std::string_view> pieces) {
  // The temporary file lies in the target's folder because a rename replaces atomically only
  // within one file system.
  NUVRA_TRY_LET(auto temp, create_temporary(dir));
  auto [path, fd] = temp;
  bool good = true;
  // After the first failure no further piece is written, so errno still describes that failure.
  for (std::string_view piece : pieces) good = good && write_all(fd, piece);
  // Flushed before the rename, so the target name does not come to point at data that has not
  // reached the disk.
  good = good && ::fsync(fd) == 0;
  // Taken before close and unlink, which can overwrite errno.
  const std::string error = good ? std::string() : errno_text();
  ::close(fd);
  if (!good) {
    ::unlink(path.c_str());
    return fail(error);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const std::string rename_error = errno_text();
    ::unlink(path.c_str());
    return fail(rename_error);
  }
  return ok();
}

}  // namespace

// The file holds the header's length in 8 bytes, then the header, then the package, which
// read_cached_update_package takes apart in the same order.
Status save_app_update_cache(const fs::path& cache_path, const ReleaseIdentity& identity,
                             std::string_view package) {
  const fs::path dir = cache_path.parent_path();
  if (dir.empty()) return fail("Missing update cache directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  struct stat st {};
  // lstat does not follow a link, so a link standing in the folder's place is refused.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text());
  if (!S_ISDIR(st.st_mode)) return fail("Invalid update cache directory");
  // 2^31 bytes, exactly 2 GiB, is still allowed.
  if (package.empty() || package.size() > (std::uint64_t{1} << 31)) {
    return fail("Invalid update package size");
  }
  NUVRA_TRY_LET(const std::string header,
                app_update::cache_header_text({identity, package.size(), sha256_digest(package)}));
  char length[8];
  std::uint64_t n = header.size();
  // Lowest byte first: 300 (0x012C) is stored as 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return commit(dir, cache_path, {std::string_view(length, 8), header, package});
}

// A missing file or another release's package gives an empty result; a damaged file gives an
// error.
Result<std::optional<std::string>> read_cached_update_package(const fs::path& cache_path,
                                                              const ReleaseIdentity& identity) {
  NUVRA_TRY_LET(const std::optional<std::string> content, storage::read_file_if_exists(cache_path));
  if (!content) return std::optional<std::string>();
  const std::string_view bytes = *content;
  if (bytes.size() < 8) return fail("Invalid update cache file");
  std::uint64_t length = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended into the higher bits.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
  // The subtraction cannot wrap after the size check above, and it avoids adding to a length taken
  // from the file.
  if (length > kMaxUpdateHeaderBytes || length > bytes.size() - 8) {
    return fail("Invalid update cache header");
  }
  auto header = app_update::read_cache_header(bytes.substr(8, length));
  if (!header) return fail("Invalid update cache header");
  if (!(header->identity == identity)) return std::optional<std::string>();
  const std::string_view package = bytes.substr(8 + length);
  // The package is all that follows the header, so both missing and extra bytes are caught.
  if (package.size() != header->size) return fail("Invalid cached update size");
  if (sha256_digest(package) != header->sha256) return fail("Cached update checksum changed");
  return std::optional<std::string>(std::string(package));
}

// A failed removal is only logged, and a file that is already gone is not reported.
void clear_update_cache(const fs::path& cache_path) {
  std::error_code ec;
  if (!fs::remove(cache_path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    NUVRA_LOG_WARN("nuvra::commands::app_update::cache",
                   "[AppUpdate] could not remove the package cache: {}", ec.message());
  }
}

Result<std::string> take_cached_update_package(const ReleaseIdentity& identity) {
  const fs::path cache_path = update_package_cache_path();
  NUVRA_TRY_LET(std::optional<std::string> package,
                read_cached_update_package(cache_path, identity));
  // The package is already in memory here. A cached package of another release is removed as well,
  // and the caller is told to download again.
  clear_update_cache(cache_path);
  if (!package) return fail("The update package is missing. Download it again.");
  return std::move(*package);
}

fs::path partial_update_metadata_path(const fs::path& package_path) {
  fs::path out = package_path;
  // Replaces only the last extension: "app.tar.gz" becomes "app.tar.part.json".
  out.replace_extension("part.json");
  return out;
}

// Unlike save_app_update_cache this does not create the folder, so it must already exist.
Status save_partial_update_metadata(const fs::path& package_path, const Checkpoint& metadata) {
  const fs::path dir = package_path.parent_path();
  if (dir.empty()) return fail("Missing partial update directory");
  NUVRA_TRY_LET(const std::string text, app_update::checkpoint_text(metadata));
  NUVRA_TRY(commit(dir, partial_update_metadata_path(package_path), {text}));
  // Makes the rename itself durable; a failure here changes nothing that was written.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return ok();
}

}  // namespace nuvra::domain::shared_helpers
