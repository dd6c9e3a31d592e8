#include "platform/pipe_readers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "utils/text.h"

namespace nuvra::platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Reads until the end, an error or `most` bytes; false on an error, `why` then holds its text.
bool read_up_to(int fd, std::size_t most, std::string& out, std::string& why) {
  char chunk[kChunk];
  while (out.size() < most) {
    const std::size_t want = std::min(kChunk, most - out.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::error_code(errno, std::generic_category()).message();
      return false;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string read_pipe_to_text(std::optional<int> fd) {
  if (!fd || *fd < 0) return {};
  std::string out;
  std::string why;
  (void)read_up_to(*fd, out.max_size(), out, why);
  ::close(*fd);
  return is_valid_utf8(out) ? out : std::string();
}

Result<std::string> read_pipe_to_bytes(int fd, std::size_t limit, std::atomic<bool>& truncated) {
  std::string out;
  std::string why;
  const std::size_t most = limit == out.max_size() ? limit : limit + 1;
  const bool read = read_up_to(fd, most, out, why);
  ::close(fd);
  if (!read) return fail(why);
  if (out.size() > limit) truncated.store(true);
  return out;
}

}  // namespace nuvra::platform
