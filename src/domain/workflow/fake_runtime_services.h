// Test doubles of the runtime services (per-node scripted outcomes and a count of the attempts
// each idempotency key was executed with), of a run's context and of the skill store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/workflow/agent_steps.h"
#include "domain/workflow/runtime_services.h"

namespace nuvra::domain::workflow::testing {

// Run context of a test that needs none of it: an empty skill scope, no memory, follow-ups that
// record nothing.
class StubRunContextServices : public WorkflowRunContextServices {
 public:
  // Both ids are ignored. The scope still carries its full set of keys with empty values, so code
  // that looks one up finds an empty list or object, not a missing key.
  Result<GovernedSkillScope> resolve_governed_skill_scope(
      const std::optional<std::string>&, const std::optional<std::string>&) const override {
    GovernedSkillScope scope;
    scope.work_scope = boost::json::object{{"schemaVersion", 1},
                                           {"selectedRevisionRefs", boost::json::array()},
                                           {"selectedSkillIds", boost::json::array()},
                                           {"requiredCapabilityRefs", boost::json::array()},
                                           {"requiredCapabilityRefsBySkill", boost::json::object()},
                                           {"shadowedRevisionRefs", boost::json::array()},
                                           {"omissions", boost::json::array()}};
    return scope;
  }
  // The pointer is non-null and leads to empty records, so callers can dereference it as they
  // would after a real load.
  Result<std::shared_ptr<const WorkflowMemoryRecords>> context_memory_for_account() const override {
    return std::make_shared<const WorkflowMemoryRecords>();
  }
  Result<WorkflowMemorySelection> select_context_memory(
      const WorkflowMemoryQuery&, const WorkflowMemoryRecords&) const override {
    return WorkflowMemorySelection{};
  }
  Status remember_workflow_run_summary(const WorkflowRunSummaryInput&) const override {
    return ok();
  }
  // Fails on purpose, unlike its neighbours: a test that reaches triage by accident gets an error
  // to show for it.
  Result<std::string> triage_trigger_envelope(const WorkflowTriggerEvent&) const override {
    return fail("trigger triage is not part of this test");
  }
  Status apply_inbox_automation(std::string_view) const override { return ok(); }
  void sync_workflow_inbox_task(const WorkflowRunDetail&) const override {}
  void apply_workflow_default_event_rules(std::string_view) const override {}
  void cleanup_execution_resources(std::string_view, std::string_view) const override {}
};

// The function-local static gives one shared instance that lives until the program ends, so
// callers may keep the reference.
inline const WorkflowRunContextServices& stub_run_context_services() {
  static const StubRunContextServices services;
  return services;
}

// The skill store of a test: the skills it holds by id and the run-time scope it resolves.
class FakeSkillServices : public AgentStepSkillServices {
 public:
  // The transparent std::less<> lets inspect_skill_package search by string_view without building
  // a string.
  std::map<std::string, AgentStepSkillState, std::less<>> skills;
  // Starts as a successful empty scope. Assign a failure to test how callers handle an unresolved
  // one.
  Result<std::vector<std::string>> runtime_scope = std::vector<std::string>{};

  Result<std::vector<std::string>> resolve_runtime_skill_scope(
      const std::optional<std::string>&, const std::optional<std::string>&) const override {
    return runtime_scope;
  }
  // An id the test did not add is an error, not an empty state.
  Result<AgentStepSkillState> inspect_skill_package(std::string_view skill_id) const override {
    auto it = skills.find(skill_id);
    if (it == skills.end()) return fail("技能不存在");
    return it->second;
  }
};

// Scripted runtime for engine tests: fill in the public fields, run the workflow, then read the
// call counts. The lock guards the counters alone, so set the fields before nodes run on other
// threads.
class FakeRuntimeServices : public WorkflowRuntimeServices {
 public:
  // Node id to the outcome of each call; absent nodes succeed with {"node": id}.
  std::map<std::string, std::function<NodeOutcome(const NodeAttempt&)>> behaviour;
  bool approval_for_capabilities = false;
  // These pointers are borrowed, so what they point to must outlive this object. A null waiter or
  // run_context falls back to the real waiter or the stub context, while a null agent_step_store
  // is handed on as null.
  const WorkflowAgentStepServices* agent_step_store = nullptr;
  const AgentStepWaiter* waiter = nullptr;
  const WorkflowRunContextServices* run_context = nullptr;

  const WorkflowRunContextServices& run_context_services() const override {
    return run_context != nullptr ? *run_context : stub_run_context_services();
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
  // Two conditions are special: "$.bad" fails to evaluate and "$.false" is false. Anything else
  // counts as true, without being parsed.
  Result<bool> evaluate_workflow_condition(std::string_view condition,
                                           const WorkflowRunDetail&) const override {
    if (condition == "$.bad") return fail("条件无法求值");
    return condition != "$.false";
  }
  // One answer for every node, so a test cannot mix nodes with and without approval through this
  // flag.
  bool capability_node_requires_approval(const WorkflowNode&) const override {
    return approval_for_capabilities;
  }
  NodeOutcome execute_node(const NodeAttempt& attempt) const override {
    {
      // The inner block releases the lock before the scripted outcome runs. std::mutex is not
      // recursive, so a behaviour that calls calls_of_node would otherwise deadlock, and nodes
      // could not overlap.
      std::lock_guard lock(mutex_);
      // Counted before the outcome is known, so failed attempts are included.
      ++calls_[attempt.idempotency_key];
      ++node_calls_[attempt.node.id];
    }
    if (auto it = behaviour.find(attempt.node.id); it != behaviour.end())
      return it->second(attempt);
    return {boost::json::value(boost::json::object{{"node", attempt.node.id}}), std::nullopt};
  }
  // Uses find because operator[] would insert an entry; a node that never ran gives 0.
  int calls_of_node(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = node_calls_.find(id);
    return it == node_calls_.end() ? 0 : it->second;
  }
  // The highest count for a single key, for checking that no attempt was repeated. Two nodes run
  // once under separate keys give 1, one key executed twice gives 2, and no calls give 0.
  int max_calls_per_key() const {
    std::lock_guard lock(mutex_);
    int max = 0;
    for (const auto& [key, n] : calls_) max = std::max(max, n);
    return max;
  }

 private:
  // Mutable because execute_node is const in the interface but still has to lock and count.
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
  // The requested pause is ignored in favour of pause_. monotonic_now stays real, so a deadline
  // still takes its full time and is merely polled at a different rate.
  void sleep_for(std::chrono::milliseconds) const override { std::this_thread::sleep_for(pause_); }

 private:
  std::chrono::milliseconds pause_;
};

// A failed outcome has no output and a set NodeFailure, the reverse of the default success in
// execute_node.
inline NodeOutcome failure(std::string code, std::string message) {
  return {std::nullopt, NodeFailure{std::move(code), std::move(message)}};
}

}  // namespace nuvra::domain::workflow::testing
