// The host's processors and memory as the sandbox service reads them: the active logical
// processors, the physical memory, and the Hyper-V memory balancer's "Available Memory"
// performance counter. Stand-in: sysconf, MemTotal and MemAvailable of /proc/meminfo.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/io_error.h"

namespace nuvra::platform {

inline constexpr std::string_view kHyperVAvailableMemoryCounter =
    "\\Hyper-V Dynamic Memory Balancer(System Balancer)\\Available Memory";
inline constexpr std::uint32_t kPdhCstatusValidData = 0;
inline constexpr std::uint32_t kPdhCstatusNewData = 1;
inline constexpr std::uint32_t kPdhCstatusNoObject = 0xC0000BB8;

std::uint64_t active_processor_count();
IoResult<std::uint64_t> total_physical_memory_bytes();

// One collection of a counter read as a formatted 64-bit integer: the PDH call's status (0
// when the calls succeeded), the counter's own status, and its value.
struct CounterReading {
  std::uint32_t call_status = 0;
  std::uint32_t counter_status = kPdhCstatusValidData;
  std::int64_t value = 0;
};
CounterReading read_counter_int64(std::string_view counter_path);

}  // namespace nuvra::platform
