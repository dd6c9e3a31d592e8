// A test double of the runtime services: per-node scripted outcomes and a count of the attempts
// each idempotency key was executed with.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "domain/workflow/runtime_services.h"

namespace nuvra::domain::workflow::testing {

class FakeRuntimeServices : public WorkflowRuntimeServices {
 public:
  // Node id to the outcome of each call; absent nodes succeed with {"node": id}.
  std::map<std::string, std::function<NodeOutcome(const NodeAttempt&)>> behaviour;
  bool approval_for_capabilities = false;
  const WorkflowAgentStepServices* agent_step_store = nullptr;
  const AgentStepWaiter* waiter = nullptr;
  const WorkflowRunContextServices* run_context = nullptr;

  const WorkflowRunContextServices& run_context_services() const override {
    return run_context != nullptr ? *run_context : unwired_run_context_services();
  }

  const WorkflowAgentStepServices* agent_steps() const override { return agent_step_store; }
  const AgentStepWaiter& agent_step_waiter() const override {
    return waiter != nullptr ? *waiter : real_agent_step_waiter();
  }

  // Replaces the default input {"node": id} when set.
  std::function<Result<boost::json::value>(const WorkflowRunDetail&, const WorkflowNode&)>
      input_resolver;

  Result<boost::json::value> resolve_node_input(const WorkflowRunDetail& detail,
                                                const WorkflowNode& node) const override {
    if (input_resolver) return input_resolver(detail, node);
    return boost::json::value(boost::json::object{{"node", node.id}});
  }
  Result<bool> evaluate_workflow_condition(std::string_view condition,
                                           const WorkflowRunDetail&) const override {
    if (condition == "$.bad") return fail("条件无法求值");
    return condition != "$.false";
  }
  bool capability_node_requires_approval(const WorkflowNode&) const override {
    return approval_for_capabilities;
  }
  NodeOutcome execute_node(const NodeAttempt& attempt) const override {
    {
      std::lock_guard lock(mutex_);
      ++calls_[attempt.idempotency_key];
      ++node_calls_[attempt.node.id];
    }
    if (auto it = behaviour.find(attempt.node.id); it != behaviour.end())
      return it->second(attempt);
    return {boost::json::value(boost::json::object{{"node", attempt.node.id}}), std::nullopt};
  }
  int calls_of_node(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = node_calls_.find(id);
    return it == node_calls_.end() ? 0 : it->second;
  }
  int max_calls_per_key() const {
    std::lock_guard lock(mutex_);
    int max = 0;
    for (const auto& [key, n] : calls_) max = std::max(max, n);
    return max;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, int> calls_;
  mutable std::map<std::string, int> node_calls_;
};

// The real clock with a shorter pause between polls, for tests that play the page.
class ShortPollWaiter : public AgentStepWaiter {
 public:
  explicit ShortPollWaiter(std::chrono::milliseconds pause) : pause_(pause) {}
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds) const override { std::this_thread::sleep_for(pause_); }

 private:
  std::chrono::milliseconds pause_;
};

inline NodeOutcome failure(std::string code, std::string message) {
  return {std::nullopt, NodeFailure{std::move(code), std::move(message)}};
}

}  // namespace nuvra::domain::workflow::testing
