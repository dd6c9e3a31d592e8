// Definition validation's view of the capability layer: the catalogue, a node's capability id
// and code field, and the code-node checks. Everything else (expressions, each-item, data
// transform and delegation checks) is answered by the services this one wraps.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "domain/workflow/one_node_workflows.h"
#include "domain/workflow/workflow_services.h"
#include "domain/workflow_capabilities/capability_catalog.h"

namespace nuvra::domain::workflow_capabilities {

// The catalogue in the form validation reads: the capabilities, the targets and the workflow
// projections of installed plugins.
workflow::CapabilityCatalog validation_catalog(const CapabilityCatalog& catalog);

// Where the catalogue and the connection projection come from; the layers that own them fill
// these in. Without the first the catalogue is the built-in one, with no plugin projections;
// without the second every connection projection read fails.
struct CapabilityProjectionSources {
  std::function<Result<CapabilityCatalog>()> catalog;
  std::function<Result<workflow::ConnectionCapabilityProjection>()> connection_projection;
};

class CapabilityValidationServices : public workflow::WorkflowValidationServices {
 public:
  explicit CapabilityValidationServices(const workflow::WorkflowValidationServices& rest,
                                        CapabilityProjectionSources sources = {})
      : rest_(rest), sources_(std::move(sources)) {}

  // The catalogue its source builds, in the form validation reads; its error is the source's.
  Result<workflow::CapabilityCatalog> build_capability_catalog() const override;
  Result<workflow::ConnectionCapabilityProjection> connection_workflow_capability_projection()
      const override;
  bool is_prepared_personal_delegation_workflow(
      const workflow::WorkflowDefinition& d) const override {
    return rest_.is_prepared_personal_delegation_workflow(d);
  }
  std::optional<workflow::SingleCapabilityWorkflowRequest> domain_pack_workflow_request(
      std::string_view workflow_id) const override {
    return rest_.domain_pack_workflow_request(workflow_id);
  }
  Result<std::vector<workflow::ExpressionSegment>> parse_expression_path(
      std::string_view e) const override {
    return rest_.parse_expression_path(e);
  }
  bool check_expression_syntax(std::string_view e) const override {
    return rest_.check_expression_syntax(e);
  }
  Result<std::vector<std::string>> parse_condition_references(std::string_view c) const override {
    return rest_.parse_condition_references(c);
  }
  Result<std::optional<workflow::EachItemSpec>> parse_each_item_spec(
      const workflow::WorkflowNode& n) const override {
    return rest_.parse_each_item_spec(n);
  }
  Status parse_data_transform_spec(const boost::json::value& s) const override {
    return rest_.parse_data_transform_spec(s);
  }
  std::optional<std::string> node_capability_id(const workflow::WorkflowNode& node) const override;
  std::string node_capability_field_name(const workflow::WorkflowNode& node) const override;
  std::optional<std::string> node_plugin_id(const workflow::WorkflowNode& n) const override {
    return rest_.node_plugin_id(n);
  }
  const boost::json::object* plugin_workflow_projection_of_node(
      const workflow::WorkflowNode& node) const override;
  std::optional<std::string> check_database_sql_fixed(
      const workflow::WorkflowNode& n) const override {
    return rest_.check_database_sql_fixed(n);
  }
  void check_code_transform_node(
      const workflow::WorkflowNode& node, std::string_view prefix,
      std::vector<workflow::WorkflowValidationIssue>& issues) const override;
  void check_code_run_config(const workflow::WorkflowNode& node, std::string_view prefix,
                             std::vector<workflow::WorkflowValidationIssue>& issues) const override;
  void check_code_run_metadata(
      const workflow::WorkflowNode& node, std::string_view prefix,
      std::vector<workflow::WorkflowValidationIssue>& issues) const override;
  Result<bool> node_has_media_job_receipt(std::string_view run_id, std::string_view node_id,
                                          std::string_view capability_id) const override;

 private:
  const workflow::WorkflowValidationServices& rest_;
  CapabilityProjectionSources sources_;
};

}  // namespace nuvra::domain::workflow_capabilities
