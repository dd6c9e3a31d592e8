// Processor, memory, disk and own-process figures of this computer, read from /proc and
// statvfs (the system information library the live gauge was designed around is not on this
// platform).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::platform {

// Cumulative processor time of one processor (or all), in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct CpuReading {
  CpuTimes all;
  std::vector<CpuTimes> cores;
};

// /proc/stat; empty when it cannot be read.
CpuReading read_cpu_times();

// Percent busy between two readings; NaN when no time passed.
double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after);

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
MemoryFigures read_memory_figures();

struct MountedDisk {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// The mounted file systems of /proc/mounts, in its order, with their space.
std::vector<MountedDisk> list_mounted_disks();

struct ProcessFigures {
  std::uint64_t cpu_ticks = 0;  // user + system time
  std::uint64_t resident_bytes = 0;
};
// None when the process is not in the process table.
std::optional<ProcessFigures> read_process_figures(int pid);

// Clock ticks of one second, for turning process ticks into a share of wall time.
double clock_ticks_per_second();

}  // namespace nuvra::platform
