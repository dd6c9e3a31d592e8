// Browser action recipes: "web.fill_form", "web.upload_to_site" and "web.run_recipe" on the
// browser automation connector become an ordered plan of primitive "browser.*" steps, which
// the executor runs one at a time through the browser automation route. A plan submits a
// form or performs an external-effect click only when the caller gave a review summary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

struct BrowserActionStep {
  std::string action;  // one of the eight primitive "browser.*" actions
  std::string label;
  boost::json::value input;
};

struct BrowserActionPlan {
  std::string source_capability_id;
  std::string plan_kind;  // "web-fill-form-draft", "web-upload-to-site-publish-draft", ...
  std::vector<BrowserActionStep> steps;
  bool submit_included = false;
};

// One element of a "clicks" array: the click's id and the descriptor of its target.
struct BrowserRecipeClickStep {
  std::string id;
  boost::json::value target_descriptor;
};

// {intent "click", humanLabel id, role "button", text id, nearbyText [id]}.
boost::json::value default_click_target_descriptor(std::string_view id);

// A non-blank string element is its own id; an object takes the first of "key", "name",
// "label", "intent" that is a string (a blank one ends the search), else "click_{position+1}".
BrowserRecipeClickStep browser_recipe_click_step(const boost::json::value& element,
                                                 std::size_t position);

// True when "web.run_recipe" asks for a browser provider that runs recipes itself
// ("nuvra-headless" or "agent-browser"); such a request goes to the browser route unchanged.
bool browser_recipe_runs_natively(std::string_view connector_id, std::string_view action_id,
                                  const boost::json::value& input);

// No plan unless the connector is "browser_automation" and the action one of the three recipe
// intents; a planning error is the action's error text.
Result<std::optional<BrowserActionPlan>> run_browser_action_recipe(std::string_view connector_id,
                                                                   std::string_view action_id,
                                                                   const boost::json::value& input);

// Runs the plan's steps in order through the browser automation route and folds their
// results into one action result. Optional, non-external clicks whose target could not be
// resolved (or that timed out) are skipped; any other step failure ends the action.
ExecutorOutcome run_browser_action_plan(const records::ResolvedConnectionRoute& route,
                                        const BrowserActionPlan& plan,
                                        const boost::json::value& input);

}  // namespace nuvra::domain::connectors::service
