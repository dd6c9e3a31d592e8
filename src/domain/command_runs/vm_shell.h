// The workspace shell in the sandbox VM: the desktop side of a bash script run in a one-shot
// machine or the persistent machine "my-computer". The project folder is checked and held,
// tool caches prepared, the start announced, the VM desktop guarded, and the script handed to
// the one-shot VM runner with the chat-shell profile; the outcome carries the sandbox evidence.
// Also the readiness summary the shell and the chat interface ask for.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/command_runs/command_cancellation.h"
#include "domain/command_runs/command_results.h"
#include "domain/command_runs/local_process_runner.h"
#include "domain/command_runs/vm_git_credential.h"
#include "domain/command_runs/workspace_shell.h"
#include "domain/sandbox/tool_caches.h"
#include "domain/sandbox/vm_command.h"
#include "utils/error.h"

namespace nuvra::domain::command_runs {

struct VmShellRequest {
  std::string script;
  std::string cwd;
  std::string workspace_root;
  std::vector<std::string> user_hosts;
  std::optional<std::string> project_id;
  std::optional<std::string> machine;
  sandbox::ToolCacheMode tool_cache;
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_output_bytes = 0;
  std::shared_ptr<LiveOutput> live_output;
  bool allow_push = false;
  ShellNetworkMode network = ShellNetworkMode::kNone;
};

// Where one VM shell run's helper messages go: output counted against the run's limit,
// mirrored to its live output and reported; the last status message kept. Each part has its
// own lock, never held together.
struct VmShellOutputSink {
  CommandProgressSink progress;
  std::uint64_t limit = 0;
  std::shared_ptr<LiveOutput> live;
  std::mutex kept_lock;
  std::uint64_t kept = 0;
  std::atomic<bool> truncated{false};
  std::mutex status_lock;
  std::optional<std::uint8_t> status;
};
// Output beyond the limit is dropped, cut back to a character boundary; a message that is not
// output stores its kind in the status slot.
void record_vm_shell_output(VmShellOutputSink& sink, const sandbox::SandboxVmHelperEvent& message);

// What the shell hands the VM machine runner.
struct VmMachineRunRequest {
  std::optional<sandbox::SandboxMachineSize> machine_size;
  std::filesystem::path storage_root;
  std::string workspace_root;
  std::string cwd;
  std::string script;
  std::string allowlist_document;
  std::vector<std::string> user_hosts;
  std::optional<std::filesystem::path> desktop_component_dir;
  std::optional<std::string> machine;
  VmGitCredential git_credential;
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_output_bytes = 0;
  ShellNetworkMode network = ShellNetworkMode::kNone;
};
struct VmMachineRunResult {
  sandbox::SandboxCommandResult result;
  boost::json::object egress_summary;
  boost::json::object git_summary;
};
// The machine gate, the pinned workspace, the guest's egress relay for its network, the
// chat-shell run, and the relay's accounting once it is stopped (on every path).
Result<VmMachineRunResult> run_vm_machine_command(
    VmMachineRunRequest request, std::shared_ptr<sandbox::SandboxHelperObserver> listener,
    const CancelFlag& cancel);

// Blocks until the machine has stopped. Errors are snake_case codes.
Result<CommandRunOutcome> run_shell_in_vm_machine(VmShellRequest request,
                                                  const CommandProgressSink& sink,
                                                  const CancelFlag& cancel,
                                                  std::chrono::steady_clock::time_point started);

struct SandboxReadinessSummary {
  std::optional<std::string> reason;
  std::optional<bool> can_install_image;
  std::optional<bool> can_install_service;
};
// The readiness code normalised to the sixteen known codes, with the install hints.
SandboxReadinessSummary sandbox_vm_error_code();
SandboxReadinessSummary summarize_sandbox_readiness(const std::optional<std::string>& code);
// {"available", "reason"?, "canInstallImage"?, "canInstallService"?}
boost::json::object sandbox_chat_readiness_json(const SandboxReadinessSummary& summary);

// Whether "my-computer" can take a command now: none, or "sandbox_desktop_not_installed" /
// "sandbox_machine_missing".
std::optional<std::string> check_sandbox_machine_available();

// Where the VM desktop agent runs: the project folder it is held in, and the machine (the
// persistent one when set).
struct VmDesktopAgentContext {
  std::string project_root;
  std::string project_id;
  std::optional<std::string> machine;
  CancelFlag stop;
};
// The agent run's exit code (none without one), whether its time limit ended it, and whether
// it was cancelled.
struct VmDesktopAgentOutcome {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool cancelled = false;
};
// Runs the desktop agent of the mailbox in the VM with the public HTTPS network and an output
// limit of 64 KiB; "sandbox_desktop_session_invalid" when the id does not make a valid agent
// command (nothing is started then), else the runner's outcome or error.
Result<VmDesktopAgentOutcome> run_vm_desktop_agent(std::string_view mailbox_id,
                                                   const VmDesktopAgentContext& context,
                                                   std::uint64_t timeout_ms);

// The mailbox id when the script's last line is the VM desktop agent command.
std::optional<std::string> vm_desktop_agent_mailbox(std::string_view script);
// Registered only for public HTTPS runs of the desktop agent; the id to unregister with.
std::optional<std::string> register_desktop_mailbox_session(const std::string& request_id,
                                                            const VmShellRequest& request,
                                                            const CancelFlag& cancel);
void unregister_desktop_mailbox_session(const std::optional<std::string>& registered);

// A registered desktop agent run, as a chat that keeps its desktop finds it.
struct RegisteredVmRun {
  std::string desktop_session;
  std::string workspace_root;
  std::chrono::steady_clock::time_point started;
  std::uint64_t timeout_ms = 0;
  CancelFlag stop;
};
std::optional<RegisteredVmRun> find_registered_vm_run(std::string_view request_id);
// True while a desktop agent runs in the VM, whoever started it.
bool vm_desktop_running();

// "sandbox_cleanup_unconfirmed" for "sandbox_stop_unconfirmed", else the text.
std::string map_sandbox_stop_code(std::string_view code);

// <storage root of the settings>/runtime/sandbox-vm/desktop.
std::filesystem::path desktop_component_dir();

}  // namespace nuvra::domain::command_runs
