/*
 * Reads the host's processors and memory, then accepts or refuses a machine size against maxima
 * computed from them, with defaults going through the same final check as requests.
 */
#include "service/machine_resources.h"

#include <algorithm>

#include <fmt/core.h>

namespace nuvra::sandbox_vm {

IoResult<HostFacts> read_host_facts() {
  HostFacts host;
  host.processors = platform::active_processor_count();
  NUVRA_TRY_ASSIGN(host.total_memory_bytes, platform::total_physical_memory_bytes());
  const auto reading = platform::read_counter_int64(platform::kHyperVAvailableMemoryCounter);
  if (reading.call_status != 0)
    return refuse(fmt::format("Hyper-V memory query failed (0x{:08x})", reading.call_status));
  if (reading.counter_status != platform::kPdhCstatusValidData &&
      reading.counter_status != platform::kPdhCstatusNewData)
    return refuse("Hyper-V memory counter unavailable");
  if (reading.value < 0) return refuse("Hyper-V memory counter unavailable");
  host.available_memory_mib = static_cast<std::uint64_t>(reading.value);
  return host;
}

IoResult<proto::MachinePerformance> resolve_machine_performance(
    std::optional<std::pair<std::uint64_t, std::uint64_t>> requested, const HostFacts& host) {
  // The subtraction is unsigned, so hosts with fewer than 2 processors are handled apart; 16
  // processors give 14.
  const std::uint64_t cpu_max =
      host.processors < 2 ? 0 : std::min<std::uint64_t>(64, host.processors - 2);
  const std::uint64_t total_mib = host.total_memory_bytes >> 20;
  const std::uint64_t spare_mib = total_mib > 6'144 ? total_mib - 6'144 : 0;
  const std::uint64_t memory_max =
      std::min({std::uint64_t{32'768}, spare_mib, host.available_memory_mib});
  proto::MachinePerformance pair;
  if (requested) {
    pair = {requested->first, requested->second};
  } else {
    const std::uint64_t half = host.processors / 2;
    pair.cpu_count = std::min({std::uint64_t{4}, cpu_max, half >= 3 ? half : std::uint64_t{2}});
    // Shifting by 21 gives half the memory in MiB: a 12,288 MiB host yields 6,144, lowered to
    // 5,000 if only that much is available.
    pair.memory_mib = std::min({std::uint64_t{8'192}, memory_max,
                                std::max<std::uint64_t>(4'096, host.total_memory_bytes >> 21)});
  }
  // Defaults can fail here too: 3 processors give a maximum of 1, below the minimum of 2, so every
  // pair is refused.
  if (pair.cpu_count < 2 || pair.cpu_count > cpu_max || pair.memory_mib < 4'096 ||
      pair.memory_mib > memory_max)
    return refuse("sandbox_machine_performance_invalid");
  return pair;
}

}  // namespace nuvra::sandbox_vm
