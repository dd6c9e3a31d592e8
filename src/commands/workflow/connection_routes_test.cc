// Bound connection and channel nodes: the refusals in their order, the grant pin, the text of
// a channel send and the receipt a write needs.
#include "commands/workflow/connection_routes.h"

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace svc = domain::connectors::service;
using caps::testing::capability_node;
using caps::testing::js;

ProjectedConnectionOperation action_operation() {
  ProjectedConnectionOperation op;
  op.source_kind = "connection_action";
  op.instance_id = "inst-1";
  op.source_capability_id = "sheet.row.write";
  op.grant_id = "grant-1";
  op.ready = true;
  op.mapped_capability_id = "sheet.row.write";
  op.write = true;
  op.approved_resource = "res-1";
  op.connector_id = "sheets";
  op.connection_instance_id = "inst-1";
  op.action_id = "sheet.row.write";
  op.risk_level = "high";
  op.evidence_ref = "connection-action:inst-1:sheet.row.write";
  return op;
}

ProjectedConnectionOperation channel_operation() {
  ProjectedConnectionOperation op = action_operation();
  op.source_kind = "channel_operation";
  op.source_capability_id = "message.send";
  op.mapped_capability_id = "message.send";
  op.approved_resource.reset();
  op.channel_id = "chan-1";
  op.action_id = "message.send";
  return op;
}

domain::workflow::WorkflowNode bound_node(std::string capability, std::string_view binding) {
  auto node = capability_node("c", std::move(capability));
  node.metadata = bj::object{{"connectionWorkflowProjection", js(binding)}};
  return node;
}

constexpr std::string_view kActionBinding =
    R"({"sourceKind":"connection_action","instanceId":"inst-1","sourceCapabilityId":)"
    R"("sheet.row.write","grantId":"grant-1","resourceId":"res-1"})";
constexpr std::string_view kChannelBinding =
    R"({"sourceKind":"channel_operation","instanceId":"inst-1","sourceCapabilityId":)"
    R"("message.send","grantId":"grant-1"})";

using ConnectionRouteResult =
    std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError>;

class ConnectionRoutesTest : public caps::testing::CapabilityFixture {
 public:
  void SetUp() override {
    CapabilityFixture::SetUp();
    services_.build_projection = [this]() -> Result<std::vector<ProjectedConnectionOperation>> {
      if (projection_error) return fail(*projection_error);
      return projection;
    };
    services_.run_connection_action =
        [this](svc::ExecuteConnectionCapabilityInput input) -> Result<svc::ConnectorActionResult> {
      ++actions;
      last_action = input;
      return action_result;
    };
    services_.send_channel_message = [this](const ChannelSendRequest& r) {
      ++sends;
      last_send = r;
      return Result<ChannelSendResult>(send_result);
    };
  }
  ConnectionRouteResult call(const domain::workflow::WorkflowNode& node, const bj::value& input) {
    const std::string run = running_capability_run(*node.capability_id);
    const caps::CapabilityCallContext ctx{
        node, run_, approvals_, *node.capability_id, "connection", run, input, db_, {}};
    return run_connection_binding_route(services_, ctx);
  }
  void approve(const std::string& node_id) {
    domain::workflow::WorkflowApprovalRecord a;
    a.run_id = run_.id;
    a.node_id = node_id;
    a.decision = "approve";
    approvals_.push_back(a);
  }

  ConnectionRouteServices services_;
  std::vector<ProjectedConnectionOperation> projection{action_operation(), channel_operation()};
  std::optional<std::string> projection_error;
  svc::ConnectorActionResult action_result;
  ChannelSendResult send_result{"sent", "grant-1", "delivered", js(R"({"messageId":"m1"})"),
                                js(R"("audit-1")")};
  int actions = 0, sends = 0;
  svc::ExecuteConnectionCapabilityInput last_action;
  ChannelSendRequest last_send;
};

