// Linux stand-ins: symbolic links play reparse points, mode 0700 plays the user-only DACL.
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace nuvra::platform {

Result<EntryInfo> read_entry_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec) return fail(ec.message());
  // A missing entry can arrive as a status of its own, so it is turned into an error here and
  // never yields an EntryInfo.
  if (status.type() == std::filesystem::file_type::not_found) {
    return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  // A link to a folder counts as a reparse point and not as a directory, because the type is the
  // link's own.
  return EntryInfo{.is_directory = status.type() == std::filesystem::file_type::directory,
                   .is_reparse_point = status.type() == std::filesystem::file_type::symlink};
}

Result<bool> create_user_only_directory(const std::filesystem::path& path) {
  // Creation and the check for an existing entry are one step, so true means this call made the
  // folder. EEXIST covers files and links too. Parents are not created.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  const int error = errno;
  if (error == EEXIST) return false;
  return fail(std::generic_category().message(error));
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result, which must be released with free after the
  // copy.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(std::generic_category().message(errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

Status exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
  constexpr unsigned int kRenameExchange = 1u << 1;
  // Both entries must exist and lie on the same mounted file system.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange) != 0) {
    return fail(std::generic_category().message(errno));
  }
  return ok();
}

}  // namespace nuvra::platform
