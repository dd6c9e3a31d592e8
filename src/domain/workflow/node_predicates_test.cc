// Node readings, the value schema check, the command policy table and the agent-step cycle
// against a scripted store and a waiter whose clock moves only when it sleeps.
#include "domain/workflow/node_predicates.h"

#include <deque>

#include <gtest/gtest.h>

#include "domain/workflow/agent_step_cycle.h"
#include "domain/workflow/command_policies.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/value_schema_check.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

using testing::FakeRuntimeServices;
using testing::FakeValidationServices;

// A text that does not parse marks the test as failed but does not stop it; the case goes on with
// a null value, and the printed text shows which one it was.
boost::json::value predicate_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

// The id "n1" appears in the refusal texts expected by PolicyCheck, so changing it here breaks
// those rows. Config and policy start from the defaults, and the tests then set only the fields
// they are about.
WorkflowNode node_of_type(std::string type) {
  WorkflowNode n;
  n.id = "n1";
  n.type = std::move(type);
  n.config = default_workflow_node_config();
  n.policy = default_workflow_node_policy();
  return n;
}

// One row of the table: path is the prefix the messages start with, and messages holds the
// expected texts in order. An empty list means that the value is accepted.
struct SchemaCase {
  const char* schema;
  const char* value;
  const char* path;
  std::vector<std::string> messages;
};

// The rows pin that "integer" goes by how the number is written: 3 and -3 pass, while 3.0 is
// refused. A schema whose type is missing, unknown or not text checks nothing, so {"a":1} passes
// against "properties" alone.
TEST(ValueSchemaCheck, MessagesInWalkOrder) {
  const std::vector<SchemaCase> cases = {
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})",
       R"({"a":"x"})",
       "$.nodeInput",
       {"$.nodeInput.a 应为 integer"}},
      {R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})",
       "{}",
       "$.nodeInput",
       {"$.nodeInput 缺少必填字段 a"}},
      {R"({"type":"array","items":{"type":"string"}})",
       R"(["a",2,"c"])",
       "$.nodeOutput",
       {"$.nodeOutput[1] 应为 string"}},
      {R"({"type":"integer"})", "3.0", "$", {"$ 应为 integer"}},
      {R"({"type":"integer"})", "3", "$", {}},
      {R"({"type":"integer"})", "-3", "$", {}},
      {R"({"type":"number"})", "3.5", "$", {}},
      {R"({"type":"boolean"})", "0", "$", {"$ 应为 boolean"}},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", "$", {}},
      {R"({"type":7})", "1", "$", {}},
      {R"({"type":"uuid"})", "1", "$", {}},
      {R"("string")", "1", "$", {}},
      // A wrong kind gets its one message and nothing below it.
      {R"({"type":"object","required":["a"]})", "[]", "$.x", {"$.x 应为 object"}},
      // Required before properties, properties by name, non-text required entries ignored.
      {R"({"type":"object","required":["z",1,"y"],"properties":{"b":{"type":"string"},"a":{"type":"string"}}})",
       R"({"a":1,"b":2,"extra":3})",
       "$",
       {"$ 缺少必填字段 z", "$ 缺少必填字段 y", "$.a 应为 string", "$.b 应为 string"}},
      {R"({"type":"array","items":{"type":"object","required":["id"]}})",
       R"([{"id":1},{}])",
       "$.rows",
       {"$.rows[1] 缺少必填字段 id"}},
  };
  for (const auto& c : cases) {
    // The list starts with one message so that the comparison also shows the check appends to what
    // the caller collected and does not clear it.
    std::vector<std::string> messages{"earlier"};
    check_value_against_schema(predicate_json(c.value), predicate_json(c.schema), c.path, messages);
    std::vector<std::string> expected{"earlier"};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(messages, expected) << c.schema << " / " << c.value;
  }
}

