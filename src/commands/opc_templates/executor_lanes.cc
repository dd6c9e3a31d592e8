/*
 * Picks a browser lane for the browser steps of a draft and wraps the result, with the executor
 * sources, into the projection handed to the readiness evaluation. work_pack_runtime_readiness
 * drives it: nodes become lane entries through choose_browser_lane, the entries decide whether
 * extension readiness and the headless descriptor are fetched at all, and
 * build_readiness_projection assembles the JSON. The functions share no mutable state; gathering
 * and building stay in step because both test the same lane list for empty.
 */
#include "commands/opc_templates/executor_lanes.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "commands/connectors/workflow_capability_projection.h"
#include "commands/opc_templates/work_pack_node_checks.h"
#include "domain/browser_extension/invocations/readiness.h"
#include "domain/connectors/adapters/browser_automation/headless_provider.h"
#include "domain/execution/agent_executor_sources.h"
#include "utils/json_writer.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

// One of these among a node's routes is enough for the chrome lane and for approval. Navigation
// and screenshots are left out, so they stay headless, though the chrome lane supports them too.
constexpr std::array<std::string_view, 4> kInteractiveCapabilities = {
    "browser.click", "browser.type", "browser.scroll", "web.run_recipe"};

bool is_interactive(std::string_view capability) {
  return std::ranges::find(kInteractiveCapabilities, capability) != kInteractiveCapabilities.end();
}

bj::value headless_lane(const bj::value& descriptor) {
  bj::value supported = bj::array();
  if (descriptor.is_object()) {
    if (const bj::value* listed = descriptor.as_object().if_contains("supportedCapabilities")) {
      // Copied as it stands, whatever its JSON type; a descriptor that is no object or lacks the
      // member leaves the empty array.
      supported = *listed;
    }
  }
  // Here ready is null, not false: nothing in this function has probed the browser, so the lane
  // points to the inspect capability for the answer.
  return bj::object{{"inspectCapabilityId", "browser.headless.inspect"},
                    {"laneId", "headless"},
                    {"notes", bj::array{"Use for public, stateless observe/screenshot/QA tasks.",
                                        "Run browser.headless.inspect before execution to resolve "
                                        "Playwright Chromium vs system Chrome readiness."}},
                    {"providerId", "nuvra-headless"},
                    {"readinessSource", "browser.headless.inspect"},
                    {"ready", nullptr},
                    {"repairCapabilityId", "browser.headless.repair"},
                    {"status", "inspect_required"},
                    {"supportedCapabilities", std::move(supported)}};
}

bj::value chrome_lane(const bj::value& readiness) {
  bool ready = false;
  if (readiness.is_object()) {
    // Only a JSON true makes the lane ready. A text such as "yes" or a missing member leaves false
    // and so needs_connection, while the readiness value itself is still passed on unchanged.
    if (const bj::value* flag = readiness.as_object().if_contains("ready");
        flag != nullptr && flag->is_bool()) {
      ready = flag->as_bool();
    }
  }
  return bj::object{
      {"laneId", "chrome"},
      {"notes", bj::array{"Use for the user's real Chrome tab, login state, click/type, and "
                          "long-running browser tasks."}},
      {"providerId", "nuvra-chrome-extension"},
      {"readiness", readiness},
      {"readinessSource", "nuvra_chrome_extension"},
      {"ready", ready},
      {"status", ready ? "ready" : "needs_connection"},
      {"supportedCapabilities",
       bj::array{"browser.observe", "browser.screenshot", "browser.navigate", "browser.scroll",
                 "browser.click", "browser.type", "web.run_recipe"}}};
}

bool asks_for_connection_projection(const wf::WorkflowDefinitionDraft& draft) {
  return std::ranges::any_of(draft.nodes, [](const wf::WorkflowNode& node) {
    // The key alone counts, even with a null value.
    return node.metadata.is_object() &&
           node.metadata.as_object().contains("connectionWorkflowProjection");
  });
}

}  // namespace

