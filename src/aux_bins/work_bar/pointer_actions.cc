// Hit-tests, left clicks and left-button drags at window-local points of the target window.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "aux_bins/work_bar/actions.h"
#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;
using platform::InputRecord;

namespace {

// The sum is taken in 64 bits and then clamped, because signed 32-bit overflow is undefined in
// C++. A window at x = 2147483000 with a local offset of 1000 gives 2147483647 instead of wrapping
// to a negative point.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

// A missing or non-string value counts as not screen, so window-local is the default space. Case
// and surrounding blanks don't matter: " Screen " matches.
bool means_screen(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string s = ascii_lowercase(trim(std::string_view(v->as_string())));
  return s == "screen" || s == "screen_absolute";
}

// A null holder, a holder that is not an object and an absent key all end as an empty result, as
// does a value read_coordinate turns down. Callers can chain lookups without checking first and
// test only the final optional.
std::optional<std::int32_t> coordinate_of(const bj::value* holder, std::string_view key) {
  if (holder == nullptr) return std::nullopt;
  const bj::object* o = holder->if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* v = o->if_contains(key);
  if (v == nullptr) return std::nullopt;
  return read_coordinate(*v);
}

// The three ids stay optional so a report can tell an unknown window from a known one; passed
// holds only when both matched and inside do.
struct HitTest {
  std::optional<std::int64_t> hit, hit_root, target_root;
  bool matched = false, inside = false, passed = false;
};

// Two independent checks: the window under the point must share the target's root window, and the
// point must lie in the target's rectangle. The first catches another window lying on top, the
// second a point that lands elsewhere in the same window family.
HitTest hit_test_point(const TargetWindow& target, platform::ScreenPoint p) {
  HitTest t;
  t.hit = platform::window_from_point(p);
  if (t.hit) t.hit_root = platform::root_window_of(*t.hit);
  if (target.hwnd != 0) t.target_root = platform::root_window_of(target.hwnd);
  // Roots are compared rather than the handles themselves, since the window under the point may be
  // a child of the target. Both must be known before they are dereferenced, so an unresolved root
  // counts as no match.
  t.matched = t.hit_root && t.target_root && *t.hit_root == *t.target_root;
  // A target without a rectangle leaves inside false, so the test cannot pass on the window match
  // alone.
  if (target.rect) {
    const auto& r = *target.rect;
    t.inside = r.x <= p.x && p.x <= saturating_add(r.x, r.width) && r.y <= p.y &&
               p.y <= saturating_add(r.y, r.height);
  }
  t.passed = t.inside && t.matched;
  return t;
}

// The point object of a hit-test or click (`point`, else the arguments) and its coordinates.
struct PointRequest {
  // Empty means absent or unreadable, which keeps a real coordinate of 0 apart from a missing one.
  std::optional<std::int32_t> x, y;
  bool screen = false;
};
// Once a point value is present, x and y come from it alone, with no fallback to the top level.
// The coordinate space works the other way round: the one in the arguments is taken first, and the
// point's own is read only when that is absent.
PointRequest read_point_request(const bj::value& arguments) {
  PointRequest p;
  const bj::value* point = request_key(arguments, "point");
  const bj::value* holder = point != nullptr ? point : &arguments;
  p.x = coordinate_of(holder, "x");
  p.y = coordinate_of(holder, "y");
  const bj::value* space = request_key(arguments, "coordinateSpace");
  if (space == nullptr && point != nullptr) space = request_key(*point, "coordinateSpace");
  p.screen = means_screen(space);
  return p;
}

// Handles go out as decimal text: a JSON reader that keeps numbers as doubles is exact only up to
// 2^53, while a handle here has 64 bits. An unknown handle becomes null.
bj::value handle_text(const std::optional<std::int64_t>& h) {
  return h ? bj::value(std::to_string(*h)) : bj::value(nullptr);
}

DriverFailure target_gone(std::string_view what) {
  return {"target_not_matched",
          "Windows Work Bar coordinate " + std::string(what) +
              " target window is no longer available."};
}

// Expects a point that has already passed the hit-test; it repeats only the check that the window
// still exists, as it may have closed since then. Any count other than 2 makes a single click.
DriverStatus click_at_screen_point(std::int64_t hwnd, platform::ScreenPoint p, int count) {
  if (hwnd == 0 || !platform::is_window(hwnd)) return std::unexpected(target_gone("click"));
  // Raising the window comes before any input, and the pause gives the desktop time to act on it,
  // since a click sent at once could arrive while the old window order still holds.
  platform::set_foreground_window(hwnd);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  if (!platform::set_cursor_position(p))
    return std::unexpected(DriverFailure{
        "cursor_move_failed", "Windows Work Bar could not move the cursor to the verified target point."});
  // Press and release are sent as one batch, so a single click never waits between the two.
  const std::vector<InputRecord> click = {{InputRecord::Kind::kLeftDown, 0},
                                          {InputRecord::Kind::kLeftUp, 0}};
  if (auto s = send_driver_inputs(click); !s) return s;
  // The second click follows after 45 ms with the cursor unmoved, since a double click is
  // recognised by two clicks close together in time and place. If the first send fails, this one
  // is not tried.
  if (count == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    if (auto s = send_driver_inputs(click); !s) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
  }
  return {};
}

// Presses at the start, moves the cursor in small steps and releases at the end. It blocks the
// calling thread for roughly duration_ms plus the 60 ms pause. Both points are expected to have
// passed the hit-test.
DriverStatus drag_along_screen_path(std::int64_t hwnd, platform::ScreenPoint from,
                                    platform::ScreenPoint to, std::uint64_t duration_ms) {
  if (hwnd == 0 || !platform::is_window(hwnd)) return std::unexpected(target_gone("drag"));
  platform::set_foreground_window(hwnd);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  if (!platform::set_cursor_position(from))
    return std::unexpected(DriverFailure{
        "cursor_move_failed", "Windows Work Bar could not move the cursor to the drag start point."});
  if (auto s = send_driver_inputs({{InputRecord::Kind::kLeftDown, 0}}); !s) return s;
  // About one move per 25 ms, held between 3 and 32 moves. The default 180 ms gives 7 moves 25 ms
  // apart, 50 ms gives 3 moves 16 ms apart, and 2000 ms gives 32 moves 62 ms apart.
  const std::uint64_t steps = std::clamp<std::uint64_t>(duration_ms / 25, 3, 32);
  const std::uint64_t pause = std::max<std::uint64_t>(duration_ms / steps, 8);
  // Counting starts at 1 because the cursor already stands on the start point; at the last step t
  // is exactly 1, so the drag ends on the target point itself. From x = 100 to 200 in 7 steps, the
  // first move goes to 114.
  for (std::uint64_t i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    auto lerp = [t](std::int32_t a, std::int32_t b) {
      // The difference is taken as a double, because two 32-bit coordinates far apart could
      // overflow an integer subtraction.
      const double v = std::round(a + t * (static_cast<double>(b) - a));
      return static_cast<std::int32_t>(std::clamp<double>(v, INT32_MIN, INT32_MAX));
    };
    // The button is down at this point, so a failed move must release it before returning, or the
    // user's desktop would be left in a drag. The release's own result is dropped in favour of the
    // move error.
    if (!platform::set_cursor_position({lerp(from.x, to.x), lerp(from.y, to.y)})) {
      (void)send_driver_inputs({{InputRecord::Kind::kLeftUp, 0}});
      return std::unexpected(DriverFailure{
          "cursor_move_failed", "Windows Work Bar could not move the cursor during the drag."});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  // The release decides the result: if it cannot be sent, the whole drag is reported as failed.
  return send_driver_inputs({{InputRecord::Kind::kLeftUp, 0}});
}

// An absent or non-string button counts as left; any other text, such as "right", makes the caller
// refuse the request.
bool left_button(const bj::value& arguments) {
  const bj::value* b = request_key(arguments, "button");
  if (b == nullptr || !b->is_string()) return true;
  return ascii_lowercase(trim(std::string_view(b->as_string()))) == "left";
}

// Boost.JSON's parser stores an integer that fits as int64 and uses uint64 only for larger ones,
// so both kinds are checked. Negative numbers, doubles such as 2.0 and strings give nothing, and
// the caller keeps its default.
std::optional<std::uint64_t> non_negative_integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

bj::object local_point(std::int32_t x, std::int32_t y) {
  return bj::object{{"x", x}, {"y", y}, {"coordinateSpace", "window_local"}};
}

}  // namespace

// Only looks: no cursor move and no input. Unlike the click, it also takes screen coordinates. A
// request that cannot be tested gets a blocked receipt, while a test that ran and failed gets a
// full report with its blocker code.
DriverReceipt run_hit_test(const bj::value& arguments) {
  constexpr std::string_view kind = "desktop.hit_test";
  auto target = resolve_target_window(arguments);
  if (!target)
    return blocked_receipt(kind, "window_not_found",
                           "Windows Work Bar could not resolve the requested hit-test target window.");
  const PointRequest p = read_point_request(arguments);
  // Serves two cases: coordinates that are absent, and a window-local point whose target has no
  // rectangle to convert it with.
  const DriverFailure missing{"missing_point",
                              "Windows Work Bar hit-test requires a point with x/y coordinates."};
  if (!p.x || !p.y) return blocked_receipt(kind, missing);
  platform::ScreenPoint screen{*p.x, *p.y};
  if (!p.screen) {
    if (!target->rect) return blocked_receipt(kind, missing);
    // Local to screen: with the window at (300, 200), the point (10, 20) becomes (310, 220).
    screen = {saturating_add(target->rect->x, *p.x), saturating_add(target->rect->y, *p.y)};
  }
  const HitTest t = hit_test_point(*target, screen);
  std::optional<std::string> blocker;
  // When the test fails inside the rectangle, only the window match can be at fault; every other
  // failure is reported as outside.
  if (!t.passed) blocker = t.inside ? "hit_test_failed" : "hit_test_outside_target_rect";
  const bj::value blocker_value = blocker ? bj::value(*blocker) : bj::value(nullptr);
  // The first argument stays true for a failed test as well; the status and the blocker code carry
  // the verdict.
  DriverReceipt r = receipt_base(true, t.passed ? "passed" : "blocked");
  r["hitTest"] = bj::object{
      {"targetMatched", t.matched},
      {"hitTestPassed", t.passed},
      {"blockerCode", blocker_value},
      {"point", bj::object{{"x", screen.x}, {"y", screen.y}, {"coordinateSpace", "screen"}}},
      {"targetWindow", target_window_summary(*target)},
      {"hitHwnd", handle_text(t.hit)},
      {"hitRootHwnd", handle_text(t.hit_root)},
      {"targetRootHwnd", handle_text(t.target_root)}};
  r["receipt"] = action_receipt({.target_matched = t.matched,
                                 .hit_test_passed = t.passed,
                                 .action_performed = false,
                                 .verified = t.passed,
                                 .blocker_code = blocker,
                                 .strategy = "window_local_hit_test",
                                 .target_summary = "desktop.hit_test"});
  return r;
}

// Every check comes before the first input, so a refused request leaves the cursor and the window
// order untouched. Each refusal has its own code, and the order of the checks decides which one a
// request with several faults gets.
DriverReceipt run_coordinate_click(const bj::value& arguments) {
  constexpr std::string_view kind = "desktop.coordinate.click";
  auto target = resolve_target_window(arguments);
  if (!target)
    return blocked_receipt(kind, "target_not_matched",
                           "Windows Work Bar could not resolve the requested coordinate click target "
                           "window.");
  const PointRequest p = read_point_request(arguments);
  // Checked before the coordinates, so a screen-space request gets this code even when x or y is
  // missing too.
  if (p.screen)
    return blocked_receipt(kind, "coordinate_space_not_allowed",
                           "Windows Work Bar coordinate click only accepts window-local coordinates "
                           "from Nuvra GUI Supervisor.");
  if (!p.x || !p.y)
    return blocked_receipt(kind, "missing_point",
                           "Windows Work Bar coordinate click requires a window-local point with x/y "
                           "coordinates.");
  if (!target->rect)
    return blocked_receipt(kind, "target_rect_unavailable",
                           "Windows Work Bar coordinate click target has no resolved window rectangle.");
  const platform::ScreenPoint screen{saturating_add(target->rect->x, *p.x),
                                     saturating_add(target->rect->y, *p.y)};
  // Tested on the converted point just before clicking: another window covering that spot gives
  // occluded_target instead of receiving the click.
  const HitTest t = hit_test_point(*target, screen);
  if (!t.passed)
    return blocked_receipt(kind, t.inside ? "occluded_target" : "hit_test_outside_target_rect",
                           "Windows Work Bar coordinate click failed target-window hit-test.");
  if (!left_button(arguments))
    return blocked_receipt(kind, "button_not_supported",
                           "Windows Work Bar coordinate click currently only supports left click.");
  int count = 1;
  // Clamped to one or two clicks: 0 and 1 give 1, while 2 and 5 give 2. An absent or unusable
  // value leaves 1.
  if (auto n = non_negative_integer(request_key(arguments, "clickCount", "click_count")))
    count = *n >= 2 ? 2 : 1;
  if (auto s = click_at_screen_point(target->hwnd, screen, count); !s)
    return blocked_receipt(kind, s.error());
  DriverReceipt r = receipt_base(true, "completed");
  // Reports both forms of the point, the local one as requested and the screen one actually
  // clicked, together with the click count after clamping.
  r["coordinateClick"] =
      bj::object{{"kind", "coordinate_click"},
                 {"strategy", "windows_work_bar_window_local_click"},
                 {"button", "left"},
                 {"clickCount", count},
                 {"point", local_point(*p.x, *p.y)},
                 {"screenPoint", bj::object{{"x", screen.x}, {"y", screen.y}}},
                 {"targetWindow", target_window_summary(*target)}};
  r["receipt"] = action_receipt(
      {.target_matched = true,
       .hit_test_passed = true,
       .action_performed = true,
       .verified = true,
       .strategy = "windows_work_bar_window_local_click",
       .target_summary = "coordinate_click:" + std::to_string(target->process_id) + ":" +
                         std::to_string(*p.x) + "," + std::to_string(*p.y)});
  return r;
}

DriverReceipt run_coordinate_drag(const bj::value& arguments) {
  constexpr std::string_view kind = "desktop.coordinate.drag";
  auto target = resolve_target_window(arguments);
  if (!target)
    return blocked_receipt(kind, "target_not_matched",
                           "Windows Work Bar could not resolve the requested coordinate drag target "
                           "window.");
  const bj::value* from_camel = request_key(arguments, "fromPoint");
  const bj::value* to_camel = request_key(arguments, "toPoint");
  if (means_screen(request_key(arguments, "coordinateSpace")) ||
      (from_camel && means_screen(request_key(*from_camel, "coordinateSpace"))) ||
      (to_camel && means_screen(request_key(*to_camel, "coordinateSpace")))) {
    return blocked_receipt(kind, "coordinate_space_not_allowed",
                           "Windows Work Bar coordinate drag only accepts window-local coordinates "
                           "from Nuvra GUI Supervisor.");
  }
  const bj::value* from = request_key(arguments, "fromPoint", "from_point");
  const bj::value* to = request_key(arguments, "toPoint", "to_point");
  // Each axis is looked up on its own, first in the point object and then under its flat key. A
  // fromPoint holding only x = 5 together with fromY = 7 therefore gives (5, 7).
  auto pick = [&](const bj::value* obj, std::string_view axis, std::string_view camel,
                  std::string_view snake) -> std::optional<std::int32_t> {
    if (auto v = coordinate_of(obj, axis)) return v;
    const bj::value* flat = request_key(arguments, camel, snake);
    return flat ? read_coordinate(*flat) : std::nullopt;
  };
  const auto fx = pick(from, "x", "fromX", "from_x"), fy = pick(from, "y", "fromY", "from_y");
  const auto tx = pick(to, "x", "toX", "to_x"), ty = pick(to, "y", "toY", "to_y");
  // These test presence, not value, so a drag from (0, 0) is accepted.
  if (!fx || !fy || !tx || !ty)
    return blocked_receipt(kind, "missing_point",
                           "Windows Work Bar coordinate drag requires fromPoint and toPoint "
                           "window-local coordinates.");
  if (!target->rect)
    return blocked_receipt(kind, "target_rect_unavailable",
                           "Windows Work Bar coordinate drag target has no resolved window rectangle.");
  const platform::ScreenPoint s_from{saturating_add(target->rect->x, *fx),
                                     saturating_add(target->rect->y, *fy)};
  const platform::ScreenPoint s_to{saturating_add(target->rect->x, *tx),
                                   saturating_add(target->rect->y, *ty)};
  // Both ends are tested before the button goes down, so a covered end point is refused without
  // leaving a half-finished drag.
  if (const HitTest t = hit_test_point(*target, s_from); !t.passed)
    return blocked_receipt(kind, t.inside ? "occluded_target" : "hit_test_outside_target_rect",
                           "Windows Work Bar coordinate drag failed start-point target-window "
                           "hit-test.");
  if (const HitTest t = hit_test_point(*target, s_to); !t.passed)
    return blocked_receipt(kind, t.inside ? "occluded_target" : "hit_test_outside_target_rect",
                           "Windows Work Bar coordinate drag failed end-point target-window "
                           "hit-test.");
  if (!left_button(arguments))
    return blocked_receipt(kind, "button_not_supported",
                           "Windows Work Bar coordinate drag currently only supports left-button "
                           "drag.");
  std::uint64_t duration = 180;
  // The bounds keep a request from holding the thread for long: 10 becomes 50 and 60000 becomes
  // 2000. The clamped value is also the one reported in the receipt.
  if (auto n = non_negative_integer(request_key(arguments, "durationMs", "duration_ms")))
    duration = std::clamp<std::uint64_t>(*n, 50, 2000);
  if (auto s = drag_along_screen_path(target->hwnd, s_from, s_to, duration); !s)
    return blocked_receipt(kind, s.error());
  DriverReceipt r = receipt_base(true, "completed");
  r["coordinateDrag"] = bj::object{{"kind", "coordinate_drag"},
                                   {"strategy", "windows_work_bar_window_local_drag"},
                                   {"button", "left"},
                                   {"durationMs", duration},
                                   {"fromPoint", local_point(*fx, *fy)},
                                   {"toPoint", local_point(*tx, *ty)},
                                   {"targetWindow", target_window_summary(*target)}};
  // For process 42 dragged from (10, 20) to (30, 40), the summary reads
  // "coordinate_drag:42:10,20->30,40", in window-local coordinates.
  r["receipt"] = action_receipt(
      {.target_matched = true,
       .hit_test_passed = true,
       .action_performed = true,
       .verified = true,
       .strategy = "windows_work_bar_window_local_drag",
       .target_summary = "coordinate_drag:" + std::to_string(target->process_id) + ":" +
                         std::to_string(*fx) + "," + std::to_string(*fy) + "->" +
                         std::to_string(*tx) + "," + std::to_string(*ty)});
  return r;
}

}  // namespace nuvra::work_bar