// A lookup needs both the capability and the route, and the result lists the policy names in a
// fixed order, since the vectors are compared element by element.
TEST(CommandPolicies, ExactPairsOnly) {
  EXPECT_EQ(
      allowed_command_policies("computer.system.cleanup", "local.computer.system.cleanup.execute"),
      std::vector<std::string>{"nuvra.system.cleanup.execute"});
  EXPECT_EQ(
      allowed_command_policies("computer.system.cleanup", "local.computer.system.cleanup.plan"),
      (std::vector<std::string>{"nuvra.system.cleanup.plan", "nuvra.system.cleanup.verify"}));
  EXPECT_EQ(allowed_command_policies("computer.command.run_controlled",
                                     "local.computer.command.bounded_dev")
                .size(),
            9u);
  // Case matters: the same route with a capital "L" finds nothing.
  EXPECT_TRUE(
      allowed_command_policies("computer.system.cleanup", "Local.computer.system.cleanup.plan")
          .empty());
  // This route is listed for the cleanup capability above, but paired with another capability it
  // gives an empty list.
  EXPECT_TRUE(
      allowed_command_policies("computer.system.inspect", "local.computer.system.cleanup.plan")
          .empty());
  EXPECT_TRUE(allowed_command_policies(std::nullopt, "local.computer.system.inspect").empty());
  EXPECT_TRUE(allowed_command_policies("computer.system.inspect", std::nullopt).empty());
}

// The rows cover both gates in is_live_skill_node: the type with a non-blank skill id, and the
// mode in the metadata. "null" metadata has no mode and so leaves the node live.
TEST(NodePredicates, LiveSkillNodes) {
  struct Case {
    const char* type;
    std::optional<std::string> skill;
    const char* metadata;
    bool live;
  };
  const std::vector<Case> cases = {
      {"skill", "writer", "null", true},
      {"skill", "writer", R"({"executionMode":"Simulated"})", false},
      {"skill", "writer", R"({"executionMode":"simulated "})", true},
      {"skill", "writer", R"({"executionMode":true})", true},
      {"skill", "   ", "null", false},
      {"skill", std::nullopt, "null", false},
      {"capability", "writer", "null", false},
  };
  for (const auto& c : cases) {
    WorkflowNode n = node_of_type(c.type);
    n.skill_id = c.skill;
    n.metadata = predicate_json(c.metadata);
    EXPECT_EQ(is_live_skill_node(n), c.live) << c.type << " " << c.metadata;
  }
}

