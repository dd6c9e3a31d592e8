#include "commands/code_mode/code_mode_commands.h"

#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::code_mode {
namespace {

class CodeModeCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(CodeModeCommandsTest, Cases) { run_cases(NUVRA_CODE_MODE_CASES); }

TEST_F(CodeModeCommandsTest, TimelineHoldsTheSessionAndItsEventsInOrder) {
  nuvra::testing::CommandHarness h;
  ASSERT_TRUE(
      h.call("code_mode_upsert_session", R"({"input":{"sessionId":"s1","projectId":"p"}})").ok);
  for (int i = 0; i < 3; ++i) {
    auto appended =
        h.call("code_mode_append_session_events",
               R"({"input":{"sessionId":"s1","projectId":"p","events":[{"occurredAt":)"
               R"("2026-01-01T00:00:00Z","eventType":"note","source":"user","bodyJson":)" +
                   std::to_string(i) + "}]}}");
    ASSERT_TRUE(appended.ok) << appended.json;
  }
  auto timeline = h.call("code_mode_get_session_timeline", R"({"sessionId":" s1 "})");
  ASSERT_TRUE(timeline.ok) << timeline.json;
  const boost::json::value v = *json::parse(timeline.json);
  EXPECT_EQ(v.at("session").at("id"), "s1");
  const auto& events = v.at("events").as_array();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("sequence"), static_cast<std::int64_t>(i + 1));
  }
}

}  // namespace
}  // namespace nuvra::commands::code_mode
