#include "domain/workflow_capabilities/computer_gui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "domain/workflow_capabilities/desktop_handle.h"
#include "invoke/app_handle.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace json = boost::json;
using testing::js;

workflow::WorkflowApprovalRecord approval(std::string decision, std::string at) {
  workflow::WorkflowApprovalRecord r;
  r.run_id = "runA";
  r.node_id = "nodeB";
  r.decision = std::move(decision);
  r.operator_name = "ops";
  r.created_at = std::move(at);
  return r;
}

struct GuiContractCase {
  std::string name;
  std::vector<workflow::WorkflowApprovalRecord> approvals;
  std::string request;
  std::string code;  // empty: admitted
};

class GuiContractTest : public ::testing::TestWithParam<GuiContractCase> {};

TEST_P(GuiContractTest, AdmitsOrRefusesInOrder) {
  const auto& c = GetParam();
  workflow::WorkflowRun run;
  run.id = "runA";
  run.workflow_id = "wf";
  const auto node = testing::capability_node("nodeB", "computer.gui.operate");
  auto plan = check_computer_gui_request_contract(node, run, c.approvals, js(c.request));
  if (c.code.empty()) {
    ASSERT_TRUE(plan) << plan.error().code;
  } else {
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, c.code);
  }
}

const std::vector<workflow::WorkflowApprovalRecord> kApproved{approval("Approve", "t1")};
const std::string kTarget = R"("targetApp":{"appName":"Probe"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, GuiContractTest,
    ::testing::Values(
        GuiContractCase{"NoApproval", {}, "{" + kTarget + "}", "computer_gui_approval_required"},
        GuiContractCase{"NewestRejected",
                        {approval("approve", "t1"), approval("reject", "t2")},
                        "{" + kTarget + "}",
                        "computer_gui_approval_required"},
        GuiContractCase{"DefaultInspect", kApproved, "{" + kTarget + "}", ""},
        GuiContractCase{"CapitalKind", kApproved, R"({"recipeKind":"GUI_COMPOSE",)" + kTarget + "}",
                        "computer_gui_recipe_not_ready"},
        GuiContractCase{"ComposeWithoutAction", kApproved,
                        R"({"recipeKind":"gui_compose",)" + kTarget + "}",
                        "computer_gui_action_required"},
        GuiContractCase{
            "RoleLocator", kApproved,
            R"({"recipe_kind":"gui_compose","action":{"kind":"set_value","locator":{"kind":"role","value":"x"},"value":"v"},)" +
                kTarget + "}",
            "computer_gui_action_invalid"},
        GuiContractCase{
            "NumberValue", kApproved,
            R"({"recipeKind":"gui_compose","action":{"kind":"set_value","locator":{"kind":"label","value":"x"},"value":3},)" +
                kTarget + "}",
            "computer_gui_action_invalid"},
        GuiContractCase{"WindowTitleOnly", kApproved, R"({"targetApp":{"windowTitle":"W"}})",
                        "computer_gui_target_required"},
        GuiContractCase{"BlankAppNameDoesNotFallBack", kApproved,
                        R"({"targetApp":{"appName":" ","app_name":"Probe"}})",
                        "computer_gui_target_required"},
        GuiContractCase{"TargetNotObject", kApproved, R"({"targetApp":"Probe"})",
                        "computer_gui_target_required"},
        GuiContractCase{"SnakeBundleOnly", kApproved, R"({"target_app":{"bundle_id":"org.x"}})",
                        ""}),
    [](const auto& info) { return info.param.name; });