TEST(NodePredicates, AgentStepNodesAndTheirBudget) {
  FakeValidationServices services;
  WorkflowNode task = node_of_type("capability");
  task.capability_id = "agent.task.run";
  WorkflowNode research = node_of_type("capability");
  // This id is not "agent.task.run", so it reaches a true answer through
  // agent_run_capability_prompt, the second half of the test in node_requires_agent_step.
  research.capability_id = "analysis.workflow.run";
  WorkflowNode transform = node_of_type("capability");
  transform.capability_id = "data.transform";
  WorkflowNode skill = node_of_type("skill");
  skill.skill_id = "writer";
  EXPECT_TRUE(node_requires_agent_step(services, task));
  EXPECT_TRUE(node_requires_agent_step(services, research));
  EXPECT_FALSE(node_requires_agent_step(services, transform));
  EXPECT_TRUE(node_requires_agent_step(services, skill));

  // The lambda changes task itself, so after the last call below its timeout is unset. The copy in
  // nodes gets its own value afterwards.
  auto budget = [&](std::optional<std::uint64_t> t) {
    task.config.timeout_ms = t;
    return agent_step_time_budget_ms(task);
  };
  // The two values sit on either side of the ten-minute bound: 599999 is replaced by an hour and
  // 600000 is kept.
  EXPECT_EQ(budget(599999), 3600000u);
  EXPECT_EQ(budget(600000), 600000u);
  EXPECT_EQ(budget(std::nullopt), 3600000u);

  // Three outcomes in one pass: an agent step with a short timeout gets an hour, a plain
  // capability keeps the same short value, and a skill without a timeout stays without one.
  std::vector<WorkflowNode> nodes{task, transform, skill};
  nodes[0].config.timeout_ms = 1000;
  nodes[1].config.timeout_ms = 1000;
  nodes[2].config.timeout_ms.reset();
  normalize_agent_step_timeouts(nodes, services);
  EXPECT_EQ(nodes[0].config.timeout_ms, std::optional<std::uint64_t>(3600000));
  EXPECT_EQ(nodes[1].config.timeout_ms, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(nodes[2].config.timeout_ms, std::nullopt);
}

// The second and third rows show that a present camelCase key hides the snake_case one even when
// its own value is blank or a number. The "[1]" row covers metadata that is not an object.
TEST(NodePredicates, MetadataReaders) {
  struct Case {
    const char* metadata;
    std::optional<std::string> contract;
    bool schema;
  };
  const std::vector<Case> cases = {
      {R"({"artifact_contract_id":" c1 "})", "c1", false},
      {R"({"artifactContractId":"  ","artifact_contract_id":"c2"})", std::nullopt, false},
      {R"({"artifactContractId":3,"artifact_contract_id":"c2"})", std::nullopt, false},
      {R"({"assistantOutput":{"format":"json","schema":{"type":"object"}}})", std::nullopt, true},
      {R"({"assistantOutput":{"format":"text","schema":{"type":"object"}}})", std::nullopt, false},
      {R"({"assistantOutput":{"format":"json","schema":"x"}})", std::nullopt, false},
      {"[1]", std::nullopt, false},
  };
  for (const auto& c : cases) {
    WorkflowNode n = node_of_type("skill");
    n.metadata = predicate_json(c.metadata);
    EXPECT_EQ(node_artifact_contract_id(n), c.contract) << c.metadata;
    // Only presence is compared here, since the reader returns a pointer into n's metadata and not
    // a copy.
    EXPECT_EQ(node_assistant_output_schema(n) != nullptr, c.schema) << c.metadata;
  }
}

// The first two rows differ only in the agent flag and show that it wins over each_item. The rest
// pin the spellings: both forms of the live artifact names are meant to route, but not one with a
// capital first letter.
TEST(NodePredicates, RoutesInOrder) {
  struct Case {
    const char* type;
    bool each_item;
    bool agent;
    WorkflowNodeRoute route;
  };
  const std::vector<Case> cases = {
      {"capability", true, true, WorkflowNodeRoute::kAgentStep},
      {"capability", true, false, WorkflowNodeRoute::kEachItem},
      {"design", false, false, WorkflowNodeRoute::kDesign},
      {"delivery", false, false, WorkflowNodeRoute::kCapability},
      {"capability", false, false, WorkflowNodeRoute::kCapability},
      {"live_artifact_create", false, false, WorkflowNodeRoute::kLiveArtifactCreate},
      {"liveArtifactRefresh", false, false, WorkflowNodeRoute::kLiveArtifactRefresh},
      {"live_artifact_update", false, false, WorkflowNodeRoute::kLiveArtifactUpdate},
      {"LiveArtifactUpdate", false, false, WorkflowNodeRoute::kNoExecutor},
      {"skill", false, false, WorkflowNodeRoute::kNoExecutor},
  };
  for (const auto& c : cases) {
    WorkflowNode n = node_of_type(c.type);
    // The route depends only on each_item being set. Its content is not read by
    // workflow_node_route.
    if (c.each_item) n.config.each_item = predicate_json(R"({"items":"$.run.input.rows"})");
    EXPECT_EQ(workflow_node_route(n, c.agent), c.route) << c.type;
  }
}

// The "data.transform" pair shows that dotted names pass only on capability nodes. "filesystem" is
// refused because the allowed names carry ":read" or ":write", and the "shell" row shows that
// capabilities are reported before sources.
TEST(NodePredicates, PolicyCheck) {
  struct Case {
    const char* type;
    std::vector<std::string> capabilities;
    std::vector<std::string> sources;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"design", {}, {}, std::nullopt},
      {"design", {"data.transform"}, {}, "node n1 uses unsupported capability: data.transform"},
      {"capability", {"data.transform"}, {}, std::nullopt},
      {"design", {"filesystem:read", "http"}, {"builtin"}, std::nullopt},
      {"design", {"filesystem"}, {}, "node n1 uses unsupported capability: filesystem"},
      {"design", {"shell"}, {"untrusted"}, "node n1 uses unsupported capability: shell"},
      {"design", {}, {"verified", "third_party"}, "node n1 has blocked trustedSource: third_party"},
  };
  for (const auto& c : cases) {
    WorkflowNode n = node_of_type(c.type);
    n.policy.capabilities = c.capabilities;
    n.policy.trusted_sources = c.sources;
    EXPECT_EQ(check_node_policy(n), c.refusal) << c.type;
  }
  // A blank reason counts as none and gives the default sentence. A real one comes back trimmed,
  // as the second half checks.
  WorkflowNode n = node_of_type("design");
  n.metadata = predicate_json(R"({"runtimeBlockReason":"   "})");
  EXPECT_EQ(node_runtime_block_reason(n),
            "node is outside the imported workflow executable subset");
  n.metadata = predicate_json(R"({"runtimeBlockReason":" needs a connection "})");
  EXPECT_EQ(node_runtime_block_reason(n), "needs a connection");
}

