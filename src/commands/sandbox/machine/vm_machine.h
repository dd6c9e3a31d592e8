// The one persistent sandbox machine ("my-computer", shown as "My Linux computer"): processor
// and memory bounds from the host, the readiness refusals every machine command checks, and
// the creation of its folder and record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "commands/sandbox/machine/vm_storage.h"

namespace nuvra::commands::sandbox {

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

// The machine's files under a storage root: <root>/runtime/sandbox-vm/machines/my-computer.
std::filesystem::path sandbox_machine_dir(const std::filesystem::path& storage_root);

struct MachineStatus {
  bool exists = false;
  boost::json::value record;  // machine.json, null when absent
  std::uint64_t system_disk_bytes = 0;
  std::uint64_t home_disk_bytes = 0;
  bool image_changed = false;
  VmPerformanceBounds performance;
};

// The refusal codes are snake_case texts.
std::expected<std::string, std::string> check_machine_ready(
    const std::filesystem::path& storage_root);
std::expected<void, std::string> ensure_machine_stopped(const std::filesystem::path& storage_root);
std::expected<MachineStatus, std::string> create_sandbox_machine(
    const std::filesystem::path& storage_root);

// The installed desktop component's identity: the first image its store records, or none.
std::optional<std::string> installed_desktop_component(const std::filesystem::path& storage_root);
MachineStatus machine_store_status(const std::filesystem::path& storage_root);

// The trimmed, non-blank "version" member of a JSON file, or none.
std::optional<std::string> read_marker_version(const std::filesystem::path& path);

}  // namespace nuvra::commands::sandbox
