// The request evaluation: each reason with its neighbours in order, the decision rules, the
// prompt, the report's JSON form, and the window-local coordinate conversions.
#include "domain/workflow_capabilities/computer_use_evaluation.h"

#include <atomic>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/computer_use/authorized_apps.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace json = boost::json;

using P = ComputerUseSystemPermission;
using CP = ComputerUseConfirmationPolicy;
using D = ComputerUseDecision;

json::value ready_desktop() {
  return json::parse(R"({"driver":{"inputDesktop":{"available":true,"isDefault":true}}})");
}

class ComputerUseEvaluationTest : public ::nuvra::testing::TestEnvironment {
 protected:
  void TearDown() override { (void)end_computer_use_session(std::nullopt, "test"); }
  ComputerUseRequestEnvelope request(std::string capability, json::value input = json::object{}) {
    ComputerUseRequestEnvelope r;
    r.request_id = "req-1";
    r.capability_id = std::move(capability);
    r.caller = "chat";
    r.input = std::move(input);
    return r;
  }
  static ComputerUseInteractionBoundary target_app(std::string app) {
    ComputerUseInteractionBoundary b;
    b.session_id = "s1";
    b.mode = "target_app";
    b.app_name = std::move(app);
    b.locked = b.user_visible = true;
    b.rect = ComputerUseBoundaryRect{10, 20, 300, 200};
    return b;
  }
  ComputerUsePolicyDecision evaluate(const ComputerUseRequestEnvelope& r,
                                     std::optional<json::value> reply = ready_desktop()) {
    return evaluate_computer_use_request(r, [this, reply] {
      ++probes_;
      return reply;
    });
  }
  static std::vector<std::string> codes(const ComputerUsePolicyDecision& d) {
    std::vector<std::string> out;
    for (const auto& r : d.reasons) out.push_back(r.code);
    return out;
  }
  static ComputerUseConfirmation confirmed(bool yes) {
    return ComputerUseConfirmation{.confirmed = yes, .confirmed_by = "user", .confirmed_at = "now"};
  }
  std::atomic<int> probes_{0};
};

TEST_F(ComputerUseEvaluationTest, UnknownCapabilitiesEndTheEvaluation) {
  auto r = request(" computer.screen.melt ");
  r.request_id = "  ";
  const auto d = evaluate(r);
  EXPECT_EQ(d.decision, D::kBlocked);
  EXPECT_EQ(codes(d), std::vector<std::string>{"capability_unknown"});
  EXPECT_EQ(d.capability_id, " computer.screen.melt ");
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(
      to_json_text(d),
      R"({"requestId":"  ","capabilityId":" computer.screen.melt ","decision":"blocked","reasons":[{"code":"capability_unknown","severity":"error","message":"Computer Use capability is not registered."}],"requiredSystemPermissions":[],"missingSystemPermissions":[],"confirmationPrompt":null,"sensitivity":"none","artifactPolicy":"none","cloudSyncPolicy":"never","sharePolicy":"never"})");
}

TEST_F(ComputerUseEvaluationTest, DesktopModeRequestIdAndTheWorkBar) {
  struct Case {
    std::string request_id;
    std::string mode;
    std::optional<json::value> reply;
    std::vector<std::string> codes;
    int probes;
  };
  const std::vector<Case> cases = {
      {"req", "desktop", ready_desktop(), {}, 1},
      {" ", "desktop", ready_desktop(), {"request_id_required"}, 1},
      {"req", "browser", ready_desktop(), {"requires_desktop_mode"}, 0},
      {"req", "cloud", std::nullopt, {"requires_desktop_mode"}, 0},
      {"req", "desktop", std::nullopt, {"windows_work_bar_unavailable"}, 1},
      {"req",
       "desktop",
       json::parse(R"({"driver":{"inputDesktop":{"available":true,"isDefault":false}}})"),
       {"windows_input_desktop_unavailable"},
       1},
      {"req",
       "desktop",
       json::parse(R"({"driver":{"inputDesktop":{"available":true}}})"),
       {"windows_input_desktop_unavailable"},
       1},
      {"req",
       "desktop",
       json::parse(R"({"driver":{"inputDesktop":{"available":"yes","isDefault":true}}})"),
       {"windows_input_desktop_unavailable"},
       1},
  };
  for (const Case& c : cases) {
    probes_ = 0;
    auto r = request("computer.apps.list");
    r.request_id = c.request_id;
    r.mode = c.mode;
    const auto d = evaluate(r, c.reply);
    EXPECT_EQ(codes(d), c.codes) << c.mode << " " << c.request_id;
    EXPECT_EQ(d.decision, c.codes.empty() ? D::kAllowed : D::kBlocked);
    EXPECT_EQ(probes_, c.probes);
  }
}