std::optional<BrowserLaneEntry> choose_browser_lane(const wf::WorkflowNode& node) {
  std::vector<std::string> routes = route_capability_ids(node);
  // Having no routes does not yet mean no browser step: a projected browser action may have none,
  // and then any_of over the empty list is false and it lands in the headless lane.
  if (routes.empty() && !is_projected_browser_action(node)) return std::nullopt;
  // Decided before the routes are moved into the entry below. Observe plus click gives true, hence
  // chrome and approval even when the policy asks for none.
  const bool interactive = std::ranges::any_of(routes, is_interactive);
  BrowserLaneEntry entry;
  entry.node_id = node.id;
  entry.node_name = node.name;
  entry.business_capability_id = node.capability_id;
  entry.route_capability_ids = std::move(routes);
  entry.recommended_lane = interactive ? "chrome" : "headless";
  entry.requires_approval = node.policy.requires_approval || interactive;
  entry.lane_reason = std::string(interactive ? kChromeLaneReason : kHeadlessLaneReason);
  return entry;
}

std::vector<BrowserLaneEntry> browser_lane_entries(const std::vector<wf::WorkflowNode>& nodes) {
  std::vector<BrowserLaneEntry> out;
  for (const wf::WorkflowNode& node : nodes) {
    if (auto entry = choose_browser_lane(node)) out.push_back(std::move(*entry));
  }
  return out;
}

bj::value build_readiness_projection(const std::vector<BrowserLaneEntry>& lanes,
                                     bj::value executor_sources,
                                     const bj::value& extension_readiness,
                                     const bj::value& headless_descriptor) {
  bj::object projection;
  if (!lanes.empty()) {
    projection["browser"] = bj::object{
        {"businessCapabilityPolicy", "lanes_are_not_workpack_capabilities"},
        {"laneModel", "executor_lane_projection"},
        {"lanes", bj::object{{"chrome", chrome_lane(extension_readiness)},
                             {"headless", headless_lane(headless_descriptor)}}},
        {"nodes", to_json_value(lanes)},
        {"productCapability", "browser.action"},
        {"schemaVersion", 1}};
  }
  projection["executorSources"] = std::move(executor_sources);
  return projection;
}

WorkPackReadinessReport work_pack_runtime_readiness(
    const domain::company::WorkPackInstance& instance,
    const std::optional<wf::WorkflowDefinitionDraft>& draft,
    const std::optional<bj::value>& execution_readiness) {
  if (!draft) {
    return evaluate_work_pack_readiness(instance, std::nullopt, execution_readiness, std::nullopt,
                                        std::nullopt);
  }
  std::optional<std::vector<connectors::ConnectionWorkflowCapability>> capabilities;
  if (asks_for_connection_projection(*draft)) {
    // Both the call and the projection it returns can come back without a value; either way
    // capabilities stays unset and the evaluation goes on.
    if (auto rebuilt = connectors::rebuild_workflow_capability_projection(); rebuilt && *rebuilt) {
      capabilities = (*rebuilt)->capabilities;
    }
  }
  const std::vector<BrowserLaneEntry> lanes = browser_lane_entries(draft->nodes);
  bj::value sources = to_json_value(domain::execution::describe_executor_sources(true));
  bj::value extension;
  bj::value descriptor;
  // Without lanes both values stay null and unread, since build_readiness_projection skips its
  // browser part for the same empty list.
  if (!lanes.empty()) {
    extension = domain::browser_extension::compute_browser_extension_readiness(
        "nuvra-chrome-extension");
    descriptor =
        domain::connectors::adapters::browser_automation::headless_provider_descriptor();
  }
  return evaluate_work_pack_readiness(
      instance, draft, execution_readiness, capabilities,
      build_readiness_projection(lanes, std::move(sources), extension, descriptor));
}

}  // namespace nuvra::commands::opc_templates
