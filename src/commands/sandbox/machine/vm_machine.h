// The one persistent sandbox machine ("my-computer", shown as "My Linux computer"): processor
// and memory bounds from the host, the readiness refusals every machine command checks, and
// the creation of its folder and record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/sandbox/machine/vm_storage.h"
#include "domain/sandbox/machine_size.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

using nuvra::sandbox::MachinePerformance;
using nuvra::sandbox::MachineRecord;
using nuvra::sandbox::recommended_vm_performance;
using nuvra::sandbox::SnapshotRecord;
using nuvra::sandbox::vm_performance_for_host;
using nuvra::sandbox::VmPerformanceBounds;

// The size of a plain file under the base, links not followed; 0 for anything else.
std::uint64_t regular_file_size_in(const std::filesystem::path& base, std::string_view relative);

// The machine's folder in the desktop component's image store, shared with the sandbox VM
// service: <root>/runtime/sandbox-vm/desktop/runtime/sandbox-vm/machines/my-computer.
std::filesystem::path sandbox_machines_dir(const std::filesystem::path& storage_root);

// What every machine command answers.
struct MachineStatus {
  bool available = false;
  bool exists = false;
  bool running = false;
  std::optional<std::string> created_at;
  std::uint64_t system_bytes = 0;
  std::uint64_t home_bytes = 0;
  bool image_changed = false;
  std::vector<SnapshotRecord> snapshots;
  std::uint64_t snapshot_copy_budget_bytes = 0;
  std::optional<MachinePerformance> performance;
  VmPerformanceBounds limits;
};
NUVRA_RECORD(MachineStatus, "MachineStatus", field("available", &T::available),
             field("exists", &T::exists), field("running", &T::running),
             field("createdAt", &T::created_at).omit_if_none(),
             field("systemBytes", &T::system_bytes), field("homeBytes", &T::home_bytes),
             field("imageChanged", &T::image_changed), field("snapshots", &T::snapshots),
             field("snapshotCopyBudgetBytes", &T::snapshot_copy_budget_bytes),
             field("performance", &T::performance).omit_if_none(), field("limits", &T::limits))

// The machine folder held for one operation: the folders from the file system root down to it
// opened through no link, and an exclusive lock on its "lock" file, which the sandbox VM
// service holds while the machine runs.
class MachineClaim {
 public:
  MachineClaim(MachineClaim&& other) noexcept;
  MachineClaim& operator=(MachineClaim&&) = delete;
  ~MachineClaim();
  // The machine folder (an O_PATH handle, for the *at calls).
  int folder() const { return chain_.back(); }

 private:
  friend std::expected<MachineClaim, std::string> lock_and_recover_machine(
      const std::filesystem::path& machine_dir);
  MachineClaim(std::vector<int> chain, int lock);
  std::vector<int> chain_;
  int lock_ = -1;
};
// Locks the folder ("sandbox_machine_running" when another holder has it or a run marker names
// a live run), then finishes a delete, applies a committed update, drops an uncommitted one and
// prunes stray snapshot folders. Every other failure is "sandbox_machine_unavailable".
std::expected<MachineClaim, std::string> lock_and_recover_machine(
    const std::filesystem::path& machine_dir);

// The record, or none when it is missing or does not read; never an error.
std::optional<MachineRecord> read_sandbox_machine_record(const std::filesystem::path& machine_dir);
// The record, or "sandbox_machine_missing".
std::expected<MachineRecord, std::string> require_sandbox_machine_record(
    const std::filesystem::path& machine_dir);
// Through "machine.json.part" and a replacing rename, then stray snapshot folders pruned.
std::expected<void, std::string> save_machine_record(const std::filesystem::path& machine_dir,
                                                     const MachineRecord& record);
// `stage_dir` is the machine folder's ".stage-update", filled with replacement disks and
// "remove-<disk>" markers: the record is written into it, the folder committed as
// ".pending-update" and applied.
std::expected<void, std::string> commit_machine_update(const std::filesystem::path& machine_dir,
                                                       const std::filesystem::path& stage_dir,
                                                       const MachineRecord& record);
// Opens the store itself; the record moves aside first, so the machine is gone from then on.
std::expected<void, std::string> delete_machine(const std::filesystem::path& machine_dir);
bool is_sandbox_machine_running(const std::filesystem::path& machine_dir);
// Exactly "snap-" and 12 hexadecimal digits of either case.
bool is_snapshot_id(std::string_view name);

// Never fails.
MachineStatus build_sandbox_machine_status(const std::filesystem::path& machine_dir,
                                           const std::optional<std::string>& installed_image);

// The refusal codes are snake_case texts.
std::expected<std::string, std::string> check_machine_ready(
    const std::filesystem::path& storage_root);
std::expected<void, std::string> ensure_machine_stopped(const std::filesystem::path& storage_root);
std::expected<MachineStatus, std::string> create_sandbox_machine(
    const std::filesystem::path& storage_root);

// The installed desktop component's identity: its store's current image, or none.
std::optional<std::string> installed_desktop_component(const std::filesystem::path& storage_root);
MachineStatus machine_store_status(const std::filesystem::path& storage_root);

// Each gives the store's error code on failure and changes nothing it did not finish.
std::expected<SnapshotRecord, std::string> snapshot_sandbox_machine(
    const std::filesystem::path& machine_dir);
// Copies the disks of snapshot folder `source` into `destination` and succeeds only when they
// match the snapshot's "checksums.json" (at most 1,024 bytes, one name, a regular file):
// "sandbox_machine_unavailable" for a folder or checksum file that cannot be trusted,
// "sandbox_machine_copy_failed" for one unreadable or not matching, else the copy's own error.
std::expected<void, std::string> copy_and_verify_snapshot_disks(
    const std::filesystem::path& source, const std::filesystem::path& destination);
std::expected<void, std::string> restore_sandbox_machine(const std::filesystem::path& machine_dir,
                                                         std::string_view snapshot_id);
// Discards the system disk (and the home disk with `include_home`) so the next boot builds it
// from `image`; the old disks are kept as a snapshot first, which is returned. A machine whose
// system disk was never built only takes the new image identity.
std::expected<std::optional<SnapshotRecord>, std::string> reset_sandbox_machine(
    const std::filesystem::path& machine_dir, bool include_home, const std::string& image);
std::expected<void, std::string> set_sandbox_machine_performance(
    const std::filesystem::path& machine_dir, const std::optional<MachinePerformance>& performance,
    const VmPerformanceBounds& limits);

// One audit event of the sandbox by the user, "info"; a failure to write it is ignored.
void record_sandbox_audit(std::string_view scope_kind, std::string_view scope_id,
                          std::string_view event_type, std::string_view summary,
                          boost::json::value details);
// The same for the machine "my-computer".
void record_sandbox_machine_audit(std::string_view event_type, std::string_view summary,
                                  boost::json::value details);

// The trimmed, non-blank "version" member of a JSON file, or none.
std::optional<std::string> read_marker_version(const std::filesystem::path& path);

}  // namespace nuvra::commands::sandbox
