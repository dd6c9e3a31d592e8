#include "commands/sandbox/lan/lan_commands.h"

#include <algorithm>
#include <string_view>

#include <boost/json.hpp>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/lan/lan_authority.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::sandbox {
namespace {

// Only input reaches a LAN desktop; screenshots, runs and stops have their own ways.
constexpr std::string_view kInputOps[] = {"move", "click", "drag", "scroll", "type", "key"};

bool input_event(const boost::json::value& event) {
  if (!event.is_object()) return false;
  const boost::json::value* op = event.get_object().if_contains("op");
  return op && op->is_string() &&
         std::ranges::find(kInputOps, op->get_string()) != std::end(kInputOps);
}

}  // namespace

Result<boost::json::value> sandbox_lan_input(const LanInput& input) {
  // Both checks come before the authority, so an ill-formed event never waits.
  if (!input_event(input.event)) return fail("lan_input_invalid");
  if (!validate_desktop_request(input.event)) return fail("lan_input_invalid");
  LanAuthority::Held held = lan_authority().acquire();
  NUVRA_TRY_LET(LanRun * run, check_lan_run_identity(held, input.run, input.session_id));
  if (run->closing) return fail("lan_desktop_closing");
  auto sent = send_lan_desktop_request(held, "desktop.input", input.event);
  if (!sent) {
    record_lan_run_error(held, sent.error().text());
    return std::unexpected(sent.error());
  }
  return boost::json::value(lan_run_status_json(**held.active, run->closing ? "closing" : "ready"));
}

Status register_sandbox_lan_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "sandbox_lan_input", "sandbox_lan_input",
      [](LanInput input) { return sandbox_lan_input(input); }, invoke::json_arg<LanInput>("input"));
}

invoke::CommandFamily sandbox_lan_command_family() {
  return invoke::CommandFamily{.name = "sandbox_lan",
                               .register_commands = register_sandbox_lan_commands};
}

}  // namespace nuvra::commands::sandbox
