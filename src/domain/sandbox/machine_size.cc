/*
 * Turns a host's processor count and memory into the limits of a sandbox machine, and accepts a
 * recorded size only within them.
 */
#include "domain/sandbox/machine_size.h"

#include <algorithm>

#include "platform/host_resources.h"

namespace nuvra::sandbox {

VmPerformanceBounds vm_performance_for_host(std::uint64_t l, std::uint64_t m) {
  // One unknown value zeroes both, so every maximum and automatic value ends at 0.
  if (l == 0 || m == 0) l = m = 0;
  VmPerformanceBounds b;
  // The test for fewer than 2 keeps the unsigned subtraction from wrapping.
  b.cpu_max = l < 2 ? 0 : std::min<std::uint64_t>(64, l - 2);
  b.memory_mib_max =
      m < 6'442'450'944ull ? 0 : std::min<std::uint64_t>(32768, m / 1'048'576 - 6144);
  const std::uint64_t p = l < 6 ? 2 : l / 2;
  // With 6 processors this is min(4, 4, 3) = 3.
  b.auto_cpu_count = std::min({std::uint64_t{4}, b.cpu_max, p});
  // Half the memory in MiB, raised to at least 4096: 12 GiB gives 6144.
  std::uint64_t h = m / 2'097'152;
  if (h < 4097) h = 4096;
  b.auto_memory_mib = std::min({std::uint64_t{8192}, b.memory_mib_max, h});
  return b;
}

VmPerformanceBounds recommended_vm_performance() {
  const auto memory = platform::total_physical_memory_bytes();
  return vm_performance_for_host(platform::active_processor_count(), memory ? *memory : 0);
}

std::optional<SandboxMachineSize> machine_size_within_bounds(const MachineRecord& record,
                                                             const VmPerformanceBounds& bounds) {
  if (!record.performance) return std::nullopt;
  const MachinePerformance& p = *record.performance;
  if (p.cpu_count < bounds.cpu_min || p.cpu_count > bounds.cpu_max ||
      p.memory_mib < bounds.memory_mib_min || p.memory_mib > bounds.memory_mib_max)
    return std::nullopt;
  return SandboxMachineSize{p.cpu_count, p.memory_mib};
}

}  // namespace nuvra::sandbox
