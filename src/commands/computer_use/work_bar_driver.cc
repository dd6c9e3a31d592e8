// The driver channel and the eight action builders of computer use.
#include "commands/computer_use/work_bar_driver.h"

#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "desktop_lifecycle/listener_owner.h"
#include "desktop_lifecycle/work_bar.h"
#include "storage_plane/package_identity.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace dl = desktop_lifecycle;

WorkBarDriverError refusal(std::string code, std::string message) {
  return {WorkBarDriverError::Kind::kRefusal, std::move(code), std::move(message), false};
}
WorkBarDriverError channel(std::string message) {
  return {WorkBarDriverError::Kind::kChannel, {}, std::move(message), false};
}

bool packaged() {
  auto family = storage_plane::windows_package_identity();
  return family && family->has_value();
}

// The key's text when present and a text; `fallback` when absent; none when of another type.
std::optional<std::string> refusal_text(const bj::object& o, std::string_view first,
                                        std::string_view second, std::string fallback) {
  const bj::value* v = o.if_contains(first);
  if (v == nullptr) v = o.if_contains(second);
  if (v == nullptr) return fallback;
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bj::value coordinate(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

bj::object point_object(PointXY p) {
  return bj::object{
      {"x", coordinate(p.x)}, {"y", coordinate(p.y)}, {"coordinateSpace", "window_local"}};
}

bj::object base_payload() { return bj::object{{"source", "nuvra-desktop"}}; }

void add_target(bj::object& payload, const DriverTarget& target) {
  if (target.session_id) {
    const std::string_view id = trim(*target.session_id);
    if (!id.empty()) payload["sessionId"] = id;
  }
  if (target.target_pid) payload["targetPid"] = *target.target_pid;
}

const bj::value& action_object(const bj::value& reply, std::string_view key) {
  const bj::object* o = reply.if_object();
  const bj::value* a = o != nullptr ? o->if_contains(key) : nullptr;
  return a != nullptr ? *a : reply;
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

std::optional<bool> bool_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_bool()) return std::nullopt;
  return m->as_bool();
}

std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

std::optional<double> number_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->to_number<double>();
}

void read_flags(DriverReceiptFlags& flags, const bj::value& reply, std::string_view key,
                std::string_view default_strategy) {
  const bj::value& a = action_object(reply, key);
  const bj::value& b = action_object(reply, "receipt");
  flags.strategy = std::string(default_strategy);
  if (member(a, "strategy") != nullptr) {
    flags.strategy = text_member(a, "strategy").value_or(std::string(default_strategy));
  } else if (member(b, "strategy") != nullptr) {
    flags.strategy = text_member(b, "strategy").value_or(std::string(default_strategy));
  }
  flags.ax_trust = "windows_uia";
  if (!b.is_object()) return;
  flags.target_matched = bool_member(b, "targetMatched");
  flags.hit_test_passed = bool_member(b, "hitTestPassed");
  flags.action_performed = bool_member(b, "actionPerformed");
  flags.verified = bool_member(b, "verified");
  for (auto [name, out] : {std::pair{"blockerCode", &flags.blocker_code},
                           std::pair{"targetSummary", &flags.target_summary}}) {
    auto text = text_member(b, name);
    if (text && !is_blank(*text)) *out = std::move(text);
  }
}

PointXY read_point(const bj::value& a, std::string_view key, PointXY reported) {
  const bj::value* p = member(a, key);
  if (p == nullptr) return reported;
  return {number_member(*p, "x").value_or(reported.x), number_member(*p, "y").value_or(reported.y)};
}

