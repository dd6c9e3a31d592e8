#include "commands/code_mode/code_command_runs.h"

#include <mutex>

#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace {

struct RunnerSlot {
  std::mutex mutex;
  NuvraCommandRunner runner;
};

RunnerSlot& runner_slot() {
  static auto& slot = *new RunnerSlot();
  return slot;
}

Result<NuvraCommandRunResult> run_nuvra_command(const ComputerUseRequestEnvelope& request) {
  NuvraCommandRunner runner;
  {
    std::lock_guard lock(runner_slot().mutex);
    runner = runner_slot().runner;
  }
  if (!runner) return fail("nuvra_command_runner_unavailable");
  return runner(request);
}

}  // namespace

void set_nuvra_command_runner(NuvraCommandRunner runner) {
  std::lock_guard lock(runner_slot().mutex);
  runner_slot().runner = std::move(runner);
}

Result<CodeModeCommandResult> run_code_mode_command(const CodeModeRunCommandInput& input) {
  if (std::holds_alternative<CodeModeLegacyRunCommandInput>(input)) {
    // A free command line never runs.
    return CodeModeCommandResult{.status = "blocked", .verification = "skipped"};
  }
  const auto& named = std::get<CodeModeNamedPolicyCommandInput>(input);
  const std::string_view run_id = trim(named.run_id);
  if (run_id.empty() || !named.request.run_id || *named.request.run_id != run_id) {
    return fail("run_workspace_binding_mismatch");
  }
  NUVRA_TRY_LET(NuvraCommandRunResult ran, run_nuvra_command(named.request));
  CodeModeCommandResult out{.status = ran.status};
  if (ran.command_result) {
    out.exit_code = ran.command_result->exit_code;
    out.timed_out = ran.command_result->timed_out;
  }
  if (ran.status == "blocked") {
    out.verification = "skipped";
  } else if (ran.status == "completed") {
    out.verification =
        !ran.command_result || ran.command_result->verified ? "passed" : "failed";
  } else {
    out.verification = "failed";
  }
  return out;
}

Status register_code_command_run_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "code_mode_run_command", "code_mode_run_command",
      [](CodeModeRunCommandInput input) -> Result<CodeModeCommandResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.run_command"));
        return run_code_mode_command(input);
      },
      invoke::json_arg<CodeModeRunCommandInput>("input"));
}

}  // namespace nuvra::commands::code_mode
