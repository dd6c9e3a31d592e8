// What a run needs of the machine side before and after its VM: the workspace folder, and the
// scratch disk grant journal that lets every VM disk grant be taken back after the VM is gone, also
// after a crash.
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
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

// The workspace folder as a confined root, and its identity "windows:<16 hex>:<32 hex>".
struct WorkspaceRoot {
  NodeRef node;
  std::string identity;
};
IoResult<std::shared_ptr<WorkspaceRoot>> open_workspace_root(std::string_view host_path);

// A UUID in any of its standard text forms: 36 characters (either case), 32 digits, braced, or
// "urn:uuid:". The compute service and older journals write other forms than our own.
std::optional<Uuid> parse_uuid_text(std::string_view text);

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

}  // namespace nuvra::sandbox_vm
