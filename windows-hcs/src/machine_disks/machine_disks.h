// The persistent machine "my-computer" of the desktop's image store as the service uses it for
// one session: its lock, the disks it makes from the installed initial images, the checks that
// pin them as the machine's own dynamic VHDX files, the in-use marker and the journalled disk
// grants of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "confined/confined.h"
#include "machines/machine_store.h"
#include "platform/file_handle.h"
#include "platform/virtual_disk.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

inline constexpr std::string_view kMachineDiskInvalid = "sandbox_machine_disk_invalid";

// What a VM of the persistent machine boots with: its home disk, whether each of its disks is
// still as it was made (the system disk at slot 1, the home disk) and its processors and memory.
struct PersistentMachineBoot {
  std::filesystem::path home_disk_path;
  bool new_scratch = false;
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
  PersistentMachineBoot machine_boot() const {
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

// The machine disk grants a run folder still records, with the machine store of
// `object["desktopImage"]`.
IoStatus recover_machine_disk_grants(const std::filesystem::path& run_dir,
                                     const boost::json::object& object);

}  // namespace nuvra::sandbox_vm
