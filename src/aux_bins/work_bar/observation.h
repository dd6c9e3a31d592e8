// A window's automation tree read into a bounded observation: the root and at most 96
// descendants, six levels deep, each with an element id later element actions find again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "aux_bins/work_bar/targets.h"
#include "platform/desktop_accessibility.h"

namespace nuvra::work_bar {

inline constexpr std::size_t kMaxObservedElements = 96;
inline constexpr int kMaxObservedLevels = 6;

struct ObservedElement {
  std::string element_id;
  std::string name, automation_id, localized_control_type, class_name, framework_id;
  std::int32_t control_type = 0;
  std::optional<std::string> value_summary;
  std::int32_t process_id = 0;
  std::int64_t native_window_handle = 0;
  std::optional<platform::AutomationRect> rect;
  std::optional<bool> enabled, keyboard_focusable, has_keyboard_focus, offscreen, selected;
  bool invoke = false, value = false, selection_item = false, scroll = false;
};

struct BoundedObservation {
  ObservedElement root;
  std::vector<ObservedElement> children;
};

std::string sanitize_element_text(std::string_view text);
std::string format_element_id(std::int32_t control_type, std::int64_t native_window,
                              std::string_view automation_id, std::string_view name,
                              std::string_view positional);
ObservedElement observed_element_from(const platform::AutomationFacts& facts,
                                      std::string_view positional,
                                      const std::optional<std::string>& value_text,
                                      std::optional<bool> selected);
ObservedElement read_observed_element(const platform::AutomationNode& node,
                                      std::string_view positional);
boost::json::object observed_element_json(const ObservedElement& element);
std::string element_target_summary(const ObservedElement& element);

// The observation, or "<code>:<detail>".
std::expected<BoundedObservation, std::string> observe_window_uia(const TargetWindow& window);

// The element the walk of an observation meets first with this id.
struct FoundElement {
  platform::AutomationNode node;
  ObservedElement element;
};
std::expected<FoundElement, DriverFailure> find_observed_element(const TargetWindow& window,
                                                                 std::string_view wanted_id);

}  // namespace nuvra::work_bar
