// Pausing and resuming residents and groups: their scheduled task, planned check and scheduled
// jobs, the outcome table of a resume, and the two per-agent settings.
#include "domain/personal_agents/assistant_pause.h"

#include <algorithm>
#include <string>
#include <vector>

#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "domain/scheduled_tasks/task_store.h"
#include "invoke/app_handle.h"
#include "storage/manager_audit_log.h"
#include "utils/json_reader.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

// Runs pauses and resumes against the fixture's database and reads the result back from the
// outcome, the role's config JSON, the task's status and the job rows. Setup adds two residents
// and a group beside the personal assistant and installs a recording event handle, through which a
// stop request to a claimed job becomes visible. Tasks are made through the task store, while jobs
// and config details are written with plain SQL, so a test can start from any state. The last test
// covers the approval mode and the command target.
class AssistantPauseTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    assistant_ = std::string(open_assistant().at("roleId").as_string());
    // res-b is added first and with the lowest number, res-a after it, so oldest-first order and
    // byte order of the ids differ and a test can tell which one it got.
    add_agent("res-b", "resident", assistant_, 1);
    add_agent("res-a", "resident", assistant_, 2);
    add_agent("grp", "group", assistant_, 3);
    // Installed after the seeding, so the event list holds just what a test itself causes; one
    // test checks its exact size.
    events_ = std::make_shared<invoke::RecordingAppHandle>();
    set_personal_agent_event_handle(events_);
  }
  void TearDown() override {
    // Cleared before the base teardown, so nothing later reports to a handle that belongs to a
    // finished test.
    set_personal_agent_event_handle(nullptr);
    PersonalAgentTest::TearDown();
  }
  // The payload's personalAgent.roleId is what ties the task to the role; the title plays no part
  // in that. A failed creation is recorded and gives an empty id.
  std::string schedule_for(const std::string& role) {
    st::ScheduledTaskCreateInput in;
    in.title = "Check " + role;
    in.prompt = "check";
    in.schedule_type = "interval";
    in.schedule_value = "60";
    in.target_kind = "chat";
    in.execution_payload_json =
        bj::object{{"personalAgent", bj::object{{"roleId", role}, {"request", "check"}}}};
    auto task = st::create_scheduled_task(in);
    EXPECT_TRUE(task) << task.error().text();
    return task ? task->id : "";
  }
  std::string task_status(const std::string& id) {
    return scalar("SELECT status FROM scheduled_tasks WHERE id = '" + id + "'");
  }
  // Writes the row directly, past the queue's own functions. The key doubles as the row's id, so
  // job_state can find it again; a claimed row also gets a claimer, the others NULL.
  void job(const std::string& role, const std::string& source, const std::string& key,
           const std::string& status) {
    exec(
        "INSERT INTO personal_agent_jobs (id, project_id, role_id, source, idempotency_key, "
        "request_text, status, claimed_by, created_at, updated_at) VALUES ('" +
        key + "', 'p', '" + role + "', '" + source + "', '" + key + "', 'x', '" + status + "', " +
        (status == "claimed" ? "'page'" : "NULL") + ", 'x', 'x')");
  }
  // In SQL, joining text with NULL gives NULL, so a missing outcome code is shown as "-": an
  // untouched queued job reads "queued/-".
  std::string job_state(const std::string& key) {
    return scalar(
        "SELECT status || '/' || IFNULL(outcome_code, '-') FROM personal_agent_jobs "
        "WHERE id = '" +
        key + "'");
  }
  // Any count of outcomes other than one gives a default outcome with an empty result, so the
  // caller's comparison fails instead of reading past the list.
  AssistantPauseOutcome one(std::vector<std::string> ids, bool paused) {
    auto out = set_assistants_paused(ids, paused);
    EXPECT_TRUE(out) << out.error().text();
    return out && out->size() == 1 ? out->front() : AssistantPauseOutcome{};
  }
  // Reads the role anew on each call, so it shows what the last pause or resume wrote; a value
  // kept from before does not change.
  bj::value config(const std::string& role) { return *json::parse(role_config(role)); }

  std::string assistant_;
  std::shared_ptr<invoke::RecordingAppHandle> events_;
};

