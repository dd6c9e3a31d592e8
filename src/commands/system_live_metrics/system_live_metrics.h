// The live gauge of the machine and of the program itself: per-processor and average load,
// memory, the disk of the user's profile (refreshed at most every 6 s) and the program's own
// processor and memory use, one sample a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "invoke/command_family.h"
#include "platform/system_metrics.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::system_live_metrics {

struct SystemLiveMetrics {
  int schema_version = 1;
  std::vector<double> cpu_cores;
  double cpu_average = 0;
  std::optional<double> gpu_percent;  // never measured
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::optional<double> nuvra_cpu_percent;
  std::optional<std::uint64_t> nuvra_memory_bytes;
};
NUVRA_RECORD(SystemLiveMetrics, "SystemLiveMetrics", field("schemaVersion", &T::schema_version),
             field("cpuCores", &T::cpu_cores), field("cpuAverage", &T::cpu_average),
             field("gpuPercent", &T::gpu_percent), field("memoryUsedBytes", &T::memory_used_bytes),
             field("memoryTotalBytes", &T::memory_total_bytes),
             field("diskUsedBytes", &T::disk_used_bytes),
             field("diskTotalBytes", &T::disk_total_bytes),
             field("nuvraCpuPercent", &T::nuvra_cpu_percent),
             field("nuvraMemoryBytes", &T::nuvra_memory_bytes))

// NaN as 0, then clamped to 0..100.
double clamp_percent(double value);

// Among the disks whose mount point is a prefix (by components) of `folder`, the one with the
// most components, the later one on a tie; none gives zeros. Used bytes are 0 when the
// available space exceeds the total.
struct DiskTotals {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
};
DiskTotals profile_disk_totals(const std::vector<platform::MountedDisk>& disks,
                               const std::filesystem::path& folder);

// "system_live_metrics_unavailable" only when an earlier sample failed while holding the state.
Result<SystemLiveMetrics> sample_system_live_metrics();

invoke::CommandFamily system_live_metrics_command_family();

}  // namespace nuvra::commands::system_live_metrics
