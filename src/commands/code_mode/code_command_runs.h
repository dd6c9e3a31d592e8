// Commands of a code session run only through the controlled command runner under a named
// policy, bound to the run whose workspace they use; the free command-line form is read and
// always refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/code_mode/code_patch.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

// The command request for the controlled runner; only its run id is read here.
struct ComputerUseRequestEnvelope {
  std::optional<std::string> request_id;
  std::optional<std::string> capability_id;
  std::optional<std::string> run_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_node_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::optional<OrderedJson> input;
  std::optional<OrderedJson> confirmation;
  std::optional<OrderedJson> interaction_boundary;
  std::optional<OrderedJson> caller;
  std::optional<OrderedJson> mode;
};
NUVRA_RECORD(ComputerUseRequestEnvelope, "ComputerUseRequestEnvelope",
             field("requestId", &T::request_id).omit_if_none(),
             field("capabilityId", &T::capability_id).omit_if_none(),
             field("runId", &T::run_id).omit_if_none(),
             field("workflowId", &T::workflow_id).omit_if_none(),
             field("workflowNodeId", &T::workflow_node_id).omit_if_none(),
             field("projectId", &T::project_id).omit_if_none(),
             field("companyId", &T::company_id).omit_if_none(),
             field("input", &T::input).omit_if_none(),
             field("confirmation", &T::confirmation).omit_if_none(),
             field("interactionBoundary", &T::interaction_boundary).omit_if_none(),
             field("caller", &T::caller).omit_if_none(), field("mode", &T::mode).omit_if_none())

struct CodeModeNamedPolicyCommandInput {
  std::string run_id;
  ComputerUseRequestEnvelope request;
};
NUVRA_RECORD(CodeModeNamedPolicyCommandInput, "CodeModeNamedPolicyCommandInput",
             field("runId", &T::run_id), field("request", &T::request))

struct CodeModeLegacyRunCommandInput {
  std::string session_id;
  std::string project_id;
  std::string workspace_root;
  std::string cwd;
  std::string program;
  std::optional<std::vector<std::string>> args;
  CodeModeCommandApprovalInput approval;
  std::optional<std::uint64_t> timeout_ms;
};
NUVRA_RECORD(CodeModeLegacyRunCommandInput, "CodeModeLegacyRunCommandInput",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("workspaceRoot", &T::workspace_root), field("cwd", &T::cwd),
             field("program", &T::program), field("args", &T::args),
             field("approval", &T::approval), field("timeoutMs", &T::timeout_ms))

using CodeModeRunCommandInput =
    std::variant<CodeModeNamedPolicyCommandInput, CodeModeLegacyRunCommandInput>;
NUVRA_ENUM(CodeModeRunCommandInput, "CodeModeRunCommandInput", untagged(),
           newtype_variant<CodeModeNamedPolicyCommandInput>("named"),
           newtype_variant<CodeModeLegacyRunCommandInput>("legacy"));

struct CodeModeCommandResult {
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::vector<OrderedJson> output_refs;
  std::string verification;
  bool timed_out = false;
  bool cancel_supported = true;
  bool raw_output_included = false;
};
NUVRA_RECORD(CodeModeCommandResult, "CodeModeCommandResult", field("status", &T::status),
             field("exitCode", &T::exit_code), field("outputRefs", &T::output_refs),
             field("verification", &T::verification), field("timedOut", &T::timed_out),
             field("cancelSupported", &T::cancel_supported),
             field("rawOutputIncluded", &T::raw_output_included))

// What the controlled command runner reports of one run.
struct NuvraCommandRunResult {
  struct CommandResult {
    std::optional<std::int64_t> exit_code;
    bool verified = false;
    bool timed_out = false;
  };
  std::string status;  // "completed", "blocked", "cancelled" or "failed"
  std::optional<CommandResult> command_result;
};
using NuvraCommandRunner =
    std::function<Result<NuvraCommandRunResult>(const ComputerUseRequestEnvelope& request)>;

// The controlled command runner installs itself here; until then every named-policy run is
// refused with "nuvra_command_runner_unavailable", never run another way.
void set_nuvra_command_runner(NuvraCommandRunner runner);

Result<CodeModeCommandResult> run_code_mode_command(const CodeModeRunCommandInput& input);

Status register_code_command_run_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
