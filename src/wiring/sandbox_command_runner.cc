#include "wiring/sandbox_command_runner.h"

#include "domain/command_runs/command_pipeline.h"
#include "domain/sandbox/vm_command.h"
#include "utils/record.h"

namespace nuvra::wiring {

namespace {

namespace cr = domain::command_runs;

// The catalogue names its tools by bare name ("git", "cargo"), which the VM runner takes only
// through /usr/bin/env; a host path is passed as it is.
sandbox::SandboxCommandSpec guest_spec(const cr::SandboxCommandRun& run) {
  if (run.program.find('/') != std::string::npos) return {run.program, run.args, run.workspace};
  std::vector<std::string> args{run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  return {"/usr/bin/env", std::move(args), run.workspace};
}

class VmCommandRunner final : public cr::SandboxCommandRunner {
 public:
  Result<cr::SandboxCommandResult> run_sandbox_project_command(
      const cr::SandboxCommandRun& run) const override {
    NUVRA_TRY_LET(auto ran, sandbox::run_sandbox_project_command(
                                run.workspace, guest_spec(run), run.timeout_ms,
                                run.output_budget, run.cancel));
    return cr::SandboxCommandResult{std::move(ran.stdout_text), std::move(ran.stderr_text),
                                    ran.exit_code, ran.timed_out, ran.cancelled,
                                    to_json_value(ran.evidence).as_object()};
  }
};

}  // namespace

void install_sandbox_command_runner_layer() {
  static const VmCommandRunner runner;
  cr::install_sandbox_command_runner(&runner);
}

}  // namespace nuvra::wiring