TEST(AgentStepTimeout, WaitingTimeDoesNotCount) {
  // A fixed wall-clock time passed in as the current time. The checks depend only on distances
  // from it, so the result does not change with the day the test runs.
  const Timestamp t = Timestamp(std::chrono::hours(500000));
  WorkflowAgentStepState step;
  using std::chrono::minutes;
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  // Twenty minutes waiting for an answer and fifty working stay inside one hour.
  step.waited_ms = ms(minutes(20)).count();
  // 70 minutes elapsed less 20 waited leaves 50, which is under the hour.
  EXPECT_FALSE(agent_step_timed_out(step, ms(minutes(70)), 3600000, t));
  // 80 less 20 is exactly 60 minutes, so reaching the budget already counts as timed out.
  EXPECT_TRUE(agent_step_timed_out(step, ms(minutes(80)), 3600000, t));
  // Waiting that is still going on counts up to now; a future start counts nothing.
  step.waited_ms = 0;
  // The wait began 30 minutes before t and has not ended, so 80 elapsed minutes count as 50.
  step.waiting_since = format_rfc3339(t - minutes(30));
  EXPECT_FALSE(agent_step_timed_out(step, ms(minutes(80)), 3600000, t));
  step.waiting_since = format_rfc3339(t + minutes(30));
  EXPECT_TRUE(agent_step_timed_out(step, ms(minutes(60)), 3600000, t));
  // A start that cannot be read adds no waiting time, so 60 elapsed minutes use up the whole
  // budget.
  step.waiting_since = "not a time";
  EXPECT_TRUE(agent_step_timed_out(step, ms(minutes(60)), 3600000, t));
}

// A store that answers each load from a script and records cancels; the waiter's clock moves
// only when the cycle sleeps.
class ScriptedAgentSteps : public WorkflowAgentStepServices, public AgentStepWaiter {
 public:
  // The overridden service methods are const, so the script, the records and the clock must be
  // mutable for them to change.
  mutable std::deque<Result<std::optional<WorkflowAgentStepState>>> loads;
  mutable std::vector<std::pair<std::string, std::string>> cancels;
  mutable std::chrono::steady_clock::time_point clock{};
  mutable int sleeps = 0;
  // When set, queuing answers with this failure and no step is created.
  std::optional<NodeFailure> refusal;

  Result<std::variant<WorkflowAgentStepState, NodeFailure>> enqueue_workflow_agent_step(
      const NodeAttempt& attempt) const override {
    if (refusal) return std::variant<WorkflowAgentStepState, NodeFailure>(*refusal);
    // The step id is built from the idempotency key, so "run-1:n1:1" becomes "step-run-1:n1:1".
    // The cancel checks rely on that form.
    return std::variant<WorkflowAgentStepState, NodeFailure>(
        WorkflowAgentStepState{"step-" + attempt.idempotency_key, "queued", 0, {}, {}});
  }
  Result<std::optional<WorkflowAgentStepState>> load_workflow_agent_step(
      std::string_view) const override {
    // An empty script answers that there is no such step, which is different from an error.
    if (loads.empty()) return std::optional<WorkflowAgentStepState>();
    auto next = loads.front();
    // The last entry is never removed, so it repeats. A script of one "claimed" state means a step
    // that never finishes.
    if (loads.size() > 1) loads.pop_front();
    return next;
  }
  void cancel_workflow_agent_step(std::string_view id, std::string_view code) const override {
    cancels.emplace_back(id, code);
  }
  NodeOutcome read_agent_step_result(const WorkflowAgentStepState& step,
                                     const std::optional<std::string>& contract,
                                     const boost::json::value* schema) const override {
    // The arguments are echoed into the output so that a test can see which status, contract and
    // schema the cycle handed over.
    return {boost::json::object{{"status", step.status},
                                {"contract", contract ? *contract : "none"},
                                {"schema", schema != nullptr}},
            std::nullopt};
  }
  std::chrono::steady_clock::time_point monotonic_now() const override { return clock; }
  void sleep_for(std::chrono::milliseconds pause) const override {
    ++sleeps;
    // Moving the clock by the requested pause lets ten minutes of polling pass at once, and the
    // budget still sees the full time.
    clock += pause;
  }
  // The loaded state carries the id "step-1", unlike the queued one, so a recorded cancel shows
  // which of the two ids the cycle used.
  static WorkflowAgentStepState state(std::string status) {
    return {"step-1", std::move(status), 0, {}, {}};
  }
};