TEST_F(ConnectionRoutesTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::string capability;
    std::string binding;
    std::function<void(ConnectionRoutesTest&)> setup;
    caps::CapabilityStepError error;
  };
  const std::string unavailable =
      "The App Connection or Channel operation is no longer configured, granted, and ready. "
      "Refresh the Workflow binding.";
  const Case cases[] = {
      {"no source kind",
       "sheet.row.write",
       R"({"instanceId":"i"})",
       nullptr,
       {"connection_workflow_binding_invalid",
        "Connection Workflow binding is missing sourceKind."}},
      {"no instance",
       "sheet.row.write",
       R"({"sourceKind":"x","instanceId":" "})",
       nullptr,
       {"connection_workflow_binding_invalid",
        "Connection Workflow binding is missing instanceId."}},
      {"no source capability",
       "sheet.row.write",
       R"({"sourceKind":"x","instanceId":"i"})",
       nullptr,
       {"connection_workflow_binding_invalid",
        "Connection Workflow binding is missing sourceCapabilityId."}},
      {"no grant, before any projection",
       "sheet.row.write",
       R"({"sourceKind":"x","instanceId":"i","sourceCapabilityId":"s"})",
       [](auto& t) { t.projection_error = "must not be asked"; },
       {"connection_workflow_binding_invalid",
        "Connection Workflow binding must pin an exact grantId."}},
      {"projection fails",
       "sheet.row.write",
       std::string(kActionBinding),
       [](auto& t) { t.projection_error = "store locked"; },
       {"connection_workflow_projection_failed", "store locked"}},
      {"re-granted",
       "sheet.row.write",
       std::string(kActionBinding),
       [](auto& t) { t.projection[0].grant_id = "grant-2"; },
       {"connection_workflow_capability_unavailable", unavailable}},
      {"not ready",
       "sheet.row.write",
       std::string(kActionBinding),
       [](auto& t) { t.projection[0].ready = false; },
       {"connection_workflow_capability_unavailable",
        "The connection operation no longer satisfies the Workflow execution contract."}},
      {"other capability",
       "sheet.row.read",
       std::string(kActionBinding),
       nullptr,
       {"connection_workflow_capability_unavailable",
        "The connection operation no longer satisfies the Workflow execution contract."}},
      {"resource moved",
       "sheet.row.write",
       std::string(kActionBinding),
       [](auto& t) { t.projection[0].approved_resource = "res-9"; },
       {"connection_workflow_binding_invalid",
        "Connection Workflow write binding no longer matches its approved resource."}},
      {"approval",
       "sheet.row.write",
       std::string(kActionBinding),
       [](auto& t) { t.projection[0].requires_approval = true; },
       {"connection_workflow_approval_required",
        "The live connection capability requires an approved Workflow action."}},
      {"no channel id",
       "message.send",
       std::string(kChannelBinding),
       [](auto& t) { t.projection[1].channel_id = " "; },
       {"channel_workflow_binding_invalid", "Channel Workflow binding is missing channelId."}},
      {"no channel text",
       "message.send",
       std::string(kChannelBinding),
       nullptr,
       {"channel_workflow_input_invalid",
        "Channel Workflow message send requires non-empty text."}},
  };
  for (const auto& c : cases) {
    projection = {action_operation(), channel_operation()};
    projection_error.reset();
    if (c.setup) c.setup(*this);
    auto done = call(bound_node(c.capability, c.binding), js(R"({"text":"  "})"));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
  }
  EXPECT_EQ(actions + sends, 0);
  // A channel send with text still needs the node's approval.
  auto unapproved = call(bound_node("message.send", kChannelBinding), js(R"({"content":"hi"})"));
  EXPECT_EQ(unapproved.error(), (caps::CapabilityStepError{
                                    "channel_workflow_approval_missing",
                                    "Channel message send requires an approved Workflow action."}));
  EXPECT_EQ(sends, 0);
}

TEST_F(ConnectionRoutesTest, ChannelSendTakesTheFirstTextAndKeepsTheGrant) {
  approve("c");
  const std::pair<std::string_view, std::string_view> texts[] = {
      {R"({"content":" from content ","body":""})", "from content"},
      {R"({"body":"b","content":"c"})", "b"},
      {R"({"message":"m","text":"t"})", "t"},
  };
  for (const auto& [input, expected] : texts) {
    auto done = call(bound_node("message.send", kChannelBinding), js(input));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(last_send.text, expected);
  }
  EXPECT_EQ(last_send.channel_id, "chan-1");
  EXPECT_EQ(last_send.write_intent.at("approvalRecordId"), "workflow:run-1:c");
  // What the connection runner's write gate asks of a send, from the node's approval.
  EXPECT_EQ(last_send.write_intent.at("reason"), last_send.write_intent.at("writeIntent"));
  EXPECT_EQ(last_send.write_intent.at("confirmed"), true);
  EXPECT_EQ(last_send.write_intent.at("riskAccepted"), true);
  EXPECT_EQ(last_send.write_intent.at("approval"),
            js(R"({"status":"approved","approvalId":"workflow:run-1:c"})"));
  auto done = call(bound_node("message.send", kChannelBinding), js(R"({"text":"x"})"));
  EXPECT_EQ(done->output.at("redaction").at("secretValuesIncluded"), false);

  send_result.grant_id = "grant-2";
  auto moved = call(bound_node("message.send", kChannelBinding), js(R"({"text":"x"})"));
  EXPECT_EQ(moved.error(),
            (caps::CapabilityStepError{"connection_workflow_grant_changed",
                                       "The Channel grant changed before dispatch completed."}));
  send_result = {"blocked", "grant-1", "quiet hours", nullptr, nullptr};
  auto blocked = call(bound_node("message.send", kChannelBinding), js(R"({"text":"x"})"));
  EXPECT_EQ(blocked.error(),
            (caps::CapabilityStepError{"channel_runtime_send_blocked", "quiet hours"}));
}

