// The personal agent commands through the command table: their arguments' exact texts and the
// read-only refusals.
#include "commands/personal_agents/personal_agent_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/personal_agents/job_store.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::personal_agents {
namespace {

class PersonalAgentCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(PersonalAgentCommandsTest, Cases) { run_cases(NUVRA_PERSONAL_AGENT_CASES); }

// Every enqueue announces the queue, the repeated request too, which answers the same job; a
// refused request announces nothing.
TEST_F(PersonalAgentCommandsTest, EnqueueAnnouncesTheQueueEachTime) {
  const invoke::EmittedEvent queued{"personal-agent-job-queued", "null"};
  auto first = call("personal_agent_job_enqueue",
                    R"({"request":"summarise my day","clientRequestId":"c-1"})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.events, std::vector<invoke::EmittedEvent>{queued});
  auto again = call("personal_agent_job_enqueue",
                    R"({"request":"summarise my day","clientRequestId":"c-1"})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.events, std::vector<invoke::EmittedEvent>{queued});
  EXPECT_EQ(json::parse(again.json).value().at("id"), json::parse(first.json).value().at("id"));
  auto empty = call("personal_agent_job_enqueue", R"({"request":"   ","clientRequestId":"c-2"})");
  EXPECT_FALSE(empty.ok);
  EXPECT_TRUE(empty.events.empty());
}

// The job list answers 20 without a limit, one for 0 and at most 100 however many are asked.
TEST_F(PersonalAgentCommandsTest, JobListLimitsAreHeldToTheirBounds) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  for (int i = 0; i < 102; ++i) {
    auto job = domain::personal_agents::insert_personal_agent_job(
        *c, {.project_id = "p",
             .role_id = "r",
             .source = "work_bar",
             .idempotency_key = fmt::format("key-{}", i),
             .request_text = "summarise my day"});
    ASSERT_TRUE(job) << job.error().text();
  }
  auto count = [&](std::string args) -> std::size_t {
    auto listed = call("personal_agent_job_list", std::move(args));
    EXPECT_TRUE(listed.ok) << listed.json;
    auto value = json::parse(listed.json);
    return value && value->is_array() ? value->as_array().size() : 0;
  };
  EXPECT_EQ(count("{}"), 20u);
  EXPECT_EQ(count(R"({"limit":0})"), 1u);
  EXPECT_EQ(count(R"({"limit":500})"), 100u);
  EXPECT_EQ(count(R"({"limit":4294967296})"), 100u);
}

}  // namespace
}  // namespace nuvra::commands::personal_agents