TEST_F(ComputerUseEvaluationTest, PermissionsConfirmationsAndApprovals) {
  ComputerUseCapabilityDescriptor capture{
      .capability_id = "computer.test.capture",
      .title = "Capture",
      .required_system_permissions = {P::kWindowsDesktopInputControl, P::kWindowsGraphicsCapture,
                                      P::kNone},
      .confirmation_policy = CP::kNone};
  ComputerUseCapabilityDescriptor approve{.capability_id = "computer.test.approve",
                                          .title = "Approve",
                                          .confirmation_policy = CP::kWorkflowApprovalRequired};
  ComputerUseCapabilityDescriptor always = approve;
  always.capability_id = "computer.test.always";
  always.confirmation_policy = CP::kAlways;
  const std::vector<ComputerUseCapabilityDescriptor> catalog = {capture, approve, always};
  auto with_approval = [](bool yes) {
    auto c = confirmed(yes);
    c.approval_record_id = "approval-1";
    return c;
  };
  struct Case {
    std::string capability;
    std::optional<ComputerUseConfirmation> confirmation;
    D decision;
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"computer.test.capture", std::nullopt, D::kNeedsPermission, {"missing_system_permission"}},
      {"computer.test.always", confirmed(false), D::kNeedsConfirmation, {"confirmation_required"}},
      {"computer.test.always", confirmed(true), D::kAllowed, {}},
      {"computer.test.approve", std::nullopt, D::kNeedsWorkflowApproval, {"confirmation_required"}},
      {"computer.test.approve",
       confirmed(true),
       D::kNeedsWorkflowApproval,
       {"confirmation_required"}},
      {"computer.test.approve", with_approval(false), D::kAllowed, {}},
  };
  for (const Case& c : cases) {
    auto r = request(c.capability, json::parse(R"({"path":"C:\\notes.txt"})"));
    r.confirmation = c.confirmation;
    const auto d = evaluate_computer_use_request(
        r, [] { return ready_desktop(); }, catalog);
    EXPECT_EQ(d.decision, c.decision) << c.capability;
    EXPECT_EQ(codes(d), c.codes) << c.capability;
    EXPECT_EQ(d.confirmation_prompt.has_value(), d.has_reason("confirmation_required"));
  }
  auto needs = evaluate_computer_use_request(
      request("computer.test.capture"), [] { return ready_desktop(); }, catalog);
  EXPECT_EQ(needs.missing_system_permissions, std::vector<P>{P::kWindowsGraphicsCapture});
  EXPECT_EQ(needs.required_system_permissions.size(), 3u);
  auto prompt = evaluate_computer_use_request(
                    request("computer.test.approve"), [] { return ready_desktop(); }, catalog)
                    .confirmation_prompt;
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->destructive);
  EXPECT_EQ(prompt->target_summary, "Current desktop context");
}

