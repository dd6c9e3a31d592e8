/*
 * Answers the start and stop commands for a code session's dev service with results built from the
 * request alone. Registration adds both handlers to the command table; each handler passes the
 * read-only storage guard first, then hands the decoded request to a plain function that looks at
 * its ids and its approval. No state is kept between calls, so a stop does not depend on an
 * earlier start.
 */
#include "commands/code_mode/code_dev_services.h"

#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::code_mode {

// Both outcomes are "blocked", so a caller has to read reason_code to tell them apart:
// "approval_required" for CodeApprovalMissing, "command_policy_required" for any other approval.
CodeDevServiceResult start_code_dev_service(const CodeDevServiceStartRequest& request) {
  // An approval never starts an unsandboxed process: services run under the named policy.
  const bool missing = std::holds_alternative<CodeApprovalMissing>(request.approval);
  return CodeDevServiceResult{
      .status = "blocked",
      .service_id = request.service_id,
      .session_id = request.session_id,
      .project_id = request.project_id,
      .reason_code = missing ? "approval_required" : "command_policy_required",
      .summary = "Use the nuvra.dev_server.start named policy with its registered run workspace. "
                 "Approval does not authorize an unsandboxed process."};
}

CodeDevServiceResult stop_code_dev_service(const CodeDevServiceStopRequest& request) {
  if (std::holds_alternative<CodeApprovalMissing>(request.approval)) {
    return CodeDevServiceResult{.status = "blocked",
                                .service_id = request.service_id,
                                .reason_code = "approval_required",
                                .summary = "Stopping a Code Mode dev service requires Nuvra approval."};
  }
  // session_id and project_id stay unset because a stop request carries neither.
  return CodeDevServiceResult{
      .status = "stopped", .service_id = request.service_id, .summary = "Dev service stopped."};
}

Status register_code_dev_service_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(
      table, "code_mode_start_dev_service",
      [](CodeDevServiceStartRequest request) -> Result<CodeDevServiceResult> {
        // The guard runs before the result is built, so its error becomes the command's answer in
        // place of a CodeDevServiceResult.
        NUVRA_TRY(storage::guard_read_only_write("code_mode.start_dev_service"));
        return start_code_dev_service(request);
      },
      invoke::json_arg<CodeDevServiceStartRequest>("input")));
  return invoke::add_sync_command(
      table, "code_mode_stop_dev_service",
      [](CodeDevServiceStopRequest request) -> Result<CodeDevServiceResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.stop_dev_service"));
        return stop_code_dev_service(request);
      },
      invoke::json_arg<CodeDevServiceStopRequest>("input"));
}

}  // namespace nuvra::commands::code_mode
