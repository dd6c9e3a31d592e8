// A "computer.gui.operate" workflow node under a private display: approved, it types into the
// GTK form through the wired engine and the run succeeds with the redacted output.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "domain/workflow/definitions_store.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow/workflow_services.h"
#include "domain/workflow_capabilities/desktop_handle.h"
#include "invoke/app_handle.h"
#include "platform/desktop_accessibility.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/workflow_engine.h"

namespace nuvra {
namespace {
namespace wf = domain::workflow;

// Runs a one-node GUI workflow through the command layer: the definition goes into the store, then
// the run is started, approved and read back, in that order. SetUp registers the migrations, the
// engine and a desktop handle before any command runs, and TearDown takes the engine and handle
// out again. The request travels from the run's input through the node's input map to the GTK
// form, and the test checks both the node's output and the file the form wrote.
class GuiWorkflowTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // A skip returns from SetUp but TearDown still runs, so TearDown has to cope with nothing
    // installed and no window.
    if (getenv("NUVRA_XVFB_MISSING")) GTEST_SKIP() << "no Xvfb";
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    wiring::install_workflow_engine_layers();
    domain::workflow_capabilities::register_workflow_desktop_handle(
        std::make_shared<invoke::RecordingAppHandle>());
  }
  void TearDown() override {
    domain::workflow_capabilities::register_workflow_desktop_handle(nullptr);
    wf::install_workflow_engine(nullptr);
    wf::install_validation_services(nullptr);
    // The test never holds the form's process id, so the form is looked up by application name.
    auto window = platform::desktop_accessibility().read_window({.app_name = NUVRA_GUI_PROBE});
    if (window && window->pid > 0) ::kill(static_cast<pid_t>(window->pid), SIGTERM);
  }
};

TEST_F(GuiWorkflowTest, AnApprovedComposeNodeTypesAndReadsBack) {
  const std::string out = (temp_path() / "typed.txt").string();
  // Set before the run starts, because the form takes its environment at launch.
  setenv("GUI_PROBE_OUT", out.c_str(), 1);
  wf::WorkflowDefinition d;
  d.id = "wf_gui";
  d.name = "Fill the form";
  d.version = 1;
  d.status = "active";
  d.created_at = d.updated_at = now_rfc3339();
  wf::WorkflowNode n;
  n.id = "fill";
  n.type = "capability";
  n.name = "fill";
  n.capability_id = "computer.gui.operate";
  n.config = wf::default_workflow_node_config();
  n.policy = wf::default_workflow_node_policy();
  // Doubled braces are fmt's escape for single ones: the closing four become two, ending the
  // action and the whole object.
  n.metadata = *json::parse(fmt::format(
      R"({{"recipeKind":"gui_compose","targetApp":{{"appName":"{}","windowTitle":"Probe Form"}},)"
      R"("action":{{"kind":"set_value","locator":{{"kind":"label","value":"Name"}},"value":"Grace Hopper"}}}})",
      NUVRA_GUI_PROBE));
  // Each path picks one member of the run's input, so targetApp receives the object with appName
  // and windowTitle.
  n.input_map.insert_or_assign("recipeKind", "$.run.input.recipeKind");
  n.input_map.insert_or_assign("targetApp", "$.run.input.targetApp");
  n.input_map.insert_or_assign("action", "$.run.input.action");
  d.nodes = {n};
  ASSERT_TRUE(wf::insert_workflow_definition(d));

  auto started = call("workflow_run_start",
                      R"({"workflowId":"wf_gui","input":)" + json::write(n.metadata) + "}");
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id(json::parse(started.json)->at("runId").as_string());
  auto approved = call("workflow_approval_submit",
                       fmt::format(R"({{"runId":"{}","nodeId":"fill","decision":"approve"}})", id));
  ASSERT_TRUE(approved.ok) << approved.json;
  // Read once with no polling: the test relies on the run having ended by the time the approval
  // call returns.
  auto got = call("workflow_run_get", fmt::format(R"({{"runId":"{}"}})", id));
  ASSERT_TRUE(got.ok);
  const auto run = *json::parse(got.json);
  const std::string text = got.json;
  ASSERT_EQ(run.at("run").at("status"), "success") << text;
  const auto& output = run.at("nodeRuns").at(0).at("output");
  EXPECT_EQ(output.at("action").at("verified"), true) << text;
  EXPECT_EQ(output.at("recipeKind"), "nuvra.workflow.computer.gui.operate");
  std::ifstream in(out);
  std::stringstream typed;
  typed << in.rdbuf();
  EXPECT_EQ(typed.str(), "Grace Hopper");
  // The typed value never reaches the node's output.
  EXPECT_EQ(json::write(output).find("Grace Hopper"), std::string::npos);
}

}  // namespace
}  // namespace nuvra
