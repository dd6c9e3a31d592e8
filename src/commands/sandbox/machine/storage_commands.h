// The invoke commands of where the sandbox keeps its files: the status with the old copies,
// the check of a folder, the move there (or back to the data directory) and the removal of an
// old copy, over the storage settings in "sandbox-settings.json".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/sandbox/machine/vm_storage.h"
#include "domain/sandbox/storage_overview.h"
#include "domain/sandbox/tool_caches.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

// "storageRoot" and "previousStorageRoots" of the settings file; defaults when it is missing
// or unreadable.
SandboxStorageSettings load_sandbox_storage_settings();
// The process's one sandbox storage lock: moves, removals of old copies, image pruning and the
// desktop component's install and removal take it without waiting.
std::mutex& storage_operation_lock();
// Changes only those two keys of the file and keeps every other; "[sandbox_settings_write_failed]
// ..."
Status save_sandbox_storage_settings(const SandboxStorageSettings& settings);

struct SandboxStorageCopy {
  std::string root;
  std::uint64_t bytes = 0;
  bool internal = false;
};
NUVRA_RECORD(SandboxStorageCopy, "SandboxStorageCopy", field("root", &T::root),
             field("bytes", &T::bytes), field("internal", &T::internal))

struct SandboxStorageStatus {
  std::optional<std::string> chosen_root;
  bool available = true;
  std::vector<SandboxStorageCopy> old_copies;
};
NUVRA_RECORD(SandboxStorageStatus, "SandboxStorageStatus", field("chosenRoot", &T::chosen_root),
             field("available", &T::available), field("oldCopies", &T::old_copies))

SandboxStorageStatus build_sandbox_storage_status(const SandboxStorageSettings& settings);

Result<SandboxStorageStatus> sandbox_storage_status();
Result<std::string> sandbox_storage_check(const std::string& target);
Result<SandboxStorageStatus> sandbox_storage_move(const std::optional<std::string>& target);
Result<SandboxStorageStatus> sandbox_storage_remove_previous(const std::string& root);

// The main image store's use of the disk, and the prune of what no slot refers to.
Result<nuvra::sandbox::SandboxVmOverview> sandbox_vm_overview();
Result<nuvra::sandbox::SandboxVmOverview> sandbox_vm_prune_images();

// The VM tool caches of registered projects, and the clear of one.
Result<std::vector<nuvra::sandbox::SandboxToolCache>> sandbox_tool_caches_list();
Result<std::vector<nuvra::sandbox::SandboxToolCache>> sandbox_tool_cache_clear(
    const std::string& root);

Status register_sandbox_storage_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::sandbox
