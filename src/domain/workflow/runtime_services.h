// What the step dispatcher needs from input resolution, conditions and capability dispatch.
// Those layers implement this interface; tests use doubles.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_context_services.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

struct WorkflowMemoryAdmission;

// The executor a node's attempt goes to, first match in this order.
enum class WorkflowNodeRoute {
  kAgentStep,            // handed to the assistant through the agent-step store
  kEachItem,             // config "eachItem": once per item of its list
  kDesign,               // type "design": the local capability step
  kCapability,           // type "delivery" or "capability": the capability dispatcher
  kLiveArtifactCreate,   // "liveArtifactCreate" / "live_artifact_create"
  kLiveArtifactRefresh,  // "liveArtifactRefresh" / "live_artifact_refresh"
  kLiveArtifactUpdate,   // "liveArtifactUpdate" / "live_artifact_update"
  kNoExecutor,           // any other type
};

struct NodeAttempt {
  const WorkflowRunDetail& detail;
  const WorkflowNode& node;
  const boost::json::value& input;
  std::string idempotency_key;  // "{run}:{node}:{attempt}"; empty without a ledger context
  std::uint32_t attempt = 0;
  WorkflowNodeRoute route = WorkflowNodeRoute::kNoExecutor;
  // The context memory admitted for the run; none when the run was not prepared by a worker.
  const WorkflowMemoryAdmission* memory_admission = nullptr;
};

// A failed attempt: its error code and message decide retry, failure or review.
struct NodeFailure {
  std::string code;
  std::string message;
};

struct NodeOutcome {
  std::optional<boost::json::value> output;  // set on success
  std::optional<NodeFailure> failure;
  // Appended to the node run after "node succeeded", in order.
  std::vector<std::string> logs = {};
  std::vector<boost::json::value> artifacts = {};
};

// What the agent-step cycle reads of a step row; `record` is the store's own row, handed back
// to it unchanged when the result is read.
struct WorkflowAgentStepState {
  std::string id;
  std::string status;  // "completed", "failed" and "cancelled" end the cycle
  std::int64_t waited_ms = 0;
  std::optional<std::string> waiting_since;  // RFC 3339, set while the step waits
  std::any record;
};

// The agent-step store as the dispatcher's agent-step cycle uses it.
class WorkflowAgentStepServices {
 public:
  virtual ~WorkflowAgentStepServices() = default;
  // Inserts the attempt's step under its idempotency key, or returns the row already there; a
  // refusal is a NodeFailure, a store failure an error.
  virtual Result<std::variant<WorkflowAgentStepState, NodeFailure>> enqueue_workflow_agent_step(
      const NodeAttempt& attempt) const = 0;
  virtual Result<std::optional<WorkflowAgentStepState>> load_workflow_agent_step(
      std::string_view step_id) const = 0;
  // Sets a queued or claimed step "cancelled" with the code; logs its own failure.
  virtual void cancel_workflow_agent_step(std::string_view step_id,
                                          std::string_view code) const = 0;
  // The step of an attempt key, when still queued or claimed, is cancelled with
  // "workflow_run_cancelled"; no such step is no error.
  virtual Status cancel_agent_step_of_canceled_run(std::string_view /*idempotency_key*/) const {
    return fail("agent-step store cannot cancel the steps of a canceled run");
  }
  virtual NodeOutcome read_agent_step_result(
      const WorkflowAgentStepState& step, const std::optional<std::string>& artifact_contract_id,
      const boost::json::value* assistant_output_schema) const = 0;
};

// The waiting of the agent-step cycle: a monotonic clock and the pause between polls.
class AgentStepWaiter {
 public:
  virtual ~AgentStepWaiter() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds pause) const = 0;
};
const AgentStepWaiter& real_agent_step_waiter();

class WorkflowRuntimeServices {
 public:
  virtual ~WorkflowRuntimeServices() = default;
  virtual Result<boost::json::value> resolve_node_input(const WorkflowRunDetail& detail,
                                                        const WorkflowNode& node) const = 0;
  // True, false, or the evaluator's message.
  virtual Result<bool> evaluate_workflow_condition(std::string_view condition,
                                                   const WorkflowRunDetail& detail) const = 0;
  virtual bool capability_node_requires_approval(const WorkflowNode& node) const = 0;
  // Runs one attempt of every route but kAgentStep (whose cycle the dispatcher runs itself);
  // blocking. With a ledger context only called once the "dispatched" receipt is stored.
  virtual NodeOutcome execute_node(const NodeAttempt& attempt) const = 0;

  // Whether a capability's effect changes the outside world (a connection's write action).
  virtual bool is_effectful_capability(std::string_view /*capability_id*/) const { return false; }
  // The agent-step store; none until it is wired, and agent-step nodes then fail with
  // "workflow_agent_step_unavailable".
  virtual const WorkflowAgentStepServices* agent_steps() const { return nullptr; }
  virtual const AgentStepWaiter& agent_step_waiter() const { return real_agent_step_waiter(); }
  // Skill scope, context memory, triage and Inbox follow-ups of a run.
  virtual const WorkflowRunContextServices& run_context_services() const = 0;
  // The external reference proving a succeeded node's effect, when it has one.
  virtual std::optional<std::string> step_completion_evidence(
      const WorkflowNode& /*node*/, const NodeOutcome& /*outcome*/) const {
    return std::nullopt;
  }
};

}  // namespace nuvra::domain::workflow