TEST_F(ConnectionRoutesTest, ActionsUnderThePinnedGrant) {
  action_result.status = "succeeded";
  action_result.message = "row written";
  action_result.route.grant.id = "grant-1";
  action_result.output_json = js(R"({"rows":1,"token":"secret-token"})");
  const auto node = bound_node("sheet.row.write", kActionBinding);

  // A good answer without the runner's receipt is no proof of the write.
  auto unproven = call(node, js(R"({"row":[1]})"));
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().code, "action_completion_contract_missing");
  EXPECT_EQ(last_action.invocation_context->required_grant_id, "grant-1");
  EXPECT_EQ(last_action.invocation_context->caller, svc::ConnectionActionCaller::kWorkflow);
  EXPECT_EQ(last_action.capability_id, "sheet.row.write");

  // The runner's receipt stands beside the details, as the pinned runner writes it.
  action_result.detail_json = js(R"({"actionRunner":{"invocationId":"inv-9","nodeId":"c"},
    "usageEvent":{"id":7},
    "nuvraCompletionEvidence":{"schemaVersion":1,"actionId":"sheet.row.write","routeKind":"api",
      "routeRef":"route-1","invocationRef":"connector_action_invocation:inv-9",
      "target":{"connectorId":"sheets","instanceId":"inst-1","resourceId":"res-1",
        "grantId":"grant-1"},"completionState":"confirmed",
      "verification":{"method":"provider_receipt","status":"confirmed","evidenceRefs":[]},
      "remoteRefs":["r1"],"summary":"wrote 1 row"}})");
  auto proven = call(node, js(R"({"row":[1]})"));
  ASSERT_TRUE(proven) << proven.error().code << ": " << proven.error().message;
  const bj::value& receipt = proven->output.at("connectionActionReceipt");
  EXPECT_EQ(receipt.at("invocationId"), bj::value("inv-9"));
  EXPECT_EQ(receipt.at("usageEventId"), bj::value(7));
  action_result.detail_json = nullptr;

  action_result.route.grant.id = "grant-2";
  auto moved = call(node, js("{}"));
  EXPECT_EQ(moved.error(),
            (caps::CapabilityStepError{"connection_workflow_grant_changed",
                                       "The App Connection grant changed before dispatch "
                                       "completed."}));
  action_result.route.grant.id = "grant-1";
  action_result.status = "queued";
  auto incomplete = call(node, js("{}"));
  EXPECT_EQ(incomplete.error(),
            (caps::CapabilityStepError{"connection_workflow_execution_incomplete",
                                       "The App Connection action did not complete successfully: "
                                       "row written"}));

  // A read completes on its status alone; its output is redacted.
  projection[0].write = false;
  action_result.status = "completed";
  auto read = call(node, js("{}"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->output.at("result"), js(R"({"rows":1})"));
  EXPECT_EQ(read->output.at("connection").at("grantId"), "grant-1");
  EXPECT_FALSE(read->output.as_object().contains("connectionActionReceipt"));
  EXPECT_EQ(last_action.input_json, js("{}")) << "only a browser action names its run";

  // A bound browser action carries the run it acts for, in place of any flow run of its own.
  projection[0].action_id = "browser.observe";
  auto browsed = call(node, js(R"({"url":"https://example.com","flowRunId":"other"})"));
  ASSERT_TRUE(browsed) << browsed.error().message;
  EXPECT_EQ(last_action.input_json,
            (bj::value{{"url", "https://example.com"}, {"workflowRunId", run_.id}}));
}

// A model connection's bound image generation keeps its image as the node's artifact, under the
// node's artifact contract; another connector's answer of the same shape is no artifact.
TEST_F(ConnectionRoutesTest, ABoundImageGenerationKeepsItsImage) {
  projection[0].write = false;
  projection[0].connector_id = "ai-providers";
  projection[0].action_id = "image.generate";
  action_result.status = "completed";
  action_result.route.grant.id = "grant-1";
  action_result.output_json =
      js(R"({"mediaArtifact":{"id":"img-1","kind":"image","localPath":"/tmp/a.png"}})");
  auto node = bound_node("sheet.row.write", kActionBinding);
  node.metadata.as_object()["artifact_contract_id"] = "hero_image";
  auto made = call(node, js("{}"));
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->artifacts.size(), 1u);
  EXPECT_EQ(made->artifacts[0], js(R"({"id":"img-1","kind":"image","localPath":"/tmp/a.png",)"
                                   R"("contractId":"hero_image"})"));
  projection[0].connector_id = "sheets";
  auto other = call(node, js("{}"));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->artifacts.empty());
}

