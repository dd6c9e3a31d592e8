/*
 * Takes processor, memory, disk and process figures from the text files under /proc, afresh on
 * each call and with no state kept between calls. Processor times are running totals, so a load
 * needs two readings taken some time apart and compared.
 */
#include "platform/system_metrics.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// Idle and iowait (3 and 4) count as idle, the rest as busy: 100 0 50 800 50 0 0 0 gives a total
// of 1000, 850 idle and so 150 busy.
CpuTimes times_of(std::istringstream& fields) {
  std::uint64_t value = 0, idle = 0, total = 0;
  for (int i = 0; fields >> value; ++i) {
    // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
    if (i >= 8) break;
    total += value;
    if (i == 3 || i == 4) idle += value;
  }
  return {total - idle, total};
}

// /proc/mounts escapes blanks and a few others as octal.
std::string unescape_mount(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three characters after the backslash: "my\040disk" becomes "my disk", as octal 40 is
    // 32, a blank. Anything else keeps its backslash.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

CpuReading read_cpu_times() {
  CpuReading out;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu")) continue;
    std::istringstream fields(line);
    std::string name;
    // Taking the name off first leaves the stream at the numbers. Plain "cpu" is the sum over the
    // cores, "cpu0" and so on are single ones.
    fields >> name;
    if (name == "cpu") {
      out.all = times_of(fields);
    } else {
      out.cores.push_back(times_of(fields));
    }
  }
  return out;
}

double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after) {
  // Without elapsed ticks there is no load to give, and the unsigned difference would be zero or
  // wrap. From busy 150 of 1000 to 180 of 1100 the result is 30.
  if (after.total <= before.total) return std::numeric_limits<double>::quiet_NaN();
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  return 100.0 * busy / static_cast<double>(after.total - before.total);
}

MemoryFigures read_memory_figures() {
  MemoryFigures out;
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (key == "MemTotal:") out.total_bytes = kib * 1024;
    if (key == "MemAvailable:") out.available_bytes = kib * 1024;
  }
  return out;
}

std::vector<MountedDisk> list_mounted_disks() {
  std::vector<MountedDisk> out;
  std::ifstream in("/proc/mounts");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string device, mount;
    fields >> device >> mount;
    if (mount.empty()) continue;
    MountedDisk disk;
    disk.mount_point = unescape_mount(mount);
    struct statvfs st {};
    // A mount that cannot be queried is still listed, just without sizes read for it.
    if (::statvfs(disk.mount_point.c_str(), &st) == 0) {
      disk.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      // Blocks open to ordinary users, leaving out those reserved for root; both counts are in
      // units of f_frsize.
      disk.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    out.push_back(std::move(disk));
  }
  return out;
}

std::optional<ProcessFigures> read_process_figures(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name is in parentheses and may hold blanks; the fields follow the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // From the state (field 3): utime is field 14, stime 15, rss 24.
  if (f.size() < 22) return std::nullopt;
  ProcessFigures out;
  // The list starts at field 3, so field n is at n - 3: 14 and 15 are at 11 and 12, and 24 at 21,
  // hence the 22 entries required. The resident size is counted in pages.
  out.cpu_ticks = std::stoull(f[11]) + std::stoull(f[12]);
  out.resident_bytes = std::stoull(f[21]) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return out;
}

// Divides the ticks of a process into seconds; 100 stands in when the system gives no rate.
double clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

}  // namespace nuvra::platform
