// The size of the persistent sandbox machine: the processor and memory bounds this host
// allows, the machine's record ("machine.json") with its explicit choice, and that choice
// when it lies within the bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/sandbox/vm_command.h"
#include "utils/record.h"

namespace nuvra::sandbox {

struct VmPerformanceBounds {
  std::uint64_t cpu_min = 2;
  std::uint64_t cpu_max = 0;
  std::uint64_t memory_mib_min = 4096;
  std::uint64_t memory_mib_max = 0;
  std::uint64_t auto_cpu_count = 0;
  std::uint64_t auto_memory_mib = 0;
  friend bool operator==(const VmPerformanceBounds&, const VmPerformanceBounds&) = default;
};

// From logical processors and physical memory in bytes (0 when unknown).
VmPerformanceBounds vm_performance_for_host(std::uint64_t logical_processors,
                                            std::uint64_t memory_bytes);
// The same for this host.
VmPerformanceBounds recommended_vm_performance();

// A machine's explicit processor and memory choice.
struct MachinePerformance {
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mib = 0;
  friend bool operator==(const MachinePerformance&, const MachinePerformance&) = default;
};
NUVRA_RECORD(MachinePerformance, "MachinePerformance", field("cpuCount", &T::cpu_count),
             field("memoryMib", &T::memory_mib))

struct SnapshotRecord {
  std::string id;
  std::string created_at;
  std::string image_identity;
  friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};
NUVRA_RECORD(SnapshotRecord, "SnapshotRecord", field("id", &T::id),
             field("createdAt", &T::created_at), field("imageIdentity", &T::image_identity))

// "machine.json".
struct MachineRecord {
  std::uint32_t schema_version = 1;
  std::string created_at;
  std::string image_identity;
  std::vector<SnapshotRecord> snapshots;
  std::optional<MachinePerformance> performance;
  friend bool operator==(const MachineRecord&, const MachineRecord&) = default;
};
NUVRA_RECORD(MachineRecord, "MachineRecord", field("schemaVersion", &T::schema_version),
             field("createdAt", &T::created_at), field("imageIdentity", &T::image_identity),
             field("snapshots", &T::snapshots).defaulted(),
             field("performance", &T::performance).omit_if_none())

NUVRA_RECORD(VmPerformanceBounds, "MachineLimits", field("cpuMin", &T::cpu_min),
             field("cpuMax", &T::cpu_max), field("memoryMibMin", &T::memory_mib_min),
             field("memoryMibMax", &T::memory_mib_max), field("autoCpuCount", &T::auto_cpu_count),
             field("autoMemoryMib", &T::auto_memory_mib))

// The record's explicit size when both its processor count and its memory lie within the
// bounds; none otherwise.
std::optional<SandboxMachineSize> machine_size_within_bounds(const MachineRecord& record,
                                                             const VmPerformanceBounds& bounds);

}  // namespace nuvra::sandbox
