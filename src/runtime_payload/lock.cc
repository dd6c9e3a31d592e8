// The runtime payload lock file protocol.
#include "runtime_payload/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime_payload {

namespace fs = std::filesystem;

namespace {

// Takes the payload lock by making a file that holds the owner's pid and hands back a guard whose
// destruction frees it. The acquire step tries to create the file once. If the path is already
// there, it reads the pid, asks whether that process still runs and otherwise falls back on the
// file's age, then removes a dead lock and tries once more. It never waits: a lock that still
// counts as held comes back as a busy error at once.
std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Create-new with the content already in place: the text is written to a file of this
// process and linked to the lock path, which fails when the path exists. A crash therefore
// never leaves an empty lock, which would name no holder and block for 899 s.
// Answers the open lock file, -1 with errno, or -2 when writing the content failed.
int create_new(const fs::path& path, int& write_error) {
  const std::string content =
      fmt::format("pid={}\ncreated_at_ms={}\n", platform::current_process_id(), now_epoch_millis());
  static std::atomic<std::uint64_t> sequence{0};
  // The name carries the pid and a counter, such as "runtime-payload.lock.4120-0.tmp", so two
  // threads or processes never write the same staged file. It sits beside the lock because a hard
  // link can't cross file systems.
  const fs::path staged = path.string() + "." + std::to_string(platform::current_process_id()) +
                          "-" + std::to_string(sequence.fetch_add(1)) + ".tmp";
  const int tmp = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (tmp < 0) {
    write_error = errno;
    return -2;
  }
  const ssize_t written = ::write(tmp, content.data(), content.size());
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(tmp);
  if (written != static_cast<ssize_t>(content.size())) {
    ::unlink(staged.c_str());
    // A short write sets no errno, so it is reported as EIO.
    write_error = written < 0 ? saved : EIO;
    return -2;
  }
  const int linked = ::link(staged.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(staged.c_str());
  if (linked != 0) {
    // The caller tells EEXIST from real failures by errno, so the link's value is put back after
    // the unlink.
    errno = link_error;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Once the link exists the lock is held, so a failed reopen must not look like a failed acquire:
  // no guard would then remove the file. Any valid descriptor will do, as the file's presence is
  // the lock.
  return fd >= 0 ? fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

RuntimePayloadLockGuard::RuntimePayloadLockGuard(RuntimePayloadLockGuard&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path isn't sure to be empty; clearing it keeps the old guard's destructor from
  // deleting a lock that the new guard now holds.
  other.path_.clear();
}

RuntimePayloadLockGuard::~RuntimePayloadLockGuard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> lock_owner_pid(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("pid=")) continue;
    line.remove_prefix(4);
    // The first "pid=" line decides even if its number doesn't parse; later lines aren't tried.
    return parse_decimal_u32(trim(line));
  }
  return std::nullopt;
}

bool lock_owner_alive(std::uint32_t pid) {
  platform::SpawnRequest request{
      .program = "tasklist", .args = {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"}};
  auto run = platform::run_captured(request, std::nullopt);
  if (!run || !run->status.success()) return false;
  const std::string out = utf8_lossy(run->out);
  return out.find(std::to_string(pid)) != std::string::npos &&
         out.find("No tasks are running") == std::string::npos;
}

Result<RuntimePayloadLockGuard> acquire_runtime_payload_lock(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return fail("创建 runtime payload 锁目录失败({}): {}", path.parent_path().string(),
                os_error(ec.value()));
  }
  int write_error = 0;
  int fd = create_new(path, write_error);
  if (fd == -2) {
    return fail("写入 runtime payload 锁元信息失败({}): {}", path.string(), os_error(write_error));
  }
  if (fd < 0) {
    if (errno != EEXIST)
      return fail("获取 runtime payload 锁失败({}): {}", path.string(), os_error(errno));
    // Stays true when the text can't be read, names no pid, names this process or names a live
    // one; only a lock with a dead owner skips the age test.
    bool judge_by_age = true;
    if (auto text = storage::read_file_if_exists(path); text && *text) {
      const auto owner = lock_owner_pid(**text);
      if (owner && *owner != platform::current_process_id() && !lock_owner_alive(*owner)) {
        NUVRA_LOG_WARN(kInstallLogTarget,
                       "[RuntimePayload] removing orphan lock file {} owner_pid={}", path.string(),
                       *owner);
        // ENOENT is fine here: someone else has already removed the file, and the path is free
        // either way.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return fail("删除孤儿 runtime payload 锁失败({}): {}", path.string(), os_error(errno));
        }
        judge_by_age = false;
      }
    }
    if (judge_by_age) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        return fail("读取 runtime payload 锁状态失败({}): {}", path.string(), os_error(errno));
      }
      const std::int64_t now_s = static_cast<std::int64_t>(now_epoch_millis() / 1000);
      // Age comes from the file's modification time, not its created_at_ms line. A time in the
      // future counts as 0, thus as fresh. At 899 s the lock is still busy; at 900 s it is
      // removed, even if its owner is alive.
      const std::int64_t age = std::max<std::int64_t>(0, now_s - st.st_mtim.tv_sec);
      if (age <= kLockStaleAfter.count()) {
        return fail("{}{}", kLockBusyPrefix, path.string());
      }
      NUVRA_LOG_WARN(kInstallLogTarget, "[RuntimePayload] removing stale lock file {} age_secs={}",
                     path.string(), age);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail("删除过期 runtime payload 锁失败({}): {}", path.string(), os_error(errno));
      }
    }
    // Another process may take the path between the removal and this call; that ends in an error,
    // not in a third try.
    fd = create_new(path, write_error);
    if (fd == -2) {
      return fail("写入 runtime payload 锁元信息失败({}): {}", path.string(),
                  os_error(write_error));
    }
    if (fd < 0) return fail("获取 runtime payload 锁失败({}): {}", path.string(), os_error(errno));
  }
  return RuntimePayloadLockGuard(path, fd);
}

}  // namespace nuvra::runtime_payload
