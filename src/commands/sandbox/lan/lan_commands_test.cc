// sandbox_lan_input through the real command table: exact texts as cases, and an active run
// with a fixture node behind the LAN authority.
#include "commands/sandbox/lan/lan_commands.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/sandbox/lan/lan_authority.h"
#include "testing/commands/command_cases.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

struct FixtureNode {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;  // method, payload text
  std::vector<std::string> refusals;                          // answered in turn, then ok
};

class SandboxLanCommandsTest : public testing::CommandTest {
 protected:
  void TearDown() override {
    lan_authority().clear();
    CommandTest::TearDown();
  }
  void start_run(bool closing = false, bool in_phase = false) {
    LanRun run{.run = "run-1",
               .session_id = "chat-1",
               .project_id = "proj-1",
               .node_id = "node-7",
               .width = 1600,
               .height = 900,
               .closing = closing,
               .in_phase = in_phase};
    run.conflicts.emplace_back("folder_busy");
    lan_authority().install(std::move(run),
                            [this](const LanRun&, std::string_view method,
                                   const bj::value& payload) -> Result<bj::value> {
                              std::lock_guard lock(node_.mutex);
                              node_.received.emplace_back(std::string(method),
                                                          json::write(payload));
                              if (!node_.refusals.empty()) {
                                std::string refusal = node_.refusals.front();
                                node_.refusals.erase(node_.refusals.begin());
                                return fail(refusal);
                              }
                              return bj::value(bj::object{{"ok", true}});
                            });
  }
  testing::CommandOutcome input(std::string run, std::string session, bj::value event) {
    return call(
        "sandbox_lan_input",
        json::write(bj::object{
            {"input", bj::object{{"sessionId", session}, {"run", run}, {"event", event}}}}));
  }
  FixtureNode node_;
};

TEST_F(SandboxLanCommandsTest, Cases) {
  run_cases(fs::path(NUVRA_SANDBOX_LAN_TESTDATA) / "lan.cases");
}

TEST_F(SandboxLanCommandsTest, AnEventReachesTheNodeUnchangedAndTheStatusComesBack) {
  start_run();
  const bj::object event{{"op", "click"}, {"x", 10}, {"y", 20}, {"button", "left"}};
  auto out = input("run-1", "chat-1", event);
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, R"({"conflicts":["folder_busy"],"error":null,"height":900,"nodeId":"node-7",)"
                      R"("projectId":"proj-1","run":"run-1","state":"ready","width":1600})");
  ASSERT_EQ(node_.received.size(), 1u);
  EXPECT_EQ(node_.received[0].first, "desktop.input");
  EXPECT_EQ(node_.received[0].second, json::write(event));
}

TEST_F(SandboxLanCommandsTest, RefusalsBeforeTheNodeSendNothing) {
  start_run();
  struct Case {
    std::string run, session;
    bj::value event;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"run-2", "chat-1", bj::object{{"op", "click"}}, "lan_run_ended"},
      {"run-1", "chat-2", bj::object{{"op", "click"}}, "lan_run_ended"},
      {"run-1", "chat-1", bj::object{{"op", "screenshot"}}, "lan_input_invalid"},
      {"run-1", "chat-1", bj::object{{"op", "type"}, {"text", std::string(65536, 'a')}},
       "lan_input_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input(c.run, c.session, c.event).error(), c.error) << c.run << " " << c.session;
  }
  EXPECT_TRUE(node_.received.empty());
  // Nothing was recorded on the active run either.
  auto out = input("run-1", "chat-1", bj::object{{"op", "key"}, {"key", "a"}});
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_NE(out.json.find(R"("error":null)"), std::string::npos);
}

TEST_F(SandboxLanCommandsTest, AnEventJustInsideTheBoundIsSent) {
  start_run();
  // {"op":"type","text":"..."} is 23 bytes around the text.
  const std::string text(65536 - 23, 'a');
  auto out = input("run-1", "chat-1", bj::object{{"op", "type"}, {"text", text}});
  ASSERT_TRUE(out.ok) << out.error();
  ASSERT_EQ(node_.received.size(), 1u);
  EXPECT_EQ(node_.received[0].second.size(), 65536u);
}

TEST_F(SandboxLanCommandsTest, AClosingRunRefusesInput) {
  start_run(/*closing=*/true);
  EXPECT_EQ(input("run-1", "chat-1", bj::object{{"op", "scroll"}}).error(), "lan_desktop_closing");
  EXPECT_TRUE(node_.received.empty());
}

TEST_F(SandboxLanCommandsTest, AFailedSendIsRecordedOnTheRunOrEndsIt) {
  start_run();
  node_.refusals = {"lan_owner_verification_unavailable"};
  EXPECT_EQ(input("run-1", "chat-1", bj::object{{"op", "drag"}}).error(),
            "lan_owner_verification_unavailable");
  auto out = input("run-1", "chat-1", bj::object{{"op", "drag"}});
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_NE(out.json.find(R"("error":"lan_owner_verification_unavailable")"), std::string::npos);

  // A changed project ends the run at once.
  node_.refusals = {"lan_project_changed"};
  EXPECT_EQ(input("run-1", "chat-1", bj::object{{"op", "move"}}).error(), "lan_project_changed");
  EXPECT_EQ(input("run-1", "chat-1", bj::object{{"op", "move"}}).error(), "lan_run_ended");

  // Within a phase any error ends it; outside, a young run survives an ordinary one.
  start_run(false, /*in_phase=*/true);
  node_.refusals = {"lan_node_busy"};
  EXPECT_EQ(input("run-1", "chat-1", bj::object{{"op", "move"}}).error(), "lan_node_busy");
  EXPECT_EQ(input("run-1", "chat-1", bj::object{{"op", "move"}}).error(), "lan_run_ended");
  start_run();
  node_.refusals = {"lan_node_busy"};
  EXPECT_EQ(input("run-1", "chat-1", bj::object{{"op", "move"}}).error(), "lan_node_busy");
  EXPECT_TRUE(input("run-1", "chat-1", bj::object{{"op", "move"}}).ok);
}

}  // namespace
}  // namespace nuvra::commands::sandbox
