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

// A started compute system: the boot files it uses, its handle and its id. Dropping it closes
// the handle (the machine ends with it) and then the boot files.
struct RunningVm {
  BootAttachments boot;
  platform::hcs::ComputeSystemHandle system;
  Uuid vm_id;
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

// The document of build_vm_document, then start_compute_system.
IoResult<RunningVm> create_and_start_vm(BootAttachments boot, const Uuid& vm_id,
                                        std::string_view user_sid,
                                        const std::filesystem::path& scratch_path,
                                        bool egress_enabled, bool desktop_image,
                                        const std::optional<PersistentMachineBoot>& persistent);
// Creates and starts the system, each step waited for up to 30 s; the boot files are proved
// unchanged before the create and after the start. On failure no handle stays open.
IoResult<RunningVm> start_compute_system(BootAttachments boot, const Uuid& vm_id,
                                         std::string document);
IoResult<Uuid> query_compute_system_runtime_id(RunningVm& vm);
IoStatus terminate_compute_system(RunningVm vm);

}  // namespace nuvra::sandbox_vm
