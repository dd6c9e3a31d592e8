// A GUI compose step as the window drives it: head-less nuvra_desktop on a private display and
// accessibility bus runs an approved "computer.gui.operate" node over its outside test
// channel; the GTK form really holds the typed text, and the run's output does not.
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
    // The form opens at the display's top left; the program's own (head-less) window is put on
    // a screen to its right, so it does not lie over the form unless a case wants it there.
    env_.set("NUVRA_STANDIN_MONITORS", R"([{"x":1920,"y":0,"width":1920,"height":1080}])");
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
  // The program's windows as its head-less shell holds them.
  bj::array windows() {
    bj::object request{{"id", ++standin_id_}, {"standin", "windows"}};
    EXPECT_TRUE(channel().send(request));
    const std::int64_t id = standin_id_;
    auto answer = channel().next([id](const bj::object& o) {
      const auto* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() == id;
    });
    if (!answer || !answer->at("ok").as_bool()) {
      ADD_FAILURE() << "no window list";
      return {};
    }
    return answer->at("value").as_array();
  }
  std::optional<bj::object> window(std::string_view label) {
    for (const auto& w : windows()) {
      const auto* text = w.at("label").if_string();
      if (text && *text == label) return w.as_object();
    }
    return std::nullopt;
  }
  std::string out_;
  std::int64_t standin_id_ = 1'000'000;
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

// While the step types, the hot-zone overlay frames the form 8 pixels outside its window; once
// the session ends it is hidden again.
TEST_F(GuiChannelTest, TheOverlayFramesTheFormWhileTheStepTypesIntoIt) {
  start_desktop();
  const std::string wf = create_gui_workflow();
  ASSERT_FALSE(wf.empty());
  EXPECT_FALSE(window("computer-use-overlay"));
  const bj::value started =
      ok("workflow_run_start",
         bj::object{{"workflowId", wf}, {"input", compose_input("label", "Name", "Grace Hopper")}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  ok("workflow_approval_submit",
     bj::object{{"runId", run}, {"nodeId", "fill"}, {"decision", "approve"}});
  const bj::value detail = wait_for_end(run);
  ASSERT_EQ(detail.at("run").at("status"), "success") << bj::serialize(detail);
  auto form = platform::desktop_accessibility().read_window({.app_name = NUVRA_GUI_PROBE});
  ASSERT_TRUE(form && form->frame) << (form ? "no frame" : form.error().message);
  const auto overlay = window("computer-use-overlay");
  ASSERT_TRUE(overlay) << bj::serialize(windows());
  EXPECT_EQ(overlay->at("title"), "Nuvra Computer Use");
  EXPECT_NE(std::string(overlay->at("url").as_string()).find("standalone=computer-use-overlay"),
            std::string::npos);
  EXPECT_EQ(overlay->at("x").to_number<double>(), std::round(form->frame->x - 8));
  EXPECT_EQ(overlay->at("y").to_number<double>(), std::round(form->frame->y - 8));
  EXPECT_EQ(overlay->at("width").to_number<double>(), std::round(form->frame->width + 16));
  EXPECT_EQ(overlay->at("height").to_number<double>(), std::round(form->frame->height + 16));
  EXPECT_EQ(overlay->at("visible"), false) << bj::serialize(*overlay);
}

// The same form lying under the program's own window is refused by where it lies, whatever it
// is called, before a session starts: nothing is typed and no overlay is shown.
TEST_F(GuiChannelTest, AFormUnderTheProgramsOwnWindowIsNotTypedInto) {
  // One screen at the display's origin: the program's window, centred, covers the form.
  env_.unset("NUVRA_STANDIN_MONITORS");
  start_desktop();
  const auto main = window("main");
  ASSERT_TRUE(main) << bj::serialize(windows());
  ASSERT_LT(main->at("x").to_number<double>(), 420);
  const std::string wf = create_gui_workflow();
  ASSERT_FALSE(wf.empty());
  const bj::value started =
      ok("workflow_run_start",
         bj::object{{"workflowId", wf}, {"input", compose_input("label", "Name", "Ada Lovelace")}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  ok("workflow_approval_submit",
     bj::object{{"runId", run}, {"nodeId", "fill"}, {"decision", "approve"}});
  const bj::value detail = wait_for_end(run);
  EXPECT_EQ(detail.at("run").at("status"), "failed");
  const std::string node = bj::serialize(detail.at("nodeRuns").at(0));
  EXPECT_NE(node.find("computer_gui_session_start_failed"), std::string::npos) << node;
  EXPECT_NE(node.find("computer_use_target_nuvra_surface_blocked"), std::string::npos) << node;
  EXPECT_FALSE(std::filesystem::exists(out_));
  const auto overlay = window("computer-use-overlay");
  EXPECT_TRUE(!overlay || overlay->at("visible") == false) << bj::serialize(*overlay);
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
