// The sandbox machine invoke commands over the machine store.
#include "commands/sandbox/machine/machine_commands.h"

#include <boost/json.hpp>

#include "commands/sandbox/machine/desktop_component_commands.h"
#include "commands/sandbox/machine/storage_commands.h"
#include "invoke/command_table.h"
#include "invoke/handler_frame.h"
#include "storage_plane/data_dir.h"

namespace nuvra::commands::sandbox {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The root is resolved anew on each call, so the folder is not held between commands.
fs::path machine_dir() { return sandbox_machines_dir(sandbox_storage_root()); }

// The root is read once and used for both the machine folder and the installed image, so one
// answer never mixes two stores.
Result<MachineStatus> status_now() {
  const fs::path root = sandbox_storage_root();
  return build_sandbox_machine_status(sandbox_machines_dir(root),
                                      installed_desktop_component(root));
}

// The store's code as the command's error, or the audit event and the fresh status.
template <class T>
Result<MachineStatus> finish(const std::expected<T, std::string>& done, std::string_view type,
                             std::string_view summary, bj::value details) {
  // A refused action returns before the audit call, so it leaves no event. On success the status
  // is built last and therefore shows the store after the change.
  if (!done) return fail(done.error());
  record_sandbox_machine_audit(type, summary, std::move(details));
  return status_now();
}

}  // namespace

fs::path sandbox_storage_root() {
  return storage_root_or_default(load_sandbox_storage_settings(), storage_plane::data_dir());
}

Result<MachineStatus> sandbox_machine_status() { return status_now(); }

Result<MachineStatus> sandbox_machine_create() {
  // The store answers a finished status here, so this command does not go through finish. No audit
  // event is recorded at this level either; the command tests expect exactly one
  // "sandbox.machine.created" per creation, and a second record here would break that list.
  auto created = create_sandbox_machine(sandbox_storage_root());
  if (!created) return fail(created.error());
  return std::move(*created);
}

Result<MachineStatus> sandbox_machine_snapshot() {
  auto taken = snapshot_sandbox_machine(machine_dir());
  // The details are built before the outcome is checked, so a failed snapshot needs a stand-by
  // null instead of reading an id from an error. finish drops that null, because it returns the
  // error first.
  bj::value details = taken ? bj::value(bj::object{{"snapshotId", taken->id}}) : bj::value();
  return finish(taken, "sandbox.machine.snapshot", "Took a snapshot of My Linux computer.",
                std::move(details));
}

Result<MachineStatus> sandbox_machine_restore(const std::string& snapshot_id) {
  // The event carries the id the caller asked for. finish records it only after the restore
  // succeeded, so an unknown id never reaches the audit log.
  return finish(restore_sandbox_machine(machine_dir(), snapshot_id), "sandbox.machine.restored",
                "Restored My Linux computer to a snapshot.",
                bj::object{{"snapshotId", snapshot_id}});
}

Result<MachineStatus> sandbox_machine_reset(bool include_home) {
  const fs::path root = sandbox_storage_root();
  // The image is looked up once and serves as the precondition, the reset's target and the base of
  // the status below. A missing image is refused before the machine is looked at, so this error
  // wins even when no machine exists.
  const auto image = installed_desktop_component(root);
  if (!image) return fail("sandbox_desktop_not_installed");
  auto reset = reset_sandbox_machine(sandbox_machines_dir(root), include_home, *image);
  if (!reset) return fail(reset.error());
  // The reset yields an optional snapshot: a machine without disks has nothing to keep, and its
  // event then says "snapshotId":null. The outer result is already known to hold a value here, so
  // the inner test asks only whether a snapshot was taken.
  record_sandbox_machine_audit(
      "sandbox.machine.reset", "Reset My Linux computer's system.",
      bj::object{{"includeHome", include_home},
                 {"snapshotId", *reset ? bj::value((*reset)->id) : bj::value()}});
  return build_sandbox_machine_status(sandbox_machines_dir(root), image);
}

Result<MachineStatus> sandbox_machine_delete() {
  return finish(delete_machine(machine_dir()), "sandbox.machine.deleted",
                "Deleted My Linux computer.", bj::object{});
}

Result<MachineStatus> sandbox_machine_set_performance(
    const std::optional<MachinePerformance>& performance) {
  // No choice means going back to the default, and the event then holds both keys with null
  // instead of leaving them out. The host's recommended limits go to the store with the choice,
  // which refuses values outside them.
  bj::object details;
  details["cpuCount"] = performance ? bj::value(performance->cpu_count) : bj::value();
  details["memoryMib"] = performance ? bj::value(performance->memory_mib) : bj::value();
  return finish(
      set_sandbox_machine_performance(machine_dir(), performance, recommended_vm_performance()),
      "sandbox.machine.performance", "Changed My Linux computer's cores and memory.",
      std::move(details));
}

namespace {

Status register_sandbox_machine_commands(invoke::CommandTable& family_table) {
  // The machine, storage and component arguments are read from the parsed arguments: a key
  // that their text names twice counts once, with its last value.
  invoke::CommandTable table = family_table.doubled_keys_last_value();
  // Both calls take the derived table, not family_table, so the storage and component commands
  // follow the same rule for doubled keys. The first failing registration ends the function with
  // its error.
  NUVRA_TRY(register_sandbox_storage_commands(table));
  NUVRA_TRY(register_desktop_component_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_machine_status", "sandbox_machine_status",
                                         [] { return sandbox_machine_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_machine_create", "sandbox_machine_create",
                                         [] { return sandbox_machine_create(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_machine_snapshot",
                                         "sandbox_machine_snapshot",
                                         [] { return sandbox_machine_snapshot(); }));
  // The argument is read as a string before the lambda runs, so a missing or numeric snapshotId is
  // refused without touching the machine.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_machine_restore", "sandbox_machine_restore",
      [](std::string id) { return sandbox_machine_restore(id); },
      invoke::json_arg<std::string>("snapshotId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_machine_reset", "sandbox_machine_reset",
      [](bool include_home) { return sandbox_machine_reset(include_home); },
      invoke::json_arg<bool>("includeHome")));
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_machine_delete", "sandbox_machine_delete",
                                         [] { return sandbox_machine_delete(); }));
  // The argument is optional: a missing key and an explicit null both arrive as no choice. An
  // object lacking one of its two numbers is an argument error.
  return invoke::add_blocking_command(
      table, "sandbox_machine_set_performance", "sandbox_machine_set_performance",
      [](std::optional<MachinePerformance> performance) {
        return sandbox_machine_set_performance(performance);
      },
      invoke::json_arg<std::optional<MachinePerformance>>("performance"));
}

}  // namespace

invoke::CommandFamily sandbox_machine_command_family() {
  return invoke::CommandFamily{.name = "sandbox_machine",
                               .register_commands = register_sandbox_machine_commands};
}

}  // namespace nuvra::commands::sandbox
