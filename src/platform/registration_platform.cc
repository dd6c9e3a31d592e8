// The registration platform stand-in: absent by default, as on Windows.
#include "platform/registration_platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/environment.h"
#include <system_error>

namespace nuvra::platform {

// Only the exact text "1" switches it on; an unset variable becomes "" and so counts as absent.
bool registration_platform_available() {
  return env_text("NUVRA_STANDIN_REGISTRATION_PLATFORM").value_or("") == "1";
}

Result<FileHandle> open_registered_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last name is a link; links among the parent folders
  // are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  return FileHandle(fd);
}

Status write_registered_file(const std::filesystem::path& temporary,
                             const std::filesystem::path& target, std::string_view bytes) {
  auto file = FileHandle::create_new(temporary);
  if (!file) return fail(file.error().display());
  auto written = file->write_all(bytes);
  // The flush runs only after a complete write, so `written` keeps the first failure for the
  // message below.
  if (written) written = file->flush();
  file->close();
  std::error_code ec;
  if (written) {
    std::filesystem::rename(temporary, target, ec);
    if (!ec) return ok();
  }
  // The cause is copied before the removal, because remove() reuses `ec` and would overwrite the
  // rename's error.
  const std::string cause = written ? ec.message() : written.error().display();
  std::filesystem::remove(temporary, ec);
  return fail(cause);
}

}  // namespace nuvra::platform
