// Coordinate click and drag inside the action frame.
#include "commands/computer_use/coordinate_actions.h"

#include <cmath>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "commands/computer_use/text_actions.h"
#include "commands/computer_use/work_bar_driver.h"
#include "domain/command_runs/command_results.h"
#include "utils/record.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace cu = domain::computer_use;
using caps::ComputerUseInteractionBoundary;
using caps::ComputerUseRequestEnvelope;

constexpr ActionLabels kClick{"coordinate_click",
                              "coordinate_click",
                              "click",
                              "coordinate click activation",
                              "post_coordinate_click",
                              "Failed to activate the Computer Use target before clicking.",
                              "Failed to click inside the confirmed Computer Use hot zone.",
                              "Clicked inside the confirmed Computer Use hot zone.",
                              "coordinate click"};
constexpr ActionLabels kDrag{"coordinate_drag",
                             "coordinate_drag",
                             "drag",
                             "coordinate drag activation",
                             "post_coordinate_drag",
                             "Failed to activate the Computer Use target before dragging.",
                             "Failed to drag inside the confirmed Computer Use hot zone.",
                             "Dragged inside the confirmed Computer Use hot zone.",
                             "coordinate drag"};

long long whole(double v) { return std::isfinite(v) ? std::llround(v) : 0; }

std::string mode_name(const std::optional<std::string>& mode) {
  const std::string m = mode.value_or("");
  if (m == "nuvra_surface") return "NuvraSurface";
  if (m == "target_app") return "TargetApp";
  if (m == "target_window") return "TargetWindow";
  if (m == "target_rect") return "TargetRect";
  if (m == "isolated_runtime") return "IsolatedRuntime";
  return "Unknown";
}

DriverTarget driver_target(const ComputerUseInteractionBoundary& b) {
  DriverTarget t;
  t.session_id = b.session_id;
  if (auto pid = boundary_target_pid(b)) t.target_pid = static_cast<std::int32_t>(*pid);
  return t;
}

bj::object blocked(const ComputerUseRequestEnvelope& request, std::string_view code,
                   std::string_view message) {
  return domain::command_runs::computer_use_blocked_result(request, code, message);
}

bool finite(double v) { return std::isfinite(v); }

// The session keeps the frame its window moved to, so later checks expect it there.
std::expected<ComputerUseInteractionBoundary, std::string> coordinate_boundary(
    const ComputerUseInteractionBoundary& b) {
  auto followed = boundary_for_coordinate_action(b);
  if (followed && followed->rect && b.rect && *followed->rect != *b.rect && b.session_id) {
    (void)caps::update_followed_window_rect(*b.session_id, *followed->rect);
  }
  return followed;
}

}  // namespace

std::string format_click_debug_text(const ComputerUseInteractionBoundary& b,
                                    const cu::ComputerUseCoordinateClickInput& in, double sx,
                                    double sy, std::string_view strategy, std::string_view trust,
                                    const std::optional<std::string>& element) {
  const std::string rect =
      b.rect ? fmt::format("boundaryRect=({},{},{},{})", whole(b.rect->x), whole(b.rect->y),
                           whole(b.rect->width), whole(b.rect->height))
             : std::string("boundaryRect=(unresolved)");
  std::string out = fmt::format(
      "relative=({},{}); absolute=({},{}); eventPoint=({},{}); clickCount={}; button={}; {}; "
      "mode={}; sessionId={}; clickSurface={}; axTrust={}; axElement={}",
      whole(in.x), whole(in.y), whole(sx), whole(sy), whole(sx), whole(sy),
      in.click_count.value_or(1), in.button.value_or("left"), rect, mode_name(b.mode),
      b.session_id.value_or("none"), strategy, trust, element.value_or("unavailable"));
  if (in.debug) out += "; inputDebug=" + bj::serialize(*in.debug);
  return out;
}