DriverResult<ElementActionReceipt> send_element(std::string_view method,
                                                const ElementRequest& request, bj::object extra) {
  if (auto refused = check_execution_mode(request.execution_mode)) {
    return std::unexpected(*refused);
  }
  bj::object payload = base_payload();
  payload["stateId"] = request.state_id;
  payload["elementId"] = request.element_id;
  payload["expectedWindowSignature"] = request.expected_window_signature;
  for (auto& m : extra) payload[m.key()] = m.value();
  add_target(payload, request.target);
  auto reply = connect_work_bar_driver(method, payload);
  if (!reply) return std::unexpected(reply.error());
  return read_element_action_reply(*reply, request.element_id, request.expected_window_signature);
}

}  // namespace

std::string WorkBarDriverError::text() const {
  switch (kind) {
    case Kind::kRefusal:
      return fmt::format("computer-use service returned error[{}]: {}", code, message);
    case Kind::kChannel:
      return "computer-use service is unavailable: " + message;
    case Kind::kIo:
      return "computer-use service IPC io error: " + message;
    case Kind::kReplyNotJson:
      return "computer-use service JSON error: " + message;
  }
  return message;
}

std::optional<bj::value> probe_work_bar_permissions() {
  auto reply = connect_work_bar_driver("desktop.permissions.probe", nullptr);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

DriverResult<bj::value> connect_work_bar_driver(std::string_view method, const bj::value& payload) {
  auto address = dl::work_bar_command_address();
  if (!address) return std::unexpected(channel(address.error().text()));
  if (packaged() && !dl::is_package_listener_owner(address->port)) {
    return std::unexpected(channel("Work Bar listener does not belong to this MSIX package"));
  }
  // Keys in byte order, as every object assembled at run time.
  bj::object request{{"command", method}, {"payload", payload}, {"schemaVersion", 1}};
  const std::string line = json::write(request, json::Style::kCompact) + "\n";
  auto answer = dl::exchange_work_bar_line(*address, line, kWorkBarDriverTimeout,
                                           dl::WorkBarReplyEnd::kClose);
  if (!answer) {
    const dl::WorkBarLineError& e = answer.error();
    if (e.stage == dl::WorkBarLineError::Stage::kSocket ||
        e.stage == dl::WorkBarLineError::Stage::kConnect) {
      return std::unexpected(channel(fmt::format("connect Windows Work Bar driver at {} failed: {}",
                                                 address->text(), e.detail)));
    }
    return std::unexpected(
        WorkBarDriverError{WorkBarDriverError::Kind::kIo, {}, e.detail, e.timed_out});
  }
  if (!is_valid_utf8(*answer)) {
    return std::unexpected(WorkBarDriverError{
        WorkBarDriverError::Kind::kIo, {}, "stream did not contain valid UTF-8", false});
  }
  auto parsed = json::parse(trim(*answer));
  if (!parsed) {
    return std::unexpected(WorkBarDriverError{
        WorkBarDriverError::Kind::kReplyNotJson, {}, parsed.error().text(), false});
  }
  if (const bj::object* o = parsed->if_object()) {
    const bj::value* ok = o->if_contains("ok");
    if (ok != nullptr && ok->is_bool() && !ok->as_bool()) {
      return std::unexpected(
          refusal(refusal_text(*o, "blockerCode", "error", "windows_work_bar_driver_blocked")
                      .value_or("windows_work_bar_driver_blocked"),
                  refusal_text(*o, "summary", "message",
                               "Windows Work Bar driver returned a blocked response.")
                      .value_or("Windows Work Bar driver returned a blocked response.")));
    }
  }
  return std::move(*parsed);
}

std::optional<WorkBarDriverError> check_execution_mode(const std::optional<std::string>& mode) {
  if (!mode) return std::nullopt;
  return refusal("execution_mode_unsupported",
                 "The active desktop helper does not support explicit execution modes; update it "
                 "before running this action.");
}

WorkBarDriverError window_not_found_failure() {
  return refusal("window_not_found",
                 "Windows Work Bar could not find a window for the requested app and title.");
}

std::string window_title_hint(std::string_view title) {
  const std::string trimmed(trim(title));
  const std::string key = ascii_lowercase(trimmed);
  struct Alias {
    std::string_view hint;
    std::vector<std::string_view> names;
  };
  static const Alias aliases[] = {
      {"Calculator", {"calc", "calculator", "windows calculator", "计算器"}},
      {"Notepad", {"notepad", "windows notepad", "记事本"}},
      {"Settings", {"settings", "system settings", "windows settings", "设置"}},
      {"Explorer",
       {"explorer", "file explorer", "windows explorer", "文件资源管理器", "资源管理器"}},
  };
  for (const Alias& alias : aliases) {
    for (std::string_view name : alias.names) {
      if (key == name) return std::string(alias.hint);
    }
  }
  return trimmed;
}

std::string normalize_hotkey_key(std::string_view key) {
  std::string name = ascii_lowercase(trim(key));
  if (name == "enter") return "return";
  if (name == "esc") return "escape";
  return name;
}

std::optional<JsonRect> read_json_rect(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  auto x = number_member(value, "x");
  auto y = number_member(value, "y");
  auto w = number_member(value, "width");
  auto h = number_member(value, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return JsonRect{*x, *y, *w, *h};
}

ElementActionReceipt read_element_action_reply(const bj::value& reply, std::string_view element_id,
                                               std::string_view window_signature) {
  ElementActionReceipt r;
  read_flags(r, reply, "elementAction", "windows_work_bar_element_click");
  const bj::value& a = action_object(reply, "elementAction");
  r.element_id = text_member(a, "elementId").value_or(std::string(element_id));
  r.window_signature = text_member(a, "windowSignature").value_or(std::string(window_signature));
  // The delivery marks are judged from the completed action, never taken from the driver: a
  // driver that claims a verified delivery or a state already reached does not make it so.
  if (const bj::value* element = member(a, "element")) {
    const auto text_or_null = [&](std::string_view key) -> bj::value {
      auto t = text_member(*element, key);
      return t ? bj::value(*t) : bj::value(nullptr);
    };
    auto candidate = bool_member(*element, "actionCandidate");
    // A free value writes its keys in byte order.
    const bj::object ax{{"actionCandidate", candidate ? bj::value(*candidate) : nullptr},
                        {"automationId", text_or_null("automationId")},
                        {"localizedControlType", text_or_null("localizedControlType")},
                        {"name", text_or_null("name")}};
    r.ax_element = json::write(ax, json::Style::kCompact);
    if (const bj::value* rect = member(*element, "rect")) r.frame = read_json_rect(*rect);
  }
  return r;
}

DriverResult<ElementActionReceipt> send_work_bar_element_click(const ElementRequest& request) {
  return send_element("desktop.element.click", request, {});
}

DriverResult<ElementActionReceipt> send_work_bar_element_scroll(const ElementRequest& request,
                                                                std::string_view direction,
                                                                std::optional<double> pages) {
  bj::object extra{{"direction", direction}};
  if (pages && std::isfinite(*pages)) extra["pages"] = *pages;
  return send_element("desktop.element.scroll", request, std::move(extra));
}

DriverResult<ElementActionReceipt> send_work_bar_element_select(const ElementRequest& request) {
  return send_element("desktop.element.select", request, {});
}

DriverResult<ElementActionReceipt> send_work_bar_element_set_value(const ElementRequest& request,
                                                                   std::string_view value) {
  return send_element("desktop.element.set_value", request, bj::object{{"value", value}});
}

DriverResult<CoordinateClickReceipt> send_work_bar_coordinate_click(const DriverTarget& target,
                                                                    PointXY window_local,
                                                                    PointXY reported,
                                                                    std::string_view button,
                                                                    std::uint8_t click_count) {
  bj::object payload = base_payload();
  payload["coordinateSpace"] = "window_local";
  payload["point"] = point_object(window_local);
  payload["button"] = button;
  payload["clickCount"] = click_count;
  add_target(payload, target);
  auto reply = connect_work_bar_driver("desktop.coordinate.click", payload);
  if (!reply) return std::unexpected(reply.error());
  CoordinateClickReceipt r;
  read_flags(r, *reply, "coordinateClick", "windows_work_bar_window_local_click");
  r.point = read_point(action_object(*reply, "coordinateClick"), "point", reported);
  return r;
}

DriverResult<CoordinateDragReceipt> send_work_bar_coordinate_drag(
    const DriverTarget& target, PointXY from, PointXY to, PointXY reported_from,
    PointXY reported_to, std::uint64_t duration_ms, const std::optional<std::string>& title) {
  bj::object payload = base_payload();
  payload["coordinateSpace"] = "window_local";
  payload["fromPoint"] = point_object(from);
  payload["toPoint"] = point_object(to);
  payload["durationMs"] = duration_ms;
  add_target(payload, target);
  if (title && !is_blank(*title)) payload["windowTitleHint"] = window_title_hint(*title);
  auto reply = connect_work_bar_driver("desktop.coordinate.drag", payload);
  if (!reply) return std::unexpected(reply.error());
  CoordinateDragReceipt r;
  read_flags(r, *reply, "coordinateDrag", "windows_work_bar_window_local_drag");
  const bj::value& a = action_object(*reply, "coordinateDrag");
  r.from_point = read_point(a, "fromPoint", reported_from);
  r.to_point = read_point(a, "toPoint", reported_to);
  return r;
}

DriverResult<TextInputReceipt> send_work_bar_text_input(const DriverTarget& target,
                                                        std::string_view text,
                                                        bool submit_after_input) {
  bj::object payload = base_payload();
  payload["text"] = text;
  payload["submitAfterInput"] = submit_after_input;
  add_target(payload, target);
  auto reply = connect_work_bar_driver("desktop.text.input", payload);
  if (!reply) return std::unexpected(reply.error());
  TextInputReceipt r;
  read_flags(r, *reply, "textInput", "windows_work_bar_send_input_text");
  const bj::value* count = member(action_object(*reply, "textInput"), "scalarCount");
  if (count != nullptr && count->is_uint64()) {
    r.scalar_count = count->as_uint64();
  } else if (count != nullptr && count->is_int64() && count->as_int64() >= 0) {
    r.scalar_count = static_cast<std::uint64_t>(count->as_int64());
  } else {
    r.scalar_count = char_count(text);
  }
  return r;
}

DriverResult<HotkeyReceipt> send_work_bar_hotkey(const DriverTarget& target, std::string_view key,
                                                 const std::vector<std::string>& modifiers,
                                                 std::optional<std::string_view> scope) {
  bj::object payload = base_payload();
  payload["key"] = key;
  bj::array mods;
  for (const std::string& m : modifiers) mods.emplace_back(m);
  payload["modifiers"] = std::move(mods);
  if (scope) payload["scope"] = *scope;
  add_target(payload, target);
  auto reply = connect_work_bar_driver("desktop.hotkey.send", payload);
  if (!reply) return std::unexpected(reply.error());
  HotkeyReceipt r;
  read_flags(r, *reply, "hotkey", "windows_work_bar_send_input_hotkey");
  const bj::value& a = action_object(*reply, "hotkey");
  r.key = text_member(a, "key").value_or(std::string(key));
  const bj::value* listed = member(a, "modifiers");
  if (listed != nullptr && listed->is_array()) {
    for (const bj::value& m : listed->as_array()) {
      if (m.is_string()) r.modifiers.emplace_back(m.as_string());
    }
  } else {
    r.modifiers = modifiers;
  }
  return r;
}

bool observation_worth_retrying(const WorkBarDriverError& error) {
  return (error.kind == WorkBarDriverError::Kind::kRefusal && error.code == "window_not_found") ||
         (error.kind == WorkBarDriverError::Kind::kIo && error.timed_out);
}

void pause_before_observation_retry() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace nuvra::commands::computer_use
