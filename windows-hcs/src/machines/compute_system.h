// One sandbox VM through the Host Compute Service: its configuration document, creation and
// start, the runtime id query, and termination that always closes the compute system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "machines/machine_store.h"
#include "machines/signed_image.h"
#include "platform/host_compute.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

// A started compute system, owning its handle and the image it booted.
struct RunningVm {
  platform::hcs::ComputeSystemHandle system;
  SignedVolumeImage image;
  Uuid id;
};

struct VmSettings {
  Uuid run_id;
  std::string owner_sid;
  std::filesystem::path boot_disk;
  bool egress = false;
  bool desktop_store = false;
  std::optional<HomeDiskOption> home_disk;
};

// The compute system document of a sandbox VM.
std::string vm_document(const SignedVolumeImage& image, const VmSettings& settings);

IoResult<RunningVm> create_and_start_vm(SignedVolumeImage image, const VmSettings& settings);
IoResult<Uuid> query_compute_system_runtime_id(RunningVm& vm);
IoStatus terminate_compute_system(RunningVm vm);

}  // namespace nuvra::sandbox_vm
