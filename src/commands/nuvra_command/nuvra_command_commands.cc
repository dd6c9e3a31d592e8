// nuvra_command_run, computer_use_run_command, nuvra_command_cancel, the workspace shell
// (nuvra_shell_run, nuvra_shell_output, sandbox_vm_chat_readiness), analysis runs
// (nuvra_analysis_approval_request, nuvra_analysis_run, nuvra_analysis_sources_read), the
// app.db scope audit and backup listing, and the promotion of a window capture into a live
// artifact.
#include "commands/nuvra_command/nuvra_command_commands.h"

#include <memory>

#include <boost/json.hpp>

#include "commands/nuvra_command/capture_promotion.h"

#include "commands/computer_use/work_bar_driver.h"
#include "commands/config/config_backups.h"
#include "domain/command_runs/analysis_runtime.h"
#include "domain/command_runs/command_cancellation.h"
#include "domain/command_runs/command_pipeline.h"
#include "domain/command_runs/vm_shell.h"
#include "domain/command_runs/workspace_shell.h"
#include "domain/workflow_capabilities/computer_use_evaluation.h"
#include "invoke/app_handle.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/app_db_maintenance.h"

namespace nuvra::commands::nuvra_command {
namespace bj = boost::json;
namespace runs = domain::command_runs;

namespace {

Result<OrderedJson> run_command(std::string_view command, invoke::AppHandle& app,
                                const bj::value& input, bool with_approval_request) {
  auto envelope = runs::read_command_envelope(input);
  if (!envelope)
    return std::unexpected(invoke::invalid_args("input", command, envelope.error().text()));
  NUVRA_TRY_LET(auto result, runs::run_nuvra_command(*envelope, app.shared_handle()));
  if (!with_approval_request) return runs::serialize_computer_use_result(std::move(result));
  return runs::serialize_computer_use_result(
      runs::attach_command_approval_request(*envelope, std::move(result)));
}

}  // namespace

Status register_nuvra_command_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_command_run", "nuvra_command_run",
      [](invoke::AppHandle& app, bj::value input) {
        return run_command("nuvra_command_run", app, input, true);
      },
      invoke::app_arg(), json_arg<bj::value>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "computer_use_run_command", "computer_use_run_command",
      [](invoke::AppHandle& app, bj::value input) {
        return run_command("computer_use_run_command", app, input, false);
      },
      invoke::app_arg(), json_arg<bj::value>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "sqlite_app_db_scope_audit",
                                         "sqlite_app_db_scope_audit",
                                         [] { return storage::audit_table_scopes(); }));
  // The backups of app.db in the folder the backup preferences name for them.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sqlite_app_db_backups_list", "sqlite_app_db_backups_list",
      [] { return storage::list_app_database_backups(config::database_backup_dir()); }));
  NUVRA_TRY(invoke::add_sync_command(
      table, "nuvra_command_cancel",
      [](std::string request_id) { return runs::cancel_command_request(request_id); },
      json_arg<std::string>("requestId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_shell_run", "nuvra_shell_run",
      [](invoke::AppHandle& app, bj::value input) -> Result<OrderedJson> {
        auto envelope = runs::read_command_envelope(input);
        if (!envelope)
          return std::unexpected(
              invoke::invalid_args("input", "nuvra_shell_run", envelope.error().text()));
        NUVRA_TRY_LET(auto result, runs::run_workspace_shell(*envelope, app.shared_handle()));
        return runs::serialize_computer_use_result(std::move(result));
      },
      invoke::app_arg(), json_arg<bj::value>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "nuvra_shell_output",
      [](std::string request_id, std::uint64_t offset) {
        return runs::read_shell_live_output(request_id, offset);
      },
      json_arg<std::string>("requestId"), json_arg<std::uint64_t>("offset")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_vm_chat_readiness", "sandbox_vm_chat_readiness", []() -> Result<OrderedJson> {
        return OrderedJson(
            bj::value(runs::sandbox_chat_readiness_json(runs::sandbox_vm_error_code())));
      }));
  // The computer-use request and capture inputs are read from the parsed arguments: a key that
  // their text names twice counts once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  // The request checks every computer-use action goes through, answered to the interface.
  NUVRA_TRY(invoke::add_blocking_command(
      last_value, "computer_use_preflight", "computer_use_preflight",
      [](bj::value input) -> Result<domain::workflow_capabilities::ComputerUsePolicyDecision> {
        auto envelope = runs::read_command_envelope(input);
        if (!envelope)
          return std::unexpected(
              invoke::invalid_args("input", "computer_use_preflight", envelope.error().text()));
        return domain::workflow_capabilities::evaluate_computer_use_request(
            *envelope, [] { return computer_use::probe_work_bar_permissions(); });
      },
      json_arg<bj::value>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      last_value, "computer_use_promote_window_capture", "computer_use_promote_window_capture",
      [](ComputerUseCapturePromotionInput input) {
        return promote_capture_evidence(capture_evidence_root(), input);
      },
      json_arg<ComputerUseCapturePromotionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_analysis_approval_request", "nuvra_analysis_approval_request",
      [](runs::AnalysisRunScope scope) -> Result<OrderedJson> {
        // Written in the order the request was built, which is the record's own order.
        NUVRA_TRY_LET(auto request, runs::build_analysis_approval_request(scope));
        return OrderedJson(bj::value(std::move(request)));
      },
      json_arg<runs::AnalysisRunScope>("scope")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_analysis_run", "nuvra_analysis_run",
      [](runs::AnalysisRunInput input) -> Result<OrderedJson> {
        // Cancelled through nuvra_command_cancel with the tool call's request id.
        NUVRA_TRY_LET(auto registration, runs::register_command_cancellation(input.request_id));
        NUVRA_TRY_LET(auto result, runs::run_analysis(input, registration.flag()));
        return OrderedJson(bj::value(std::move(result)));
      },
      json_arg<runs::AnalysisRunInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_analysis_sources_read", "nuvra_analysis_sources_read",
      [](runs::AnalysisRunScope scope, std::vector<std::string> paths) -> Result<OrderedJson> {
        NUVRA_TRY_LET(auto entries, runs::read_analysis_sources(scope, paths));
        return OrderedJson(bj::value(std::move(entries)));
      },
      json_arg<runs::AnalysisRunScope>("scope"), json_arg<std::vector<std::string>>("paths")));
  return ok();
}

invoke::CommandFamily nuvra_command_command_family() {
  return invoke::CommandFamily{.name = "nuvra_command",
                               .register_commands = register_nuvra_command_commands};
}

}  // namespace nuvra::commands::nuvra_command
