/*
 * Answers processor and memory questions from sysconf and /proc/meminfo; both memory readings
 * share one parser, which reopens the file for each lookup, and each reports a failed lookup in
 * its own form.
 */
#include "platform/host_resources.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

namespace nuvra::platform {

namespace {

// A /proc/meminfo line's value in kB.
std::optional<std::uint64_t> meminfo_kb(std::string_view key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so a key that only begins a longer name does not
    // match.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':') {
      try {
        return std::stoull(line.substr(key.size() + 1));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t active_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

IoResult<std::uint64_t> total_physical_memory_bytes() {
  auto kb = meminfo_kb("MemTotal");
  if (!kb) return io_fail(IoError::os(win32::kInvalidParameter));
  return *kb * 1024;
}

CounterReading read_counter_int64(std::string_view counter_path) {
  CounterReading reading;
  if (counter_path != kHyperVAvailableMemoryCounter) {
    reading.call_status = kPdhCstatusNoObject;
    return reading;
  }
  auto kb = meminfo_kb("MemAvailable");
  if (!kb) {
    reading.counter_status = kPdhCstatusNoObject;
    return reading;
  }
  // The counter is in whole megabytes, rounded down: 2097152 kB gives 2048.
  reading.value = static_cast<std::int64_t>(*kb / 1024);
  return reading;
}

}  // namespace nuvra::platform
