// The workflow GUI stage against a real GTK application through AT-SPI.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/computer_gui.h"
#include "domain/workflow_capabilities/desktop_handle.h"
#include "invoke/app_handle.h"
#include "platform/desktop_accessibility.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// Drives the computer-GUI stage directly, with no workflow engine, against a running GTK form, and
// checks it from two sides: the accessibility state the stage returns and the file the form writes
// itself. plan() turns a recipe and locator into a plan checked against the fixture's approval,
// run_computer_gui_stage carries it out, and state_of() decodes the result and keeps the process
// id that TearDown needs to end the form. An open reuses a form that is already running, so one
// left behind would bring its old text into the next test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  s << in.rdbuf();
  return s.str();
}

const AppStateElementResult* find_label(const std::vector<AppStateElementResult>& elements,
                                        std::string_view label) {
  for (const auto& e : elements) {
    // The form puts a caption and an entry with the same text side by side, so text alone could
    // match the caption; asking for actions picks the entry. The pointer leads into the caller's
    // vector and is good only while that lives.
    if (e.label == label && !e.actions.empty()) return &e;
    if (const auto* found = find_label(e.children, label)) return found;
  }
  return nullptr;
}

class DesktopGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("NUVRA_XVFB_MISSING")) GTEST_SKIP() << "no Xvfb";
    out_ = fs::temp_directory_path() / ("gui-probe-" + std::to_string(getpid()));
    // Must be set before the first open: the form inherits the environment at launch and reads the
    // path from its own copy.
    setenv("GUI_PROBE_OUT", out_.c_str(), 1);
    register_workflow_desktop_handle(std::make_shared<invoke::RecordingAppHandle>());
    run_.id = "runA";
    run_.workflow_id = "wf";
    approvals_.push_back({});
    // Same id as the node built in plan(), so the approval belongs to that node.
    approvals_.back().node_id = "nodeB";
    approvals_.back().decision = "approve";
    approvals_.back().operator_name = "ops";
    approvals_.back().created_at = "t1";
  }
  void TearDown() override {
    register_workflow_desktop_handle(nullptr);
    // pid_ is 0 until a test has read a state or a window, and kill with 0 would signal this
    // test's whole process group.
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGTERM);
    std::error_code ec;
    fs::remove(out_, ec);
  }
  ComputerGuiOperatePlan plan(std::string recipe, std::string locator_kind = "label",
                              std::string locator = "Name", std::string value = "") {
    json::object request{
        {"recipeKind", recipe},
        {"targetApp", json::object{{"appName", NUVRA_GUI_PROBE}, {"windowTitle", "Probe Form"}}}};
    // An inspect request carries no action; the locator and value arguments count only for
    // gui_compose.
    if (recipe == "gui_compose")
      request["action"] =
          json::object{{"kind", "set_value"},
                       {"locator", json::object{{"kind", locator_kind}, {"value", locator}}},
                       {"value", value}};
    workflow::WorkflowNode node;
    node.id = "nodeB";
    auto p = check_computer_gui_request_contract(node, run_, approvals_, request);
    EXPECT_TRUE(p);
    return *p;
  }
  AppStateResult state_of(const ComputerUseResult& result) {
    EXPECT_TRUE(result.app_state);
    auto state = decode_app_state(*result.app_state);
    EXPECT_TRUE(state) << state.error();
    if (state) pid_ = state->process_id;
    return state ? *state : AppStateResult{};
  }

  fs::path out_;
  std::int64_t pid_ = 0;
  workflow::WorkflowRun run_;
  std::vector<workflow::WorkflowApprovalRecord> approvals_;
};

TEST_F(DesktopGuiTest, InspectOpensTheProgramAndReadsItsWindow) {
  auto outcome = run_computer_gui_stage(plan("app_inspect"));
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  const auto state = state_of(outcome->observe);
  EXPECT_GT(state.process_id, 0);
  ASSERT_TRUE(state.window_frame);
  EXPECT_GE(state.window_frame->width, 80);
  const auto* name = find_label(state.elements, "Name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->identifier, "name-field");
  EXPECT_TRUE(name->enabled);
  EXPECT_FALSE(name->value_summary);  // empty entry: no summary
  // A second open finds the running program instead of starting another.
  auto again = run_computer_gui_stage(plan("app_inspect"));
  ASSERT_TRUE(again);
  EXPECT_EQ(state_of(again->observe).process_id, state.process_id);
}

TEST_F(DesktopGuiTest, ComposeTypesIntoTheNamedFieldAndReadsItBack) {
  auto outcome = run_computer_gui_stage(plan("gui_compose", "label", "Name", "Ada Lovelace"));
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  ASSERT_TRUE(outcome->verify);
  const auto after = state_of(*outcome->verify);
  ASSERT_NE(find_label(after.elements, "Name"), nullptr);
  EXPECT_EQ(find_label(after.elements, "Name")->value_summary, "Ada Lovelace");
  EXPECT_EQ(read_file(out_), "Ada Lovelace");  // what the application itself holds
  EXPECT_FALSE(active_computer_use_session());

  const std::string long_text = "a text of thirty characters!!";
  // The field still holds the first text, so the exact match in the file below shows that the new
  // value replaces it. Long values are summarised by length: these 29 characters give
  // "text_length:29", while the 12 of "Ada Lovelace" came back as text.
  auto by_id = run_computer_gui_stage(plan("gui_compose", "identifier", "name-field", long_text));
  ASSERT_TRUE(by_id) << by_id.error().code << ": " << by_id.error().message;
  EXPECT_EQ(find_label(state_of(*by_id->verify).elements, "Name")->value_summary,
            "text_length:" + std::to_string(long_text.size()));
  EXPECT_EQ(read_file(out_), long_text);
}

TEST_F(DesktopGuiTest, FieldsThatCannotBeVerifiedOrTypedIntoAreRefused) {
  // A password entry reports "redacted", which an ordinary value never matches.
  auto secret = run_computer_gui_stage(plan("gui_compose", "label", "Secret", "hunter2"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().code, "computer_gui_readback_mismatch");
  EXPECT_FALSE(active_computer_use_session());
  // The form makes this entry insensitive, so it does not count as editable and the search ends
  // with 0 targets, not 1.
  auto locked = run_computer_gui_stage(plan("gui_compose", "label", "Locked", "x"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, "computer_gui_target_not_unique");
  EXPECT_EQ(locked.error().message, "Expected one editable target, found 0");
  EXPECT_FALSE(active_computer_use_session());
  // The refused runs return no state to take a process id from, so it is read from the window for
  // TearDown.
  auto window = platform::desktop_accessibility().read_window(
      {.app_name = NUVRA_GUI_PROBE, .window_title = "Probe Form"});
  ASSERT_TRUE(window);
  pid_ = window->pid;
}

TEST_F(DesktopGuiTest, WithoutADisplayTheOpenFails) {
  unsetenv("DISPLAY");
  auto outcome = run_computer_gui_stage(plan("app_inspect"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "computer_gui_open_display_unavailable");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