TEST(GuiContract, ComposePlanCarriesTrimmedLocatorIdsAndParameters) {
  workflow::WorkflowRun run;
  run.id = "runA";
  run.workflow_id = "wf";
  const auto node = testing::capability_node("nodeB", "computer.gui.operate");
  auto plan = check_computer_gui_request_contract(
      node, run, kApproved,
      js(R"({"recipeKind":"gui_compose","action":{"kind":"set_value","locator":{"kind":"label","value":"  Name "},"value":""},"targetApp":{"appName":" Probe ","windowTitle":"Probe Form"}})"));
  ASSERT_TRUE(plan) << plan.error().code;
  EXPECT_EQ(plan->set_value->locator_value, "Name");
  EXPECT_EQ(plan->set_value->value, "");
  EXPECT_EQ(plan->open_request.request_id, "workflow-runA-nodeB-open");
  EXPECT_EQ(plan->observe_request.request_id, "workflow-runA-nodeB-observe");
  EXPECT_EQ(
      json::serialize(plan->open_request.input),
      R"({"appName":"Probe","bundleId":null,"reason":"Workflow approved target application inspection","windowTitle":"Probe Form"})");
  EXPECT_EQ(
      json::serialize(plan->observe_request.input),
      R"({"appName":"Probe","bundleId":null,"includeRelatedWindows":false,"readWithoutSessionSignature":true,"skipScreenshotEvidence":true,"windowTitle":"Probe Form"})");
  ASSERT_TRUE(plan->observe_request.approval);
  EXPECT_EQ(plan->observe_request.approval->approval_ref, "workflow:runA:nodeB:t1");
  ASSERT_TRUE(plan->observe_request.interaction_boundary);
  EXPECT_TRUE(plan->observe_request.interaction_boundary->locked);
  EXPECT_FALSE(plan->observe_request.interaction_boundary->rect);
  EXPECT_EQ(plan->observe_request.caller, "workflow");
}

TEST(ComputerUseEnvelope, CopiesTheContextWithoutOptionalParts) {
  workflow::WorkflowRun run;
  run.id = "r";
  run.workflow_id = "w";
  const auto node = testing::capability_node("n", "computer.gui.operate");
  const auto env = build_workflow_computer_use_envelope({run, node, {}, {}, {}}, "id",
                                                        "computer.app.open", json::object{});
  EXPECT_EQ(env.mode, "desktop");
  EXPECT_EQ(env.caller, "workflow");
  EXPECT_FALSE(env.confirmation);
  EXPECT_FALSE(env.interaction_boundary);
  EXPECT_FALSE(env.project_id);
  EXPECT_FALSE(env.company_id);
  EXPECT_EQ(env.workflow_id, "w");
  EXPECT_EQ(env.workflow_node_id, "n");
}

