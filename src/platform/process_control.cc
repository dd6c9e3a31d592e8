// The quiesce's view of processes from /proc, with pidfds for opening and waiting.
#include "platform/process_control.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/file_system.h"
#include "utils/hash.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// Answers three questions about other processes from /proc and pidfds: which executables are
// running, who owns a process, and whether one has ended. A snapshot walks the numeric entries of
// /proc and pairs each pid with its resolved executable. An owner is built from the effective uid
// and a session number, the uid being wrapped in a SID whose machine part comes from the hashed
// machine id. To end a process, a caller opens it by pid, asks it to terminate, then waits on the
// same handle, because the kill request returns before the process is gone.
constexpr std::uint32_t kNoAuditSession = 4294967295u;

// For ESRCH, which is 3 on Linux, this gives "No such process (os error 3)".
std::string system_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The first three 32-bit words of SHA-256 of the machine id: stable for this machine.
std::array<std::uint32_t, 3> machine_words() {
  // The static makes the file read and hash happen once, on the first call. The text is hashed as
  // read, line ending included, so trimming it would change the SIDs.
  static const std::array<std::uint32_t, 3> words = [] {
    std::ifstream in("/etc/machine-id");
    std::stringstream text;
    text << in.rdbuf();
    const Sha256Digest digest = sha256_digest(text.str());
    std::array<std::uint32_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      // Assembled low byte first whatever the host's byte order: digest bytes 01 02 03 04 become
      // 0x04030201.
      out[i] = static_cast<std::uint32_t>(digest[i * 4]) |
               static_cast<std::uint32_t>(digest[i * 4 + 1]) << 8 |
               static_cast<std::uint32_t>(digest[i * 4 + 2]) << 16 |
               static_cast<std::uint32_t>(digest[i * 4 + 3]) << 24;
    }
    return out;
  }();
  return words;
}

// S-1-5-21-a-b-c-uid in its binary form: revision, count, authority (big-endian), then the
// sub-authorities (little-endian).
std::vector<std::uint8_t> account_sid(std::uint32_t uid) {
  const auto words = machine_words();
  const std::uint32_t subs[] = {21, words[0], words[1], words[2], uid};
  // The second byte is the sub-authority count and must match the length of subs. The result is 8
  // + 5 * 4 = 28 bytes; uid 1000 ends it as E8 03 00 00.
  std::vector<std::uint8_t> sid = {1, 5, 0, 0, 0, 0, 0, 5};
  for (std::uint32_t s : subs) {
    for (int shift = 0; shift < 32; shift += 8)
      sid.push_back(static_cast<std::uint8_t>(s >> shift));
  }
  return sid;
}

}  // namespace

std::optional<ProcessImage> canonical_path_pair(std::uint32_t pid,
                                                const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  Result<fs::path> canonical = canonical_path(*path);
  if (!canonical) return std::nullopt;
  return ProcessImage{pid, std::move(*canonical)};
}

std::vector<ProcessImage> process_image_snapshot() {
  std::vector<ProcessImage> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const int proc_fd = ::dirfd(proc);
  // Most processes run one of a few programs (a shell, a compiler, the desktop): each distinct
  // link text is made canonical once per walk rather than once per process.
  std::unordered_map<std::string, std::optional<fs::path>> canonical;
  std::array<char, 4096> link{};
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string exe_link = std::string(name) + "/exe";
    const ssize_t n = ::readlinkat(proc_fd, exe_link.c_str(), link.data(), link.size());
    // Gone, unreadable, or longer than any path we could compare with.
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) continue;
    std::string exe(link.data(), static_cast<std::size_t>(n));
    // An executable that was replaced or removed since it started has no path ("... (deleted)").
    if (exe.front() != '/' || exe.ends_with(" (deleted)")) continue;
    // A new key starts with an empty value, which stays when the path cannot be resolved, so
    // failures are remembered too. The key is read back through at->first because exe may have
    // been moved from.
    auto [at, fresh] = canonical.try_emplace(std::move(exe));
    if (fresh) {
      if (auto made = canonical_path(at->first)) at->second = std::move(*made);
    }
    if (!at->second) continue;
    std::uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    out.push_back(ProcessImage{pid, *at->second});
  }
  ::closedir(proc);
  // readdir promises no order, while callers are given pid order.
  std::sort(out.begin(), out.end(),
            [](const ProcessImage& a, const ProcessImage& b) { return a.pid < b.pid; });
  return out;
}

Result<ProcessOwner> process_owner(std::uint32_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(dir / "status");
  if (!status) return fail("Cannot query component owner: {}", system_text(ESRCH));
  std::string line;
  std::optional<std::uint32_t> uid;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::uint32_t real = 0;
      std::uint32_t effective = 0;
      // The line lists the real uid before the effective one: "Uid: 1000 0 ..." yields 0.
      if (fields >> real >> effective) uid = effective;
      break;
    }
  }
  if (!uid) return fail("Cannot read component owner: no user in the process status");
  ProcessOwner owner{account_sid(*uid), 0};
  std::ifstream audit(dir / "sessionid");
  std::uint32_t session = kNoAuditSession;
  // An unreadable file and the kernel's "unset" value both fall through to the POSIX session.
  if (audit >> session && session != kNoAuditSession) {
    owner.session = session;
    return owner;
  }
  const pid_t sid = ::getsid(static_cast<pid_t>(pid));
  if (sid < 0) return fail("Cannot read component session: {}", system_text(errno));
  owner.session = static_cast<std::uint32_t>(sid);
  return owner;
}

Result<ProcessOwner> current_process_owner() {
  return process_owner(static_cast<std::uint32_t>(::getpid()));
}

OpenedProcess::~OpenedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<OpenedProcess>> OpenedProcess::open(std::uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return fail(system_text(errno));
  // The object takes over the descriptor and closes it in its destructor. The pidfd keeps
  // referring to this process even if its number is reused.
  return std::unique_ptr<OpenedProcess>(new OpenedProcess(pid, static_cast<int>(fd)));
}

Result<bool> OpenedProcess::exited() { return wait_for_exit(std::chrono::milliseconds(0)); }

Result<bool> OpenedProcess::wait_for_exit(std::chrono::milliseconds limit) {
  // Fixing the deadline up front keeps interrupted polls from extending the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll block indefinitely, so 3 ms past the deadline becomes 0;
    // a zero limit still checks once.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    return n > 0;
  }
}

Result<fs::path> OpenedProcess::image_name() const {
  std::error_code ec;
  // The link text is returned unresolved, so a removed executable keeps its " (deleted)" suffix
  // here.
  fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "exe", ec);
  if (ec) return fail(system_text(ec.value()));
  return exe;
}

Status OpenedProcess::terminate() {
  // ESRCH counts as success: the process has already ended.
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return fail(system_text(errno));
  }
  return ok();
}

}  // namespace nuvra::platform
