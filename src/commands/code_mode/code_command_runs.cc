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

Result<NuvraCommandRunResult> run_nuvra_command(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request) {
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

Result<CodeModeRunCommandResult> run_code_mode_command(const CodeModeRunCommandInput& input) {
  if (std::holds_alternative<CodeModeLegacyRunCommandInput>(input)) {
    // A free command line never runs.
    return CodeModeRunCommandResult{
        .status = "blocked",
        .verification = {.status = "skipped", .summary = "command_policy_required"}};
  }
  const auto& named = std::get<CodeModeNamedPolicyCommandInput>(input);
  const auto& request = named.request.envelope;
  const std::string_view run_id = trim(named.run_id);
  if (run_id.empty() || !request.run_id || *request.run_id != run_id) {
    return fail("run_workspace_binding_mismatch");
  }
  NUVRA_TRY_LET(NuvraCommandRunResult ran, run_nuvra_command(request));
  CodeModeRunCommandResult out;
  if (ran.command_result) {
    out.exit_code = ran.command_result->exit_code;
    out.timed_out = ran.command_result->timed_out;
  }
  // The runner's words mapped onto the result's closed set: a cancelled run did not complete.
  if (ran.status == "blocked") {
    out.status = "blocked";
    out.verification = {.status = "skipped", .summary = "Command was not run."};
  } else if (out.timed_out) {
    out.status = "timed_out";
    out.verification = {.status = "failed", .summary = "Command hit its time limit."};
  } else if (ran.status == "completed") {
    out.status = "completed";
    const bool verified = !ran.command_result || ran.command_result->verified;
    out.verification = verified
                           ? CodeModeCommandVerification{.status = "passed",
                                                         .summary = "Command completed."}
                           : CodeModeCommandVerification{
                                 .status = "failed", .summary = "Command failed verification."};
  } else {
    out.status = "failed";
    out.verification = {.status = "failed", .summary = "Command did not complete."};
  }
  return out;
}

Status register_code_command_run_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "code_mode_run_command", "code_mode_run_command",
      [](CodeModeRunCommandInput input) -> Result<CodeModeRunCommandResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.run_command"));
        return run_code_mode_command(input);
      },
      invoke::json_arg<CodeModeRunCommandInput>("input"));
}

}  // namespace nuvra::commands::code_mode

namespace nuvra::record {

bool Codec<commands::code_mode::CodeModeCommandRequest>::read(ValueReader& r,
                                                             const boost::json::value& v,
                                                             Request& out) {
  auto envelope = domain::workflow_capabilities::read_command_envelope(v);
  if (!envelope) return r.fail(envelope.error().text());
  out.envelope = std::move(*envelope);
  out.json = v;
  return true;
}

}  // namespace nuvra::record
