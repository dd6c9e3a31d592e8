// Registration of the desktop's computer-use commands; every body runs on the blocking pool.
#include "commands/computer_use/computer_use_commands.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/computer_use/action_audit.h"
#include "commands/computer_use/active_control.h"
#include "commands/computer_use/app_actions.h"
#include "commands/computer_use/app_observation.h"
#include "commands/computer_use/clipboard_actions.h"
#include "commands/computer_use/coordinate_actions.h"
#include "commands/computer_use/element_actions.h"
#include "commands/computer_use/session_approvals.h"
#include "commands/computer_use/session_commands.h"
#include "commands/computer_use/text_actions.h"
#include "domain/command_runs/command_pipeline.h"
#include "invoke/app_handle.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "utils/logging.h"
#include "utils/record.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace runs = domain::command_runs;
using invoke::json_arg;

Result<std::optional<std::string>> optional_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail("invalid type for `{}`: expected a string", key);
  return std::optional<std::string>(std::string(v->get_string()));
}

bj::value session_json(const std::optional<caps::ComputerUseSession>& session) {
  return session ? bj::value(caps::computer_use_session_to_json(*session)) : bj::value(nullptr);
}

// The page may send null for "nothing named".
Result<ComputerUseSessionControlInput> read_control_input(const bj::value& value) {
  if (value.is_null()) return ComputerUseSessionControlInput{};
  return from_json_value<ComputerUseSessionControlInput>(value);
}

// A body that needs no application handle.
template <class Body>
auto unhandled(Body body) {
  return [body](invoke::AppHandle&, const caps::ComputerUseRequestEnvelope& request) {
    return body(request);
  };
}

// A window screenshot is taken only past its approval check, which sees the main window's
// rectangle when it can be read.
Result<bj::object> observe_window_past_its_approval(
    invoke::AppHandle& app, const caps::ComputerUseRequestEnvelope& request) {
  const auto main_window = resolve_main_window_bounds(app);
  if (Status approved = check_screenshot_approval(request, main_window); !approved) {
    return fail(approved.error());
  }
  return computer_use_observe_window_for_visual_fallback(app, request);
}

template <class Body>
Status add_envelope_command(invoke::CommandTable& table, std::string name, Body body) {
  return invoke::add_blocking_command(
      table, name, name,
      [name, body](invoke::AppHandle& app, bj::value input) -> Result<OrderedJson> {
        auto envelope = runs::read_command_envelope(input);
        if (!envelope) return fail(invoke::invalid_args("input", name, envelope.error().text()));
        NUVRA_TRY_LET(auto result, body(app, *envelope));
        return runs::serialize_computer_use_result(std::move(result));
      },
      invoke::app_arg(), json_arg<bj::value>("input"));
}

Status add_control_command(invoke::CommandTable& table, std::string name, std::string_view status) {
  return invoke::add_blocking_command(
      table, name, name,
      // The session record keeps its own key order.
      [name, status](invoke::AppHandle& app, bj::value input) -> Result<OrderedJson> {
        auto control = read_control_input(input);
        if (!control) return fail(invoke::invalid_args("input", name, control.error().text()));
        if (status == "active") {
          NUVRA_TRY_LET(auto s,
                        resume_computer_use_session(app, control->session_id, control->reason));
          return OrderedJson(session_json(s));
        }
        NUVRA_TRY_LET(auto s, change_computer_use_session_status(app, control->session_id,
                                                                 control->reason, status));
        return OrderedJson(session_json(s));
      },
      invoke::app_arg(), json_arg<bj::value>("input"));
}

}  // namespace