TEST(GuiReceipts, WritesNullsPoliciesAndOnlyATrueAlreadySatisfied) {
  ComputerUseActionReceipt r;
  r.action = "computer.app.open";
  r.public_summary = "ok";
  r.created_at = "t";
  r.policy.sensitivity = ReceiptDataPolicy::Sensitivity::kSecretRisk;
  r.policy.artifact_policy = ReceiptDataPolicy::ArtifactPolicy::kPromoteOnWorkflowOutput;
  r.policy.cloud_sync_policy = ReceiptDataPolicy::CloudSyncPolicy::kUserOptIn;
  r.policy.share_policy = ReceiptDataPolicy::SharePolicy::kUserOptInAfterPromotion;
  auto j = computer_use_receipt_to_json(r);
  EXPECT_FALSE(j.contains("alreadySatisfied"));
  EXPECT_TRUE(j.at("privateSummary").is_null());
  EXPECT_TRUE(j.at("hitTestPassed").is_null());
  EXPECT_EQ(j.at("delivery"), "not_delivered");
  EXPECT_EQ(
      json::serialize(j.at("policy")),
      R"({"artifactPolicy":"promote_on_workflow_output","cloudSyncPolicy":"user_opt_in","sensitivity":"secret_risk","sharePolicy":"user_opt_in_after_promotion"})");
  r.already_satisfied = true;
  r.delivery = ReceiptDelivery::kDeliveredUnverified;
  j = computer_use_receipt_to_json(r);
  EXPECT_EQ(j.at("alreadySatisfied"), true);
  EXPECT_EQ(j.at("delivery"), "delivered_unverified");

  ComputerUseActionTarget t;
  t.url = "https://example.test/";
  EXPECT_EQ(
      json::serialize(gui_action_target_to_json(t)),
      R"({"appName":null,"bundleId":null,"windowTitle":null,"url":"https://example.test/","filePathLabel":null})");
}

TEST(GuiReadback, MatchesOnlyTheSummaryTheObservationWouldReport) {
  struct Case {
    std::string value;
    std::optional<std::string> summary;
    bool matches;
  };
  const std::vector<Case> cases{
      {"hello", "hello", true},
      {"hello", "hellO", false},
      {std::string(20, 'a'), "text_length:20", true},
      {std::string(20, 'a'), std::string(16, 'a'), false},
      {"my password is x", "redacted", true},
      {"my password is x", "my password is x", false},
      {"Bearer abc", "redacted", true},  // compared lower-cased
      {"bearerabc", "bearerabc", true},  // without the space it is no credential
      {"", std::nullopt, true},
      {"", "", false},
      {"ééééééééééééééééé", "text_length:17", true},  // characters, not bytes
      {"éééééééééééééééé", "éééééééééééééééé", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readback_matches_value(c.value, c.summary), c.matches)
        << c.value << " / " << c.summary.value_or("<none>");
}

AppStateElementResult gui_element(std::string id, std::string role,
                                  std::optional<std::string> label, bool enabled,
                                  std::vector<std::string> actions = {},
                                  std::optional<std::string> summary = std::nullopt) {
  AppStateElementResult e;
  e.element_id = std::move(id);
  e.role = std::move(role);
  e.label = std::move(label);
  e.enabled = enabled;
  e.actions = std::move(actions);
  e.value_summary = std::move(summary);
  return e;
}

TEST(GuiTarget, CountsEnabledEditableMatchesThroughTheTree) {
  const GuiSetValueAction by_name{"label", "Name", "x"};
  AppStateResult state;
  auto panel = gui_element("e0", "panel", "Name", true);  // a matching label that takes no text
  panel.children.push_back(gui_element("e0.0", "AXTextField", "Name", true));
  panel.children.push_back(gui_element("e0.1", "text field", "Name", false));  // disabled
  state.elements.push_back(panel);
  auto one = find_unique_editable_target(state, by_name);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "e0.0");

  state.elements.push_back(gui_element("e1", "push button", "Name", true, {"set_value"}));
  auto two = find_unique_editable_target(state, by_name);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, "computer_gui_target_not_unique");
  EXPECT_EQ(two.error().message, "Expected one editable target, found 2");

  auto none = find_unique_editable_target(state, {"identifier", "Name", "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Expected one editable target, found 0");
}

// A computer-use service that answers from a script and records what it was asked.
class FakeComputerUse : public ComputerUseCalls {
 public:
  std::expected<ComputerUseResult, std::string> open_target(
      const ComputerUseRequestEnvelope& r) const override {
    calls.push_back(r.request_id);
    return open;
  }
  std::expected<ComputerUseResult, std::string> observe_app_state(
      const ComputerUseRequestEnvelope& r) const override {
    calls.push_back(r.request_id);
    if (r.request_id.ends_with("-after-action")) return after;
    return observe;
  }
  std::expected<ComputerUseResult, std::string> set_element_value(
      const ComputerUseSession& session, const ComputerUseRequestEnvelope& r) const override {
    calls.push_back(r.request_id);
    set_session = session.id;
    set_input = r.input;
    if (set_throws) throw std::runtime_error("driver crashed");
    return set;
  }

  static ComputerUseResult ok() {
    ComputerUseResult r;
    r.success = true;
    r.receipt = ComputerUseActionReceipt{};
    r.receipt->public_summary = "done";
    return r;
  }
  static ComputerUseResult with_state(std::optional<std::string> summary,
                                      AppStateFrameResult frame = {0, 0, 400, 300}) {
    AppStateResult s;
    s.state_id = "s1";
    s.window_signature = "sig";
    s.process_id = 42;
    s.window_frame = frame;
    s.elements.push_back(
        gui_element("e0", "text", "Name", true, {"set_value"}, std::move(summary)));
    auto r = ok();
    r.app_state = app_state_to_json(s);
    return r;
  }

  std::expected<ComputerUseResult, std::string> open = ok();
  std::expected<ComputerUseResult, std::string> observe = with_state(std::nullopt);
  std::expected<ComputerUseResult, std::string> set = ok();
  std::expected<ComputerUseResult, std::string> after = with_state("Ada");
  bool set_throws = false;
  mutable std::vector<std::string> calls;
  mutable std::string set_session;
  mutable json::value set_input;
};

class GuiStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_computer_use_calls(&fake_);
    register_workflow_desktop_handle(std::make_shared<invoke::RecordingAppHandle>());
    run_.id = "runA";
    run_.workflow_id = "wf";
  }
  void TearDown() override {
    install_computer_use_calls(nullptr);
    register_workflow_desktop_handle(nullptr);
    (void)end_computer_use_session(std::nullopt, std::nullopt);
  }
  ComputerGuiOperatePlan plan(std::string recipe = "gui_compose", std::string value = "Ada") {
    const auto node = testing::capability_node("nodeB", "computer.gui.operate");
    json::object request{{"recipeKind", recipe}, {"targetApp", json::object{{"appName", "Probe"}}}};
    if (recipe == "gui_compose")
      request["action"] =
          json::object{{"kind", "set_value"},
                       {"locator", json::object{{"kind", "label"}, {"value", "Name"}}},
                       {"value", value}};
    auto p = check_computer_gui_request_contract(node, run_, kApproved, request);
    EXPECT_TRUE(p);
    return *p;
  }
  FakeComputerUse fake_;
  workflow::WorkflowRun run_;
};

