#include "commands/code_mode/project_terminal_commands.h"

#include <filesystem>

#include "domain/code_mode/terminal_workspace.h"
#include "domain/shared_helpers/project_terminal_audit.h"
#include "domain/shared_helpers/project_terminals.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace terminals = domain::shared_helpers;
using invoke::json_arg;

namespace {

Result<terminals::ProjectTerminalOpen> open_terminal(invoke::AppHandle& app,
                                                     ProjectTerminalOpenInput input) {
  NUVRA_TRY_LET(std::string session_id, terminals::validate_terminal_session_id(input.session_id));
  terminals::run_stale_terminal_cleanup_once();
  auto connection = storage::open_app_database();
  if (!connection) return fail("terminal_session_lookup_failed: {}", connection.error().text());
  NUVRA_TRY_LET(auto roots,
                domain::code_mode::resolve_terminal_session_workspace(*connection, session_id));
  NUVRA_TRY_LET(auto cwd, domain::code_mode::check_terminal_project_root(input.project_root, roots));
  invoke::AppHandle* handle = &app;
  return terminals::start_project_terminal(
      terminals::ProjectTerminalStart{.session_id = session_id,
                                      .project_root = std::move(cwd.folder),
                                      .project_id = std::move(cwd.project_id),
                                      .cols = input.cols.value_or(80),
                                      .rows = input.rows.value_or(24)},
      [handle](std::string_view event, std::string payload) {
        if (auto emitted = handle->emit(event, payload); !emitted) {
          NUVRA_LOG_DEBUG("nuvra::commands::project_terminal",
                          "[ProjectTerminal] event emit failed: {}", emitted.error().text());
        }
      },
      terminals::record_terminal_audit_event);
}

}  // namespace

Status register_project_terminal_commands(invoke::CommandTable& table) {
  // None is guarded: a terminal writes nothing of the program's own.
  NUVRA_TRY(invoke::add_blocking_command(table, "project_terminal_open", "project_terminal_open",
                                         open_terminal, invoke::app_arg(),
                                         json_arg<ProjectTerminalOpenInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "project_terminal_write", "project_terminal_write",
      [](ProjectTerminalWriteInput input) {
        return terminals::write_project_terminal(input.session_id, input.terminal_id, input.data);
      },
      json_arg<ProjectTerminalWriteInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "project_terminal_resize", "project_terminal_resize",
      [](ProjectTerminalResizeInput input) {
        return terminals::resize_project_terminal(input.session_id, input.terminal_id, input.cols,
                                                  input.rows);
      },
      json_arg<ProjectTerminalResizeInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "project_terminal_close", "project_terminal_close",
      [](ProjectTerminalCloseInput input) -> Result<bool> {
        NUVRA_TRY_LET(std::string reason, terminals::normalize_terminal_close_reason(input.reason));
        std::optional<std::string_view> id;
        if (input.terminal_id) id = *input.terminal_id;
        return terminals::close_project_terminal_by_key(input.session_id, id, reason);
      },
      json_arg<ProjectTerminalCloseInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "project_terminal_status", "project_terminal_status",
      [](ProjectTerminalStatusInput input)
          -> Result<std::optional<terminals::ProjectTerminalStatus>> {
        return terminals::read_project_terminal_status(input.session_id);
      },
      json_arg<ProjectTerminalStatusInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::code_mode