class AgentStepRuntime : public FakeRuntimeServices {
 public:
  explicit AgentStepRuntime(const ScriptedAgentSteps* steps) : steps_(steps) {}
  const WorkflowAgentStepServices* agent_steps() const override { return steps_; }
  // The same object is both store and waiter, so the time the cycle reads is the time its own
  // sleeps have moved.
  const AgentStepWaiter& agent_step_waiter() const override { return *steps_; }

 private:
  const ScriptedAgentSteps* steps_;
};

class AgentStepCycle : public ::testing::Test {
 protected:
  NodeOutcome run(bool cancel = false) {
    detail_.run.id = "run-1";
    node_ = node_of_type("capability");
    node_.capability_id = "agent.task.run";
    // This is the smallest timeout that agent_step_time_budget_ms keeps. A lower one would turn
    // into an hour and change the number of polls expected below.
    node_.config.timeout_ms = 600000;
    node_.metadata = predicate_json(R"({"artifactContractId":"brief"})");
    const boost::json::value input = boost::json::object();
    NodeAttempt attempt{detail_, node_, input, "run-1:n1:1", 1, WorkflowNodeRoute::kAgentStep};
    // The callback gives the same answer at each poll, so cancel=true means the run was cancelled
    // before the first one.
    return run_agent_step_cycle(runtime_, attempt, [cancel]() -> Result<bool> { return cancel; });
  }
  ScriptedAgentSteps steps_;
  // Declared after steps_ because it keeps that object's address; members are destroyed in reverse
  // order, so the pointer never outlives its target.
  AgentStepRuntime runtime_{&steps_};
  WorkflowRunDetail detail_;
  WorkflowNode node_;
};

// A command's inline pass queues the step and answers at once; a finished step is still read.
TEST_F(AgentStepCycle, InlinePassDoesNotWait) {
  steps_.loads = {ScriptedAgentSteps::state("queued")};
  NodeOutcome pending;
  {
    // The pass is active only while this object lives, which is why it has its own block and is
    // checked again after it.
    const InlineWorkerPass inline_pass;
    EXPECT_TRUE(InlineWorkerPass::active());
    NodeAttempt attempt{detail_,      node_, boost::json::object(),
                        "run-1:n1:1", 1,     WorkflowNodeRoute::kAgentStep};
    // The last argument says whether the cycle may wait. It is false here because the inline pass
    // is active.
    pending = run_agent_step_cycle(
        runtime_, attempt, [] { return Result<bool>(false); }, !InlineWorkerPass::active());
  }
  EXPECT_FALSE(InlineWorkerPass::active());
  ASSERT_TRUE(pending.failure.has_value());
  // A step still open is reported as a failure with its own code, not as an output. The checks
  // below show that the cycle did not sleep and left the step queued.
  EXPECT_EQ(pending.failure->code, kAgentStepPending);
  EXPECT_EQ(steps_.sleeps, 0);
  EXPECT_TRUE(steps_.cancels.empty());
}