Result<bj::object> computer_use_click_coordinate(invoke::AppHandle& app,
                                                 const ComputerUseRequestEnvelope& request) {
  if (request.capability_id != "computer.coordinate.click") {
    return blocked(request, "capability_mismatch",
                   "computer_use_click_coordinate only accepts computer.coordinate.click.");
  }
  if (auto early = preflight_answer(app, request)) return std::move(*early);
  constexpr std::string_view kInvalid = "Computer Use coordinate click input is invalid.";
  auto input = from_json_value<cu::ComputerUseCoordinateClickInput>(request.input);
  if (!input) {
    return blocked(request,
                   "解析 Computer Use coordinate click input 失败: " + input.error().text(),
                   kInvalid);
  }
  if (!finite(input->x) || !finite(input->y)) return blocked(request, "coordinate_invalid", kInvalid);
  if (input->button && *input->button != "left" && *input->button != "right") {
    return blocked(request, "button_not_allowed", kInvalid);
  }
  if (input->click_count && *input->click_count != 1 && *input->click_count != 2) {
    return blocked(request, "click_count_not_allowed", kInvalid);
  }
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  auto followed = coordinate_boundary(*request.interaction_boundary);
  if (!followed) return blocked(request, "target_window_resized", kWindowResizedMessage);
  const auto& b = *followed;
  auto screen = caps::window_local_point_to_screen(b.rect, {input->x, input->y});
  if (!screen) {
    return blocked(request, screen.error(),
                   "Computer Use coordinate click must stay inside the active hot zone.");
  }
  const std::string button = input->button.value_or("left");
  const std::uint8_t count = input->click_count.value_or(1);
  return run_action_frame(
      app, request, b, kClick,
      [&]() -> std::expected<ActionStepDone, ActionStepFailure> {
        auto sent = send_work_bar_coordinate_click(driver_target(b), {input->x, input->y},
                                                   {screen->x, screen->y}, button, count);
        if (!sent) {
          auto failure = driver_step_failure(sent.error());
          failure.log_detail = format_click_debug_text(b, *input, screen->x, screen->y,
                                                       "native_service_ax_press", "unknown",
                                                       std::nullopt);
          return std::unexpected(std::move(failure));
        }
        const std::string trust(parse_ax_trust(sent->ax_trust));
        bj::object fields = gui_step_fields(b, "windows_send_input");
        fields["hitTestPassed"] = true;
        fields["targetSummary"] =
            sent->target_summary ? bj::value(*sent->target_summary) : bj::value(nullptr);
        return ActionStepDone{format_click_debug_text(b, *input, screen->x, screen->y,
                                                      "windows_send_input", trust,
                                                      sent->target_summary),
                              std::move(fields)};
      },
      std::pair{screen->x, screen->y});
}

Result<bj::object> computer_use_drag_coordinate(invoke::AppHandle& app,
                                                const ComputerUseRequestEnvelope& request) {
  if (request.capability_id != "computer.coordinate.drag") {
    return blocked(request, "capability_mismatch",
                   "computer_use_drag_coordinate only accepts computer.coordinate.drag.");
  }
  if (auto early = preflight_answer(app, request)) return std::move(*early);
  constexpr std::string_view kInvalid = "Computer Use coordinate drag input is invalid.";
  auto input = from_json_value<cu::ComputerUseCoordinateDragInput>(request.input);
  if (!input) {
    return blocked(request,
                   "解析 Computer Use coordinate drag input 失败: " + input.error().text(),
                   kInvalid);
  }
  if (!finite(input->from_x) || !finite(input->from_y) || !finite(input->to_x) ||
      !finite(input->to_y)) {
    return blocked(request, "coordinate_invalid", kInvalid);
  }
  if (input->duration_ms && (*input->duration_ms < 50 || *input->duration_ms > 2000)) {
    return blocked(request, "drag_duration_not_allowed", kInvalid);
  }
  if (!request.interaction_boundary) return fail("interaction_boundary_required");
  auto followed = coordinate_boundary(*request.interaction_boundary);
  if (!followed) return blocked(request, "target_window_resized", kWindowResizedMessage);
  const auto& b = *followed;
  auto points = caps::window_local_drag_to_screen(b.rect, {input->from_x, input->from_y},
                                                  {input->to_x, input->to_y});
  if (!points) {
    return blocked(request, points.error(),
                   "Computer Use coordinate drag must stay inside the active hot zone.");
  }
  const std::uint64_t duration = input->duration_ms.value_or(180);
  const auto [from, to] = *points;
  return run_action_frame(app, request, b, kDrag,
                          [&]() -> std::expected<ActionStepDone, ActionStepFailure> {
    auto sent = send_work_bar_coordinate_drag(driver_target(b), {input->from_x, input->from_y},
                                              {input->to_x, input->to_y}, {from.x, from.y},
                                              {to.x, to.y}, duration, b.window_title);
    if (!sent) {
      auto failure = driver_step_failure(sent.error());
      failure.log_detail = "sessionId=" + b.session_id.value_or("none");
      return std::unexpected(std::move(failure));
    }
    bj::object fields = gui_step_fields(b, sent->strategy);
    fields["hitTestPassed"] = true;
    fields["targetSummary"] =
        sent->target_summary ? bj::value(*sent->target_summary) : bj::value(nullptr);
    return ActionStepDone{
        fmt::format("relativeFrom=({},{}); relativeTo=({},{}); eventFrom=({},{}); eventTo=({},{}); "
                    "durationMs={}; strategy={}; axTrust={}; axElement={}; sessionId={}",
                    whole(input->from_x), whole(input->from_y), whole(input->to_x),
                    whole(input->to_y), whole(from.x), whole(from.y), whole(to.x), whole(to.y),
                    duration, sent->strategy, parse_ax_trust(sent->ax_trust),
                    sent->target_summary.value_or("unavailable"), b.session_id.value_or("none")),
        std::move(fields)};
  });
}

}  // namespace nuvra::commands::computer_use
