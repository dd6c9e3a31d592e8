// The setup request of one sandboxed command, as far as the image smoke test needs it: the
// prepared workspace, the prepared guest command, the request with its run folder, and the
// check that the run folder is gone afterwards. The command runner fills the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proto/sandbox_protocol.h"
#include "proto/setup_request.h"
#include "utils/error.h"

namespace nuvra::sandbox {

struct PreparedWorkspace {
  std::filesystem::path path;
  // "windows:<16 hex volume>:<32 hex file id>".
  std::string identity;
  bool flag = false;
};
// A folder that is not a link, also in its canonical form; "workspace_sandbox_prepare_failed".
Result<PreparedWorkspace> prepare_sandbox_workspace(const std::filesystem::path& path,
                                                                bool flag);

struct GuestCommand {
  std::string executable;  // "/usr/bin/env" or "/bin/bash"
  std::vector<std::string> arguments;
};
struct PreparedCommand {
  proto::GuestExecutable executable = proto::GuestExecutable::kShell;
  std::vector<std::string> argv;
  PreparedWorkspace workspace;
};
// "/usr/bin/env <tool> args..." runs the named tool, "/bin/bash args..." the shell; no NUL in
// any argument; "workspace_hardlink_budget_exceeded" when the request could pass 1 MiB, else
// "workspace_sandbox_prepare_failed".
Result<PreparedCommand> prepare_sandbox_guest_command(const GuestCommand& command,
                                                                  const PreparedWorkspace& workspace);

struct HelperRequest {
  proto::SandboxVmHelperSetupRequest request;
  std::filesystem::path run_directory;
};
// A project-command request ("chat-shell-v1" for the shell) for the image `identity` of the
// store at `store_dir`; the run folder is <store>/runs/<run reference>. Errors: the protocol's
// code text.
Result<HelperRequest> build_sandbox_helper_request(
    const PreparedCommand& command, const std::filesystem::path& store_dir,
    const std::string& identity, bool x86_64, std::uint64_t timeout_ms,
    std::uint64_t output_budget_bytes);

// Nothing when the folder does not exist; "sandbox_stop_unconfirmed" when it does or cannot be
// examined.
std::optional<proto::SandboxVmErrorCode> sandbox_run_directory_absent(
    const std::filesystem::path& run_directory);

}  // namespace nuvra::sandbox