TEST_F(AssistantPauseTest, PausingStopsTheScheduleTheCheckAndTheScheduledJobs) {
  const std::string task = schedule_for("res-a");
  // The planned check is put in by hand, so that its absence after the pause proves a removal.
  exec(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.nextCheck', "
      "json('{\"at\":\"2025-03-08T00:00:00Z\"}')) WHERE id = 'res-a'");
  // Of these five jobs the pause may cancel two: q1 and q2 are queued and scheduled. c1 is already
  // claimed, w1 has another source and "other" belongs to res-b.
  job("res-a", "schedule", "q1", "queued");
  job("res-a", "schedule", "q2", "queued");
  job("res-a", "schedule", "c1", "claimed");
  job("res-a", "work_bar", "w1", "queued");
  job("res-b", "schedule", "other", "queued");
  const AssistantPauseOutcome paused = one({"res-a"}, true);
  EXPECT_EQ(paused,
            (AssistantPauseOutcome{"res-a", "Title res-a", "paused", 2, true, std::nullopt}));
  EXPECT_EQ(task_status(task), "paused");
  const bj::value cfg = config("res-a");
  EXPECT_TRUE(is_personal_agent_paused(cfg));
  // Records that this pause took the task from active to paused, which lets the resume below set
  // it active again.
  EXPECT_EQ(cfg.at("personalAgent").at("paused").at("pausedSchedule"), true);
  EXPECT_TRUE(
      std::string(cfg.at("personalAgent").at("paused").at("at").as_string()).ends_with("+00:00"));
  EXPECT_FALSE(cfg.at("personalAgent").as_object().contains("nextCheck"));
  EXPECT_EQ(job_state("q1"), "cancelled/assistant_paused");
  EXPECT_EQ(job_state("q2"), "cancelled/assistant_paused");
  // A claimed job keeps its row as it is; it is only asked to stop, by the single event checked
  // below.
  EXPECT_EQ(job_state("c1"), "claimed/-");
  EXPECT_EQ(job_state("w1"), "queued/-");
  EXPECT_EQ(job_state("other"), "queued/-");
  ASSERT_EQ(events_->events().size(), 1u);
  EXPECT_EQ(events_->events()[0].payload_json, R"({"jobId":"c1"})");

  const std::string first_at(cfg.at("personalAgent").at("paused").at("at").as_string());
  // Moves the clock so that a rewritten pause time would differ from the first; the equal text
  // shows that a repeated pause leaves the mark alone.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(one({"res-a"}, true).result, "already_paused");
  EXPECT_EQ(config("res-a").at("personalAgent").at("paused").at("at").as_string(), first_at);

  EXPECT_EQ(one({"res-a"}, false).result, "resumed");
  EXPECT_EQ(task_status(task), "active");
  EXPECT_FALSE(is_personal_agent_paused(config("res-a")));
  EXPECT_EQ(one({"res-a"}, false).result, "already_running");
}

TEST_F(AssistantPauseTest, AResumeRestoresATaskOnlyWhenItMay) {
  const std::string task = schedule_for("res-b");
  ASSERT_TRUE(st::update_scheduled_task_status_tx(task, false));  // the user paused it
  EXPECT_EQ(one({"res-b"}, true).result, "paused");
  // The task was paused before the assistant was, so the mark says false and a general resume
  // leaves the task alone.
  EXPECT_EQ(config("res-b").at("personalAgent").at("paused").at("pausedSchedule"), false);
  // Resuming everybody keeps a task this pause did not pause.
  auto all = set_assistants_paused(std::nullopt, false);
  ASSERT_TRUE(all);
  // The two residents and the group; the personal assistant is not part of a call without ids.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].role_id, "res-b");  // oldest first
  EXPECT_EQ((*all)[0].result, "schedule_kept_paused");
  EXPECT_EQ((*all)[1].result, "already_running");
  EXPECT_EQ(task_status(task), "paused");
  // Naming the assistant restores it, unless it paces itself.
  exec(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.selfPaced', "
      "json('{}')) WHERE id = 'res-b'");
  // Naming the role is not enough while selfPaced is present; even an empty object counts.
  EXPECT_EQ(one({"res-b"}, false).result, "schedule_kept_paused");
  exec(
      "UPDATE company_roles SET config_json = json_remove(config_json, "
      "'$.personalAgent.selfPaced') WHERE id = 'res-b'");
  // The same call as before, now without selfPaced, restores the task the user had paused.
  EXPECT_EQ(one({"res-b"}, false).result, "resumed");
  EXPECT_EQ(task_status(task), "active");
}

