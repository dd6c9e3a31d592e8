// What the step dispatcher needs from input resolution, conditions and capability dispatch.
// Those layers implement this interface; tests use doubles.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

struct NodeAttempt {
  const WorkflowRunDetail& detail;
  const WorkflowNode& node;
  const boost::json::value& input;
  std::string idempotency_key;  // "{run}:{node}:{attempt}"
  std::uint32_t attempt = 0;
};

// A failed attempt: its error code and message decide retry, failure or review.
struct NodeFailure {
  std::string code;
  std::string message;
};

struct NodeOutcome {
  std::optional<boost::json::value> output;  // set on success
  std::optional<NodeFailure> failure;
};

class WorkflowRuntimeServices {
 public:
  virtual ~WorkflowRuntimeServices() = default;
  virtual Result<boost::json::value> resolve_node_input(const WorkflowRunDetail& detail,
                                                        const WorkflowNode& node) const = 0;
  // True, false, or the evaluator's message.
  virtual Result<bool> evaluate_workflow_condition(std::string_view condition,
                                                   const WorkflowRunDetail& detail) const = 0;
  virtual bool capability_node_requires_approval(const WorkflowNode& node) const = 0;
  // Runs one attempt; blocking. Only called once the attempt's "dispatched" receipt is stored.
  virtual NodeOutcome execute_node(const NodeAttempt& attempt) const = 0;
};

}  // namespace nuvra::domain::workflow
