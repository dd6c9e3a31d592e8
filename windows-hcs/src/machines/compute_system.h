// One sandbox VM through the Host Compute Service: its configuration document, creation and
// start, the runtime id query, and termination that always closes the compute system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "machine_disks/machine_disks.h"
#include "machines/machine_store.h"
#include "machines/signed_image.h"
#include "platform/host_compute.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

// A started compute system, owning its handle and the image it booted.
struct RunningVm {
  platform::hcs::ComputeSystemHandle system;
  BootAttachments image;
  Uuid id;
};

// The persistent machine's part of a VM: its home disk, whether each of its disks is still as
// it was made, and its processors and memory.
struct PersistentMachineBoot {
  std::filesystem::path home_disk_path;
  bool new_scratch = false;
  bool new_home = false;
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mib = 0;
};

struct VmSettings {
  Uuid run_id;
  std::string owner_sid;
  std::filesystem::path boot_disk;
  bool egress = false;
  bool desktop_store = false;
  std::optional<HomeDiskOption> home_disk;
};

inline constexpr std::string_view kScsiController = "f8b3781a-1e82-4818-a1c3-63d806ec15bb";

// The compute system document of a sandbox VM: a Linux kernel booted directly from the image's
// files, the root disk read-only at slot 0, the scratch disk at 1 and a persistent machine's
// home disk at 2, the boot console on a pipe, and the workspace share's (and egress's) socket
// services. Fails with "invalid scratch path", "invalid home disk path" or "persistent machine
// requires the desktop image".
IoResult<boost::json::object> build_vm_document(
    const BootAttachments& boot, const Uuid& vm_id, std::string_view user_sid,
    const std::filesystem::path& scratch_path, bool egress_enabled, bool desktop_image,
    const std::optional<PersistentMachineBoot>& persistent);

// A RuntimeId in any of its text forms: 36 characters, 32 digits, braced, or urn:uuid:.
std::optional<Uuid> parse_runtime_id(std::string_view text);

IoResult<RunningVm> create_and_start_vm(BootAttachments image, const VmSettings& settings);
IoResult<Uuid> query_compute_system_runtime_id(RunningVm& vm);
IoStatus terminate_compute_system(RunningVm vm);

}  // namespace nuvra::sandbox_vm
