// The invoke commands of the one sandbox machine: its status, creation, snapshots, restore,
// reset, deletion and its processor and memory choice, each answering the fresh machine
// status. The family also carries the storage commands of storage_commands.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "commands/sandbox/machine/vm_machine.h"
#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

// The settings' storage folder when one is chosen, else the data directory.
std::filesystem::path sandbox_storage_root();

Result<MachineStatus> sandbox_machine_status();
Result<MachineStatus> sandbox_machine_create();
Result<MachineStatus> sandbox_machine_snapshot();
Result<MachineStatus> sandbox_machine_restore(const std::string& snapshot_id);
Result<MachineStatus> sandbox_machine_reset(bool include_home);
Result<MachineStatus> sandbox_machine_delete();
Result<MachineStatus> sandbox_machine_set_performance(
    const std::optional<MachinePerformance>& performance);

invoke::CommandFamily sandbox_machine_command_family();

}  // namespace nuvra::commands::sandbox
