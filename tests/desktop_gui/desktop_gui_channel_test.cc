// A GUI compose step as the window drives it: head-less nuvra_desktop on a private display and
// accessibility bus runs an approved "computer.gui.operate" node over its outside test
// channel; the GTK form really holds the typed text, and the run's output does not.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/desktop_accessibility.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/polling.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class GuiChannelTest : public testing::DesktopChannelTest {
 protected:
  GuiChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    if (getenv("NUVRA_XVFB_MISSING")) GTEST_SKIP() << "no Xvfb";
    const char* display = getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under scripts/with-xvfb";
    const std::string kept = display;
    DesktopChannelTest::SetUp();
    env_.set("DISPLAY", kept);  // the fixture drops it; this program is to reach the form
    out_ = (temp_path() / "typed.txt").string();
    env_.set("GUI_PROBE_OUT", out_);
  }
  void TearDown() override {
    auto window = platform::desktop_accessibility().read_window({.app_name = NUVRA_GUI_PROBE});
    if (window && window->pid > 0) ::kill(static_cast<pid_t>(window->pid), SIGTERM);
    DesktopChannelTest::TearDown();
  }
  // A workflow of one GUI node whose request comes from the run's input.
  std::string create_gui_workflow() {
    const bj::value payload = bj::parse(
        R"({"name":"Fill the form","nodes":[{"id":"fill","type":"capability","name":"fill",)"
        R"("capabilityId":"computer.gui.operate","inputMap":{"recipeKind":"$.run.input.recipeKind",)"
        R"("targetApp":"$.run.input.targetApp","action":"$.run.input.action"}}]})");
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    return created.is_object() ? std::string(created.at("id").as_string()) : "";
  }
  bj::value wait_for_end(const std::string& run) {
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      detail = ok("workflow_run_get", bj::object{{"runId", run}});
      const auto status = detail.at("run").at("status").as_string();
      return status == "success" || status == "failed";
    })) << bj::serialize(detail);
    return detail;
  }
  std::string out_;
};

bj::value compose_input(std::string_view locator_kind, std::string_view locator,
                        std::string_view value) {
  return bj::parse(fmt::format(
      R"({{"recipeKind":"gui_compose","targetApp":{{"appName":"{}","windowTitle":"Probe Form"}},)"
      R"("action":{{"kind":"set_value","locator":{{"kind":"{}","value":"{}"}},"value":"{}"}}}})",
      NUVRA_GUI_PROBE, locator_kind, locator, value));
}

TEST_F(GuiChannelTest, AnApprovedComposeTypesIntoTheFormAndReadsBack) {
  start_desktop();
  const std::string wf = create_gui_workflow();
  ASSERT_FALSE(wf.empty());
  const bj::value started =
      ok("workflow_run_start",
         bj::object{{"workflowId", wf}, {"input", compose_input("label", "Name", "Ada Lovelace")}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  // Nothing is typed before the step is approved.
  EXPECT_EQ(ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status"),
            "waiting_approval");
  EXPECT_FALSE(std::filesystem::exists(out_));
  ok("workflow_approval_submit",
     bj::object{{"runId", run}, {"nodeId", "fill"}, {"decision", "approve"}});
  const bj::value detail = wait_for_end(run);
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(detail);
  const auto& output = detail.at("nodeRuns").at(0).at("output");
  EXPECT_EQ(output.at("action").at("verified"), true) << bj::serialize(output);
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(out_) == "Ada Lovelace"; }))
      << testing::read_file(out_);
  // The run keeps its own input; the typed value stays out of what the step wrote.
  EXPECT_EQ(bj::serialize(output).find("Ada Lovelace"), std::string::npos);
}

TEST_F(GuiChannelTest, AControlThatIsNotThereFailsTheRunWithItsCode) {
  start_desktop();
  const std::string wf = create_gui_workflow();
  ASSERT_FALSE(wf.empty());
  const bj::value started =
      ok("workflow_run_start",
         bj::object{{"workflowId", wf}, {"input", compose_input("label", "No such field", "x")}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  ok("workflow_approval_submit",
     bj::object{{"runId", run}, {"nodeId", "fill"}, {"decision", "approve"}});
  const bj::value detail = wait_for_end(run);
  EXPECT_EQ(detail.at("run").at("status"), "failed");
  EXPECT_NE(bj::serialize(detail.at("nodeRuns").at(0)).find("computer_gui"), std::string::npos)
      << bj::serialize(detail.at("nodeRuns").at(0));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

}  // namespace
}  // namespace nuvra
