// The code workbench's door to the controlled command runner.
#include "commands/code_mode/code_command_runs.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "domain/command_runs/command_pipeline.h"
#include "invoke/app_handle.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace {

namespace bj = boost::json;

struct RunnerSlot {
  std::mutex mutex;
  NuvraCommandRunner runner;
};

RunnerSlot& runner_slot() {
  static auto& slot = *new RunnerSlot();
  return slot;
}

Result<bj::object> run_nuvra_command(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request,
    std::shared_ptr<invoke::AppHandle> app) {
  NuvraCommandRunner runner;
  {
    std::lock_guard lock(runner_slot().mutex);
    runner = runner_slot().runner;
  }
  if (runner) return runner(request);
  return domain::command_runs::run_nuvra_command(request, std::move(app));
}

const bj::value* member(const bj::object* o, std::string_view key) {
  return o == nullptr ? nullptr : o->if_contains(key);
}

bool true_member(const bj::object* o, std::string_view key) {
  const bj::value* v = member(o, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The member's text, empty when it is missing or not text.
std::string text_member(const bj::object* o, std::string_view key) {
  const bj::value* v = member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

void set_nuvra_command_runner(NuvraCommandRunner runner) {
  std::lock_guard lock(runner_slot().mutex);
  runner_slot().runner = std::move(runner);
}

Result<CodeModeRunCommandResult> run_code_mode_command(const CodeModeRunCommandInput& input,
                                                       std::shared_ptr<invoke::AppHandle> app) {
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
  NUVRA_TRY_LET(bj::object ran, run_nuvra_command(request, std::move(app)));
  CodeModeRunCommandResult out;
  const bj::value* status = ran.if_contains("status");
  if (status == nullptr || !status->is_string()) {
    return fail("nuvra_command_result_invalid: the runner's result has no status");
  }
  const std::string_view ran_status = status->get_string();
  const bj::value* command = ran.if_contains("commandResult");
  const bj::object* command_result = command != nullptr ? command->if_object() : nullptr;
  if (command_result != nullptr) {
    const bj::value* code = member(command_result, "exitCode");
    if (code != nullptr && code->is_int64() && code->get_int64() >= INT32_MIN &&
        code->get_int64() <= INT32_MAX) {
      out.exit_code = static_cast<std::int32_t>(code->get_int64());
    }
    out.timed_out = true_member(command_result, "timedOut");
  }
  const bj::value* error = ran.if_contains("error");
  const bj::object* error_object = error != nullptr ? error->if_object() : nullptr;
  if (ran_status == "blocked") {
    out.status = "blocked";
    out.verification.status = "skipped";
    out.verification.summary = text_member(error_object, "code");
  } else {
    // A run the runner cancelled did not complete: it has no status word of its own here.
    out.status = ran_status == "completed" ? "completed" : out.timed_out ? "timed_out" : "failed";
    const bool verified = out.status == "completed" &&
                          (command_result == nullptr || true_member(command_result, "verified"));
    out.verification.status = verified ? "passed" : "failed";
    out.verification.summary = text_member(command_result, "verificationSummary");
    if (out.verification.summary.empty())
      out.verification.summary = text_member(error_object, "message");
  }
  if (const bj::value* refs = ran.if_contains("evidenceRefs");
      refs != nullptr && refs->is_array()) {
    for (const bj::value& ref : refs->get_array()) {
      std::string id = text_member(ref.if_object(), "evidenceId");
      if (!id.empty()) out.verification.evidence_refs.push_back(std::move(id));
    }
  }
  return out;
}

Status register_code_command_run_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "code_mode_run_command", "code_mode_run_command",
      [](invoke::AppHandle& app,
         CodeModeRunCommandInput input) -> Result<CodeModeRunCommandResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.run_command"));
        return run_code_mode_command(input, app.shared_handle());
      },
      invoke::app_arg(), invoke::json_arg<CodeModeRunCommandInput>("input"));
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
