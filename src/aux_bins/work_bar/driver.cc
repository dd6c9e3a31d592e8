#include "aux_bins/work_bar/driver.h"

#include <cmath>
#include <limits>

#include "aux_bins/work_bar/actions.h"
#include "platform/desktop_windows/desktop_windows.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;

namespace {

constexpr std::string_view kNotImplementedMessage =
    "Windows GUI driver mutating actions are disabled until UIA observe, hit-test, and "
    "post-verify are wired through Nuvra GUI Supervisor.";

DriverReceipt abort_receipt() { return receipt_base(true, "aborted"); }

DriverReceipt permissions_probe() {
  DriverReceipt r = receipt_base(true, "ready");
  r["driver"] =
      bj::object{{"substrateId", kSubstrateId},    {"driverHost", kDriverHost},
                 {"phase", "driver_skeleton"},     {"plannerOwnedByHelper", false},
                 {"evidenceOwnedByHelper", false}, {"inputDesktop", probe_input_desktop()}};
  r["capabilities"] = bj::object{{"foregroundWindowContext", true},
                                 {"windowBinding", true},
                                 {"uiaObservation", "root_and_children"},
                                 {"graphicsCapture", "target_window_gdi_png"},
                                 {"inputExecution", "bounded_text_and_hotkey"},
                                 {"mutatingActionsEnabled", true}};
  return r;
}

using Operation = DriverReceipt (*)(const bj::value&);
struct KindEntry {
  std::string_view kind;
  Operation run;
};

DriverReceipt element_click(const bj::value& a) {
  return run_element_action("desktop.element.click", a);
}
DriverReceipt element_focus(const bj::value& a) {
  return run_element_action("desktop.element.focus", a);
}
DriverReceipt element_select(const bj::value& a) {
  return run_element_action("desktop.element.select", a);
}
DriverReceipt element_set_value(const bj::value& a) {
  return run_element_action("desktop.element.set_value", a);
}
DriverReceipt abort_op(const bj::value&) { return abort_receipt(); }
DriverReceipt probe_op(const bj::value&) { return permissions_probe(); }

constexpr KindEntry kKinds[] = {
    {"desktop.window.list", run_window_list},
    {"desktop.window.bind", run_window_bind},
    {"desktop.window.observe", run_window_observe},
    {"desktop.window.activate", run_window_activate},
    {"desktop.hit_test", run_hit_test},
    {"desktop.coordinate.click", run_coordinate_click},
    {"desktop.coordinate.drag", run_coordinate_drag},
    {"desktop.text.input", run_text_input},
    {"desktop.hotkey.send", run_hotkey_send},
    {"desktop.element.click", element_click},
    {"desktop.element.focus", element_focus},
    {"desktop.element.select", element_select},
    {"desktop.element.set_value", element_set_value},
    {"desktop.element.scroll", handle_element_scroll_request},
    {"desktop.screenshot.capture", capture_target_window_screenshot},
    {"desktop.action.abort", abort_op},
    {"desktop.permissions.probe", probe_op},
};

}  // namespace

bool is_driver_kind(std::string_view kind) {
  for (const auto& e : kKinds)
    if (e.kind == kind) return true;
  return false;
}

bool uses_accessibility_tree(std::string_view kind) {
  return kind == "desktop.window.observe" || kind.starts_with("desktop.element.");
}

std::string handle_driver_request(std::string_view kind, const bj::value& arguments) {
  for (const auto& e : kKinds) {
    if (e.kind == kind) return encode_reply_line(e.run(arguments));
  }
  return encode_reply_line(
      blocked_receipt(kind, "driver_action_not_implemented", kNotImplementedMessage));
}

DriverReceipt receipt_base(bool ok, std::string_view status) {
  return DriverReceipt{{"schemaVersion", 1},
                       {"ok", ok},
                       {"status", status},
                       {"substrateId", kSubstrateId},
                       {"driverHost", kDriverHost}};
}

