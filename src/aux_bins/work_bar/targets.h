// Which live top-level window a driver request acts on, and how that window is described to
// the desktop: owner, integrity, geometry, sensitive-target keywords, redacted titles and the
// signature an observation hands to later element actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "aux_bins/work_bar/driver.h"
#include "platform/desktop_windows/desktop_windows.h"

namespace nuvra::work_bar {

struct TargetSafetyReport {
  bool process_query_limited_available = false;
  bool process_name_available = false;
  bool integrity_level_available = false;
  std::optional<std::string> integrity_level;
  bool elevated_integrity_target = false;
  bool window_rect_available = false;
  bool sensitive_target = false;
  std::string risk;
  std::vector<std::string> risk_reasons;
};

struct TargetWindow {
  std::int64_t hwnd = 0;
  std::uint32_t process_id = 0;
  std::string process_name;
  std::string title;  // raw
  std::string class_name;
  std::optional<platform::ScreenRect> rect;
  TargetSafetyReport safety;
};

struct ElementTarget {
  TargetWindow window;
  std::string element_id;
  std::string window_signature;
};

// What is read of a window, apart from the desktop, so the rules can be checked on their own.
struct WindowFacts {
  std::uint32_t process_id = 0;
  platform::ProcessFacts process;
  std::string title;
  std::string class_name;
  std::optional<platform::ScreenRect> rect;
};
TargetWindow classify_window_facts(std::int64_t hwnd, const WindowFacts& facts);
TargetWindow classify_window(std::int64_t hwnd);

std::string integrity_level_word(std::uint32_t rid);
std::string window_title_token(std::string_view title);
std::string window_signature(const TargetWindow& window);
std::string displayed_window_title(std::string_view raw_title);
boost::json::object target_window_summary(const TargetWindow& window);

bool is_plausible_target_window(const TargetWindow& window);
std::vector<TargetWindow> list_candidate_windows();
std::optional<TargetWindow> foreground_target_window();
std::optional<TargetWindow> resolve_target_window(const boost::json::value& arguments);
std::optional<TargetWindow> resolve_screenshot_target_window(const boost::json::value& arguments);
std::variant<ElementTarget, DriverFailure> resolve_element_action_target(
    const boost::json::value& arguments, std::string_view kind);

// A JSON integer or decimal text within signed 64 bits (the `hwnd` key's rule).
std::optional<std::int64_t> read_handle_value(const boost::json::value& value);
// A non-negative JSON integer below 2^32.
std::optional<std::uint32_t> read_pid_value(const boost::json::value& value);

}  // namespace nuvra::work_bar
