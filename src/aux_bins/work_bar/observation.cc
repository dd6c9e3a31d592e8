#include "aux_bins/work_bar/observation.h"

#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;

namespace {

const std::string_view kElementRedactionWords[] = {"password", "passcode", "secret",
                                                   "token",    "pin",      "cvv"};

bj::value tri(const std::optional<bool>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

void walk(const platform::AutomationNode& node, const std::string& parent, int levels,
          std::vector<ObservedElement>& out) {
  if (levels == 0 || out.size() > kMaxObservedElements - 1) return;
  auto children = platform::automation_children(node);
  if (!children) return;
  for (std::size_t i = 0; i < children->size(); ++i) {
    if (out.size() > kMaxObservedElements - 1) return;
    const auto& child = (*children)[i];
    if (!child) continue;
    const std::string t = parent + "-" + std::to_string(i);
    out.push_back(read_observed_element(*child, t));
    walk(*child, t, levels - 1, out);
  }
}

std::optional<FoundElement> search(const platform::AutomationNode& node, std::string_view wanted,
                                   const std::string& parent, int levels, std::size_t& counter) {
  if (levels == 0 || counter >= kMaxObservedElements) return std::nullopt;
  auto children = platform::automation_children(node);
  if (!children) return std::nullopt;
  for (std::size_t i = 0; i < children->size(); ++i) {
    if (counter > kMaxObservedElements - 1) return std::nullopt;
    const auto& child = (*children)[i];
    if (!child) continue;
    const std::string t = parent + "-" + std::to_string(i);
    ++counter;
    ObservedElement e = read_observed_element(*child, t);
    if (e.element_id == wanted) return FoundElement{*child, std::move(e)};
    if (auto deeper = search(*child, wanted, t, levels - 1, counter)) return deeper;
  }
  return std::nullopt;
}

}  // namespace

std::string sanitize_element_text(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.empty()) return "";
  const std::string lower = ascii_lowercase(s);
  for (std::string_view w : kElementRedactionWords) {
    if (lower.find(w) != std::string::npos) return "(redacted sensitive element text)";
  }
  return std::string(truncate_chars(s, 160));
}

std::string format_element_id(std::int32_t control_type, std::int64_t native_window,
                              std::string_view automation_id, std::string_view name,
                              std::string_view positional) {
  std::string_view identity = positional;
  if (!trim(automation_id).empty()) identity = trim(automation_id);
  else if (!trim(name).empty()) identity = trim(name);
  return "uia:" + std::to_string(control_type) + ":" + std::to_string(native_window) + ":" +
         window_title_token(identity);
}

ObservedElement observed_element_from(const platform::AutomationFacts& f,
                                      std::string_view positional,
                                      const std::optional<std::string>& value_text,
                                      std::optional<bool> selected) {
  ObservedElement e;
  e.name = f.name;
  e.automation_id = f.automation_id;
  e.control_type = f.control_type;
  e.localized_control_type = f.localized_control_type;
  e.class_name = f.class_name;
  e.framework_id = f.framework_id;
  e.process_id = f.process_id;
  e.native_window_handle = f.native_window;
  e.rect = f.rect;
  e.element_id = format_element_id(f.control_type, f.native_window, f.automation_id, f.name,
                                   positional);
  e.invoke = f.invoke;
  e.value = f.value;
  e.selection_item = f.selection_item;
  e.scroll = f.scroll;
  if (e.value && value_text) {
    std::string summary(trim(sanitize_element_text(*value_text)));
    if (!summary.empty()) e.value_summary = std::move(summary);
  }
  if (e.selection_item) e.selected = selected;
  e.enabled = f.enabled;
  e.keyboard_focusable = f.keyboard_focusable;
  e.has_keyboard_focus = f.has_keyboard_focus;
  e.offscreen = f.offscreen;
  return e;
}

ObservedElement read_observed_element(const platform::AutomationNode& node,
                                      std::string_view positional) {
  const platform::AutomationFacts facts = platform::automation_facts(node);
  std::optional<std::string> value;
  if (facts.value) value = platform::automation_value_text(node);
  std::optional<bool> selected;
  if (facts.selection_item) selected = platform::automation_is_selected(node);
  return observed_element_from(facts, positional, value, selected);
}

bj::object observed_element_json(const ObservedElement& e) {
  const bool candidate = e.invoke || e.value || e.selection_item || e.scroll ||
                         e.keyboard_focusable.value_or(false);
  bj::value rect = nullptr;
  if (e.rect)
    rect = bj::object{{"height", e.rect->height}, {"width", e.rect->width}, {"x", e.rect->x},
                      {"y", e.rect->y}};
  return bj::object{
      {"actionCandidate", candidate},
      {"automationId", e.automation_id},
      {"className", e.class_name},
      {"controlType", e.control_type},
      {"elementId", e.element_id},
      {"enabled", tri(e.enabled)},
      {"frameworkId", e.framework_id},
      {"hasKeyboardFocus", tri(e.has_keyboard_focus)},
      {"keyboardFocusable", tri(e.keyboard_focusable)},
      {"localizedControlType", e.localized_control_type},
      {"name", sanitize_element_text(e.name)},
      {"nativeWindowHandle", e.native_window_handle == 0
                                 ? bj::value(nullptr)
                                 : bj::value(std::to_string(e.native_window_handle))},
      {"offscreen", tri(e.offscreen)},
      {"processId", e.process_id},
      {"rect", std::move(rect)},
      {"selected", tri(e.selected)},
      {"supportedPatterns", bj::object{{"invoke", e.invoke},
                                       {"scroll", e.scroll},
                                       {"selectionItem", e.selection_item},
                                       {"value", e.value}}},
      {"valueSummary", e.value_summary ? bj::value(*e.value_summary) : bj::value(nullptr)},
  };
}

std::string element_target_summary(const ObservedElement& e) {
  std::string label = "uia_element";
  for (std::string_view candidate : {std::string_view(e.name), std::string_view(e.automation_id),
                                     std::string_view(e.localized_control_type)}) {
    if (!trim(candidate).empty()) {
      label = std::string(trim(candidate));
      break;
    }
  }
  return e.element_id + ":" + sanitize_element_text(label);
}

std::expected<BoundedObservation, std::string> observe_window_uia(const TargetWindow& window) {
  auto root = platform::automation_element_from_window(window.hwnd, window.process_id, window.title);
  if (!root) return std::unexpected("uia_element_from_handle_failed:" + root.error());
  BoundedObservation observation;
  observation.root = read_observed_element(*root, "root");
  walk(*root, "child", kMaxObservedLevels, observation.children);
  return observation;
}

std::expected<FoundElement, DriverFailure> find_observed_element(const TargetWindow& window,
                                                                 std::string_view wanted) {
  auto root = platform::automation_element_from_window(window.hwnd, window.process_id, window.title);
  if (!root)
    return std::unexpected(DriverFailure{"uia_element_from_handle_failed",
                                         "Windows UIA could not bind the target window: " +
                                             root.error()});
  ObservedElement r = read_observed_element(*root, "root");
  if (r.element_id == wanted) return FoundElement{*root, std::move(r)};
  std::size_t counter = 0;
  if (auto found = search(*root, wanted, "child", kMaxObservedLevels, counter)) return *found;
  return std::unexpected(DriverFailure{
      "stale_element",
      "Windows Work Bar could not find the requested UIA element in the current bounded "
      "observation."});
}

}  // namespace nuvra::work_bar
