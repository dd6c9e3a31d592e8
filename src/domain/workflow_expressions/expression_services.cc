// The validation and runtime service answers of the expression layer.
#include "domain/workflow_expressions/expression_services.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "domain/workflow/workflow_validation.h"
#include "domain/workflow_expressions/data_transform.h"
#include "domain/workflow_expressions/domain_packs.h"
#include "domain/workflow_expressions/each_item.h"
#include "domain/workflow_expressions/expression.h"

namespace nuvra::domain::workflow_expressions {

// Answers the engine's expression questions by calling this folder's own parsers and evaluators
// and reshaping their results into the engine's types. The validation methods work from text, node
// settings or a workflow id and need no run data. The runtime methods start from a run's detail,
// out of which a condition's context document is built. Parse errors travel back to the caller
// inside the Result or Status, except in the yes-or-no syntax check. No method changes the service
// object, so calls need no particular order.
Result<std::vector<workflow::ExpressionSegment>>
ExpressionValidationServices::parse_expression_path(std::string_view expression) const {
  return parse_path(expression);
}

// Keeps the outcome of parse_path and drops its message; parse_expression_path gives the same
// verdict with the error text.
bool ExpressionValidationServices::check_expression_syntax(std::string_view expression) const {
  return parse_path(expression).has_value();
}

// The references come back in text order with repeats kept: "$.a > 1 && $.b.c == $.a" gives $.a,
// $.b.c, $.a.
Result<std::vector<std::string>> ExpressionValidationServices::parse_condition_references(
    std::string_view condition) const {
  return validate_condition(condition);
}

Result<std::optional<workflow::EachItemSpec>> ExpressionValidationServices::parse_each_item_spec(
    const workflow::WorkflowNode& node) const {
  // The namespace must be spelled out: inside the class the plain name finds this member instead
  // of the free function.
  NUVRA_TRY_LET(auto settings, workflow_expressions::parse_each_item_spec(node));
  // Success with an empty optional means the node has no each-item settings; bad settings have
  // already left as an error one line up.
  if (!settings) return std::optional<workflow::EachItemSpec>();
  workflow::EachItemSpec spec;
  spec.items_expression = settings->items;
  for (const auto& [name, path] : settings->pairs) {
    // Each pair keeps its config location beside its expression, so "tag" with "$.run.input.tags"
    // is stored under "config.eachItem.pair.tag" and a problem can be reported there.
    spec.further.emplace_back("config.eachItem.pair." + name, path);
  }
  return std::optional<workflow::EachItemSpec>(std::move(spec));
}

Status ExpressionValidationServices::parse_data_transform_spec(
    const boost::json::value& spec) const {
  // Without the namespace this would call itself without end, because the member takes the same
  // argument.
  return workflow_expressions::parse_data_transform_spec(spec);
}

std::optional<std::string> ExpressionValidationServices::data_transform_source_key(
    const boost::json::value& spec) const {
  return data_transform_source_root(spec);
}

std::optional<workflow::SingleCapabilityWorkflowRequest>
ExpressionValidationServices::domain_pack_workflow_request(std::string_view workflow_id) const {
  const std::optional<DomainPackEntry> entry =
      find_domain_pack_executor(list_domain_pack_executors(), workflow_id);
  // An id without a registered executor is an ordinary answer here, not an error.
  if (!entry) return std::nullopt;
  // A local descriptor, so the moves below empty this object alone and leave the registry
  // untouched.
  DomainPackDescriptor d = entry->executor->descriptor();
  workflow::SingleCapabilityWorkflowRequest request;
  request.domain_pack = std::move(d.domain);
  request.capability_id = std::move(d.id);
  request.executor_id = std::move(d.runtime_operation_id);
  request.source = std::move(d.source_mark);
  request.trust_boundary = std::move(d.ownership_mark);
  request.name = std::move(d.display_label);
  request.input_keys = std::move(d.run_input_keys);
  request.input_schema = std::move(d.input_schema);
  request.output_schema = std::move(d.output_schema);
  // The value stays in milliseconds; the cast just fits it to the request's signed field.
  request.max_run_time_ms = static_cast<std::int64_t>(d.timeout_ms);
  return request;
}

Result<boost::json::value> ExpressionRuntimeServices::resolve_node_input(
    const workflow::WorkflowRunDetail& detail, const workflow::WorkflowNode& node) const {
  // Called for each-item nodes and plain nodes alike; the callee tells them apart, so no check is
  // made here.
  return resolve_each_item_list(node, detail, inputs_);
}

Result<bool> ExpressionRuntimeServices::evaluate_workflow_condition(
    std::string_view condition, const workflow::WorkflowRunDetail& detail) const {
  // The context is built anew from the given detail on each call, so a condition sees the run as
  // the caller holds it now. Callers with many conditions pay for that build each time.
  return evaluate_condition(condition, build_workflow_runtime_context(detail));
}

}  // namespace nuvra::domain::workflow_expressions
