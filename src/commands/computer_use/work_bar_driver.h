// The work bar's desktop-control driver as computer use reaches it: one `desktop.*` request
// line per loopback connection, the driver's refusals, and one builder per GUI action whose
// reply is read into an action receipt. The receipts are not judged here; callers decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::commands::computer_use {

// The error of every computer-use service call: the driver's refusal (always recoverable), the
// driver out of reach, a failed transfer, or a reply that is not JSON.
struct WorkBarDriverError {
  enum class Kind { kRefusal, kChannel, kIo, kReplyNotJson } kind = Kind::kChannel;
  std::string code;     // refusals
  std::string message;  // refusals and channel messages; the I/O or parse error otherwise
  bool timed_out = false;
  // "computer-use service returned error[<code>]: <message>", "computer-use service is
  // unavailable: ...", "computer-use service IPC io error: ..." or "computer-use service JSON
  // error: ...".
  std::string text() const;
};
template <class T>
using DriverResult = std::expected<T, WorkBarDriverError>;

inline constexpr std::chrono::milliseconds kWorkBarDriverTimeout{2000};

// Sends {"command":method,"payload":payload,"schemaVersion":1} and a line feed to the work bar
// and returns its whole reply, read until the work bar closes the connection; an "ok": false
// reply is a refusal.
DriverResult<boost::json::value> connect_work_bar_driver(std::string_view method,
                                                         const boost::json::value& payload);

// The reply of "desktop.permissions.probe" (a null payload), or nothing when the request failed
// in any way; the request evaluation reads the input desktop from it.
std::optional<boost::json::value> probe_work_bar_permissions();

// Any explicit execution mode is refused ("execution_mode_unsupported") before anything is sent.
std::optional<WorkBarDriverError> check_execution_mode(const std::optional<std::string>& mode);
WorkBarDriverError window_not_found_failure();
// The canonical title hint of a drag: well-known app names mapped, anything else trimmed.
std::string window_title_hint(std::string_view title);

// Trimmed, ASCII lower case, "enter" as "return" and "esc" as "escape".
std::string normalize_hotkey_key(std::string_view key);

struct JsonRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const JsonRect&, const JsonRect&) = default;
};
// An object whose x, y, width and height are all numbers; nothing otherwise.
std::optional<JsonRect> read_json_rect(const boost::json::value& value);

struct PointXY {
  double x = 0, y = 0;
  friend bool operator==(const PointXY&, const PointXY&) = default;
};

// The receipt fields every action reply carries.
struct DriverReceiptFlags {
  std::string strategy;
  std::string ax_trust = "windows_uia";
  std::optional<std::string> blocker_code;
  std::optional<std::string> target_summary;
  std::optional<bool> target_matched, hit_test_passed, action_performed, verified;
};

struct ElementActionReceipt : DriverReceiptFlags {
  std::optional<JsonRect> frame;
  std::string element_id;
  std::string window_signature;
  std::optional<std::string> ax_element;
  std::optional<std::string> delivery;
  std::optional<bool> already_satisfied;
};
struct CoordinateClickReceipt : DriverReceiptFlags {
  PointXY point;
};
struct CoordinateDragReceipt : DriverReceiptFlags {
  PointXY from_point, to_point;
};
struct TextInputReceipt : DriverReceiptFlags {
  std::uint64_t scalar_count = 0;
};
struct HotkeyReceipt : DriverReceiptFlags {
  std::string key;
  std::vector<std::string> modifiers;
};

ElementActionReceipt read_element_action_reply(const boost::json::value& reply,
                                               std::string_view element_id,
                                               std::string_view window_signature);

// What every request may carry besides its own keys.
struct DriverTarget {
  std::optional<std::string> session_id;
  std::optional<std::int32_t> target_pid;
};

struct ElementRequest {
  DriverTarget target;
  std::string state_id;
  std::string element_id;
  std::string expected_window_signature;
  std::optional<std::string> execution_mode;
};

DriverResult<ElementActionReceipt> send_work_bar_element_click(const ElementRequest& request);
DriverResult<ElementActionReceipt> send_work_bar_element_scroll(const ElementRequest& request,
                                                                std::string_view direction,
                                                                std::optional<double> pages);
DriverResult<ElementActionReceipt> send_work_bar_element_select(const ElementRequest& request);
DriverResult<ElementActionReceipt> send_work_bar_element_set_value(const ElementRequest& request,
                                                                   std::string_view value);
DriverResult<CoordinateClickReceipt> send_work_bar_coordinate_click(const DriverTarget& target,
                                                                    PointXY window_local,
                                                                    PointXY reported,
                                                                    std::string_view button,
                                                                    std::uint8_t click_count);
DriverResult<CoordinateDragReceipt> send_work_bar_coordinate_drag(
    const DriverTarget& target, PointXY from, PointXY to, PointXY reported_from,
    PointXY reported_to, std::uint64_t duration_ms, const std::optional<std::string>& title);
DriverResult<TextInputReceipt> send_work_bar_text_input(const DriverTarget& target,
                                                        std::string_view text,
                                                        bool submit_after_input);
DriverResult<HotkeyReceipt> send_work_bar_hotkey(
    const DriverTarget& target, std::string_view key, const std::vector<std::string>& modifiers,
    std::optional<std::string_view> scope = std::nullopt);

// Calls `observe` and, when it fails with "window_not_found" or a timed-out read or write,
// once more after 300 ms.
template <class T>
DriverResult<T> observe_window_with_retry(const std::function<DriverResult<T>()>& observe);
bool observation_worth_retrying(const WorkBarDriverError& error);
void pause_before_observation_retry();

template <class T>
DriverResult<T> observe_window_with_retry(const std::function<DriverResult<T>()>& observe) {
  DriverResult<T> first = observe();
  if (first || !observation_worth_retrying(first.error())) return first;
  pause_before_observation_retry();
  return observe();
}

}  // namespace nuvra::commands::computer_use
