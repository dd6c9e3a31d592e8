// The Inbox as the page drives it on head-less nuvra_desktop: a task created, updated within
// what its source allows and deleted twice; a stored triage decision offered as a candidate,
// snoozed, turned into a task once, and the automation switches saved; tasks linked to workflow
// runs follow their runs' status.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class InboxChannelTest : public testing::DesktopChannelTest {
 protected:
  InboxChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // One decision as the context memory store keeps what trigger triage wrote.
  void store_decision() {
    const bj::object decision{{"id", "triage-1"},
                              {"envelopeId", "env-1"},
                              {"action", "escalate"},
                              {"priority", "high"},
                              {"reason", "the run failed"},
                              {"targetKind", "workflowRun"},
                              {"targetId", "run-9"},
                              {"summary", "Nightly export failed"}};
    const bj::object envelope{{"id", "env-1"},
                              {"sourceKind", "workflowRun"},
                              {"eventType", "workflow.run.failed"}};
    const bj::object record{
        {"schemaVersion", 1},
        {"id", "ctxmem-trigger-triage-env-1"},
        {"primaryNamespace", "system:triggerTriageDecision"},
        {"namespaces", bj::array{"system:triggerTriageDecision"}},
        {"recordKind", "trigger_triage_decision"},
        {"title", "Trigger triage workflow.run.failed"},
        {"summary", "Nightly export failed"},
        {"keywords", bj::array{}},
        {"sourceRefs", bj::object{}},
        {"metadata", bj::object{{"decision", decision}, {"envelope", envelope}}},
        {"retentionPolicy", bj::object{{"maxRecords", 0}, {"clearable", true},
                                       {"semanticRetrieval", false}}},
        {"searchable", true},
        {"createdAt", "2026-03-01T10:00:00.000Z"},
        {"updatedAt", "2026-03-01T10:00:00.000Z"},
        {"redactionReport", bj::object{{"textRedactions", 0}, {"blockedSecretHits", 0}}}};
    testing::write_file(data_dir() / "state" / "context-memory" / "records.json",
                        bj::serialize(bj::object{{"version", 3}, {"records", bj::array{record}}}));
  }
};

TEST_F(InboxChannelTest, TasksAreCreatedUpdatedAndDeleted) {
  start_desktop();
  const bj::value task =
      ok("inbox_create_task", bj::object{{"input", {{"body", "Call the printer\nAsk for a quote"},
                                                    {"priority", "HIGH"}}}});
  ASSERT_TRUE(task.is_object());
  const bj::value id = task.at("id");
  EXPECT_EQ(task.at("title"), "Call the printer");
  EXPECT_EQ(task.at("priority"), "high");
  EXPECT_EQ(task.at("status"), "open");
  EXPECT_EQ(task.at("publicStatus"), "pending");
  EXPECT_EQ(refused("inbox_create_task", bj::object{{"input", {{"body", "x"}, {"priority", "urgent"}}}}),
            "Invalid task priority");

  // The user may not block a chat task; a blank title keeps the stored one.
  EXPECT_EQ(refused("inbox_update_task",
                    bj::object{{"input", {{"id", id}, {"status", "blocked"}, {"title", " "}}}}),
            "This item is controlled by its source. Use the linked review, run, or delivery "
            "action instead.");
  const bj::value done =
      ok("inbox_update_task", bj::object{{"input", {{"id", id}, {"status", "done"}}}});
  EXPECT_EQ(done.at("status"), "done");
  EXPECT_EQ(done.at("title"), "Call the printer");

  EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", id}}), true);
  EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", id}}), true);
  const bj::value tasks = ok("inbox_list_tasks", bj::object{});
  for (const bj::value& t : tasks.as_array()) {
    EXPECT_NE(t.at("id"), id) << "a deleted task is not listed";
  }
}

