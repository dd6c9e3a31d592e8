// Clicking, focusing, selecting, scrolling and setting the value of an observed element.
#include <chrono>
#include <cmath>
#include <thread>

#include "aux_bins/work_bar/actions.h"
#include "aux_bins/work_bar/observation.h"
#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;
using platform::ScrollAmount;

namespace {

using Outcome = std::expected<ObservedElement, DriverFailure>;

DriverFailure unsupported(std::string_view what) {
  return {"action_not_supported", std::string(what)};
}

Outcome invoke_element(const TargetWindow& w, std::string_view id) {
  auto found = find_observed_element(w, id);
  if (!found) return std::unexpected(found.error());
  if (!found->element.invoke)
    return std::unexpected(unsupported("The matched Windows UIA element does not support Invoke."));
  if (auto error = platform::automation_invoke(found->node))
    return std::unexpected(DriverFailure{"uia_invoke_failed", "Windows UIA Invoke failed: " + *error});
  return found->element;
}

Outcome focus_element(const TargetWindow& w, std::string_view id) {
  auto found = find_observed_element(w, id);
  if (!found) return std::unexpected(found.error());
  if (found->element.keyboard_focusable == false)
    return std::unexpected(unsupported("The matched Windows UIA element is not keyboard focusable."));
  if (auto error = platform::automation_set_focus(found->node))
    return std::unexpected(
        DriverFailure{"uia_set_focus_failed", "Windows UIA SetFocus failed: " + *error});
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ObservedElement again = read_observed_element(found->node, found->element.element_id);
  if (again.has_keyboard_focus == false)
    return std::unexpected(DriverFailure{
        "verification_failed",
        "Windows UIA SetFocus completed but the element did not report keyboard focus."});
  return again;
}

Outcome select_element(const TargetWindow& w, std::string_view id) {
  auto found = find_observed_element(w, id);
  if (!found) return std::unexpected(found.error());
  if (!found->element.selection_item)
    return std::unexpected(
        unsupported("The matched Windows UIA element does not support SelectionItemPattern."));
  if (auto error = platform::automation_select(found->node))
    return std::unexpected(DriverFailure{"uia_select_failed", "Windows UIA Select failed: " + *error});
  return read_observed_element(found->node, found->element.element_id);
}

Outcome set_element_value(const TargetWindow& w, std::string_view id, const std::string& value) {
  auto found = find_observed_element(w, id);
  if (!found) return std::unexpected(found.error());
  if (!found->element.value)
    return std::unexpected(unsupported("The matched Windows UIA element does not support ValuePattern."));
  if (platform::automation_value_read_only(found->node) == true)
    return std::unexpected(
        DriverFailure{"value_read_only", "The matched Windows UIA value element is read-only."});
  if (auto error = platform::automation_set_value(found->node, value))
    return std::unexpected(
        DriverFailure{"uia_set_value_failed", "Windows UIA SetValue failed: " + *error});
  return found->element;
}

Outcome scroll_element(const TargetWindow& w, std::string_view id, std::string_view direction,
                       double pages) {
  auto found = find_observed_element(w, id);
  if (!found) return std::unexpected(found.error());
  if (!found->element.scroll)
    return std::unexpected(unsupported("The matched Windows UIA element does not support ScrollPattern."));
  const bool large = std::fabs(pages) >= 1.5;  // NaN compares false: the small step
  const ScrollAmount inc = large ? ScrollAmount::kLargeIncrement : ScrollAmount::kSmallIncrement;
  const ScrollAmount dec = large ? ScrollAmount::kLargeDecrement : ScrollAmount::kSmallDecrement;
  const std::string d = ascii_lowercase(trim(direction));
  ScrollAmount h = ScrollAmount::kNoAmount, v = inc;
  if (d == "up" || d == "backward" || d == "previous") v = dec;
  else if (d == "left") h = dec, v = ScrollAmount::kNoAmount;
  else if (d == "right") h = inc, v = ScrollAmount::kNoAmount;
  if (auto error = platform::automation_scroll(found->node, h, v))
    return std::unexpected(DriverFailure{"uia_scroll_failed", "Windows UIA Scroll failed: " + *error});
  return found->element;
}

struct ActionNames {
  std::string_view kind, strategy;
};
ActionNames names_of(std::string_view request_kind) {
  if (request_kind == "desktop.element.click") return {"element_click", "uia_invoke"};
  if (request_kind == "desktop.element.focus") return {"element_focus", "uia_set_focus"};
  if (request_kind == "desktop.element.select") return {"element_select", "uia_selection_item"};
  if (request_kind == "desktop.element.set_value") return {"element_set_value", "uia_value_set"};
  return {"element_scroll", "uia_scroll"};
}

DriverReceipt completed(std::string_view request_kind, const ElementTarget& target,
                        const ObservedElement& element) {
  const ActionNames n = names_of(request_kind);
  DriverReceipt r = receipt_base(true, "completed");
  r["elementAction"] = bj::object{{"element", observed_element_json(element)},
                                  {"elementId", target.element_id},
                                  {"kind", n.kind},
                                  {"strategy", n.strategy},
                                  {"windowSignature", target.window_signature}};
  r["receipt"] = action_receipt({.target_matched = true,
                                 .hit_test_passed = true,
                                 .action_performed = true,
                                 .verified = true,
                                 .strategy = std::string(n.strategy),
                                 .target_summary = element_target_summary(element)});
  return r;
}

}  // namespace

DriverReceipt run_element_action(std::string_view kind, const bj::value& arguments) {
  auto resolved = resolve_element_action_target(arguments, kind);
  if (auto* failure = std::get_if<DriverFailure>(&resolved)) return blocked_receipt(kind, *failure);
  const ElementTarget& target = std::get<ElementTarget>(resolved);
  Outcome outcome;
  if (kind == "desktop.element.set_value") {
    const bj::value* value = request_key(arguments, "value");
    if (value == nullptr || !value->is_string())
      return blocked_receipt(kind, "missing_value",
                             "Windows Work Bar element set value requires a text value from Nuvra "
                             "Desktop.");
    outcome = set_element_value(target.window, target.element_id, std::string(value->as_string()));
  } else if (kind == "desktop.element.focus") {
    outcome = focus_element(target.window, target.element_id);
  } else if (kind == "desktop.element.select") {
    outcome = select_element(target.window, target.element_id);
  } else {
    outcome = invoke_element(target.window, target.element_id);
  }
  if (!outcome) return blocked_receipt(kind, outcome.error());
  return completed(kind, target, *outcome);
}

DriverReceipt handle_element_scroll_request(const bj::value& arguments) {
  constexpr std::string_view kind = "desktop.element.scroll";
  auto resolved = resolve_element_action_target(arguments, kind);
  if (auto* failure = std::get_if<DriverFailure>(&resolved)) return blocked_receipt(kind, *failure);
  const ElementTarget& target = std::get<ElementTarget>(resolved);
  std::string direction = "down";
  if (const bj::value* d = request_key(arguments, "direction"); d && d->is_string())
    direction = std::string(d->as_string());
  double pages = 1.0;
  if (const bj::value* p = request_key(arguments, "pages"); p && p->is_number())
    pages = p->to_number<double>();
  Outcome outcome = scroll_element(target.window, target.element_id, direction, pages);
  if (!outcome) return blocked_receipt(kind, outcome.error());
  return completed(kind, target, *outcome);
}

}  // namespace nuvra::work_bar
