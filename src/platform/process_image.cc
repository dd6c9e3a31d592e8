#include "platform/process_image.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace nuvra::platform {

IoResult<std::filesystem::path> process_image_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) {
    return io_fail(errno == ENOENT ? IoError::os(win32::kInvalidParameter)
                                   : IoError::from_errno(errno));
  }
  target.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(target);
}

}  // namespace nuvra::platform