TEST_F(InboxChannelTest, ATriageDecisionBecomesOneTask) {
  store_decision();
  start_desktop();
  bj::value listed = ok("inbox_list_triage_candidates", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
  const bj::value& candidate = listed.as_array()[0];
  EXPECT_EQ(candidate.at("decisionId"), "triage-1");
  EXPECT_EQ(candidate.at("suggestedInboxTitle"), "Review: Nightly export failed");
  EXPECT_EQ(candidate.at("status"), "pending");

  const bj::value snoozed =
      ok("inbox_snooze_triage_candidate", bj::object{{"input", {{"decisionId", "triage-1"}}}});
  EXPECT_EQ(snoozed.at("status"), "pending");
  EXPECT_TRUE(ok("inbox_list_triage_candidates", bj::object{}).as_array().empty());
  EXPECT_EQ(ok("inbox_list_triage_candidates",
               bj::object{{"input", {{"includeSnoozed", true}}}}).as_array().size(),
            1u);

  const bj::value made = ok("inbox_create_from_triage_decision",
                            bj::object{{"input", {{"decisionId", "triage-1"}}}});
  EXPECT_EQ(made.at("created"), true);
  EXPECT_EQ(made.at("task").at("priority"), "high");
  EXPECT_EQ(made.at("task").at("workflowRunId"), "run-9");
  const bj::value again = ok("inbox_create_from_triage_decision",
                             bj::object{{"input", {{"decisionId", "triage-1"}}}});
  EXPECT_EQ(again.at("created"), false);
  EXPECT_EQ(again.at("task").at("id"), made.at("task").at("id"));
  EXPECT_EQ(refused("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", "x"}}}}),
            "triage decision x not found");

  const bj::value saved = ok("inbox_save_triage_automation_settings",
                             bj::object{{"input", {{"enabled", true}, {"schemaVersion", 7}}}});
  EXPECT_EQ(saved.at("schemaVersion"), 1);
  EXPECT_EQ(ok("inbox_get_triage_automation_settings", bj::object{}), saved);
  const std::string file = testing::read_file(data_dir() / "inbox-triage-automation.json");
  EXPECT_NE(file.find("{\n  \"schemaVersion\": 1,\n  \"enabled\": true,"), std::string::npos)
      << file;
  // A file of another version reads as version 1, the rest of it kept.
  testing::write_file(data_dir() / "inbox-triage-automation.json",
                      R"({"schemaVersion":9,"enabled":true,"updatedAt":"2026-01-02T03:04:05Z"})");
  const bj::value loaded = ok("inbox_get_triage_automation_settings", bj::object{});
  EXPECT_EQ(loaded.at("schemaVersion"), 1);
  EXPECT_EQ(loaded.at("enabled"), true);
  EXPECT_EQ(loaded.at("updatedAt"), "2026-01-02T03:04:05Z");
}

// A task linked to a run shows the run's progress: decided or cancelled at its approval stop,
// the run's end becomes the task's status; a task of another run is left as it was.
TEST_F(InboxChannelTest, TasksOfAWorkflowRunFollowTheRun) {
  start_desktop();
  const auto csv = temp_path() / "table.csv";
  testing::write_file(csv, "city,n\nOslo,3\n");
  const bj::value payload = bj::parse(
      R"({"name":"gate","nodes":[{"id":"gate","type":"capability","name":"Gate",)"
      R"("capabilityId":"spreadsheet.inspect","inputMap":{"sourcePath":"$.run.input.path"},)"
      R"("policy":{"requiresApproval":true}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object())
      << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
  const auto status_of = [&](const bj::value& id) {
    const bj::value tasks = ok("inbox_list_tasks", bj::object{});
    for (const bj::value& t : tasks.as_array())
      if (t.at("id") == id) return t.at("status");
    return bj::value(nullptr);
  };
  const bj::value other =
      ok("inbox_create_task",
         bj::object{{"input", {{"body", "Someone else's"}, {"workflowRunId", "run-x"}}}});

  struct Case {
    std::string action;  // "approve", "reject" or "cancel"
    std::string path;    // the table the node inspects once approved
    std::string run_status;
    std::string task_status;
  };
  const std::string missing = (temp_path() / "missing.csv").string();
  const Case cases[] = {
      {"approve", csv.string(), "success", "done"},
      // The node fails and closes the run itself.
      {"approve", missing, "failed", "failed"},
      {"reject", csv.string(), "failed", "failed"},
      {"cancel", csv.string(), "canceled", "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    const bj::value input = bj::object{{"path", c.path}};
    const bj::value started =
        ok("workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", input}});
    ASSERT_TRUE(started.is_object()) << bj::serialize(started);
    const bj::value run = started.at("runId");
    ASSERT_TRUE(testing::eventually([&] {
      return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") ==
             "waiting_approval";
    }));
    const bj::value task =
        ok("inbox_create_task",
           bj::object{{"input", {{"body", "Watch the gate"}, {"workflowRunId", run}}}});
    ASSERT_EQ(task.at("status"), "open");
    if (c.action == "cancel") {
      EXPECT_EQ(ok("workflow_run_cancel", bj::object{{"runId", run}}), true);
    } else {
      EXPECT_EQ(ok("workflow_approval_submit",
                   bj::object{{"runId", run}, {"nodeId", "gate"}, {"decision", c.action}}),
                true);
    }
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      detail = ok("workflow_run_get", bj::object{{"runId", run}});
      return detail.at("run").at("status") == bj::value(c.run_status.c_str());
    })) << bj::serialize(detail);
    bj::value status;
    EXPECT_TRUE(testing::eventually([&] {
      status = status_of(task.at("id"));
      return status == bj::value(c.task_status.c_str());
    })) << bj::serialize(status);
  }
  EXPECT_EQ(status_of(other.at("id")), "open");
}

}  // namespace
}  // namespace nuvra
