// The workspace shell: free-form commands an agent or the user writes, run on this computer or
// in the sandbox VM. What keeps them controlled is here: the request is checked and turned
// into the program that will run and the scope an approval record is bound to; every command
// needs an approved record for exactly that scope; output can be read while a background
// command runs; the result is redacted and its evidence kept privately.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/command_runs/command_results.h"
#include "domain/command_runs/local_process_runner.h"
#include "domain/sandbox/tool_caches.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::command_runs {

inline constexpr std::string_view kShellPolicyId = "nuvra.shell.run";
inline constexpr std::size_t kMaxShellCommandBytes = 16'384;

enum class ShellExecutionTarget { kHost, kVm, kVmMachine };
enum class ShellNetworkMode { kAllowlist, kNone, kPublicHttps };
std::string_view shell_network_name(ShellNetworkMode mode);

struct ShellSandboxPart {
  std::string workspace_root;
  std::vector<std::string> egress_hosts;
  sandbox::ToolCacheMode tool_cache;
  bool allow_push = false;
  bool persistent_machine = false;
  ShellNetworkMode network = ShellNetworkMode::kAllowlist;
};

struct ShellRunRequest {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  boost::json::object scope_input;  // keys in ascending byte order
  std::uint64_t timeout_ms = 0;
  ShellExecutionTarget target = ShellExecutionTarget::kHost;
  std::optional<ShellSandboxPart> sandbox;
};

// The checked request, or the blocked result of its first refusal.
std::variant<ShellRunRequest, boost::json::object> validate_shell_run_request(
    const ComputerUseRequestEnvelope& envelope);

// powershell.exe with the command (after a UTF-8 console line) as -EncodedCommand, never in
// clear on the command line.
std::pair<std::string, std::vector<std::string>> build_host_shell_invocation(
    std::string_view command);

// The mode of a "network" value (absent or null: the default); none when it is invalid.
std::optional<ShellNetworkMode> parse_shell_network(const boost::json::value* value,
                                                    ShellNetworkMode default_mode);

inline constexpr std::string_view kDesktopAgentPrefix =
    "/usr/libexec/nuvra-desktop-agent --mailbox .nuvra/vm-desktop/";
// kDesktopAgentPrefix followed by 8 to 64 of a-z, 0-9 and "-".
bool is_vm_desktop_agent_command(std::string_view text);

// The live output of background commands, by request id.
Result<std::shared_ptr<LiveOutput>> register_shell_live_output(const std::string& request_id);
void unregister_shell_live_output(const std::string& request_id);
struct ShellOutputChunk {
  std::string text;
  std::uint64_t next_offset = 0;
};
NUVRA_RECORD(ShellOutputChunk, "ShellOutputChunk", field("text", &T::text),
             field("nextOffset", &T::next_offset))

// The output from `offset`, an incomplete last character held back; none for an unknown
// request.
Result<std::optional<ShellOutputChunk>> read_shell_live_output(std::string_view request_id,
                                                               std::uint64_t offset);

// The finished command's result with its private evidence.
Result<boost::json::object> build_shell_run_result(const ComputerUseRequestEnvelope& envelope,
                                                   const CommandRunOutcome& outcome);
// The approval-required result, with a pending approval request when the caller can still
// ask the user.
boost::json::object attach_shell_approval_request(const ComputerUseRequestEnvelope& envelope,
                                                  boost::json::object result,
                                                  const ShellRunRequest& request);

// nuvra_shell_run: refusals resolve as blocked results; only infrastructure failures are
// errors.
Result<boost::json::object> run_workspace_shell(ComputerUseRequestEnvelope envelope,
                                                std::shared_ptr<invoke::AppHandle> app);

}  // namespace nuvra::domain::command_runs
