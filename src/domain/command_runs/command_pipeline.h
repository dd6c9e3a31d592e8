// The controlled command pipeline: the request envelope read from JSON, the preflight (policy,
// workspace binding, request builder, approval, admission), the dispatch to the archive task,
// the internal executor, the sandbox VM or a local process, verification and the result.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/command_runs/command_approvals.h"
#include "domain/command_runs/command_cancellation.h"
#include "domain/command_runs/command_results.h"
#include "utils/error.h"

namespace nuvra::domain::command_runs {

inline constexpr std::string_view kCommandRunCapability = "computer.command.run";

// The envelope's reader, kept with its type.
using workflow_capabilities::read_command_envelope;
using workflow_capabilities::read_interaction_boundary;

// The builder's error texts, or a decline without a text (another capability).
struct PreflightError {
  std::optional<std::string> text;
};
std::expected<PreparedCommand, PreflightError> preflight_command_capability(
    const ComputerUseRequestEnvelope& envelope);

std::string command_error_code(const std::optional<std::string>& error);
std::string command_policy_denied_error(const std::optional<std::string>& error);

// Nothing, or the blocked result of a request the Computer Use checks do not admit.
std::optional<boost::json::object> check_command_run_admission(
    const ComputerUseRequestEnvelope& envelope, const PreparedCommand& command);

// Ready (envelope as the approval check left it, and the command) or a blocked result: the
// policy first, then the approval it asks for, then the admission. Other name: admit_command_run.
struct PreflightReady {
  ComputerUseRequestEnvelope envelope;
  PreparedCommand command;
};
std::variant<PreflightReady, boost::json::object> run_command_preflight(
    ComputerUseRequestEnvelope envelope);

// What a sandbox VM run of a project command gives back; the sandbox service runs it unless a
// test installs another runner.
struct SandboxCommandRun {
  std::string program;
  std::vector<std::string> args;
  std::string workspace;
  std::uint64_t timeout_ms = 0;
  std::uint64_t output_budget = 0;
  CancelFlag cancel;
};
struct SandboxCommandResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  boost::json::object evidence;  // imageDigest, architecture, executableKey, policyId, ...
};
class SandboxCommandRunner {
 public:
  virtual ~SandboxCommandRunner() = default;
  virtual Result<SandboxCommandResult> run_sandbox_project_command(
      const SandboxCommandRun& run) const = 0;
};
// Null restores the sandbox service. Must outlive its use.
void install_sandbox_command_runner(const SandboxCommandRunner* runner);

// The internal executor: policies answered inside the program with one JSON document; the
// desktop's own is the default, tests may install another.
class InternalCommandExecutor {
 public:
  virtual ~InternalCommandExecutor() = default;
  virtual Result<CommandRunOutcome> run_internal_command(const PreparedCommand& command,
                                                         const CommandProgressSink& sink,
                                                         const CancelFlag& cancel) const = 0;
};
void install_internal_command_executor(const InternalCommandExecutor* executor);

// "archive_workspace_path_denied" unless a plain relative path of normal components.
Result<std::string> check_archive_workspace_path(std::string_view text);

Result<CommandRunOutcome> dispatch_command_run(const PreparedCommand& command,
                                               const CommandProgressSink& sink,
                                               const CancelFlag& cancel,
                                               std::chrono::steady_clock::time_point started);

// The whole run; refusals are blocked results, only infrastructure failures are errors.
// Without an application no progress is sent.
Result<boost::json::object> run_nuvra_command(ComputerUseRequestEnvelope envelope,
                                              std::shared_ptr<invoke::AppHandle> app);

// An approval request {"companyId", "projectId", "payloadJson", "expiresAt"} for the run.
Result<boost::json::object> create_command_run_approval(const ComputerUseRequestEnvelope& envelope);
// The same for a subject already prepared, owned by the project's company (else the envelope's
// company, else the default one).
Result<boost::json::object> create_command_approval_request(const ComputerUseRequestEnvelope& envelope,
                                                            const CommandApprovalSubject& subject,
                                                            std::optional<std::string> project);
// Adds "approvalRequest" to a "permission_required" refusal of a desktop request that named
// no approval record.
boost::json::object attach_command_approval_request(const ComputerUseRequestEnvelope& envelope,
                                                    boost::json::object result);

}  // namespace nuvra::domain::command_runs