// A "connection" family node without a binding runs on the planner's route.
TEST_F(ConnectionRoutesTest, PlannedConnectionRoute) {
  domain::connectors::records::ResolvedConnectionRoute route;
  route.route_id = "route-a";
  route.connector_id = "search";
  route.instance.id = "inst-9";
  route.grant.id = "grant-9";
  std::optional<std::string> planner_error;
  services_.resolve_route = [&](const svc::ExecuteConnectionCapabilityInput&)
      -> Result<domain::connectors::records::ResolvedConnectionRoute> {
    if (planner_error) return fail(*planner_error);
    return route;
  };
  auto run_family = [&](domain::workflow::WorkflowNode node, std::string family) {
    const std::string run = running_capability_run(*node.capability_id);
    const caps::CapabilityCallContext ctx{
        node, run_, approvals_, *node.capability_id, family, run, js(R"({"q":"x"})"), db_, {}};
    return std::pair(run_connection_family_route(services_, ctx), run);
  };
  auto node = capability_node("s", "web.search");

  planner_error = "no route for web.search";
  auto [failed, failed_run] = run_family(node, "connection");
  EXPECT_EQ(failed.error(),
            (caps::CapabilityStepError{"connection_route_failed", "no route for web.search"}));
  EXPECT_EQ(stored(failed_run).status, "failed");
  planner_error.reset();

  node.route_id = "route-b";
  auto [mismatch, mismatch_run] = run_family(node, "connection");
  EXPECT_EQ(mismatch.error(),
            (caps::CapabilityStepError{"connection_route_mismatch",
                                       "resolved route route-a does not match pinned route "
                                       "route-b"}));
  EXPECT_EQ(stored(mismatch_run).output.at("pinnedRouteId"), "route-b");
  EXPECT_EQ(actions, 0);
  node.route_id = "route-a";

  action_result.status = "ready";
  action_result.route = route;
  action_result.output_json = js(R"({"id":"art-1","localPath":"/tmp/a","apiKey":"k"})");
  auto [done, done_run] = run_family(node, "connection");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(last_action.target_instance_id, "inst-9");
  EXPECT_EQ(last_action.invocation_context->required_grant_id, "grant-9");
  EXPECT_TRUE(done->recorded);
  EXPECT_EQ(done->log, "capability web.search executed through connection route");
  EXPECT_EQ(done->output.at("artifactId"), "art-1");
  EXPECT_FALSE(done->output.at("output").as_object().contains("apiKey"));
  EXPECT_EQ(done->artifacts.back().at("kind"), "capabilityRun");
  EXPECT_EQ(stored(done_run).status, "succeeded");

  // An acting capability needs the runner's receipt.
  auto send = capability_node("m", "message.send");
  action_result.status = "sent";
  auto [unproven, unproven_run] = run_family(send, "connection");
  EXPECT_EQ(unproven.error().code, "action_completion_contract_missing");

  services_.run_connection_action =
      [](svc::ExecuteConnectionCapabilityInput) -> Result<svc::ConnectorActionResult> {
    return fail("provider down");
  };
  auto [broke, broke_run] = run_family(node, "connection");
  EXPECT_EQ(broke.error(),
            (caps::CapabilityStepError{"connection_execute_failed", "provider down"}));
  EXPECT_EQ(stored(broke_run).output.at("route").at("routeId"), "route-a");
}

}  // namespace
}  // namespace nuvra::commands::workflow