bj::object action_receipt(const ActionReceiptFields& f) {
  return bj::object{
      {"substrateId", kSubstrateId},
      {"driverHost", kDriverHost},
      {"targetMatched", f.target_matched},
      {"hitTestPassed", f.hit_test_passed},
      {"actionPerformed", f.action_performed},
      {"verified", f.verified},
      {"blockerCode", f.blocker_code ? bj::value(*f.blocker_code) : bj::value(nullptr)},
      {"strategy", f.strategy},
      {"targetSummary", f.target_summary},
      {"preObservationRef", nullptr},
      {"postObservationRef",
       f.post_observation_ref ? bj::value(*f.post_observation_ref) : bj::value(nullptr)},
  };
}

DriverReceipt blocked_receipt(std::string_view kind, std::string_view code,
                              std::string_view message) {
  DriverReceipt r{{"schemaVersion", 1}, {"ok", false}, {"status", "blocked"}};
  r["error"] = code;
  r["blockerCode"] = code;
  r["summary"] = message;
  r["receipt"] = action_receipt({.blocker_code = std::string(code),
                                 .strategy = "driver_skeleton",
                                 .target_summary = std::string(kind)});
  return r;
}

DriverReceipt blocked_receipt(std::string_view kind, const DriverFailure& failure) {
  return blocked_receipt(kind, failure.code, failure.message);
}

std::optional<std::int32_t> read_coordinate(const bj::value& value) {
  std::int64_t v = 0;
  if (value.is_int64()) {
    v = value.as_int64();
  } else if (value.is_uint64()) {
    const std::uint64_t u = value.as_uint64();
    v = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  } else if (value.is_double()) {
    const double d = value.as_double();
    if (std::isnan(d)) {
      v = 0;
    } else {
      const double r = std::round(d);  // halves away from zero
      if (r >= 9.2233720368547758e18)
        v = INT64_MAX;
      else if (r <= -9.2233720368547758e18)
        v = INT64_MIN;
      else
        v = static_cast<std::int64_t>(r);
    }
  } else if (value.is_string()) {
    std::string_view t = trim(std::string_view(value.as_string()));
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
      magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    if (magnitude > (negative ? 9223372036854775808ULL : 9223372036854775807ULL))
      return std::nullopt;
    v = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  } else {
    return std::nullopt;
  }
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::string encode_reply_line(const DriverReceipt& receipt) {
  return json::write(bj::value(receipt), json::Style::kCompact) + "\n";
}

const bj::value* request_key(const bj::value& arguments, std::string_view camel,
                             std::string_view snake) {
  const bj::object* o = arguments.if_object();
  if (o == nullptr) return nullptr;
  if (const bj::value* v = o->if_contains(camel)) return v;
  if (!snake.empty()) return o->if_contains(snake);
  return nullptr;
}

bj::object probe_input_desktop() { return input_desktop_report(platform::input_desktop_name()); }

bj::object input_desktop_report(const std::optional<std::string>& name) {
  if (!name) {
    return bj::object{{"available", false},
                      {"name", nullptr},
                      {"isDefault", nullptr},
                      {"secureDesktopLikely", nullptr},
                      {"risk", "input_desktop_unavailable"},
                      {"reason", "open_input_desktop_failed"},
                      {"redacted", true}};
  }
  const std::string trimmed(trim(*name));
  if (trimmed.empty()) {
    return bj::object{{"available", true},
                      {"name", nullptr},
                      {"isDefault", nullptr},
                      {"secureDesktopLikely", nullptr},
                      {"risk", "input_desktop_name_unavailable"},
                      {"reason", "get_user_object_name_failed"},
                      {"redacted", true}};
  }
  const bool is_default = ascii_lowercase(trimmed) == "default";
  return bj::object{{"available", true},
                    {"name", trimmed},
                    {"isDefault", is_default},
                    {"secureDesktopLikely", !is_default},
                    {"risk", is_default ? "normal" : "secure_desktop_likely"},
                    {"reason", is_default ? "default_input_desktop" : "non_default_input_desktop"},
                    {"redacted", true}};
}

}  // namespace nuvra::work_bar
