// The operations audit log.
#include "domain/operations/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "storage_plane/roots.h"
#include "utils/json_members.h"

namespace nuvra::domain::operations {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Owns one descriptor and closes it on every way out of the append. Closing also drops the flock
// taken through it, so there is no explicit unlock. Copying is barred because two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when the file is not empty and its last byte is not "\n".
bool lacks_final_newline(int fd) {
  struct stat st {};
  // A failed look at the file counts as nothing missing, so the append goes on without an extra
  // newline. The empty file must leave here, as it has no last byte to read.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return false;
  return last != '\n';
}

}  // namespace

std::filesystem::path operations_audit_log_path() {
  return storage_plane::observability_dir() / "operations" / "audit-events.jsonl";
}

// `last` is shared by all prefixes and only grows. Given 1000 twice it yields 1000 and 1001, and a
// clock that then steps back to 990 yields 1002.
std::string next_operations_audit_id(std::string_view prefix, std::uint64_t ms) {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t seen = last.load();
  std::uint64_t mine = 0;
  do {
    mine = std::max(ms, seen + 1);
  } while (!last.compare_exchange_weak(seen, mine));
  return std::string(prefix) + std::to_string(mine);
}

Status append_operations_audit_event(const OperationsAuditEvent& event) {
  const std::filesystem::path path = operations_audit_log_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建 operations audit 目录失败: {}", ec.message());

  std::string line = to_json_text(event);
  line += '\n';

  // Opened for reading as well, because lacks_final_newline must read the last byte through the
  // same descriptor.
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail("写入 operations audit 失败: {}", errno_text(errno));
  // The lock orders the check for a missing "\n" with our own write against other appenders;
  // O_APPEND alone keeps each line whole.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait for the lock; that is a reason to wait again, not an error.
    if (errno != EINTR) return fail("写入 operations audit 失败: {}", errno_text(errno));
  }
  // Closes off a line that an earlier writer left unfinished. The fragment then stays a line of
  // its own, which the reader can skip, instead of spoiling this event.
  if (lacks_final_newline(fd.get())) line.insert(line.begin(), '\n');
  std::size_t written = 0;
  // write may take only part of the buffer, so the rest follows in further rounds while the lock
  // is still held.
  while (written < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("写入 operations audit 失败: {}", errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return ok();
}

std::optional<OperationsAuditEvent> decode_audit_log_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  Result<OperationsAuditEvent> event = from_json_text<OperationsAuditEvent>(line);
  if (!event) return std::nullopt;
  // A parsed value cannot show that a key came twice, so the original text is kept beside it in
  // that case. It is copied because `line` may point into the caller's buffer.
  if (const auto payload = json::doubled_member_text(line, "payloadJson")) {
    event->payload_text = std::string(*payload);
  }
  return std::move(*event);
}

std::vector<OperationsAuditEvent> read_operations_audit_log() {
  std::vector<OperationsAuditEvent> events;
  std::ifstream in(operations_audit_log_path(), std::ios::binary);
  if (!in) return events;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error gives no events at all instead of the part read so far.
  if (in.bad()) return events;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // For a last line without "\n", `end` is npos and substr takes everything left; `rest` then
    // becomes empty and ends the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (std::optional<OperationsAuditEvent> event = decode_audit_log_line(line))
      events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace nuvra::domain::operations
