// One command in a fresh sandbox VM: the image is checked, the workspace pinned, one setup
// request built and run through the helper mode of NuvraSandboxVMService, and the result
// returned only once the run folder of the machine is proven gone. The same module answers
// whether the sandbox is ready and refuses the internal executor any sandboxed process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/sandbox/helper_process.h"
#include "domain/sandbox/workspace_handles.h"
#include "proto/sandbox_protocol.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::sandbox {

struct SandboxCommandSpec {
  std::string program;  // an absolute path, "/usr/bin/env" or "/bin/bash"
  std::vector<std::string> args;
  std::string cwd;  // a folder inside the workspace
};

// The guest tool a program names: its file name exactly ("python3" is python, "git.exe" is
// nothing). The shell is never selected by name.
std::optional<proto::GuestExecutable> sandbox_tool_for_file_name(std::string_view name);
std::string_view sandbox_tool_name(proto::GuestExecutable tool);

struct SandboxMachineSize {
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_mib = 0;
};

// Only chat-shell callers pass any of these.
struct SandboxRunOptions {
  std::optional<std::string> egress_socket_path;
  std::optional<std::string> git_trust_bundle;
  std::optional<std::string> persistent_machine;
  std::optional<SandboxMachineSize> machine_size;
  std::optional<std::filesystem::path> storage_root_override;
  std::shared_ptr<SandboxHelperObserver> listener;
};

struct SandboxRunEvidence {
  std::string image_digest;
  std::string architecture;
  std::string executable_key;
  std::string policy_id;
  std::uint32_t guest_contract_version = 1;
  bool network_device_configured = false;
  bool containment_policy_applied = false;
  bool helper_process_reaped = false;
  bool run_directory_absent = false;
  bool vm_stop_confirmed = false;
};
NUVRA_RECORD(SandboxRunEvidence, "SandboxRunEvidence", field("imageDigest", &T::image_digest),
             field("architecture", &T::architecture),
             field("executableKey", &T::executable_key), field("policyId", &T::policy_id),
             field("guestContractVersion", &T::guest_contract_version),
             field("networkDeviceConfigured", &T::network_device_configured),
             field("containmentPolicyApplied", &T::containment_policy_applied),
             field("helperProcessReaped", &T::helper_process_reaped),
             field("runDirectoryAbsent", &T::run_directory_absent),
             field("vmStopConfirmed", &T::vm_stop_confirmed))

struct SandboxCommandResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // absent after a time-out or a cancellation
  bool timed_out = false;
  bool cancelled = false;
  SandboxRunEvidence evidence;
};

using SandboxCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Runs the helper for one request (the approved service in its helper mode unless a test
// installs another); the arguments are those of run_sandbox_vm_helper_watched.
using SandboxHelperLauncher = std::function<SandboxHelperOutcome(
    const proto::SandboxVmHelperSetupRequest&, std::uint64_t, std::uint64_t, std::uint64_t,
    const SandboxCancelFlag&, const std::shared_ptr<SandboxHelperObserver>&)>;
// Null restores the approved service.
void install_sandbox_helper_launcher(SandboxHelperLauncher launcher);

// The sandbox settings' storage folder when one is set and usable, else the data folder;
// "sandbox_storage_unavailable" when the chosen folder fails the storage check.
Result<std::filesystem::path> resolve_sandbox_storage_root();

// Blocks until the helper has ended (run it on the blocking pool). Errors are snake_case codes.
Result<SandboxCommandResult> run_sandbox_vm_command(const std::filesystem::path& storage_root,
                                                    SandboxCommandSpec spec,
                                                    const SandboxWorkspace& workspace,
                                                    std::uint64_t timeout_ms,
                                                    std::uint64_t output_budget_bytes,
                                                    const SandboxCancelFlag& cancel,
                                                    SandboxRunOptions options);

// A project tool against the workspace at `workspace_path`, in the resolved storage root.
Result<SandboxCommandResult> run_sandbox_project_command(std::string_view workspace_path,
                                                         SandboxCommandSpec spec,
                                                         std::uint64_t timeout_ms,
                                                         std::uint64_t output_budget_bytes,
                                                         const SandboxCancelFlag& cancel);

// Nothing when sandboxed commands can run: the service check, then the current image of the
// resolved storage root, verified strictly; else the first failing step's code.
std::optional<std::string> check_sandbox_vm_readiness(const std::filesystem::path& storage_root);
// The storage root's error, else the readiness above; nothing when the sandbox is ready.
std::optional<std::string> sandbox_vm_readiness_code();

// The internal executor never receives a sandboxed process: the planning error, or
// "workspace_sandbox_unavailable" once planning passed.
std::string stage_internal_sandbox_command(const SandboxCommandSpec& spec,
                                           const SandboxWorkspace& workspace);

// The upper bound of the encoded setup request the run would send.
std::uint64_t estimate_setup_request_size(const SandboxCommandSpec& spec,
                                          const SandboxWorkspace& workspace);

}  // namespace nuvra::sandbox
