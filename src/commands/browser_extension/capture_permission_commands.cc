/*
 * Registers five blocking invoke commands that read, confirm, dismiss and revoke the browser
 * capture permission. The handlers keep no state: each forwards to domain::browser_capture and
 * returns its result. The two reads go straight there, while the three writes pass the read-only
 * guard first. Registration stops at the first command that fails to register and returns that
 * error.
 */
#include "commands/browser_extension/capture_permission_commands.h"

#include <optional>
#include <string>

#include "commands/connectors/connection_commands.h"
#include "domain/browser_capture/capture_permission.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::browser_extension {

namespace bc = domain::browser_capture;

Status register_capture_permission_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "browser_capture_permission_status", "browser_capture_permission_status",
      [] { return bc::get_browser_capture_permission_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "browser_capture_pending_request",
                                         "browser_capture_pending_request",
                                         [] { return bc::get_browser_capture_pending_request(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "browser_capture_permission_confirm", "browser_capture_permission_confirm",
      [](std::optional<std::string> request_id) -> Result<bc::BrowserCapturePermissionStatus> {
        // Has to come before the domain call: an error returns from here, so neither the
        // permission nor the connection grant is touched.
        NUVRA_TRY(storage::guard_read_only_write("browser.capture.permission.confirm"));
        // request_id may be empty here, unlike in dismiss, and is passed on as it is. The grant
        // reaches the connectors through this callback, and the result of the upsert goes back to
        // the domain code.
        return bc::confirm_browser_capture_permission(request_id, [](const auto& grant) {
          return connectors::upsert_connection_grant(grant);
        });
      },
      invoke::json_arg<std::optional<std::string>>("requestId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "browser_capture_permission_dismiss", "browser_capture_permission_dismiss",
      [](std::string request_id) -> Status {
        NUVRA_TRY(storage::guard_read_only_write("browser.capture.permission.dismiss"));
        return bc::dismiss_browser_capture_request(request_id);
      },
      invoke::json_arg<std::string>("requestId")));
  return invoke::add_blocking_command(
      table, "browser_capture_permission_revoke", "browser_capture_permission_revoke",
      []() -> Result<bc::BrowserCapturePermissionStatus> {
        NUVRA_TRY(storage::guard_read_only_write("browser.capture.permission.revoke"));
        return bc::revoke_browser_capture_permission();
      });
}

}  // namespace nuvra::commands::browser_extension
