// Finished scheduled runs through trigger triage, over the outside test channel of head-less
// nuvra_desktop: a failed run is a pending high-priority candidate, and becomes one Inbox task
// only while the Inbox automation is on; what was made survives a restart.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "scheduled_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class TriggerTriageChannelTest : public testing::ScheduledChannelTest {
 protected:
  // The Inbox tasks made from triage decisions.
  std::vector<bj::value> triage_tasks() {
    std::vector<bj::value> out;
    const bj::value all = ok("inbox_list_tasks", bj::object{});
    for (const bj::value& t : all.as_array()) {
      if (t.at("source") == "nuvra_triage_decision") out.push_back(t);
    }
    return out;
  }
  bj::value candidate_of(const std::string& run_id) {
    const bj::value all = ok("inbox_list_triage_candidates",
                             bj::object{{"input", bj::object{{"includeHandled", true}}}});
    for (const bj::value& c : all.as_array()) {
      if (std::string(c.at("sourceEnvelopeId").as_string()).ends_with(":" + run_id)) return c;
    }
    return nullptr;
  }
};

TEST_F(TriggerTriageChannelTest, AFailedRunBecomesAnInboxTaskOnlyWithTheAutomationOn) {
  start_desktop();
  create_draft_workflow();
  const std::string task_id = create_draft_workflow_task();

  struct Case {
    const char* name;
    bj::object settings;
    std::size_t tasks_after;
    const char* candidate_status;
  };
  const Case cases[] = {
      {"automation off", bj::object{{"enabled", false}}, 0, "pending"},
      {"scheduled rule off",
       bj::object{{"enabled", true}, {"autoCreateScheduledTaskFailedHigh", false}}, 0, "pending"},
      {"automation on", bj::object{{"enabled", true}}, 1, "accepted"},
  };
  for (const Case& c : cases) {
    const bj::value saved =
        ok("inbox_save_triage_automation_settings", bj::object{{"input", c.settings}});
    EXPECT_EQ(saved.at("schemaVersion"), 1) << c.name;
    const bj::value run = run_now(task_id);
    ASSERT_EQ(run.at("status"), "failed") << c.name << ": " << bj::serialize(run);
    const std::string run_id(run.at("id").as_string());
    const bj::value candidate = candidate_of(run_id);
    ASSERT_TRUE(candidate.is_object()) << c.name;
    EXPECT_EQ(candidate.at("sourceEnvelopeId"),
              bj::value("trigger:scheduled-task:" + task_id + ":" + run_id))
        << c.name;
    EXPECT_EQ(candidate.at("eventType"), "scheduled_task.run.failed") << c.name;
    EXPECT_EQ(candidate.at("action"), "notify") << c.name;
    EXPECT_EQ(candidate.at("priority"), "high") << c.name;
    EXPECT_EQ(candidate.at("status"), c.candidate_status) << c.name;
    const auto tasks = triage_tasks();
    ASSERT_EQ(tasks.size(), c.tasks_after) << c.name;
    if (c.tasks_after) {
      const bj::value& task = tasks.front();
      EXPECT_EQ(task.at("kind"), "flow_action");
      EXPECT_EQ(task.at("priority"), "high");
      EXPECT_EQ(task.at("sourceMessageId"), candidate.at("decisionId"));
      EXPECT_EQ(candidate.at("inboxTaskId"), task.at("id"));
      // Asking again for the same decision finds the task instead of making another.
      const bj::value again =
          ok("inbox_create_from_triage_decision",
             bj::object{{"input", bj::object{{"decisionId", candidate.at("decisionId")}}}});
      EXPECT_EQ(again.at("created"), false);
      EXPECT_EQ(again.at("task").at("id"), task.at("id"));
    }
  }

  // What the automation made is there after a kill and a restart.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  EXPECT_EQ(triage_tasks().size(), 1u);
}

}  // namespace
}  // namespace nuvra
