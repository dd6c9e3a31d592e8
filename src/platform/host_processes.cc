// Host process list from /proc: stat for the parent, start ticks and resident pages, cmdline
// for the arguments and the exe link for the executable.
#include "platform/host_processes.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;

// A file of a process's folder, or "" when it cannot be read. The process may end between the
// open and the read (ESRCH), which a file stream would turn into an exception out of the scan.
std::string read_all(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) out.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

// The executable a process was started from. Once that file is replaced or removed (a rebuild
// under a running program), the kernel adds " (deleted)" to the link's text; the process is
// still the program of that path, as a task list on Windows would go on naming it.
std::optional<fs::path> running_executable(const fs::path& process_dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(process_dir / "exe", ec);
  if (ec) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe.string();
  if (text.ends_with(kDeleted) && !fs::exists(exe, ec)) {
    text.resize(text.size() - kDeleted.size());
    return fs::path(std::move(text));
  }
  return exe;
}

std::uint64_t boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t boot = 0;
      in >> boot;
      return boot;
    }
  }
  return 0;
}

// `known_exe` is the executable link already read (a named listing read it to filter): read
// once, so a process that exits in between is not listed without the executable it matched by.
std::optional<HostProcess> read_one(std::uint32_t pid, std::uint64_t boot, long ticks,
                                    long page_size,
                                    std::optional<fs::path> known_exe = std::nullopt) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  const std::string stat = read_all(dir / "stat");
  // The command name in parentheses may hold blanks; the fields after it are plain.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  HostProcess p;
  p.pid = pid;
  std::uint64_t start_ticks = 0;
  std::uint64_t rss_pages = 0;
  std::uint64_t cpu_ticks = 0;
  const auto open = stat.find('(');
  if (open != std::string::npos && open < close) p.name = stat.substr(open + 1, close - open - 1);
  // Field 3 is the state, 4 the parent, 14 and 15 the user and system time, 22 the start
  // time, 24 the resident set in pages.
  for (int n = 3; n <= 24 && fields >> field; ++n) {
    if (n == 14 || n == 15) cpu_ticks += std::strtoull(field.c_str(), nullptr, 10);
    if (n == 4) {
      const long long parent = std::strtoll(field.c_str(), nullptr, 10);
      if (parent >= 0) p.parent_pid = static_cast<std::uint32_t>(parent);
    }
    if (n == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 24) rss_pages = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (ticks > 0 && boot > 0) {
    p.start_time_seconds = boot + start_ticks / static_cast<std::uint64_t>(ticks);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    p.run_time_seconds = now > p.start_time_seconds ? now - p.start_time_seconds : 0;
  }
  if (ticks > 0) p.cpu_seconds = static_cast<double>(cpu_ticks) / static_cast<double>(ticks);
  p.resident_bytes = rss_pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
  if (std::optional<fs::path> exe = known_exe ? std::move(known_exe) : running_executable(dir)) {
    if (auto file = exe->filename().string(); !file.empty()) p.name = std::move(file);
    p.executable = std::move(*exe);
  }
  const std::string cmdline = read_all(dir / "cmdline");
  std::size_t start = 0;
  while (start < cmdline.size()) {
    const std::size_t end = cmdline.find('\0', start);
    p.args.push_back(cmdline.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return p;
}

}  // namespace

std::vector<HostProcess> list_host_processes() { return list_host_processes_named({}); }

std::vector<HostProcess> list_host_processes_named(const std::vector<std::string>& names) {
  const std::uint64_t boot = boot_time_seconds();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<HostProcess> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const unsigned long pid = std::strtoul(name.c_str(), nullptr, 10);
    if (pid == 0 || pid > UINT32_MAX) continue;
    std::optional<fs::path> exe;
    if (!names.empty()) {
      exe = running_executable(entry.path());
      if (!exe || std::find(names.begin(), names.end(), exe->filename().string()) == names.end()) {
        continue;
      }
    }
    if (auto p = read_one(static_cast<std::uint32_t>(pid), boot, ticks, page, std::move(exe))) {
      out.push_back(std::move(*p));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

std::optional<HostProcess> read_host_process(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_one(pid, boot_time_seconds(), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
}

std::optional<std::string> host_os_version() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  const std::string release = u.release;
  const std::string major = release.substr(0, release.find('.'));
  if (major.empty()) return std::nullopt;
  return major + " (" + release + ")";
}

std::optional<std::string> host_os_name() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.sysname[0] == '\0') return std::nullopt;
  std::string name = u.sysname;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::optional<std::string> host_os_description() {
  std::optional<std::string> distribution;
  // /etc/os-release, else the copy the distribution keeps under /usr/lib.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (!distribution && std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) distribution = value;
    }
    if (distribution) break;
  }
  struct utsname u {};
  std::optional<std::string> kernel;
  if (::uname(&u) == 0 && u.release[0] != '\0') kernel = std::string("kernel ") + u.release;
  if (distribution && kernel) return *distribution + ", " + *kernel;
  return distribution ? distribution : kernel;
}

}  // namespace nuvra::platform
