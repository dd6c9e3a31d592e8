// The capability half of the validation services.
#include "domain/workflow_capabilities/capability_validation_services.h"

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_runs.h"
#include "domain/workflow_capabilities/code_policies.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::domain::workflow_capabilities {

// Answers the questions definition validation asks about capabilities. The catalogue comes from an
// injected source or the built-in builder and is then cut down here to what validation reads: a
// capability keeps its id, readiness status and operations with their schemas, and the plugin
// projections are copied as they are. Questions about a node go to the capability layer's own
// functions, which add what they find to the caller's issue list. The media receipt check is the
// one that reads stored runs, through a connection it opens itself.
workflow::CapabilityCatalog validation_catalog(const CapabilityCatalog& catalog) {
  workflow::CapabilityCatalog out;
  for (const auto& e : catalog.capabilities) {
    workflow::CapabilityCatalogEntry entry{e.id, e.workflow_readiness.status, {}};
    for (const auto& op : e.workflow_operations)
      entry.promoted_operations.push_back({op.operation_id, op.input_schema, op.output_schema});
    out.capabilities.push_back(std::move(entry));
  }
  for (const auto& t : catalog.target_constraints)
    out.execution_targets.push_back({t.target_id, t.capability_id, t.target_kind});
  out.workflow_contribution_projections = catalog.workflow_contribution_projections;
  return out;
}

Result<workflow::CapabilityCatalog> CapabilityValidationServices::build_capability_catalog() const {
  if (!sources_.catalog) return validation_catalog(build_builtin_capability_catalog());
  // A source that fails ends the call with its own error; the built-in catalogue is not used as a
  // fallback then.
  NUVRA_TRY_LET(CapabilityCatalog catalog, sources_.catalog());
  return validation_catalog(catalog);
}

Result<workflow::ConnectionCapabilityProjection>
CapabilityValidationServices::connection_workflow_capability_projection() const {
  // A missing source is an error, so a caller cannot take it for a projection that has nothing in
  // it.
  if (!sources_.connection_projection) {
    return fail("connection workflow capability projection is not available here");
  }
  return sources_.connection_projection();
}

std::optional<std::string> CapabilityValidationServices::node_capability_id(
    const workflow::WorkflowNode& node) const {
  // The namespace is needed: without it the name would find this member first and the call would
  // recurse without end.
  return workflow_capabilities::node_capability_id(node);
}

std::string CapabilityValidationServices::node_capability_field_name(
    const workflow::WorkflowNode& node) const {
  return code_capability_field(node);
}

const boost::json::object* CapabilityValidationServices::plugin_workflow_projection_of_node(
    const workflow::WorkflowNode& node) const {
  // Metadata that is not an object, a missing key and a value that is not an object all give null.
  // The pointer leads into the node's own metadata, so it holds only while the node lives
  // unchanged.
  const auto* m = node.metadata.if_object();
  const auto* p = m == nullptr ? nullptr : m->if_contains("pluginWorkflowProjection");
  return p == nullptr ? nullptr : p->if_object();
}

void CapabilityValidationServices::check_code_transform_node(
    const workflow::WorkflowNode& node, std::string_view prefix,
    std::vector<workflow::WorkflowValidationIssue>& issues) const {
  check_controlled_javascript_node(node, prefix, issues);
}

void CapabilityValidationServices::check_code_run_config(
    const workflow::WorkflowNode& node, std::string_view prefix,
    std::vector<workflow::WorkflowValidationIssue>& issues) const {
  // Qualified so that the free function of the same name is called and not this member again.
  workflow_capabilities::check_code_run_config(node, prefix, issues);
}

void CapabilityValidationServices::check_code_run_metadata(
    const workflow::WorkflowNode& node, std::string_view prefix,
    std::vector<workflow::WorkflowValidationIssue>& issues) const {
  workflow_capabilities::check_code_run_metadata(node, prefix, issues);
}

// False means no matching run was found, while a failed open or read is an error, so the two must
// be kept apart by the caller.
Result<bool> CapabilityValidationServices::node_has_media_job_receipt(
    std::string_view run_id, std::string_view node_id, std::string_view capability_id) const {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::vector<CapabilityRunRecord> runs, list_workflow_capability_runs(c, run_id));
  // Runs of other capabilities are dropped before the selection by node, so a media run the node
  // made through another capability does not count as a receipt for this one.
  std::erase_if(runs,
                [&](const CapabilityRunRecord& r) { return r.capability_id != capability_id; });
  return !select_node_media_capability_runs(runs, "", node_id).empty();
}

}  // namespace nuvra::domain::workflow_capabilities
