// Where the steps of a Work Pack draft can run: the agent executor sources, and for browser
// steps the two browser lanes (a stateless headless browser, the user's real Chrome through the
// extension) with each browser step's recommended lane. The projection travels with the
// readiness report; the lanes are not capabilities of the Work Pack.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/opc_templates/work_pack_readiness.h"
#include "domain/company/work_pack_instances.h"
#include "domain/workflow/workflow_records.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kChromeLaneReason =
    "Interactive browser actions should use the user's real Chrome session.";
inline constexpr std::string_view kHeadlessLaneReason =
    "Read-only browser observation can use the stateless headless lane.";

struct BrowserLaneEntry {
  std::string node_id;
  std::string node_name;
  std::optional<std::string> business_capability_id;
  std::vector<std::string> route_capability_ids;
  std::string recommended_lane;
  std::vector<std::string> available_lanes{"headless", "chrome"};
  bool requires_approval = false;
  std::string lane_reason;
  friend bool operator==(const BrowserLaneEntry&, const BrowserLaneEntry&) = default;
};
NUVRA_RECORD(BrowserLaneEntry, "BrowserLaneEntry", field("nodeId", &T::node_id),
             field("nodeName", &T::node_name),
             field("businessCapabilityId", &T::business_capability_id),
             field("routeCapabilityIds", &T::route_capability_ids),
             field("recommendedLane", &T::recommended_lane),
             field("availableLanes", &T::available_lanes),
             field("requiresApproval", &T::requires_approval), field("laneReason", &T::lane_reason))

// "chrome" when a route capability acts on pages (click, type, scroll, a recipe), else
// "headless"; approval when the node's policy asks for it or the lane is interactive. None for a
// node that is no browser step.
std::optional<BrowserLaneEntry> choose_browser_lane(const domain::workflow::WorkflowNode& node);
std::vector<BrowserLaneEntry> browser_lane_entries(
    const std::vector<domain::workflow::WorkflowNode>& nodes);

// {"browser"?, "executorSources"}: "browser" only when some node is a browser step, its chrome
// lane following `extension_readiness` and its headless lane listing what
// `headless_descriptor` supports.
boost::json::value build_readiness_projection(const std::vector<BrowserLaneEntry>& lanes,
                                              boost::json::value executor_sources,
                                              const boost::json::value& extension_readiness,
                                              const boost::json::value& headless_descriptor);

// The readiness evaluation of the instance with the connection projection rebuilt only when a
// node of the draft asks for it, and the projection above (none without a draft). Never fails.
WorkPackReadinessReport work_pack_runtime_readiness(
    const domain::company::WorkPackInstance& instance,
    const std::optional<domain::workflow::WorkflowDefinitionDraft>& draft,
    const std::optional<boost::json::value>& execution_readiness);

}  // namespace nuvra::commands::opc_templates
