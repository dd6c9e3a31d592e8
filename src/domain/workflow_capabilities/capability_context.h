// What the capability dispatcher hands a route for one node attempt, and what a route answers.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow_capabilities/capability_runs.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::workflow_capabilities {

struct CapabilityStepOutcome {
  boost::json::value output;
  std::vector<std::string> logs;
  std::vector<boost::json::value> artifacts;
};

struct CapabilityStepError {
  std::string code;
  std::string message;
  friend bool operator==(const CapabilityStepError&, const CapabilityStepError&) = default;
};

using CapabilityStepResult = std::expected<CapabilityStepOutcome, CapabilityStepError>;

inline std::unexpected<CapabilityStepError> step_error(std::string code, std::string message) {
  return std::unexpected(CapabilityStepError{std::move(code), std::move(message)});
}

struct CapabilityCallContext {
  const workflow::WorkflowNode& node;
  const workflow::WorkflowRun& run;
  const std::vector<workflow::WorkflowApprovalRecord>& approvals;
  std::string capability_id;
  std::string capability_family;
  std::string capability_run_id;
  const boost::json::value& input;
  // The connection every capability run move of this attempt is written on.
  storage::Connection& db;
  // A stop request abandons the route's wait (and kills what it started).
  std::stop_token stop;
  // The node's attempt, which keys every outside call a route makes for it.
  std::uint32_t attempt = 1;
};

// One move of the context's capability run.
inline Result<CapabilityRunRecord> move_capability_run(const CapabilityCallContext& ctx,
                                                       CapabilityRunTransitionInput input) {
  input.run_id = ctx.capability_run_id;
  return transition_capability_run(ctx.db, input);
}

}  // namespace nuvra::domain::workflow_capabilities
