// What a run needs of the machine side before and after its VM: the volume profile of a setup
// request, the workspace folder, the persistent machine "my-computer" with its lock and lease,
// and the scratch disk grant journal that lets every VM disk grant be taken back after the VM
// is gone, also after a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "confined/confined.h"
#include "platform/file_handle.h"
#include "platform/virtual_disk.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

inline constexpr std::string_view kMachineDiskInvalid = "sandbox_machine_disk_invalid";

// {"store", "identity", "volumeImage"} and whether the store is the desktop program's.
struct VolumeProfile {
  boost::json::object profile;
  bool desktop_store = false;
};
// Where the request's signed image lies: "missing <member>" without the store root or digest;
// InvalidInput "invalid sandbox image location" unless the store is a local folder named by an
// absolute path of acceptable names ending in runtime/sandbox-vm and the digest has 64
// lower-case hex digits. Reads only.
IoResult<VolumeProfile> build_storage_profile(const boost::json::value& request);

// The workspace folder as a confined root, and its identity "windows:<16 hex>:<32 hex>".
struct WorkspaceRoot {
  NodeRef node;
  std::string identity;
};
IoResult<std::shared_ptr<WorkspaceRoot>> open_workspace_root(std::string_view host_path);
std::string confined_identity(const platform::FileIdentity& identity);

// The home disk of a persistent machine and the processors and memory it is given.
struct HomeDiskOption {
  std::filesystem::path path;
  bool new_scratch = false;  // the system disk is still as it was made
  bool new_home = false;
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mib = 0;
};

// The persistent machine "my-computer": its folder as a confined root, its lock held, both
// disks created when asked for, proved the files checked, verified as dynamic VHDX disks of
// their sizes and held open, and whether each is still as it was made. Members are destroyed
// in reverse order: the pinned disks close before the folder and the lock, the lock last.
struct PersistentMachine {
  std::filesystem::path folder;
  platform::FileHandle lock;
  NodeRef node;
  std::filesystem::path system_disk;
  std::filesystem::path home_disk;
  std::vector<std::pair<platform::FileHandle, platform::VirtualDisk>> pinned;
  bool system_initial = false;
  bool home_initial = false;
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mib = 0;
  HomeDiskOption home_option() const {
    return {home_disk, system_initial, home_initial, cpu_count, memory_mib};
  }
};

inline constexpr std::uint64_t kSystemDiskSize = 0x1000000000;  // 64 GiB
inline constexpr std::uint64_t kHomeDiskSize = 0x2000000000;    // 128 GiB
inline constexpr std::uint64_t kMaxInitialImage = 16'777'216;
inline constexpr std::size_t kMaxMachineRecord = 65'536;

IoResult<std::unique_ptr<PersistentMachine>> open_persistent_machine(
    const boost::json::object& volume_profile);
// The same with the folder that holds the initial disk images "system.vhdx" and "home.vhdx".
IoResult<std::unique_ptr<PersistentMachine>> open_persistent_machine(
    const boost::json::object& volume_profile, const std::filesystem::path& install_dir);
// "<volumeImage>/../../../machines/my-computer": "missing volumeImage" without it, the disk
// code when the path is too short to climb.
IoResult<std::filesystem::path> machine_volume_dir(const boost::json::object& record);
// OpenVirtualDisk and the provider subtype and size queries: a dynamic VHDX of `size` bytes.
IoResult<platform::VirtualDisk> verify_machine_vhdx(const std::filesystem::path& path,
                                                    std::uint64_t size);
// Deletes a file of a folder (a missing file counts as deleted; a folder is refused).
IoStatus remove_machine_path(const NodeRef& folder, std::string_view name);
// The in-use mark of one VM: ".hcs-<vm id>.<install folder name>", created new and flushed.
IoResult<std::string> create_machine_use_marker(const PersistentMachine& machine,
                                                const Uuid& vm_id);
IoResult<std::string> create_machine_use_marker(const PersistentMachine& machine, const Uuid& vm_id,
                                                const std::filesystem::path& install_dir);
// Grants the VM both machine disks, each journalled in a folder of the run directory.
IoStatus grant_machine_disk_access(const PersistentMachine& machine,
                                   const std::filesystem::path& run_dir, const Uuid& vm_id);

// A VM's access to one disk file, recorded in a journal until it is taken back.
struct ScratchGrant {
  std::filesystem::path state_dir;
  std::string identity;
  std::filesystem::path disk_path;
  Uuid vm_id;
};
// The disk's handle (read-only, links not followed) and its identity "<16 hex>-<32 hex>".
IoResult<std::pair<platform::FileHandle, std::string>> open_file_identity(
    const std::filesystem::path& path);
IoResult<ScratchGrant> grant_scratch_disk_access(const std::filesystem::path& state_dir,
                                                 const Uuid& vm_id,
                                                 const std::filesystem::path& disk_path);
// Once no compute system of the VM id exists (waiting up to 30 s), revokes the access and
// removes the journal; the journal stays while the VM is present.
IoStatus recover_scratch_grant(ScratchGrant grant);
// Finishes whatever the journal in `state_dir` records; nothing to do without one.
IoStatus recover_run_scratch_grant(const std::filesystem::path& state_dir,
                                   const std::filesystem::path& disk_path);
// The machine disk grants a run folder still records, with the machine store of
// `object["desktopImage"]`.
IoStatus recover_machine_disk_grants(const std::filesystem::path& run_dir,
                                     const boost::json::object& object);

}  // namespace nuvra::sandbox_vm