TEST_F(ComputerUseEvaluationTest, ThePromptSummarisesTheTargetAndTheInput) {
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "é";
  struct Case {
    json::value input;
    std::string target;
    std::optional<std::string> preview;
  };
  const std::vector<Case> cases = {
      {json::object{{"text", long_text}}, "Current desktop context",
       std::string(std::string_view(long_text).substr(0, 320))},
      {json::object{{"path", ""}, {"url", "https://x"}, {"policyId", "nuvra.git.status"}}, "",
       "policyId=nuvra.git.status"},
      {json::object{{"path", 3}, {"url", "https://x"}}, "https://x", std::nullopt},
      {json::array{"text"}, "Current desktop context", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = request("computer.app.open", c.input);
    const auto d = evaluate(r);
    ASSERT_TRUE(d.confirmation_prompt) << json::serialize(c.input);
    EXPECT_EQ(d.decision, D::kNeedsConfirmation);
    EXPECT_EQ(d.confirmation_prompt->title, "Open App");
    EXPECT_EQ(d.confirmation_prompt->target_summary, c.target);
    EXPECT_EQ(d.confirmation_prompt->input_preview, c.preview);
    EXPECT_FALSE(d.confirmation_prompt->destructive);
  }
}

TEST_F(ComputerUseEvaluationTest, BoundariesOfActiveControlAndOfReading) {
  // Active control: three reasons in their order.
  auto click = request(" computer.element.setValue ");
  click.confirmation = confirmed(true);
  ComputerUseInteractionBoundary own = target_app("Nuvra");
  own.locked = false;
  click.interaction_boundary = own;
  auto d = evaluate(click);
  EXPECT_EQ(d.capability_id, "computer.element.set_value");
  EXPECT_EQ(codes(d),
            (std::vector<std::string>{"nuvra_surface_target_blocked",
                                      "interaction_boundary_invalid", "active_session_required"}));
  click.interaction_boundary.reset();
  EXPECT_EQ(codes(evaluate(click)), std::vector<std::string>{"interaction_boundary_required"});

  // The session that holds the boundary lets the same request through.
  click.interaction_boundary = target_app("Notepad");
  EXPECT_EQ(codes(evaluate(click)), std::vector<std::string>{"active_session_required"});
  ASSERT_TRUE(start_computer_use_session("s1", target_app("Notepad")));
  d = evaluate(click);
  EXPECT_EQ(d.decision, D::kAllowed) << to_json_text(d);
  click.interaction_boundary->session_id = "s2";
  EXPECT_EQ(codes(evaluate(click)), std::vector<std::string>{"active_session_required"});

  // Reading: no boundary is fine, an incomplete one is only invalid.
  auto read = request("computer.apps.list");
  EXPECT_TRUE(evaluate(read).reasons.empty());
  auto loose = target_app("Nuvra");
  loose.user_visible = false;
  read.interaction_boundary = loose;
  EXPECT_EQ(codes(evaluate(read)), std::vector<std::string>{"interaction_boundary_invalid"});
  read.interaction_boundary = target_app("Nuvra");
  EXPECT_EQ(codes(evaluate(read)), std::vector<std::string>{"nuvra_surface_target_blocked"});
}

TEST_F(ComputerUseEvaluationTest, AnAuthorizedAppNeedsNoConfirmation) {
  auto activate = request("computer.app.activate", json::object{{"appName", "Notepad"}});
  EXPECT_EQ(evaluate(activate).decision, D::kNeedsConfirmation);
  ::nuvra::testing::write_file(
      computer_use::computer_use_authorized_apps_path(),
      R"({"schemaVersion":1,"apps":[{"appName":"notepad","authorized":true},{"appName":"Paint","bundleId":"windows:pid:77","authorized":true}]})");
  EXPECT_EQ(evaluate(activate).decision, D::kAllowed);
  EXPECT_EQ(evaluate(request("computer.app.activate", json::object{{"app", " NOTEPAD "}})).decision,
            D::kAllowed);
  EXPECT_EQ(
      evaluate(request("computer.app.activate", json::object{{"path", "C:\\x.exe"}})).decision,
      D::kNeedsConfirmation);
  // A process id names an app only together with the app's name.
  auto paint = target_app("Paint");
  paint.bundle_id = "windows:pid:77";
  EXPECT_TRUE(computer_use_target_app_authorized(paint));
  paint.app_name = "Calculator";
  EXPECT_FALSE(computer_use_target_app_authorized(paint));
  EXPECT_FALSE(computer_use_target_app_authorized(ComputerUseInteractionBoundary{}));
}

TEST(ComputerUseBoundaryTest, CompletenessAndTheDesktopProgramsOwnWindows) {
  struct Case {
    std::optional<std::string> mode, app, bundle, title;
    std::optional<ComputerUseBoundaryRect> rect;
    bool complete;
    bool own_window;
  };
  const ComputerUseBoundaryRect good{0, 0, 10, 10}, flat{0, 0, 10, 0};
  const std::vector<Case> cases = {
      {"target_app", "Notepad", {}, {}, {}, true, false},
      {"target_app", "Notepad", "  ", {}, {}, false, false},
      {"target_window", "Nuvra", {}, "Editor", {}, true, true},
      {"target_window", {}, {}, "Nuvra Computer Use Harness", {}, true, false},
      {"target_window", {}, {}, " nuvra computer use harness ", {}, true, false},
      {"target_window", {}, {}, "Nuvra settings", {}, true, true},
      {"target_window", "Notepad", {}, "Nuvra settings", {}, true, false},
      {"target_window", {}, "computer-use-overlay", {}, {}, true, true},
      {"target_rect", {}, {}, {}, good, true, false},
      {"target_rect", {}, {}, {}, flat, false, false},
      {"nuvra_surface", "Nuvra", {}, {}, {}, true, false},
      {"isolated_runtime", {}, {}, {}, {}, true, false},
      {"somewhere", "Notepad", {}, {}, {}, false, false},
      {std::nullopt, "Notepad", {}, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    ComputerUseInteractionBoundary b{.mode = c.mode,
                                     .app_name = c.app,
                                     .bundle_id = c.bundle,
                                     .window_title = c.title,
                                     .rect = c.rect,
                                     .locked = true,
                                     .user_visible = true};
    EXPECT_EQ(boundary_is_locked_and_visible(b), c.complete) << c.mode.value_or("-");
    EXPECT_EQ(boundary_targets_nuvra_surface(b), c.own_window)
        << c.mode.value_or("-") << " " << c.title.value_or("-");
    b.user_visible = false;
    EXPECT_FALSE(boundary_is_locked_and_visible(b));
  }
}

TEST(ComputerUseBoundaryTest, WindowLocalPoints) {
  const std::optional<ComputerUseBoundaryRect> rect = ComputerUseBoundaryRect{100, 200, 50, 40};
  EXPECT_EQ(window_local_point_to_screen(rect, {0, 0}).value(), (ScreenPoint{100, 200}));
  EXPECT_EQ(window_local_point_to_screen(rect, {49.5, 39}).value(), (ScreenPoint{149.5, 239}));
  for (ScreenPoint p : {ScreenPoint{50, 10}, ScreenPoint{-1, 0}, ScreenPoint{0, 40},
                        ScreenPoint{std::nan(""), 1}}) {
    EXPECT_EQ(window_local_point_to_screen(rect, p).error(), "coordinate_out_of_boundary");
  }
  EXPECT_EQ(window_local_point_to_screen(std::nullopt, {0, 0}).error(),
            "coordinate_out_of_boundary");
  EXPECT_FALSE(point_in_boundary_rect(ComputerUseBoundaryRect{0, 0, INFINITY, 5}, 1, 1));
  auto drag = window_local_drag_to_screen(rect, {1, 2}, {3, 4});
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->first, (ScreenPoint{101, 202}));
  EXPECT_EQ(drag->second, (ScreenPoint{103, 204}));
  EXPECT_EQ(window_local_drag_to_screen(rect, {1, 2}, {60, 4}).error(),
            "coordinate_out_of_boundary");
  EXPECT_EQ(window_local_drag_to_screen(rect, {-1, 2}, {3, 4}).error(),
            "coordinate_out_of_boundary");
}

TEST(ComputerUseCapabilityIds, AliasesAreMadeCanonical) {
  for (auto [given, canonical] : std::vector<std::pair<std::string, std::string>>{
           {" computer.element.setValue ", "computer.element.set_value"},
           {"computer.app.recoverWindow", "computer.app.recover_window"},
           {"computer.app.recover.window", "computer.app.recover_window"},
           {"computer.element.selectItem", "computer.element.select"},
           {"computer.text.input", "computer.text.input"},
       }) {
    EXPECT_EQ(fold_computer_use_capability_alias(given), canonical);
    EXPECT_TRUE(find_computer_use_capability(given)) << given;
  }
  EXPECT_EQ(computer_use_decision_display_name(D::kNeedsWorkflowApproval), "NeedsWorkflowApproval");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
