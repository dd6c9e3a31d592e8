// The dispatcher's preamble, its capability run record, route order and the closing of runs
// whose route failed without recording it.
#include "domain/workflow_capabilities/capability_dispatcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

class DispatcherTest : public testing::CapabilityFixture {
 protected:
  CapabilityStepResult dispatch(const workflow::WorkflowNode& node, const boost::json::value& input,
                                std::uint32_t attempt = 1) {
    return dispatch_workflow_capability(db_, services_, {node, run_, approvals_, input, attempt});
  }
  std::vector<CapabilityRunRecord> runs() {
    auto r = list_workflow_capability_runs(db_, run_.id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<CapabilityRunRecord>{};
  }

  CapabilityDispatchServices services_;
};

TEST_F(DispatcherTest, PreambleRefusalsCreateNoRun) {
  struct Case {
    const char* name;
    std::optional<std::string> capability;
    CapabilityStepError error;
  };
  const Case cases[] = {
      {"no capability id",
       std::nullopt,
       {"capability_id_required", "capability node n1 缺少 capabilityId"}},
      {"unknown", "nope.nothing", {"capability_unknown", "未知 capability: nope.nothing"}},
      {"planned",
       "presentation.html_deck.workflow",
       {"workflow_capability_not_ready", "presentation_studio_runner_not_bound_to_workflow"}},
      {"external unbound",
       "chat.generate",
       {"workflow_capability_not_ready", "chat_generate_connection_binding_required"}},
      {"blocked by reason only",
       "runtime.prepare",
       {"workflow_capability_not_ready", "workflow_executor_unbound"}},
  };
  for (const auto& c : cases) {
    auto node = capability_node("n1", "");
    node.capability_id = c.capability;
    auto r = dispatch(node, js("{}"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(runs().empty());

  services_.build_catalog = [] { return Result<CapabilityCatalog>(fail("catalog down")); };
  auto r = dispatch(capability_node("n1", "data.batch"), js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CapabilityStepError{"capability_catalog_unavailable", "catalog down"}));
}

TEST_F(DispatcherTest, OneCapabilityRunPerAttempt) {
  auto node = capability_node("n1", "data.filter");
  node.target_id = " t-1 ";
  node.resource_refs = {"r1", " r2 "};
  run_.project_id = "p-run";
  auto first = dispatch(node, js(R"({"items":[1],"resourceRefs":["r2","r3"],"roleId":"role-a"})"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->logs,
            (std::vector<std::string>{
                "local capability data.filter completed with bounded verified output"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(dispatch(node, js("{}"), 2));
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  const auto& one = all[1];  // newest first
  EXPECT_TRUE(one.id.starts_with("cap-run-run-1-n1-1-")) << one.id;
  EXPECT_TRUE(all[0].id.starts_with("cap-run-run-1-n1-2-")) << all[0].id;
  EXPECT_EQ(one.status, "succeeded");
  EXPECT_EQ(one.target_id, "t-1");
  EXPECT_EQ(one.role_id, "role-a");
  EXPECT_EQ(one.project_id, "p-run");
  EXPECT_EQ(one.resource_refs, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(one.metadata.at("attempt"), 1);
  EXPECT_EQ(one.metadata.at("routeHints"), js(R"({"targetId":"t-1"})"));
  EXPECT_EQ(one.metadata.at("workflowVersion"), 3);
  EXPECT_EQ(one.provenance.at("nodeType"), "capability");
  EXPECT_EQ(event_types(one.id), (std::vector<std::string>{"run.created", "workflow.node.started",
                                                           "workflow.node.succeeded"}));
}

TEST_F(DispatcherTest, CodeRunIsAlwaysBlocked) {
  auto node = capability_node("n1", "image.generate");
  node.route_id = "code.run";
  node.config.resource_limits = js(R"({"maxRuntimeMs":99999})");
  auto r = dispatch(node, js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "code_run_blocked");
  EXPECT_EQ(r.error().message,
            "code.run is an advanced controlled capability and is blocked until an explicit "
            "sandbox, review, and resource policy are enabled.");
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].capability_id, "code.run");
  EXPECT_EQ(all[0].status, "failed");
  EXPECT_EQ(all[0].output.at("resourceLimits"),
            js(R"({"maxRuntimeMs":10000,"maxMemoryMb":128,"maxOutputBytes":5242880})"));
  EXPECT_EQ(all[0].provenance.at("adapter"), "code.blocked_review_required");
}

TEST_F(DispatcherTest, ReadyCapabilityWithoutARouteIsClosedAsNotImplemented) {
  auto r = dispatch(capability_node("n1", "agent.task.run"), js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (CapabilityStepError{"workflow_capability_route_not_implemented",
                                 "Workflow executor route 'nuvra.workflow.agent.task.run' is "
                                 "declared ready but has no implementation for capability "
                                 "'agent.task.run'."}));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "failed");
  EXPECT_EQ(all[0].output.at("errorCode"), "WORKFLOW_CAPABILITY_ROUTE_NOT_IMPLEMENTED");
}

TEST_F(DispatcherTest, ProjectionsDecideTheRouteInTableOrder) {
  std::vector<std::string> taken;
  auto route = [&](std::string key) {
    return [&taken, key](const CapabilityCallContext&)
               -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
      taken.push_back(key);
      return CapabilityRouteOutcome{boost::json::value{{"by", key}}, {}, "resolved." + key};
    };
  };
  services_.routes[std::string(route_key::kPlugin)] = route("plugin");
  services_.routes[std::string(route_key::kMcp)] = route("mcp");
  services_.routes[std::string(route_key::kConnection)] = route("connection");
  auto node = capability_node("n1", "web.read");
  node.metadata = js(R"({"mcpWorkflowProjection":{},"pluginWorkflowProjection":{},
                         "connectionWorkflowProjection":{}})");
  ASSERT_TRUE(dispatch(node, js("{}")));
  node.metadata = js(R"({"mcpWorkflowProjection":{},"connectionWorkflowProjection":{}})");
  auto r = dispatch(node, js("{}"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(taken, (std::vector<std::string>{"plugin", "mcp"}));
  EXPECT_EQ(r->logs, (std::vector<std::string>{"workflow capability web.read completed"}));
  const auto newest = runs().front();
  EXPECT_EQ(newest.status, "succeeded");
  EXPECT_EQ(newest.metadata.at("workflowExecutorRoute"), "resolved.mcp");
}

TEST_F(DispatcherTest, RouteFailureWithoutRecordClosesTheRunFailed) {
  services_.routes[std::string(route_key::kVisionOcr)] = [](const CapabilityCallContext&)
      -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
    return std::unexpected(CapabilityStepError{"vision_input_invalid", "no image"});
  };
  auto r = dispatch(capability_node("n1", "vision.ocr.extract"), js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CapabilityStepError{"vision_input_invalid", "no image"}));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "failed");
  EXPECT_EQ(all[0].output.at("errorCode"), "vision_input_invalid");

  // The same holds for a local capability refused before its own records.
  auto http = capability_node("n2", "http.request");
  auto refused = dispatch(http, js("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "http_request_requires_approval");
  EXPECT_EQ(runs().front().status, "failed");
}

TEST_F(DispatcherTest, ApprovedWritesCarryTheirIntent) {
  auto node = capability_node("n1", "data.aggregate");
  node.policy.requires_approval = true;
  approvals_.push_back({.run_id = run_.id,
                        .node_id = "n1",
                        .decision = "approve",
                        .operator_name = "op",
                        .created_at = "2026-01-01T00:00:00+00:00"});
  auto r = dispatch(node, js(R"({"x":1})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output.at("writeIntent").at("confirmation"), "workflow:run-1:n1");
  EXPECT_EQ(runs().front().input.at("writeIntent").at("approval").at("operator"), "op");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities

namespace nuvra::domain::workflow_capabilities {
namespace {

TEST_F(DispatcherTest, EngineAttemptsGoThroughTheDispatcher) {
  workflow::WorkflowRunDetail detail;
  detail.run = run_;
  auto node = capability_node("n9", "http.respond");
  const auto input = js(R"({"reply":"ok"})");
  auto done = execute_capability_node(services_, {detail, node, input, "run-1:n9:1", 1});
  ASSERT_TRUE(done.output) << done.failure->message;
  EXPECT_EQ(done.output->at("result").at("body"), "ok");
  auto refused = execute_capability_node(
      services_, {detail, capability_node("n9", "code.run"), input, "run-1:n9:2", 2});
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, "code_run_blocked");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
