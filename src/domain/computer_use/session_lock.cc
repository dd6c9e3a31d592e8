// The session lock file: created exclusively, so two programs starting sessions at once never
// both believe they hold it.
#include "domain/computer_use/session_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::computer_use {
namespace {

namespace fs = std::filesystem;

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Creates the file only when there is none; false when one is already there.
Result<bool> create_exclusive(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail("computer_use_session_lock_acquire_failed: {}", std::strerror(errno));
  }
  std::string_view rest = bytes;
  bool good = true;
  while (good && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    good = n > 0;
    if (good) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const int saved = errno;
  good = ::fsync(fd) == 0 && good;
  ::close(fd);
  if (!good) {
    ::unlink(path.c_str());
    return fail("computer_use_session_lock_write_failed: {}", std::strerror(saved));
  }
  return true;
}

}  // namespace

fs::path computer_use_dir() { return storage_plane::state_dir() / "computer-use"; }
fs::path session_lock_path() { return computer_use_dir() / "session.lock"; }

Result<ComputerUseSessionLockRecord> read_session_lock_record(std::string_view bytes) {
  return from_json_text<ComputerUseSessionLockRecord>(bytes);
}

Result<ComputerUseAuthorizedApps> read_authorized_apps(std::string_view bytes) {
  return from_json_text<ComputerUseAuthorizedApps>(bytes);
}

Result<ComputerUseSessionLockRecord> read_session_lock_file(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail("computer_use_session_lock_read_failed: {}", bytes.error().text());
  if (!*bytes) {
    return fail("computer_use_session_lock_read_failed: {}",
                std::error_code(ENOENT, std::generic_category()).message());
  }
  auto record = read_session_lock_record(**bytes);
  if (!record) return fail("computer_use_session_lock_parse_failed: {}", record.error().text());
  return record;
}

Result<std::optional<ComputerUseAuthorizedApps>> read_authorized_apps_file() {
  auto bytes = storage::read_file_if_exists(computer_use_authorized_apps_path());
  if (!bytes) return fail("computer_use_authorized_apps_read_failed: {}", bytes.error().text());
  if (!*bytes) return std::optional<ComputerUseAuthorizedApps>();
  auto apps = read_authorized_apps(**bytes);
  if (!apps) return fail("computer_use_authorized_apps_parse_failed: {}", apps.error().text());
  return std::optional<ComputerUseAuthorizedApps>(std::move(*apps));
}

Result<ComputerUseSessionLockRecord> acquire_computer_use_session_lock(
    std::string_view session_id, const std::optional<std::string>& target_signature) {
  std::error_code ec;
  fs::create_directories(computer_use_dir(), ec);
  if (ec) return fail("computer_use_session_lock_acquire_failed: {}", ec.message());
  ComputerUseSessionLockRecord record{1, std::string(session_id),
                                      static_cast<std::uint32_t>(::getpid()), now_rfc3339(),
                                      target_signature};
  const std::string bytes = to_json_text(record);
  const fs::path path = session_lock_path();
  // A few rounds: a stale lock removed here may be taken by another program first.
  for (int round = 0; round < 3; ++round) {
    NUVRA_TRY_LET(bool created, create_exclusive(path, bytes));
    if (created) return record;
    auto held = read_session_lock_file(path);
    if (!held) {
      // A lock that cannot be read is reported, never taken over.
      if (!fs::exists(path)) continue;
      return fail(held.error());
    }
    if (held->session_id == session_id) {
      NUVRA_TRY(storage::write_file_atomic(path, bytes));
      return record;
    }
    if (process_alive(held->pid)) {
      return fail("Computer Use is already controlled by session {}", held->session_id);
    }
    // Its program ended without releasing it.
    fs::remove(path, ec);
  }
  return fail("computer_use_session_lock_acquire_failed: the lock kept changing");
}

Status release_computer_use_session_lock(std::string_view session_id) {
  auto held = read_session_lock_file(session_lock_path());
  if (!held) {
    if (!fs::exists(session_lock_path())) return ok();
    return fail(held.error());
  }
  if (held->session_id != session_id) return ok();
  std::error_code ec;
  fs::remove(session_lock_path(), ec);
  if (ec) return fail("computer_use_session_lock_release_failed: {}", ec.message());
  return ok();
}

}  // namespace nuvra::domain::computer_use