TEST_F(GuiStageTest, InspectNeedsNoSessionAndNoDesktop) {
  register_workflow_desktop_handle(nullptr);
  auto outcome = run_computer_gui_stage(plan("app_inspect"));
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_FALSE(outcome->set_value);
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"workflow-runA-nodeB-open", "workflow-runA-nodeB-observe"}));
}

TEST_F(GuiStageTest, ComposeTypesInsideOneSessionAndEndsIt) {
  auto outcome = run_computer_gui_stage(plan());
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"workflow-runA-nodeB-open", "workflow-runA-nodeB-observe",
                                      "workflow-runA-nodeB-observe-before-action",
                                      "workflow-runA-nodeB-observe-set-value",
                                      "workflow-runA-nodeB-observe-after-action"}));
  EXPECT_EQ(fake_.set_session, "workflow-runA-nodeB-observe-gui");
  EXPECT_EQ(json::serialize(fake_.set_input),
            R"({"elementId":"e0","expectedWindowSignature":"sig","stateId":"s1","value":"Ada"})");
  EXPECT_FALSE(active_computer_use_session());
}

struct StageFault {
  std::string name;
  std::function<void(FakeComputerUse&)> arrange;
  std::string code;
};

class GuiStageFaultTest : public GuiStageTest, public ::testing::WithParamInterface<StageFault> {};

TEST_P(GuiStageFaultTest, FailsWithItsCodeAndNeverLeavesASession) {
  GetParam().arrange(fake_);
  auto outcome = run_computer_gui_stage(plan());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, GetParam().code) << outcome.error().message;
  EXPECT_FALSE(active_computer_use_session());
}

ComputerUseResult failed(std::string code) {
  ComputerUseResult r;
  r.error = ComputerUseFailure{std::move(code), "no"};
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuiStageFaultTest,
    ::testing::Values(
        StageFault{"OpenError", [](auto& f) { f.open = std::unexpected(std::string("pipe")); },
                   "computer_gui_open_failed"},
        StageFault{"HeadlessOpen", [](auto& f) { f.open = failed("display_unavailable"); },
                   "computer_gui_open_display_unavailable"},
        StageFault{"BlockerCode",
                   [](auto& f) {
                     auto r = FakeComputerUse::ok();
                     r.success = false;
                     r.receipt->blocker_code = "window_hidden";
                     f.observe = r;
                   },
                   "computer_gui_observe_window_hidden"},
        StageFault{"NoState", [](auto& f) { f.observe = FakeComputerUse::ok(); },
                   "computer_gui_state_missing"},
        StageFault{"BadState",
                   [](auto& f) {
                     auto r = FakeComputerUse::ok();
                     r.app_state = json::object{{"stateId", 3}};
                     f.observe = r;
                   },
                   "computer_gui_state_invalid"},
        StageFault{"NarrowFrame",
                   [](auto& f) {
                     f.observe = FakeComputerUse::with_state({}, {0, 0, 79.5, 300});
                   },
                   "computer_gui_target_rect_invalid"},
        StageFault{"ShortFrame",
                   [](auto& f) {
                     f.observe = FakeComputerUse::with_state({}, {0, 0, 400, 59});
                   },
                   "computer_gui_target_rect_invalid"},
        StageFault{"NaNFrame",
                   [](auto& f) {
                     f.observe = FakeComputerUse::with_state(
                         {}, {std::numeric_limits<double>::quiet_NaN(), 0, 400, 300});
                   },
                   "computer_gui_target_rect_invalid"},
        StageFault{"SetRefused", [](auto& f) { f.set = failed("element_gone"); },
                   "computer_gui_set_value_element_gone"},
        StageFault{"SetThrows", [](auto& f) { f.set_throws = true; },
                   "computer_gui_execution_failed"},
        StageFault{"VerifyError", [](auto& f) { f.after = std::unexpected(std::string("x")); },
                   "computer_gui_verify_failed"},
        StageFault{"VerifyNoState", [](auto& f) { f.after = FakeComputerUse::ok(); },
                   "computer_gui_verify_missing"},
        StageFault{"ReadbackDiffers", [](auto& f) { f.after = FakeComputerUse::with_state("Bob"); },
                   "computer_gui_readback_mismatch"},
        StageFault{"ReadbackTwice",
                   [](auto& f) {
                     auto r = FakeComputerUse::with_state("Ada");
                     auto state = *decode_app_state(*r.app_state);
                     state.elements.push_back(
                         gui_element("e0", "label", std::nullopt, true, {}, "Ada"));
                     r.app_state = app_state_to_json(state);
                     f.after = r;
                   },
                   "computer_gui_readback_mismatch"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GuiStageTest, RefusesWhileAnotherSessionIsActiveAndLeavesItRunning) {
  ComputerUseInteractionBoundary b;
  b.rect = ComputerUseBoundaryRect{0, 0, 100, 100};
  ASSERT_TRUE(start_computer_use_session("someone-else", b));
  auto outcome = run_computer_gui_stage(plan());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "computer_gui_session_busy");
  // Ending with another's id is no error and leaves it standing.
  auto other = end_computer_use_session("workflow-runA-nodeB-observe-gui", "x");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->id, "someone-else");
  EXPECT_TRUE(active_computer_use_session());
}

