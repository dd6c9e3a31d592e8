// What definition validation needs from the expression, readiness and capability-dispatch
// layers. Those layers implement this interface; until one is wired, the catalog answers with
// an error so that no definition passes checks it was never given.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/plugin_workflow.h"
#include "domain/workflow/one_node_workflows.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

struct WorkflowValidationIssue;

// One segment of a "$" expression after the leading "$": a key or an array index.
struct ExpressionSegment {
  bool is_index = false;
  std::string key;
  std::size_t index = 0;
};

// A parsed `config.eachItem`: the items expression and the further (field, expression) pairs.
struct EachItemSpec {
  std::string items_expression;
  std::vector<std::pair<std::string, std::string>> further;
};

struct DomainPackOperation {
  std::string id;
  boost::json::value input_schema;
  boost::json::value output_schema;
};

struct CapabilityCatalogEntry {
  std::string id;
  std::string readiness_status;
  std::vector<DomainPackOperation> promoted_operations;
};

struct ExecutionTargetEntry {
  std::string target_id;
  std::string capability_id;
  std::string kind;
};

struct WorkflowRouteEntry {
  std::string target_id;
  std::string capability_id;
  std::string location;
  std::string status;
  std::optional<std::string> unavailable_reason;
};

struct CapabilityCatalog {
  std::vector<CapabilityCatalogEntry> capabilities;
  std::vector<ExecutionTargetEntry> execution_targets;
  std::vector<WorkflowRouteEntry> routes;
  // The installed plugins' projections that registered contributions back, by projection id.
  std::vector<plugins::PluginWorkflowCapabilityProjection> workflow_contribution_projections;
};

// One connection action or channel operation a workflow node may be bound to, as the
// connections' workflow projection lists it.
struct ConnectionProjectionEntry {
  std::string source_kind;
  std::string instance_id;
  std::string source_capability_id;
  std::string mapped_capability_id;
  std::string target_id;
  std::string workflow_route;
  std::string connector_id;
  std::optional<std::string> channel_id;
  std::string grant_id;
  std::string grant_scope_kind;
  std::string grant_scope_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> resource_kind;
  std::string runtime_status;
  bool execution_allowed = false;
  // The labels a replacement for a blocked node is shown by.
  std::string instance_name;
  std::string display_name;
};

// Why a grant yields no operation.
struct ConnectionProjectionDiagnostic {
  std::string reason_code;
  std::string message;
  std::optional<std::string> instance_id;
  std::optional<std::string> capability_id;
};

struct ConnectionCapabilityProjection {
  std::vector<ConnectionProjectionEntry> entries;
  std::vector<ConnectionProjectionDiagnostic> diagnostics;
};

class WorkflowValidationServices {
 public:
  virtual ~WorkflowValidationServices() = default;

  // Capability catalog and prepared delegation.
  virtual Result<CapabilityCatalog> build_capability_catalog() const = 0;
  // The connections' current workflow projection; blocking.
  virtual Result<ConnectionCapabilityProjection> connection_workflow_capability_projection()
      const = 0;
  virtual bool is_prepared_personal_delegation_workflow(const WorkflowDefinition&) const = 0;
  // What the one-node workflow of the built-in domain pack executor whose descriptor id is
  // `workflow_id` is built from; none when no installed executor has that id.
  virtual std::optional<SingleCapabilityWorkflowRequest> domain_pack_workflow_request(
      std::string_view /*workflow_id*/) const {
    return std::nullopt;
  }

  // Expressions.
  virtual Result<std::vector<ExpressionSegment>> parse_expression_path(
      std::string_view expression) const = 0;
  virtual bool check_expression_syntax(std::string_view expression) const = 0;
  virtual Result<std::vector<std::string>> parse_condition_references(
      std::string_view condition) const = 0;
  // Nothing when the node has no `config.eachItem`.
  virtual Result<std::optional<EachItemSpec>> parse_each_item_spec(
      const WorkflowNode& node) const = 0;
  virtual Status parse_data_transform_spec(const boost::json::value& spec) const = 0;
  // The input key a valid data.transform spec reads, which the node's input map must provide;
  // none when the expression layer is not wired or the spec names no key.
  virtual std::optional<std::string> data_transform_source_key(
      const boost::json::value& /*spec*/) const {
    return std::nullopt;
  }

  // Capability dispatch's view of a node.
  virtual std::optional<std::string> node_capability_id(const WorkflowNode& node) const = 0;
  virtual std::string node_capability_field_name(const WorkflowNode& node) const = 0;
  virtual std::optional<std::string> node_plugin_id(const WorkflowNode& node) const = 0;
  virtual const boost::json::object* plugin_workflow_projection_of_node(
      const WorkflowNode& node) const = 0;
  virtual std::optional<std::string> check_database_sql_fixed(const WorkflowNode& node) const = 0;
  // These three append their own issues under `prefix` ("nodes[3]").
  virtual void check_code_transform_node(const WorkflowNode& node, std::string_view prefix,
                                         std::vector<WorkflowValidationIssue>& issues) const = 0;
  virtual void check_code_run_config(const WorkflowNode& node, std::string_view prefix,
                                     std::vector<WorkflowValidationIssue>& issues) const = 0;
  virtual void check_code_run_metadata(const WorkflowNode& node, std::string_view prefix,
                                       std::vector<WorkflowValidationIssue>& issues) const = 0;

  // Whether an earlier attempt of the node left its media job receipt: a capability run of the
  // workflow run, for the capability, whose metadata names the node and holds
  // "workflowMediaArtifact". A retry may then wait on that job instead of paying twice.
  virtual Result<bool> node_has_media_job_receipt(std::string_view run_id, std::string_view node_id,
                                                  std::string_view capability_id) const = 0;
};

// The services of a process whose capability layers are not wired: the catalog cannot be
// built, so validation reports CAPABILITY_CATALOG_UNAVAILABLE rather than a false "valid".
const WorkflowValidationServices& unwired_validation_services();

// The services the commands of this process validate with: the installed ones, else the
// unwired ones. The installed object must outlive its installation.
const WorkflowValidationServices& current_validation_services();
void install_validation_services(const WorkflowValidationServices* services);

// Whether a workflow is the one a confirmed personal delegation prepared; the delegation store
// installs the check, and until it does no workflow is.
using PreparedDelegationWorkflowCheck = std::function<bool(const WorkflowDefinition&)>;
void install_prepared_delegation_workflow_check(PreparedDelegationWorkflowCheck check);
bool is_prepared_delegation_workflow(const WorkflowDefinition& definition);

}  // namespace nuvra::domain::workflow
