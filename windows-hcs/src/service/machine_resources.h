// Processors and memory of the persistent machine: the requested pair or defaults derived from
// the host, within maxima that leave the host enough of both.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/host_resources.h"
#include "proto/setup_request.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

struct HostFacts {
  std::uint64_t processors = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_mib = 0;
};

// The host's values now: active processors, physical memory, and the Hyper-V memory
// balancer's available memory ("Hyper-V memory counter unavailable", "Hyper-V memory query
// failed (0x...)").
IoResult<HostFacts> read_host_facts();

// The pair to use, or "sandbox_machine_performance_invalid".
IoResult<proto::MachinePerformance> resolve_machine_performance(
    std::optional<std::pair<std::uint64_t, std::uint64_t>> requested, const HostFacts& host);

}  // namespace nuvra::sandbox_vm