// Two unfinished states cost one sleep each and the third ends the loop, hence two sleeps.
// "failed" is a finished state too: it goes through read_agent_step_result and does not become a
// failure of the cycle itself.
TEST_F(AgentStepCycle, PollsUntilTheStepFinishes) {
  steps_.loads = {ScriptedAgentSteps::state("queued"), ScriptedAgentSteps::state("claimed"),
                  ScriptedAgentSteps::state("failed")};
  NodeOutcome out = run();
  ASSERT_TRUE(out.output.has_value());
  // "brief" comes from the artifactContractId set in run(), and schema is false because that
  // metadata has no "assistantOutput".
  EXPECT_EQ(*out.output,
            predicate_json(R"({"status":"failed","contract":"brief","schema":false})"));
  EXPECT_EQ(steps_.sleeps, 2);
  EXPECT_TRUE(steps_.cancels.empty());
}

TEST_F(AgentStepCycle, BudgetUsedUpCancelsTheStep) {
  steps_.loads = {ScriptedAgentSteps::state("claimed")};
  NodeOutcome out = run();
  ASSERT_TRUE(out.failure.has_value());
  EXPECT_EQ(out.failure->code, "agent_step_timeout");
  EXPECT_EQ(out.failure->message, "agent_step_timeout");
  EXPECT_EQ(steps_.sleeps, 400);  // ten minutes of 1.5 s polls
  // Exactly one cancel is expected, for the id returned when the step was queued, with the same
  // code that the node's failure carries.
  EXPECT_EQ(steps_.cancels, (std::vector<std::pair<std::string, std::string>>{
                                {"step-run-1:n1:1", "agent_step_timeout"}}));
}

TEST_F(AgentStepCycle, RunCancelCancelsTheStepAtThePoll) {
  steps_.loads = {ScriptedAgentSteps::state("claimed")};
  NodeOutcome out = run(/*cancel=*/true);
  ASSERT_TRUE(out.failure.has_value());
  EXPECT_EQ(out.failure->code, "agent_step_cancelled");
  // The cancel is seen before the first pause, so the clock has not moved at all.
  EXPECT_EQ(steps_.sleeps, 0);
  ASSERT_EQ(steps_.cancels.size(), 1u);
  EXPECT_EQ(steps_.cancels[0].second, "agent_step_cancelled");
}

TEST_F(AgentStepCycle, StoreTroubleIsUnavailable) {
  // The step is there once and then gone, and that last answer would repeat on further loads.
  steps_.loads = {ScriptedAgentSteps::state("queued"), std::optional<WorkflowAgentStepState>()};
  NodeOutcome gone = run();
  ASSERT_TRUE(gone.failure.has_value());
  EXPECT_EQ(gone.failure->code, "workflow_agent_step_unavailable");
  EXPECT_EQ(gone.failure->message, "agent step disappeared");

  // A load error ends the cycle with the store's own text, unchanged, as the message.
  steps_.loads = {fail("read workflow agent step: disk I/O error")};
  NodeOutcome broken = run();
  ASSERT_TRUE(broken.failure.has_value());
  EXPECT_EQ(broken.failure->message, "read workflow agent step: disk I/O error");

  // The script still holds the load error, so getting the refusal's code shows that the cycle
  // stopped at queuing and never loaded the step.
  steps_.refusal = NodeFailure{"agent_step_project_inactive", "project is archived"};
  NodeOutcome refused = run();
  ASSERT_TRUE(refused.failure.has_value());
  EXPECT_EQ(refused.failure->code, "agent_step_project_inactive");
}

// Without a step store the cycle must answer with a failure rather than use a null pointer. The
// route and the wait flag are left at their defaults.
TEST(AgentStepCycleUnwired, NoStoreIsUnavailable) {
  FakeRuntimeServices runtime;
  WorkflowRunDetail detail;
  WorkflowNode n = node_of_type("skill");
  const boost::json::value input = nullptr;
  NodeOutcome out = run_agent_step_cycle(runtime, {detail, n, input, "k", 1},
                                         []() -> Result<bool> { return false; });
  ASSERT_TRUE(out.failure.has_value());
  EXPECT_EQ(out.failure->code, "workflow_agent_step_unavailable");
}

}  // namespace
}  // namespace nuvra::domain::workflow