Result<caps::ComputerUseSessionStartInput> read_session_start_input(const bj::value& value) {
  static constexpr std::string_view kFields[] = {"sessionId", "caller", "mode", "boundary"};
  NUVRA_TRY_LET(bj::object o,
                caps::read_record_object(value, "ComputerUseSessionStartInput", kFields));
  caps::ComputerUseSessionStartInput in;
  NUVRA_TRY_ASSIGN(in.session_id, optional_text(o, "sessionId"));
  NUVRA_TRY_ASSIGN(in.caller, caps::read_named_variant(o, "caller", caps::kComputerUseCallers));
  NUVRA_TRY_ASSIGN(in.mode, caps::read_named_variant(o, "mode", caps::kComputerUseModes));
  const bj::value* boundary = o.if_contains("boundary");
  if (!boundary) return fail("missing field `boundary`");
  NUVRA_TRY_ASSIGN(in.boundary, runs::read_interaction_boundary(*boundary));
  return in;
}

Status register_computer_use_commands(invoke::CommandTable& table) {
  // The action, session, permission and capture inputs are read from the parsed arguments: a
  // key that their text names twice counts once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_input_text",
                                 audited(computer_use_input_text)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_send_hotkey",
                                 audited(computer_use_send_hotkey)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_click_coordinate",
                                 audited(computer_use_click_coordinate)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_drag_coordinate",
                                 audited(computer_use_drag_coordinate)));
  NUVRA_TRY(add_envelope_command(table, "computer_use_write_clipboard_text",
                                 audited(computer_use_write_clipboard_text)));
  NUVRA_TRY(add_envelope_command(table, "computer_use_write_clipboard_image",
                                 audited(computer_use_write_clipboard_image)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_observe_context",
                                 unhandled(computer_use_observe_context)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_observe_window_for_visual_fallback",
                                 audited(observe_window_past_its_approval)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_observe_app_state",
                                 observe_app_state_with_work_bar));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_list_apps",
                                 unhandled(list_computer_use_apps)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_open_target",
                                 unhandled(open_computer_use_target)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_app_recovery_action",
                                 unhandled(run_computer_use_app_recovery)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_click_element",
                                 audited(click_computer_use_element)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_set_element_value",
                                 audited(set_computer_use_element_value)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_select_element",
                                 audited(select_computer_use_element)));
  NUVRA_TRY(add_envelope_command(last_value, "computer_use_scroll_element",
                                 audited(scroll_computer_use_element)));
  NUVRA_TRY(add_control_command(last_value, "computer_use_resume_session", "active"));
  NUVRA_TRY(add_control_command(last_value, "computer_use_pause_session", "paused"));
  NUVRA_TRY(add_control_command(last_value, "computer_use_abort_session", "aborted"));
  NUVRA_TRY(invoke::add_blocking_command(
      last_value, "computer_use_open_gui_harness_window", "computer_use_open_gui_harness_window",
      [](invoke::AppHandle& app) -> Result<OrderedJson> {
        NUVRA_TRY_LET(auto boundary, open_computer_use_harness_window(app));
        return OrderedJson(bj::value(caps::boundary_to_json(boundary)));
      },
      invoke::app_arg()));
  NUVRA_TRY(invoke::add_blocking_command(
      last_value, "computer_use_resolve_main_window_bounds",
      "computer_use_resolve_main_window_bounds",
      [](invoke::AppHandle& app) -> Result<bj::value> {
        NUVRA_TRY_LET(auto bounds, read_main_window_bounds(app));
        NUVRA_LOG_INFO("nuvra::commands::computer_use",
                       "[ComputerUse] main window bounds resolved: outer=({},{},{},{}); "
                       "inner=({},{},{},{}); scaleFactor={}",
                       bounds.outer.x, bounds.outer.y, bounds.outer.width, bounds.outer.height,
                       bounds.inner.x, bounds.inner.y, bounds.inner.width, bounds.inner.height,
                       bounds.scale_factor);
        return bj::value(main_window_bounds_json(bounds));
      },
      invoke::app_arg()));
  return register_computer_use_session_commands(last_value);
}

invoke::CommandFamily computer_use_command_family() {
  return invoke::CommandFamily{.name = "computer_use",
                               .register_commands = register_computer_use_commands};
}

}  // namespace nuvra::commands::computer_use