TEST_F(GuiStageTest, ComposeOutsideTheDesktopIsRefusedBeforeAnySession) {
  register_workflow_desktop_handle(nullptr);
  auto outcome = run_computer_gui_stage(plan());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "computer_gui_desktop_unavailable");
  EXPECT_EQ(fake_.calls.size(), 2u);
}

TEST_F(GuiStageTest, SecretsAndLongTextsAreVerifiedBySummaryOnly) {
  fake_.after = FakeComputerUse::with_state("redacted");
  EXPECT_TRUE(run_computer_gui_stage(plan("gui_compose", "my password: hunter2")));
  fake_.after = FakeComputerUse::with_state("text_length:20");
  EXPECT_TRUE(run_computer_gui_stage(plan("gui_compose", std::string(20, 'z'))));
  fake_.after = FakeComputerUse::with_state(std::nullopt);
  EXPECT_TRUE(run_computer_gui_stage(plan("gui_compose", "")));
}

class GuiRouteTest : public testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    install_computer_use_calls(&fake_);
    register_workflow_desktop_handle(std::make_shared<invoke::RecordingAppHandle>());
  }
  void TearDown() override {
    install_computer_use_calls(nullptr);
    register_workflow_desktop_handle(nullptr);
    CapabilityFixture::TearDown();
  }
  FakeComputerUse fake_;
};

TEST_F(GuiRouteTest, OutputIsRedactedAndCarriesTimelineAndReceipts) {
  auto node = testing::capability_node("nodeB", "computer.gui.operate");
  approvals_.push_back(approval("approve", "t1"));
  const auto input = js(
      R"({"recipeKind":"gui_compose","action":{"kind":"set_value","locator":{"kind":"label","value":"Name"},"value":"Ada"},"targetApp":{"appName":"Probe"}})");
  const std::string run_id = running_capability_run("computer.gui.operate");
  CapabilityCallContext ctx{node,  run_, approvals_, "computer.gui.operate", "computer", run_id,
                            input, db_,  {}};
  auto out = run_computer_gui_capability(ctx);
  ASSERT_TRUE(out) << out.error().code;
  EXPECT_EQ(out->resolved_capability_id, "nuvra.workflow.computer.gui.operate");
  const auto& o = out->output.as_object();
  EXPECT_EQ(o.at("recipeKind"), "nuvra.workflow.computer.gui.operate");
  EXPECT_EQ(o.at("capabilityRunId").as_string(), run_id);
  EXPECT_EQ(json::serialize(o.at("action")), R"({"kind":"set_value","verified":true})");
  EXPECT_EQ(o.at("observation").at("elementCount"), 1);
  EXPECT_EQ(o.at("observation").at("windowSignature"), "sig");
  EXPECT_EQ(o.at("timeline").as_array().size(), 3u);
  EXPECT_EQ(o.at("timeline").at(2).at("stage"), "verify");
  EXPECT_EQ(o.at("receipts").as_array().size(), 4u);
  EXPECT_EQ(o.at("actionRouteDecision").at("routeRef"), "nuvra.workflow.computer.gui.operate");
  EXPECT_EQ(o.at("redaction").at("rawAxReturned"), false);
  // The typed value and the element tree stay out of the output.
  const std::string text = json::serialize(out->output);
  EXPECT_EQ(text.find("Ada"), std::string::npos);
  EXPECT_EQ(text.find("elements"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
