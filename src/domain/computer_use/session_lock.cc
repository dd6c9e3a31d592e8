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
#include "utils/json_writer.h"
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
    const ComputerUseSessionLockRecord& record) {
  const fs::path path = session_lock_path();
  const std::string bytes = to_json_text(record, json::Style::kPretty);
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  // A stale lock removed here may be taken by another program first, hence a few attempts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec && ec != std::errc::file_exists) {
      return fail("computer_use_session_lock_acquire_failed: {}", ec.message());
    }
    NUVRA_TRY_LET(bool created, create_exclusive(path, bytes));
    if (created) return record;
    auto held = read_session_lock_file(path);
    if (!held) {
      // A damaged lock never blocks.
      fs::remove(path, ec);
      continue;
    }
    if (held->pid == own_pid && held->session_id == record.session_id) {
      if (Status written = storage::write_file_atomic(path, bytes); !written) {
        return fail("computer_use_session_lock_write_failed: {}", written.error().text());
      }
      return record;
    }
    if (held->pid != 0 && process_alive(held->pid)) {
      return fail("Computer Use is already controlled by session {} (pid {}).", held->session_id,
                  held->pid);
    }
    // Its program ended without releasing it.
    fs::remove(path, ec);
  }
  return fail("computer_use_session_lock_acquire_race");
}

Result<bool> clear_ended_computer_use_session_lock() {
  const fs::path path = session_lock_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  auto held = read_session_lock_file(path);
  if (held && held->pid != 0 && process_alive(held->pid)) return false;
  if (!fs::remove(path, ec)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return false;
    return fail("computer_use_session_lock_release_failed: {}", ec.message());
  }
  return true;
}

Result<bool> release_computer_use_session_lock(std::optional<std::string_view> session_id) {
  const fs::path path = session_lock_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  NUVRA_TRY_LET(auto held, read_session_lock_file(path));
  if (held.pid != static_cast<std::uint32_t>(::getpid())) return false;
  if (session_id && held.session_id != *session_id) return false;
  if (!fs::remove(path, ec)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return false;
    return fail("computer_use_session_lock_release_failed: {}", ec.message());
  }
  return true;
}

}  // namespace nuvra::domain::computer_use
