// The capability dispatcher: runs the capability of one workflow node for one attempt. Its
// preamble refuses before any record exists; past it the attempt owns one capability run
// ("cap-run-{run}-{node}-{attempt}-{ms}") that ends succeeded or failed with its events, and
// the node goes to the first matching route of the fixed route table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "domain/workflow/runtime_services.h"
#include "domain/workflow_capabilities/capability_catalog.h"
#include "domain/workflow_capabilities/capability_context.h"
#include "domain/workflow_capabilities/http_transport.h"
#include "domain/workflow_capabilities/local_transforms.h"

namespace nuvra::domain::workflow_capabilities {

struct CapabilityDispatchRequest {
  const workflow::WorkflowNode& node;
  const workflow::WorkflowRun& run;
  const std::vector<workflow::WorkflowApprovalRecord>& approvals;
  const boost::json::value& input;
  std::uint32_t attempt = 1;
  std::stop_token stop;
};

// A family route that lives with its own subsystem. A route that records nothing itself is
// closed by the dispatcher: its success through the common success recorder, its failure as a
// failed capability run.
struct CapabilityRouteOutcome {
  boost::json::value output;
  std::vector<boost::json::value> artifacts;
  std::string resolved_capability_id;
  bool recorded = false;  // the route moved the capability run itself
  // The step's log line when the route names its own.
  std::optional<std::string> log;
  // The route only vouched for the node (a reference-connector plugin binding): the node goes
  // on to the capability id rows of the table.
  bool continue_routing = false;
};
using CapabilityRoute = std::function<std::expected<CapabilityRouteOutcome, CapabilityStepError>(
    const CapabilityCallContext&)>;

// Route keys of the table rows that other subsystems implement.
namespace route_key {
inline constexpr std::string_view kPersonalBrief = "personal_brief";
inline constexpr std::string_view kVectorCover = "vector_cover";
inline constexpr std::string_view kPlugin = "plugin";
inline constexpr std::string_view kMcp = "mcp";
inline constexpr std::string_view kConnection = "connection";
inline constexpr std::string_view kVisionOcr = "vision_ocr";
inline constexpr std::string_view kComputerGui = "computer_gui";
inline constexpr std::string_view kOfficeDocument = "office_document";
inline constexpr std::string_view kCommandRunner = "command_runner";
inline constexpr std::string_view kProjectDelivery = "project_delivery";
inline constexpr std::string_view kDomainPack = "domain_pack";
inline constexpr std::string_view kSpreadsheet = "spreadsheet";
inline constexpr std::string_view kImageCutout = "image_cutout";
inline constexpr std::string_view kAppCapsule = "app_capsule";
inline constexpr std::string_view kKnowledge = "knowledge";
inline constexpr std::string_view kConnectionRoute = "connection_route";
inline constexpr std::string_view kMedia = "media";
}  // namespace route_key

// A personal brief prepared for a node by its own subsystem: the node then runs as that brief.
struct PreparedPersonalBrief {
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
};
// None for a node that is no personal brief; an error ends the dispatch before any record.
using PersonalBriefPreparer =
    std::function<std::expected<std::optional<PreparedPersonalBrief>, CapabilityStepError>(
        const workflow::WorkflowNode&, const workflow::WorkflowRun&)>;

struct CapabilityDispatchServices {
  // The catalogue the dispatcher reads; the built-in one when empty.
  std::function<Result<CapabilityCatalog>()> build_catalog;
  const DataTransformEngine* transform_engine = &unwired_data_transform_engine();
  HttpTransport* http = &curl_http_transport();
  // Installed family routes by route key; a row without one is "route not implemented".
  std::map<std::string, CapabilityRoute, std::less<>> routes;
  // Personal briefs; without a preparer no node is one.
  PersonalBriefPreparer prepare_personal_brief;
  // The wall clock in Unix milliseconds for capability run ids; the real one when empty.
  std::function<std::int64_t()> now_millis;
};

CapabilityStepResult dispatch_workflow_capability(storage::Connection& db,
                                                  const CapabilityDispatchServices& services,
                                                  const CapabilityDispatchRequest& request);

// Whether a capability or delivery node waits for an approval: its workflow projection says so
// (unless "approvalRequired" is false), else a catalogue target of its capability that matches
// its target asks for one; a catalogue that cannot be built asks for one.
bool capability_node_requires_approval(const CapabilityDispatchServices& services,
                                       const workflow::WorkflowNode& node);

// The step dispatcher's view: one attempt of a capability or delivery node, on a connection of
// its own.
workflow::NodeOutcome execute_capability_node(const CapabilityDispatchServices& services,
                                              const workflow::NodeAttempt& attempt);

}  // namespace nuvra::domain::workflow_capabilities
