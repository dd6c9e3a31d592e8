// The dispatcher's family routes for plugin bindings, OCR, spreadsheets, domain pack executors
// and knowledge queries, with the services of other subsystems they call behind seams that
// tests replace (a plugin action seam left empty makes the action "action_not_declared").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "domain/workflow_expressions/domain_packs.h"
#include "utils/error.h"

namespace nuvra::platform {
class ComputerUseService;
}

namespace nuvra::commands::workflow {

// One plugin capability projection as the catalogue offers it.
struct PluginCapabilityProjectionEntry {
  std::string projection_id;
  std::string plugin_id;
  std::string plugin_display_name;
  std::string plugin_version;
  std::optional<std::string> manifest_digest;
  std::string source_capability_id;
  std::string source_capability_kind;
  std::string mapped_capability_id;
  std::optional<std::string> target_id;
  std::optional<std::string> workflow_route;
  std::string resolved_capability_id;
  std::string runtime_status;
  std::vector<std::string> required_permissions;
  bool available = false;
  std::vector<std::string> blockers;
  bool requires_approval = false;
  friend bool operator==(const PluginCapabilityProjectionEntry&,
                         const PluginCapabilityProjectionEntry&) = default;
};
// The catalogue's projection record, as the ready list takes it.
using CapabilityProjectionRecord = PluginCapabilityProjectionEntry;
// The projections that are available, in their order and unchanged.
std::vector<CapabilityProjectionRecord> ready_entries(
    const std::vector<CapabilityProjectionRecord>& records);

struct PluginActionResult {
  std::string status;
  std::string adapter_kind;
  boost::json::value result;
};

struct KnowledgeQueryRequest {
  std::string capability_id;
  std::string capability_run_id;
  std::optional<std::string> knowledge_base_id;
  std::string query;
  std::optional<std::string> mode;
  std::optional<bool> require_citations;
  std::optional<std::string> no_answer_policy;
  std::optional<std::uint64_t> top_k;
  std::optional<std::string> index_id;
  std::optional<std::string> backend;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_query;
  std::optional<std::string> target_instance_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::vector<std::string> resource_refs;
};

struct KnowledgeBinding {
  std::string knowledge_base_id;
  std::string consumer_id;  // the node id the binding serves
};

struct WorkflowCapabilityRouteServices {
  std::function<std::vector<PluginCapabilityProjectionEntry>()> plugin_projections;
  std::function<Result<PluginActionResult>(const std::string& plugin_id,
                                           const std::string& source_capability_id,
                                           const boost::json::value& input)>
      execute_plugin_capability_action;
  // An object with "status", "answer", "citations", "provenance", "diagnostics"; always set.
  std::function<Result<boost::json::value>(const KnowledgeQueryRequest&)> answer_knowledge_query;
  std::function<Status(const KnowledgeQueryRequest&, const boost::json::value& answer)>
      record_knowledge_test_run;
  std::function<std::vector<KnowledgeBinding>(const domain::workflow::WorkflowNode&)>
      list_knowledge_bindings;
  // The promoted operations are looked up again after an executor ran.
  std::function<Result<domain::workflow_capabilities::CapabilityCatalog>()> build_catalog;
  std::shared_ptr<const domain::workflow_expressions::DomainPackExecutorRegistry> executors;
  // The live-artifact preview of a written Word or Excel file ({"manifestPath", "previewPath",
  // "pageImages", "warnings"}); without it the preview reads "unavailable".
  std::function<Result<boost::json::value>(const std::string& document_path,
                                           const std::string& document_id)>
      render_office_preview;
  const platform::ComputerUseService* text_recognition = nullptr;
};

// The services as this build has them: the installed plugins' projections, the knowledge
// engine and its test-run record, the built-in catalogue and executors (the spreadsheet engine
// among them), Tesseract for text recognition, the chat office package with LibreOffice and
// Poppler page pictures for office previews.
// The installed plugins' workflow projections as the plugin route matches them.
std::vector<PluginCapabilityProjectionEntry> installed_plugin_capability_projections();
WorkflowCapabilityRouteServices default_workflow_capability_route_services();
// The built-in domain pack executors of this build, research then spreadsheet: the routes run
// them, and the wiring installs them for the catalogue and node inputs below this layer.
std::vector<domain::workflow_expressions::DomainPackEntry> builtin_domain_pack_entries();

using RouteResult = std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
                                  domain::workflow_capabilities::CapabilityStepError>;
using domain::workflow_capabilities::CapabilityCallContext;

RouteResult run_plugin_capability_route(const WorkflowCapabilityRouteServices& services,
                                        const CapabilityCallContext& ctx);
RouteResult run_vision_ocr_route(const WorkflowCapabilityRouteServices& services,
                                 const CapabilityCallContext& ctx);
RouteResult run_spreadsheet_route(const WorkflowCapabilityRouteServices& services,
                                  const CapabilityCallContext& ctx);
// The executor whose id is `executor_id` (the node's capability id when empty).
RouteResult run_domain_pack_route(const WorkflowCapabilityRouteServices& services,
                                  const CapabilityCallContext& ctx, std::string executor_id = {});
RouteResult run_office_document_route(const WorkflowCapabilityRouteServices& services,
                                      const CapabilityCallContext& ctx);
RouteResult run_knowledge_route(const WorkflowCapabilityRouteServices& services,
                                const CapabilityCallContext& ctx);

// Adds the route arms above and the connection routes to the route table.
void install_workflow_capability_routes(
    domain::workflow_capabilities::CapabilityDispatchServices& dispatch,
    WorkflowCapabilityRouteServices services = default_workflow_capability_route_services());

}  // namespace nuvra::commands::workflow
