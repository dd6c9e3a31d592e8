// The engine's service interfaces answered by this folder: expression, each-item and
// data.transform checks for definition validation, and node inputs and conditions for the
// step dispatcher. Everything else is passed on to the layer given at construction.
#pragma once

#include "domain/workflow/one_node_workflows.h"
#include "domain/workflow/runtime_services.h"
#include "domain/workflow/workflow_services.h"
#include "domain/workflow_expressions/node_input.h"

namespace nuvra::domain::workflow_expressions {

// Two adapters that sit in front of another service layer and take over the questions about
// expressions. A call from the engine either reaches this folder's functions, through the methods
// defined in the .cc file, or goes on to `rest_` with its arguments and result unchanged. Both
// classes hold nothing but references, so building one is cheap and copies nothing, and the
// objects behind them must stay alive for as long as the adapter is used. Because forwarding
// happens at call time, a change made to the wrapped layer after construction is seen by later
// calls.
class ExpressionValidationServices final : public workflow::WorkflowValidationServices {
 public:
  // `rest` answers the catalogue, delegation, node-view and code checks; it must outlive this.
  explicit ExpressionValidationServices(const workflow::WorkflowValidationServices& rest)
      : rest_(rest) {}

  // A failed parse carries the language's own message, such as the one for a missing "]".
  Result<std::vector<workflow::ExpressionSegment>> parse_expression_path(
      std::string_view expression) const override;
  // For callers that need a yes or no and have no use for the message.
  bool check_expression_syntax(std::string_view expression) const override;
  // Checks the whole condition, including parts that evaluation might skip, and returns the paths
  // it reads.
  Result<std::vector<std::string>> parse_condition_references(
      std::string_view condition) const override;
  // There are three outcomes to tell apart: an error for bad settings, an empty optional for a
  // node without them, and a filled spec.
  Result<std::optional<workflow::EachItemSpec>> parse_each_item_spec(
      const workflow::WorkflowNode& node) const override;
  // Says whether the spec is well formed. Whether its source matches an input key is a separate
  // question, answered with data_transform_source_key.
  Status parse_data_transform_spec(const boost::json::value& spec) const override;
  // The spec's source root ("items.list", "$.items" and "/items" give "items").
  std::optional<std::string> data_transform_source_key(
      const boost::json::value& spec) const override;

  Result<workflow::CapabilityCatalog> build_capability_catalog() const override {
    return rest_.build_capability_catalog();
  }
  Result<workflow::ConnectionCapabilityProjection> connection_workflow_capability_projection()
      const override {
    return rest_.connection_workflow_capability_projection();
  }
  bool is_prepared_personal_delegation_workflow(
      const workflow::WorkflowDefinition& definition) const override {
    return rest_.is_prepared_personal_delegation_workflow(definition);
  }
  // From the registry of built-in domain pack executors.
  std::optional<workflow::SingleCapabilityWorkflowRequest> domain_pack_workflow_request(
      std::string_view workflow_id) const override;
  std::optional<std::string> node_capability_id(const workflow::WorkflowNode& node) const override {
    return rest_.node_capability_id(node);
  }
  std::string node_capability_field_name(const workflow::WorkflowNode& node) const override {
    return rest_.node_capability_field_name(node);
  }
  std::optional<std::string> node_plugin_id(const workflow::WorkflowNode& node) const override {
    return rest_.node_plugin_id(node);
  }
  // The pointer is handed on as `rest_` gives it; this class neither owns the object nor extends
  // its life.
  const boost::json::object* plugin_workflow_projection_of_node(
      const workflow::WorkflowNode& node) const override {
    return rest_.plugin_workflow_projection_of_node(node);
  }
  std::optional<std::string> check_database_sql_fixed(
      const workflow::WorkflowNode& node) const override {
    return rest_.check_database_sql_fixed(node);
  }
  // `rest_` gets the caller's own issue list, so its findings land next to those already
  // collected. The same holds for the two code run checks below.
  void check_code_transform_node(
      const workflow::WorkflowNode& node, std::string_view prefix,
      std::vector<workflow::WorkflowValidationIssue>& issues) const override {
    rest_.check_code_transform_node(node, prefix, issues);
  }
  void check_code_run_config(
      const workflow::WorkflowNode& node, std::string_view prefix,
      std::vector<workflow::WorkflowValidationIssue>& issues) const override {
    rest_.check_code_run_config(node, prefix, issues);
  }
  void check_code_run_metadata(
      const workflow::WorkflowNode& node, std::string_view prefix,
      std::vector<workflow::WorkflowValidationIssue>& issues) const override {
    rest_.check_code_run_metadata(node, prefix, issues);
  }
  Result<bool> node_has_media_job_receipt(std::string_view run_id, std::string_view node_id,
                                          std::string_view capability_id) const override {
    return rest_.node_has_media_job_receipt(run_id, node_id, capability_id);
  }

 private:
  // Not owned. Being a reference it can't be reseated, so an adapter stays with one layer for life
  // and can't be assigned to.
  const workflow::WorkflowValidationServices& rest_;
};

// Resolves inputs and conditions from the run detail passed with each call, so one object can
// serve many runs: it keeps no run data between calls. Approval, execution and evidence questions
// go to the wrapped layer.
class ExpressionRuntimeServices final : public workflow::WorkflowRuntimeServices {
 public:
  // `rest` answers approval needs and runs nodes; both must outlive this.
  ExpressionRuntimeServices(const workflow::WorkflowRuntimeServices& rest,
                            const NodeInputServices& inputs = default_node_input_services())
      : rest_(rest), inputs_(inputs) {}

  // Each-item nodes get their fan-out input, others their rendered input.
  Result<boost::json::value> resolve_node_input(const workflow::WorkflowRunDetail& detail,
                                                const workflow::WorkflowNode& node) const override;
  // Against the run's runtime context document.
  Result<bool> evaluate_workflow_condition(
      std::string_view condition, const workflow::WorkflowRunDetail& detail) const override;
  bool capability_node_requires_approval(const workflow::WorkflowNode& node) const override {
    return rest_.capability_node_requires_approval(node);
  }
  // The attempt goes through as received: no expression is rendered at this point, and the outcome
  // comes back unaltered.
  workflow::NodeOutcome execute_node(const workflow::NodeAttempt& attempt) const override {
    return rest_.execute_node(attempt);
  }
  bool is_effectful_capability(std::string_view capability_id) const override {
    return rest_.is_effectful_capability(capability_id);
  }
  std::optional<std::string> step_completion_evidence(
      const workflow::WorkflowNode& node, const workflow::NodeOutcome& outcome) const override {
    return rest_.step_completion_evidence(node, outcome);
  }
  // The reference comes straight from `rest_`, so it depends on that layer and not on this
  // adapter.
  const workflow::WorkflowRunContextServices& run_context_services() const override {
    return rest_.run_context_services();
  }

 private:
  const workflow::WorkflowRuntimeServices& rest_;
  // Passed to the input resolver with each node. It falls back to default_node_input_services()
  // when the constructor is given one argument.
  const NodeInputServices& inputs_;
};

}  // namespace nuvra::domain::workflow_expressions
