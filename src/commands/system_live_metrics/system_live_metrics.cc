/*
 * Samples processor, memory and disk figures for the machine and for this process, and serves them
 * as one blocking command. Processor load needs two readings, so a single Sampler behind a mutex
 * keeps the last one and each call measures the span since the previous call. The first call takes
 * its own baseline and waits briefly. Disk totals come from the mount that holds the profile
 * folder and are reused for a few seconds.
 */
#include "commands/system_live_metrics/system_live_metrics.h"

#include <unistd.h>

#include <cmath>
#include <thread>

#include "invoke/handler_frame.h"
#include "platform/known_folders.h"
#include "utils/poison_mutex.h"

namespace nuvra::commands::system_live_metrics {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDiskRefresh = std::chrono::seconds(6);

// Guarded by sampler_mutex(). cpu, own and own_at come from the same sampling and are replaced
// together; disk ages separately by disk_at.
struct Sampler {
  bool primed = false;
  platform::CpuReading cpu;
  std::optional<platform::ProcessFigures> own;
  Clock::time_point own_at;
  std::optional<Clock::time_point> disk_at;
  DiskTotals disk;
};

// Allocated once and never freed, so a thread still sampling at exit does not meet a destroyed
// mutex. The sampler below is kept the same way.
PoisonMutex& sampler_mutex() {
  static auto* const m = new PoisonMutex();
  return *m;
}

Sampler& sampler() {
  static auto* const s = new Sampler();
  return *s;
}

std::size_t component_count(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// Compares whole components, so "/data" is a prefix of "/data/x" but not of "/database".
bool is_prefix(const fs::path& prefix, const fs::path& path) {
  auto a = prefix.begin();
  auto b = path.begin();
  for (; a != prefix.end(); ++a, ++b) {
    if (a->empty()) continue;  // a trailing separator
    if (b == path.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

double clamp_percent(double value) {
  // std::clamp would hand NaN back, because its comparisons with NaN are false.
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 100.0);
}

DiskTotals profile_disk_totals(const std::vector<platform::MountedDisk>& disks,
                               const fs::path& folder) {
  const platform::MountedDisk* best = nullptr;
  for (const platform::MountedDisk& disk : disks) {
    if (!is_prefix(disk.mount_point, folder)) continue;
    // The deepest mount wins: for "/home/u", "/home" with two components beats "/" with one. On a
    // tie the later entry is taken.
    if (!best || component_count(disk.mount_point) >= component_count(best->mount_point)) {
      best = &disk;
    }
  }
  if (!best) return {};
  // The values are unsigned, so without this check a larger available figure would wrap to a huge
  // used one.
  const std::uint64_t used =
      best->available_bytes > best->total_bytes ? 0 : best->total_bytes - best->available_bytes;
  return {used, best->total_bytes};
}

Result<SystemLiveMetrics> sample_system_live_metrics() {
  // Held for the whole sampling, the first call's sleep included, so concurrent callers wait and
  // take turns with the baseline.
  auto guard = sampler_mutex().lock();
  if (!guard) return fail("system_live_metrics_unavailable");
  Sampler& s = sampler();
  const int pid = static_cast<int>(::getpid());
  if (!s.primed) {
    s.cpu = platform::read_cpu_times();
    s.own = platform::read_process_figures(pid);
    s.own_at = Clock::now();
    // Without a pause the two readings would nearly coincide and leave no span to measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.primed = true;
  }
  const platform::CpuReading cpu = platform::read_cpu_times();
  const platform::MemoryFigures memory = platform::read_memory_figures();
  const std::optional<platform::ProcessFigures> own = platform::read_process_figures(pid);
  const Clock::time_point now = Clock::now();

  // Also true on the first call, when disk_at is empty. Without a profile folder the root is
  // measured.
  if (!s.disk_at || now - *s.disk_at >= kDiskRefresh) {
    auto profile = platform::known_folders().profile();
    s.disk =
        profile_disk_totals(platform::list_mounted_disks(), profile ? *profile : fs::path("/"));
    s.disk_at = now;
  }

  SystemLiveMetrics out;
  for (std::size_t i = 0; i < cpu.cores.size(); ++i) {
    // A core with no earlier reading is measured from zero counters.
    const platform::CpuTimes before =
        i < s.cpu.cores.size() ? s.cpu.cores[i] : platform::CpuTimes{};
    out.cpu_cores.push_back(clamp_percent(platform::cpu_usage_percent(before, cpu.cores[i])));
  }
  out.cpu_average = clamp_percent(platform::cpu_usage_percent(s.cpu.all, cpu.all));
  out.memory_total_bytes = memory.total_bytes;
  out.memory_used_bytes =
      memory.available_bytes > memory.total_bytes ? 0 : memory.total_bytes - memory.available_bytes;
  out.disk_used_bytes = s.disk.used;
  out.disk_total_bytes = s.disk.total;
  if (own) {
    double percent = 0;
    const double seconds = std::chrono::duration<double>(now - s.own_at).count();
    // Needs an earlier reading, elapsed time and a tick count that has not gone back; otherwise
    // the share stays 0. For example, 300 ticks at 100 per second over 2 seconds give 150.
    if (s.own && seconds > 0 && own->cpu_ticks >= s.own->cpu_ticks) {
      percent = 100.0 * static_cast<double>(own->cpu_ticks - s.own->cpu_ticks) /
                platform::clock_ticks_per_second() / seconds;
    }
    // Not capped at 100, unlike the cores, since a process can keep several cores busy.
    out.nuvra_cpu_percent = std::isnan(percent) ? 0 : std::max(percent, 0.0);
    out.nuvra_memory_bytes = own->resident_bytes;
  }
  s.cpu = cpu;
  // Stored even when the reading failed, so the next call reports 0 percent instead of measuring
  // across the gap.
  s.own = own;
  s.own_at = now;
  return out;
}

namespace {

Status register_system_live_metrics_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(table, "system_live_metrics", "system_live_metrics",
                                      [] { return sample_system_live_metrics(); });
}

}  // namespace

invoke::CommandFamily system_live_metrics_command_family() {
  return invoke::CommandFamily{.name = "system_live_metrics",
                               .register_commands = register_system_live_metrics_commands};
}

}  // namespace nuvra::commands::system_live_metrics
