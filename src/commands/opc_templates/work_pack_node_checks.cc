/*
 * Answers questions about Work Pack JSON and workflow nodes from the arguments alone, without
 * stored state. Values of an unexpected type are not errors; they simply fail the test at hand, so
 * loosely shaped metadata can be passed in. is_projected_browser_action decides whether
 * route_capability_ids looks at a node's route candidates at all, and the fixed route list filters
 * what it takes from them.
 */
#include "commands/opc_templates/work_pack_node_checks.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, 7> kBrowserRouteCapabilities = {
    "browser.observe", "browser.screenshot", "browser.navigate", "browser.scroll",
    "browser.click",   "browser.type",       "web.run_recipe"};
// Matched after trimming and lowercasing, so new entries must be lowercase; " Submit " matches
// "submit".
constexpr std::array<std::string_view, 5> kSubmittingActions = {
    "submit", "publish", "submit_form", "effect_click", "external_effect_click"};

bool is_true(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

bool non_blank_text(const bj::value* v) {
  return v != nullptr && v->is_string() && !is_blank(std::string_view(v->as_string()));
}

// Judges the object's own members only; nested values are left to the recursion in
// declares_external_effect.
bool object_declares(const bj::object& o) {
  if (is_true(o, "externalEffect") || is_true(o, "external_effect")) return true;
  if (const bj::value* action = o.if_contains("action"); action && action->is_string()) {
    const std::string lowered = ascii_lowercase(trim(std::string_view(action->as_string())));
    if (std::ranges::find(kSubmittingActions, lowered) != kSubmittingActions.end()) return true;
  }
  // A present camelCase kind decides on its own, even when it is not a usable text.
  if (const bj::value* kind = o.if_contains("externalEffectKind")) return non_blank_text(kind);
  return non_blank_text(o.if_contains("external_effect_kind"));
}

// Null means there is no candidate array. An empty array still gives a pointer, so callers that
// need an entry must test for emptiness too.
const bj::array* candidates_of(const bj::value& metadata) {
  if (!metadata.is_object()) return nullptr;
  const bj::value* v = metadata.as_object().if_contains("projectedRouteCandidates");
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

}  // namespace

// Searches depth first and stops at the first hit. A bare scalar declares nothing, since only
// object members carry the signs.
bool declares_external_effect(const bj::value& value) {
  if (value.is_object()) {
    if (object_declares(value.as_object())) return true;
    for (const auto& member : value.as_object()) {
      if (declares_external_effect(member.value())) return true;
    }
    return false;
  }
  if (value.is_array()) {
    return std::ranges::any_of(value.as_array(),
                               [](const bj::value& v) { return declares_external_effect(v); });
  }
  return false;
}

bool is_browser_route_capability(std::string_view capability_id) {
  return std::ranges::find(kBrowserRouteCapabilities, capability_id) !=
         kBrowserRouteCapabilities.end();
}

bool is_projected_browser_action(const domain::workflow::WorkflowNode& node) {
  if (node.capability_id == "browser.projected_action") return true;
  if (!node.metadata.is_object()) return false;
  const bj::value* category = node.metadata.as_object().if_contains("mappingCategory");
  if (category != nullptr && category->is_string() && category->as_string() == "browser_projection") {
    return true;
  }
  // A non-empty list is enough, whatever its entries hold; they are examined only when the routes
  // are collected.
  const bj::array* candidates = candidates_of(node.metadata);
  return candidates != nullptr && !candidates->empty();
}

// Order is the node's own capability, then its candidates, then the recipe. A node with
// "browser.click" and candidates "browser.type" and "browser.click" gives click, type.
std::vector<std::string> route_capability_ids(const domain::workflow::WorkflowNode& node) {
  std::vector<std::string> out;
  auto add = [&](std::string_view id) {
    if (std::ranges::find(out, id) == out.end()) out.emplace_back(id);
  };
  if (node.capability_id && is_browser_route_capability(*node.capability_id)) {
    add(*node.capability_id);
  }
  if (is_projected_browser_action(node)) {
    if (const bj::array* candidates = candidates_of(node.metadata)) {
      for (const bj::value& candidate : *candidates) {
        if (!candidate.is_object()) continue;
        const bj::value* chosen = nullptr;
        // The first key present decides, even with an unusable value: {"routeId": 5,
        // "capabilityId": "browser.click"} adds nothing.
        for (std::string_view key : {"routeId", "capabilityId", "resolvedCapabilityId"}) {
          if ((chosen = candidate.as_object().if_contains(key)) != nullptr) break;
        }
        if (chosen == nullptr || !chosen->is_string()) continue;
        const std::string_view id = trim(std::string_view(chosen->as_string()));
        if (is_browser_route_capability(id)) add(id);
      }
    }
  }
  // The key's presence alone counts; its value is not looked at.
  if (node.metadata.is_object() && node.metadata.as_object().contains("browserActionRecipe")) {
    add("web.run_recipe");
  }
  return out;
}

}  // namespace nuvra::commands::opc_templates