// Named ids act once each, in byte order; an unknown id and the personal assistant stay in the
// answer as "failed", so a caller never reads their pause as done.
TEST_F(AssistantPauseTest, NamedIdsAreSortedOnceAndEachFailsAlone) {
  // Six ids with res-a twice must give five outcomes.
  auto out = set_assistants_paused(
      std::vector<std::string>{"res-a", "nobody", assistant_, "grp", "res-b", "res-a"}, true);
  ASSERT_TRUE(out) << out.error().text();
  std::vector<std::string> order;
  for (const auto& o : *out) order.push_back(o.role_id);
  std::vector<std::string> want{"grp", "nobody", assistant_, "res-a", "res-b"};
  // The assistant's id comes from the fixture, so its place is found by sorting and not written
  // down.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(order, want);
  for (const auto& o : *out) {
    if (o.role_id == "nobody") {
      EXPECT_EQ(o,
                (AssistantPauseOutcome{"nobody", "", "failed", 0, false, "assistant_not_found"}));
    } else if (o.role_id == assistant_) {
      EXPECT_EQ(
          o, (AssistantPauseOutcome{assistant_, "", "failed", 0, false, "assistant_not_pausable"}));
    } else {
      EXPECT_EQ(o.result, "paused") << o.role_id;
      EXPECT_EQ(o.error, std::nullopt) << o.role_id;
    }
  }
  // A refused assistant must also be left without a pause mark in its config.
  EXPECT_FALSE(is_personal_agent_paused(*json::parse(role_config(assistant_))));
  const auto last = storage::read_recent_manager_audit_lines(1);
  ASSERT_EQ(last.size(), 1u);
  // Each assistant with its outcome, in the answer's order.
  const std::string listed =
      "grp:paused,nobody:failed," + assistant_ + ":failed,res-a:paused,res-b:paused";
  // Only the end of the line is compared. The fixed order in the expected text holds while the
  // assistant's id sorts between "nobody" and "res-a".
  EXPECT_TRUE(last[0].ends_with("paused=true, assistants=" + listed)) << last[0];
  // An empty list names nobody and changes nothing, unlike an absent list, which means everybody;
  // it still leaves an audit line.
  auto none = set_assistants_paused(std::vector<std::string>{}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Searches the last two lines by their content, so the check does not rest on which of them
  // comes first.
  const auto lines = storage::read_recent_manager_audit_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  const auto empty = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[personal_agent.assistant_pause] paused=false") != std::string::npos;
  });
  ASSERT_NE(empty, lines.end());
  EXPECT_TRUE(empty->ends_with("paused=false, assistants=")) << *empty;
}

TEST_F(AssistantPauseTest, ApprovalModeAndCommandTargetTakeExactValues) {
  EXPECT_EQ(set_assistant_approval_mode(std::nullopt, "Full_Access").error().text(),
            "assistant_approval_mode_invalid");
  EXPECT_EQ(set_assistant_command_target(std::nullopt, "HOST").error().text(),
            "assistant_command_target_invalid");
  // Without a role id the setting goes to the personal assistant, as the config read below shows.
  EXPECT_EQ(*set_assistant_approval_mode(std::nullopt, "full_access"), "full_access");
  EXPECT_EQ(*set_assistant_command_target(std::string("res-a"), "vm"), "vm");
  EXPECT_EQ(personal_agent_approval_mode(config(assistant_)), "full_access");
  EXPECT_EQ(personal_agent_command_target(config("res-a")), "vm");
  EXPECT_EQ(set_assistant_command_target(std::string("nobody"), "vm").error().text(),
            "personal_agent_scope_unavailable");
  set_read_only(true);
  // "bad" would be refused as a value too; the guard's name in the error shows that the read-only
  // check comes first.
  EXPECT_NE(set_assistant_approval_mode(std::nullopt, "bad")
                .error()
                .text()
                .find("personal_agent.approval_mode"),
            std::string::npos);
  set_read_only(false);
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
