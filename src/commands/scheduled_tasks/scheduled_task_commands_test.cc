// The scheduled task commands through the command harness: definitions with their projects,
// access checks and audit lines; run-now through the one run routine for every target; the
// scheduler's tick, the chat delivery, and a slot that a stopped process left unrecorded.
#include "commands/scheduled_tasks/scheduled_task_commands.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/chat_delivery.h"
#include "commands/scheduled_tasks/personal_agent_target.h"
#include "commands/scheduled_tasks/run_entry.h"
#include "commands/scheduled_tasks/scheduler.h"
#include "commands/scheduled_tasks/work_pack_settle_command.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_service.h"
#include "domain/company/role_config.h"
#include "domain/company/work_pack_test_rows.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduler_lock.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "platform/time_zones.h"
#include "storage/app_db_test_fixture.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/workflow_engine.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace st = domain::scheduled_tasks;
namespace co = domain::company;
namespace wf = domain::workflow;
using storage::first_column_text;

// Drives the scheduled task, inbox and work pack settle commands by their JSON arguments and
// checks the answers together with the rows, audit lines and files they leave behind. The fixture
// registers the migrations, installs the workflow engine and stores one active workflow, wf_note,
// which tests use as a runnable target. A typical test makes a task with create(), starts it with
// run_now() or a scheduler tick, then reads the outcome from the answer, the task store or plain
// SQL. The work pack fixture further down inherits this setup and adds settlement rows and queued
// workflow runs.
class ScheduledTaskCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The migrations and the engine layers come before the insert at the end of SetUp, which needs
    // the workflow tables to exist.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    wiring::install_workflow_engine_layers();
    wf::WorkflowDefinition d;
    d.id = "wf_note";
    d.name = "Note";
    d.version = 1;
    d.status = "active";
    d.created_at = d.updated_at = now_rfc3339();
    wf::WorkflowNode node;
    node.id = "note";
    node.type = "design";
    node.name = "note";
    node.config = wf::default_workflow_node_config();
    node.policy = wf::default_workflow_node_policy();
    // One node and no edges, so a run of wf_note is this single step.
    d.nodes = {node};
    ASSERT_TRUE(wf::insert_workflow_definition(d));
  }
  // Takes out the engine that SetUp installed, so that it does not outlast the test that asked for
  // it.
  void TearDown() override { wf::install_workflow_engine(nullptr); }

  json::value value_of(const testing::CommandOutcome& outcome) {
    // Text that does not parse is recorded as a failure without ending the test. The caller gets a
    // null value, on which a following at() throws.
    auto v = nuvra::json::parse(outcome.json);
    EXPECT_TRUE(v) << outcome.json;
    return v ? *v : json::value();
  }
  // Creates a task through the command; `fields` are added to the input.
  json::value create(json::object fields = {}) {
    // A valid interval task with neither target nor project. Tests rely on the prompt text and on
    // the task not being due at once.
    json::object input{{"title", "Report"},
                       {"prompt", "Summarise"},
                       {"scheduleType", "interval"},
                       {"scheduleValue", "10"}};
    // A field of the same key replaces the default. Passing scheduleType "once" with its own
    // scheduleValue drops the interval of 10 and keeps the title and prompt.
    for (auto& [k, v] : fields) input[k] = v;
    auto made = call("scheduled_task_create", nuvra::json::write(json::object{{"input", input}}));
    EXPECT_TRUE(made.ok) << made.json;
    return value_of(made);
  }
  // Without a request, requestId is left out of the arguments instead of being sent blank. Two
  // such calls on one task open two runs, which the chat delivery test counts on.
  json::value run_now(const json::value& task, std::string request = "") {
    json::object args{{"taskId", task.at("id")}};
    if (!request.empty()) args["requestId"] = request;
    auto ran = call("scheduled_task_run_now", nuvra::json::write(args));
    // A run that ends failed or blocked is still an ok answer, so callers have to check the status
    // field themselves. Tests that expect no run to be opened use call() directly.
    EXPECT_TRUE(ran.ok) << ran.json;
    return value_of(ran);
  }
  static std::string str(const json::value& v, std::string_view key) {
    return std::string(v.at(key).as_string());
  }
  // Matches a substring, so a caller can give just the start of a line. Only the 50 most recent
  // lines are searched, so the check belongs soon after the command.
  bool audited(std::string_view line) {
    for (const auto& l : storage::read_recent_manager_audit_lines(50)) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

  // Pins local time, because schedule values are written without an offset. "2020-01-01 00:00"
  // then gives the slot 2020-01-01T00:00:00+00:00 on any machine.
  platform::ScopedLocalTimeZone utc_{"UTC"};
};

TEST_F(ScheduledTaskCommands, ExactTexts) { run_cases(NUVRA_SCHEDULED_TASK_CASES); }

TEST_F(ScheduledTaskCommands, InboxExactTexts) { run_cases(NUVRA_INBOX_CASES); }

// Which status the user may give a task depends on who made it; a refused change writes
// nothing, and a blank title or body keeps the stored one.
TEST_F(ScheduledTaskCommands, InboxTasksChangeWithinWhatTheirSourceAllows) {
  // Creates the task without a title. The first line of the body, "Call back", becomes the title,
  // which the end of this test checks.
  auto task_of = [&](std::string source) {
    auto made =
        call("inbox_create_task",
             nuvra::json::write(json::object{
                 {"input", json::object{{"body", "Call back\nthen write"}, {"source", source}}}}));
    EXPECT_TRUE(made.ok) << made.json;
    return std::string(value_of(made).at("id").as_string());
  };
  // Source and status are compared after trimming but with case kept: " manual " may go to failed,
  // "Manual" may not. The longer name can decide too: companion_review_required accepts
  // waiting_approval while companion_other does not, and app_connection.gmail accepts in_progress.
  // Sources also differ in which end states they accept: scheduled_task takes done but not failed,
  // and personal_agent takes canceled.
  struct Case {
    std::string source;
    std::string status;
    bool allowed;
  } cases[] = {
      {"chat", "done", true},
      {"manual", "failed", true},
      {"nuvra_triage_decision", "blocked", false},
      {"chat", "waiting_approval", false},
      {"companion_review_required", "waiting_approval", true},
      {"companion_review_required", "done", true},
      {"companion_review_required", "blocked", false},
      {"companion_other", "done", true},
      {"companion_other", "waiting_approval", false},
      {" manual ", "failed", true},
      {"chat", " failed ", true},
      {"scheduled_task", "done", true},
      {"app_connection", "done", false},
      {"Manual", "failed", false},
      {"app_connection.gmail", "in_progress", true},
      {"scheduled_task", "failed", false},
      {"personal_agent", "canceled", true},
      {"workflow", "done", false},
  };
  for (const Case& c : cases) {
    const std::string id = task_of(c.source);
    auto changed =
        call("inbox_update_task", nuvra::json::write(json::object{
                                      {"input", json::object{{"id", id}, {"status", c.status}}}}));
    const std::string label = c.source + " -> " + c.status;
    if (c.allowed) {
      ASSERT_TRUE(changed.ok) << label << ": " << changed.json;
      // The stored status is the trimmed one, so " failed " is answered as "failed".
      EXPECT_EQ(value_of(changed).at("status"), json::value(trim(c.status))) << label;
    } else {
      // The refusal is itself a JSON string, hence the escaped quotes around the expected text.
      EXPECT_EQ(changed.json,
                "\"This item is controlled by its source. Use the linked review, run, or "
                "delivery action instead.\"")
          << label;
      // The list is fetched again after the refusal to show the stored row, which still has the
      // "open" status it was created with.
      auto listed = value_of(call("inbox_list_tasks"));
      for (const auto& t : listed.as_array()) {
        if (t.at("id") == json::value(id)) {
          EXPECT_EQ(t.at("status"), "open") << label;
        }
      }
    }
  }

  // The same status again is no change, whoever made the task.
  const std::string workflow = task_of("workflow");
  // A workflow task refuses "done" in the table above, yet "open" to "open" passes, and the
  // priority sent in the same request is applied. The title and body here consist of spaces, which
  // count as blank.
  auto same = call("inbox_update_task",
                   nuvra::json::write(json::object{{"input", json::object{{"id", workflow},
                                                                          {"status", "open"},
                                                                          {"title", "  "},
                                                                          {"body", " "},
                                                                          {"priority", "high"}}}}));
  ASSERT_TRUE(same.ok) << same.json;
  const json::value kept = value_of(same);
  EXPECT_EQ(kept.at("body"), "Call back\nthen write");
  EXPECT_EQ(kept.at("title"), "Call back");
  EXPECT_EQ(kept.at("priority"), "high");
  // The priority is checked as well, and an unknown value is refused with its own text, not the
  // one about the item's source.
  auto bad = call("inbox_update_task",
                  nuvra::json::write(json::object{
                      {"input", json::object{{"id", workflow}, {"priority", "urgent"}}}}));
  EXPECT_EQ(bad.json, "\"Invalid task priority\"");
}

// Saved switches come back as sent, stamped; the file is indented with the record's keys.
TEST_F(ScheduledTaskCommands, TriageAutomationSettingsAreSavedAndReadBack) {
  // Three kinds of input are mixed here: a schema version and a time the caller may not set,
  // switches that are kept, and one switch left out. The answer has version 1 instead of 7, a new
  // time instead of "old", and true for the missing autoCreateScheduledTaskFailedHigh.
  auto saved = call("inbox_save_triage_automation_settings",
                    R"({"input":{"schemaVersion":7,"enabled":true,)"
                    R"("autoCreateWorkflowTerminalFailureHigh":false,"updatedAt":"old"}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  const json::value answer = value_of(saved);
  EXPECT_EQ(answer.at("schemaVersion"), 1);
  EXPECT_EQ(answer.at("enabled"), true);
  EXPECT_EQ(answer.at("autoCreateScheduledTaskFailedHigh"), true);
  EXPECT_EQ(answer.at("autoCreateWorkflowTerminalFailureHigh"), false);
  EXPECT_NE(answer.at("updatedAt"), "old");
  // Equal text, updatedAt included, shows that reading back does not stamp the settings again.
  EXPECT_EQ(call("inbox_get_triage_automation_settings").json, saved.json);
  std::ifstream file(data_dir() / "inbox-triage-automation.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Searching backwards from position 0 makes this a test of the beginning alone. The rest of the
  // file holds the time stamp, which changes from run to run.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"enabled\": true,", 0), 0u) << text;
}

TEST_F(ScheduledTaskCommands, DefinitionsLiveInTheirProjectAndAreAudited) {
  const json::value task = create();
  const std::string id = str(task, "id");
  // The input named no project, so the create command has filled one in. Its id is used below to
  // put the task back.
  EXPECT_TRUE(task.at("projectId").is_string());
  EXPECT_TRUE(audited("[scheduled_task.create] task_id=" + id));
  auto listed = call("scheduled_task_list", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(value_of(listed).as_array().size(), 1u);
  // The new task is active, so the status filter leaves nothing.
  EXPECT_EQ(value_of(call("scheduled_task_list", R"({"status":"paused"})")).as_array().size(), 0u);
  auto paused = call("scheduled_task_set_enabled",
                     nuvra::json::write(json::object{{"taskId", id}, {"enabled", false}}));
  ASSERT_TRUE(paused.ok) << paused.json;
  EXPECT_EQ(str(value_of(paused), "status"), "paused");
  EXPECT_TRUE(audited("[scheduled_task.set_enabled] task_id=" + id + ", enabled=false"));
  // A task whose project is not a local one is hidden from the list.
  ASSERT_TRUE(st::update_scheduled_task_execution_payload(id, json::object()));
  auto c = storage::open_app_database();
  // Written straight to the table, past the commands and their access checks.
  ASSERT_TRUE(c->exec("UPDATE scheduled_tasks SET project_id = 'elsewhere'"));
  EXPECT_EQ(value_of(call("scheduled_task_list", "{}")).as_array().size(), 0u);
  // The list drops such a task without an error, while a command that names it answers with the
  // membership code. The row stays, as the delete further down still finds it.
  EXPECT_EQ(call("scheduled_task_delete", nuvra::json::write(json::object{{"taskId", id}})).error(),
            "work_scope_membership_unresolved:connect_or_sync_membership");
  // Back in its own project, the same task can be deleted again.
  ASSERT_TRUE(
      c->exec(fmt::format("UPDATE scheduled_tasks SET project_id = '{}'", str(task, "projectId"))));
  auto deleted = call("scheduled_task_delete", nuvra::json::write(json::object{{"taskId", id}}));
  EXPECT_EQ(deleted.json, "true");
  EXPECT_TRUE(audited("[scheduled_task.delete] task_id=" + id));
  // A second delete is an error that carries the id, not a repeated "true".
  EXPECT_EQ(call("scheduled_task_delete", nuvra::json::write(json::object{{"taskId", id}})).error(),
            "计划任务不存在: " + id);
}

TEST_F(ScheduledTaskCommands, AWorkflowRunIsTheScheduledRunsChildAndRunNowKeepsTheSchedule) {
  const json::value task =
      create({{"targetKind", "workflow"},
              {"targetRef", "wf_note"},
              {"executionPayloadJson", json::object{{"deliverToChat", true}}}});
  // The request id becomes part of the slot key, here "manual:req-1". That key is what lets the
  // repeated request below find this run.
  const json::value run = run_now(task, "req-1");
  EXPECT_EQ(str(run, "status"), "success") << nuvra::json::write(run);
  EXPECT_EQ(str(run, "triggerKind"), "manual");
  EXPECT_EQ(str(run, "scheduleSlotKey"), "manual:req-1");
  EXPECT_EQ(str(run, "executionRefKind"), "workflow_run");
  const std::string run_id = str(run, "id");
  const std::string workflow_run = str(run, "executionRefId");
  EXPECT_EQ(run.at("outputJson").at("workflowId"), "wf_note");
  EXPECT_TRUE(run.at("outputJson").as_object().contains("skillVisibility"));
  // The work scope is the skill governance of the "scheduled_task" surface, as its record.
  const json::value& scope = run.at("outputJson").at("resolvedWorkScope");
  EXPECT_EQ(scope.at("source"), "scheduled_task") << json::serialize(scope);
  EXPECT_EQ(scope.at("status"), "partial");
  EXPECT_TRUE(scope.at("work").at("localProjectId").is_string()) << json::serialize(scope);
  EXPECT_TRUE(scope.as_object().contains("shadowedRevisionCount"));
  EXPECT_FALSE(scope.as_object().contains("shadowedRevisionRefs"));
  // The columns are joined with bars so one query can compare them. Parent and root are both the
  // scheduled run, so nothing stands above it in the tree.
  EXPECT_EQ(first_column_text(fmt::format("SELECT parent_run_id || '|' || root_run_id || '|' || "
                                          "kind FROM execution_runs WHERE id = '{}'",
                                          workflow_run)),
            run_id + "|" + run_id + "|workflow");
  // The scheduled run has a row in execution_runs under its own id. Its state there is
  // "completed", while the scheduled run itself says "success".
  EXPECT_EQ(
      first_column_text(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", run_id)),
      "completed");
  // The dispatch receipt is keyed by the scheduled run's id plus ":dispatch" and points to the
  // child workflow run.
  EXPECT_EQ(first_column_text(fmt::format("SELECT external_ref FROM execution_receipts WHERE "
                                          "idempotency_key = '{}:dispatch'",
                                          run_id)),
            workflow_run);
  // No lease is left once both runs have ended.
  EXPECT_EQ(first_column_text("SELECT COUNT(1) FROM execution_leases"), "0");
  EXPECT_TRUE(
      audited(fmt::format("[scheduled_task.run] task_id={}, run_id={}, trigger=manual, "
                          "status=success",
                          str(task, "id"), run_id)));
  // Run-now does not move the schedule; the same request answers the same run.
  auto stored = st::load_scheduled_task(str(task, "id"));
  // next_run_at is still the value the create command answered, although last_status has taken the
  // result of the manual run.
  EXPECT_EQ(stored->next_run_at, std::string(task.at("nextRunAt").as_string()));
  EXPECT_EQ(stored->last_status, "success");
  // "req-1" leads to the same slot key, so the finished run is returned and no second workflow run
  // is started. The count below stays at 1.
  EXPECT_EQ(str(run_now(task, "req-1"), "id"), run_id);
  EXPECT_EQ(first_column_text("SELECT COUNT(1) FROM execution_runs WHERE kind = 'workflow'"), "1");
  // The result went into the task's chat thread.
  const std::string thread = "scheduled:" + str(task, "id");
  // Two messages for one run, counted after the repeated request, so that request added none.
  EXPECT_EQ(first_column_text(fmt::format("SELECT COUNT(1) FROM chat_messages WHERE thread_id = "
                                          "'{}'",
                                          thread)),
            "2");
  // The chat run's id is derived from the scheduled run's id, which ties a delivery to one row
  // however often it is made.
  EXPECT_EQ(first_column_text(fmt::format("SELECT state FROM chat_runs WHERE run_id = "
                                          "'scheduled-chat:{}'",
                                          run_id)),
            "complete");
  EXPECT_EQ(first_column_text(fmt::format("SELECT source_run_id FROM chat_v2_business_links WHERE "
                                          "session_id = '{}'",
                                          thread)),
            run_id);
}

// A role's heartbeat template is the file its asset configuration names; a blank or missing one
// leaves the prompt as it is.
TEST_F(ScheduledTaskCommands, ARoleHeartbeatTemplateComesFromTheRolesAssetConfiguration) {
  auto company = co::create_company("Acme", std::nullopt);
  ASSERT_TRUE(company) << company.error().text();
  auto role = co::create_company_role_in_center({.company_id = company->id, .title = "Writer"});
  ASSERT_TRUE(role) << role.error().text();
  const fs::path heartbeat = temp_path() / "HEARTBEAT.md";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool used;
  } cases[] = {{"template", "  Check the inbox first.\n", true},
               {"blank", "  \n", false},
               {"missing", std::nullopt, false}};
  for (const Case& c : cases) {
    // Clears what the case before wrote. Without this, "missing" would find the blank file of the
    // second case instead of no file.
    fs::remove(heartbeat);
    if (c.content) std::ofstream(heartbeat) << *c.content;
    // The configuration names the same path in all three cases, so the outcome depends on the
    // file's presence and content alone.
    ASSERT_TRUE(co::upsert_role_asset_config(
        {.role_id = role->id, .heartbeat_md_path = heartbeat.string()}))
        << c.name;
    const RoleHeartbeatPrompt prompt =
        compose_role_heartbeat_prompt(role->id, std::nullopt, " Go ");
    if (c.used) {
      EXPECT_EQ(prompt.template_path, heartbeat.string()) << c.name;
      // With a template, both parts are trimmed: the file's "  Check the inbox first.\n" and the
      // prompt " Go " lose their outer white space.
      EXPECT_EQ(prompt.text, fmt::format("Nuvra scheduled role heartbeat template from {}:\n\n"
                                         "Check the inbox first.\n\nScheduled task prompt:\n\nGo",
                                         heartbeat.string()))
          << c.name;
    } else {
      EXPECT_EQ(prompt.template_path, std::nullopt) << c.name;
      // Without a template, the prompt comes back untouched, spaces included.
      EXPECT_EQ(prompt.text, " Go ") << c.name;
    }
  }
}

TEST_F(ScheduledTaskCommands, EveryTargetEndsThroughTheSameRoutine) {
  // A role of the company store that is no resident assistant: its scope resolves, its job
  // does not.
  auto tenant = co::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  // The role is created in the default company of the local tenant, so its work scope can be
  // resolved when the task runs.
  auto company = co::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(company) << company.error().text();
  auto role = co::create_company_role_in_center({.company_id = company->id, .title = "Writer"});
  ASSERT_TRUE(role) << role.error().text();
  struct Case {
    std::string name;
    json::object fields;
    std::string status;  // blank: no run is opened, run-now fails with `error`
    std::string error;
  };
  // The rows differ in how far a run gets. An unknown role, named by targetRef or by a payload
  // roleId with spaces around it, has no scope and opens no run. A role without a targetRef does
  // open one, which then fails. Channel delivery, a capability, a work pack, the openclaw backend
  // and a workflow that is not stored open a run that ends blocked, with a reason code as its
  // error.
  const std::vector<Case> cases = {
      {"chat for no assistant",
       {{"executionPayloadJson",
         json::object{{"personalAgent", json::object{{"roleId", "nobody"}}}}}},
       "failed",
       "personal_agent_scope_unavailable"},
      {"role",
       {{"targetKind", "role"}, {"targetRef", role->id}},
       "failed",
       "这个角色不存在或还不是助理：请先把它设为常驻助理，定时任务才能运行。"},
      // The work scope is resolved before the run is opened, and an unknown role has none.
      {"unknown role",
       {{"targetKind", "role"}, {"targetRef", "role-1"}},
       "",
       "skill_scope_unavailable"},
      {"unknown payload role",
       {{"executionPayloadJson", json::object{{"roleId", " role-1 "}}}},
       "",
       "skill_scope_unavailable"},
      {"role without ref", {{"targetKind", "role"}}, "failed", "role 目标需要填写 targetRef"},
      {"channel",
       {{"executionPayloadJson", json::object{{"deliverToChannel", true}}}},
       "blocked",
       "scheduled_channel_delivery_missing"},
      {"capability", {{"targetKind", "capability"}}, "blocked", "admission_requirements_missing"},
      {"work pack",
       {{"targetKind", "work_pack_instance"}, {"targetRef", "wp"}},
       "blocked",
       "admission_requirements_missing"},
      {"openclaw", {{"backend", "openclaw_cron"}}, "blocked", "admission_requirements_missing"},
      {"missing workflow",
       {{"targetKind", "workflow"}, {"targetRef", "nope"}},
       "blocked",
       "admission_requirements_missing"},
  };
  for (const Case& c : cases) {
    const json::value task = create(c.fields);
    if (c.status.empty()) {
      // Called directly, because run_now() expects an ok answer.
      auto refused = call("scheduled_task_run_now",
                          nuvra::json::write(json::object{{"taskId", task.at("id")}}));
      EXPECT_FALSE(refused.ok) << c.name;
      EXPECT_EQ(refused.error(), c.error) << c.name;
      // The refusal came before anything was stored, so the task has no run that could be left
      // open.
      EXPECT_TRUE(st::list_scheduled_task_runs(str(task, "id"), 10)->empty()) << c.name;
      continue;
    }
    const json::value run = run_now(task);
    EXPECT_EQ(str(run, "status"), c.status) << c.name;
    EXPECT_EQ(run.at("error"), json::value(c.error)) << c.name;
    if (c.status == "failed") {
      // A failed run repeats its error as the output's message, so a reader of the output alone
      // sees the reason too.
      EXPECT_EQ(run.at("outputJson").at("message"), json::value(c.error)) << c.name;
    }
  }
}

TEST_F(ScheduledTaskCommands, ThePausedTaskIsStoppedByTheLoopLayerWithItsEvidence) {
  const json::value task = create();
  const std::string id = str(task, "id");
  // Pauses the task in the store directly, so this test does not depend on the set_enabled
  // command.
  ASSERT_TRUE(st::update_scheduled_task_status_tx(id, false));
  // Run-now on a paused task is answered with a stored run in the blocked state, not with an
  // error, so the attempt stays visible in the run list.
  const json::value run = run_now(task);
  EXPECT_EQ(str(run, "status"), "blocked");
  EXPECT_EQ(str(run, "executionRefKind"), "loop_layer");
  // The reference is built from the task's id and the trigger, not from the run's id. The loop
  // layer stopped the run before a target gave it anything else to refer to.
  EXPECT_EQ(str(run, "executionRefId"), "scheduled:" + id + ":manual");
  EXPECT_EQ(str(run, "error"), "kill_switch_task_disabled");
  const json::value& evidence = run.at("outputJson").at("loopLayer");
  EXPECT_EQ(evidence.at("killSwitch").at("reasonCode"), "kill_switch_task_disabled");
  EXPECT_EQ(evidence.at("sourceKind"), "scheduled_task");
  // A stop by the loop layer has an audit line of its own, with the reason code in place of a
  // status.
  EXPECT_TRUE(
      audited(fmt::format("[scheduled_task.loop_blocked] task_id={}, run_id={}, "
                          "trigger=manual, reason_code=kill_switch_task_disabled",
                          id, str(run, "id"))));
  EXPECT_EQ(first_column_text(
                fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", str(run, "id"))),
            "blocked");
}

TEST_F(ScheduledTaskCommands, TheSchedulerRunsADueSlotOnceAndMovesOn) {
  // A single slot that lies years back, so the task is due as soon as it exists.
  const json::value task = create({{"scheduleType", "once"},
                                   {"scheduleValue", "2020-01-01 00:00"},
                                   {"targetKind", "workflow"},
                                   {"targetRef", "wf_note"}});
  const std::string id = str(task, "id");
  ASSERT_TRUE(run_task_scheduler_tick());
  // The second tick finds nothing to claim, because the first has completed the task. A slot that
  // stayed due would show up as a second run below.
  ASSERT_TRUE(run_task_scheduler_tick());
  auto runs = st::list_scheduled_task_runs(id, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().status, "success");
  // The key is the trigger and the slot's own time, not the time at which the tick ran.
  EXPECT_EQ(runs->front().schedule_slot_key, "scheduled:2020-01-01T00:00:00+00:00");
  auto stored = st::load_scheduled_task(id);
  // A "once" task has no further slot, so it ends as completed and without a next run, where an
  // interval task would get a new time.
  EXPECT_EQ(stored->status, "completed");
  EXPECT_EQ(stored->next_run_at, std::nullopt);
  // The tick gives its lock back when the task is done. A NULL column is read as the text
  // "<null>".
  EXPECT_EQ(first_column_text(fmt::format("SELECT scheduler_lock_owner FROM scheduled_tasks WHERE "
                                          "id = '{}'",
                                          id)),
            "<null>");
}

TEST_F(ScheduledTaskCommands, ASlotEndedByAStoppedProcessStillMovesTheTaskOn) {
  const json::value task = create({{"targetKind", "workflow"}, {"targetRef", "wf_note"}});
  const std::string id = str(task, "id");
  auto c = storage::open_app_database();
  // Backdates the interval task so that it is due; a new one has its first slot in the future.
  ASSERT_TRUE(c->exec("UPDATE scheduled_tasks SET next_run_at = '2020-01-01T00:00:00+00:00'"));
  // What a process killed between the run's end and the attempt record leaves behind.
  auto claimed = st::acquire_scheduler_lock(8, "app:1", 7200);
  ASSERT_EQ(claimed->size(), 1u);
  auto run = st::start_scheduled_task_owner_run(claimed->front(), "scheduled", std::nullopt);
  ASSERT_TRUE(run) << run.error().text();
  // Ends the run but leaves the task alone: its next_run_at still names the 2020 slot and its lock
  // is still held.
  ASSERT_TRUE(st::commit_scheduled_run_terminal_state(run->id, {"success"}));
  // The lock was taken for 7200 seconds. With app:0 as its owner the tick can claim the task now,
  // as it can after the owning process is gone.
  ASSERT_TRUE(c->exec("UPDATE scheduled_tasks SET scheduler_lock_owner = 'app:0'"));
  ASSERT_TRUE(run_task_scheduler_tick());
  auto stored = st::load_scheduled_task(id);
  // The tick takes over the result of the run that had already ended and moves the schedule on.
  // The single run below shows that the slot's work was not done a second time.
  EXPECT_EQ(stored->last_status, "success");
  EXPECT_NE(stored->next_run_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(st::list_scheduled_task_runs(id, 10)->size(), 1u);
}

TEST_F(ScheduledTaskCommands, RunListsFilterByAccessAndSkipDeletedTasks) {
  const json::value kept = create();
  const json::value gone = create();
  run_now(kept);
  run_now(gone);
  auto all = call("scheduled_task_run_list", "{}");
  ASSERT_TRUE(all.ok) << all.json;
  EXPECT_EQ(value_of(all).as_array().size(), 2u);
  // A limit of 0 is raised to 1, so one of the two runs is returned instead of an empty list.
  EXPECT_EQ(value_of(call("scheduled_task_run_list", R"({"limit":0})")).as_array().size(), 1u);
  ASSERT_TRUE(
      call("scheduled_task_delete", nuvra::json::write(json::object{{"taskId", gone.at("id")}}))
          .ok);
  // The runs of a deleted task drop out of the general list silently, while asking for that task
  // by id below is an error.
  EXPECT_EQ(value_of(call("scheduled_task_run_list", "{}")).as_array().size(), 1u);
  EXPECT_EQ(
      call("scheduled_task_run_list", nuvra::json::write(json::object{{"taskId", gone.at("id")}}))
          .error(),
      "计划任务不存在: " + str(gone, "id"));
}

TEST_F(ScheduledTaskCommands, AChatDeliveryRewritesTheSameRows) {
  const json::value task = create({{"targetKind", "workflow"}, {"targetRef", "wf_note"}});
  // Neither call has a request id, so these are two separate runs of one task.
  const std::string first = str(run_now(task), "id");
  const std::string second = str(run_now(task), "id");
  // Delivering the same run twice has to succeed both times and answer the same thread, which is
  // named after the task and not the run.
  for (int i = 0; i < 2; ++i) {
    auto delivered = call("scheduled_task_deliver_run_to_chat",
                          nuvra::json::write(json::object{{"runId", first}}));
    ASSERT_TRUE(delivered.ok) << delivered.json;
    EXPECT_EQ(str(value_of(delivered), "threadId"), "scheduled:" + str(task, "id"));
  }
  ASSERT_TRUE(call("scheduled_task_deliver_run_to_chat",
                   nuvra::json::write(json::object{{"runId", second}}))
                  .ok);
  // Three deliveries of two runs leave one thread, two chat runs and four messages, two for each
  // run. If a repeat added rows, there would be three chat runs and six messages.
  EXPECT_EQ(first_column_text("SELECT COUNT(1) FROM chat_threads"), "1");
  EXPECT_EQ(first_column_text("SELECT COUNT(1) FROM chat_runs"), "2");
  EXPECT_EQ(first_column_text("SELECT COUNT(1) FROM chat_messages"), "4");
  // The user message's id holds both the task's and the run's id, so a repeat writes to the same
  // row. Its text is the task's prompt.
  EXPECT_EQ(first_column_text(fmt::format("SELECT role || '|' || json_extract(parts_json, "
                                          "'$[0].text') FROM chat_messages WHERE message_id = "
                                          "'scheduled:{}:{}:user'",
                                          str(task, "id"), first)),
            "user|Summarise");
}

TEST(ScheduledChatSummary, TitlesBodiesAndRefusals) {
  st::ScheduledTask task;
  task.title = "Digest";
  st::ScheduledTaskRun run;
  run.status = "failed";
  run.trigger_kind = "scheduled";
  // A blank error counts as none: the expected text has no line for it, although the status is
  // failed.
  run.error = "  ";
  run.finished_at = "2026-03-02T10:00:00+00:00";
  // The first link gives "note: Plan" from its kind and title. The second has no sourceRef and is
  // skipped. The third has just a sourceId, so it becomes "context: x", with a general word for
  // the kind and the id for the title.
  run.output_json = json::object{
      {"resultText", " done "},
      {"nuvra",
       {{"contextLinks",
         json::array{json::object{{"sourceRef", {{"sourceKind", "note"}, {"title", "Plan"}}}},
                     json::object{{"other", 1}},
                     json::object{{"sourceRef", {{"sourceId", "x"}}}}}}}}};
  auto summary = build_scheduled_chat_summary(task, run);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->title, "计划任务失败：Digest");
  EXPECT_EQ(summary->text,
            "任务：Digest\n状态：failed\n触发：scheduled\n完成时间：2026-03-02T10:00:00+00:00\n"
            "上下文来源：note: Plan；context: x\n\ndone");
  // A skipped run gets the neutral result title, not the one for failures.
  run.status = "skipped";
  run.output_json = json::object{{"a", 1}};
  EXPECT_EQ(build_scheduled_chat_summary(task, run)->title, "计划任务结果：Digest");
  // Without a resultText the whole output is delivered as compact JSON.
  EXPECT_TRUE(build_scheduled_chat_summary(task, run)->text.ends_with("\n\n{\"a\":1}"));
  // An empty object offers neither a result text nor a field to print, so the delivery is refused.
  run.output_json = json::object();
  EXPECT_EQ(build_scheduled_chat_summary(task, run).error().text(),
            "这次运行没有可投递的结果内容。");
  // Once the output carries a loop contract, its safe summary alone may be delivered. A blank one
  // refuses the delivery and does not fall back to "raw".
  run.output_json = json::object{{"resultText", "raw"}, {"loopContractV1", {{"safeSummary", " "}}}};
  EXPECT_EQ(build_scheduled_chat_summary(task, run).error().text(),
            "这次循环运行没有可投递的安全摘要。");
}

// Every row is due and settles; the Work Pack store itself is not part of this build.
class AllDueRules final : public st::WorkPackSettlementServices {
 public:
  Result<bool> is_due_for_settlement(const st::WorkPackInstanceRunRow&) const override {
    return true;
  }
  Result<std::optional<json::value>> load_workflow_run(std::string_view id) const override {
    return std::optional<json::value>(json::object{{"id", id}});
  }
  Result<std::pair<st::WorkPackInstanceRunRow, json::value>> settle_work_pack_run(
      const st::WorkPackInstanceRunRow& row, const json::value&) const override {
    // The newest of the 250 rows made below. Being first in line, it is part of a pass at any
    // limit and costs that pass one settled row.
    if (row.id == "r0249") return fail("settle failed: r0249");
    return std::pair(row, json::value(json::object{{"runId", row.id}}));
  }
};

class WorkPackSettleCommand : public ScheduledTaskCommands {
 protected:
  // Adds n linked runs to one instance of the local tenant. It works by assertions, so a failure
  // ends this helper but not the calling test.
  void make_runs(int n) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto tenant = co::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    co::testing::TestWorkPackInstance instance;
    instance.id = "inst";
    instance.tenant_id = tenant->tenant_id;
    ASSERT_TRUE(co::testing::insert_test_work_pack_instance(*c, instance));
    // One transaction for all inserts spares a commit for each of up to 250 rows.
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      co::testing::TestWorkPackRun r;
      r.id = fmt::format("r{:04}", i);
      r.instance_id = "inst";
      r.workflow_run_id = fmt::format("wf-{}", i);
      // One second apart, so a higher number is a newer row: number 249 gets 00:04:09. The times
      // stay distinct up to 3600 rows.
      r.updated_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60);
      ASSERT_TRUE(co::testing::insert_linked_work_pack_run(*c, r));
    }
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  // Puts a run of wf_note in the queue without executing it. Tests use it to see whether the
  // worker tick has run, because its state leaves "queued" then.
  std::string queued_run() {
    auto queued = call("workflow_run_enqueue", R"({"workflowId":"wf_note","input":{}})");
    EXPECT_TRUE(queued.ok) << queued.error();
    return queued.ok ? std::string(value_of(queued).at("runId").as_string()) : "";
  }
  std::string run_state(const std::string& id) {
    auto stored = wf::load_workflow_run(id);
    return stored && *stored ? (*stored)->detail.run.status : "<none>";
  }
};

TEST_F(WorkPackSettleCommand, TheLimitIsFiftyAtLeastOneAndAtMostTwoHundred) {
  make_runs(250);
  const AllDueRules rules;
  // The settled count is the effective limit less the one failing row: none given means 50 and
  // settles 49, 0 is raised to 1 and settles none, 7 settles 6, and 500 is cut to 200 and settles
  // 199. The same 250 rows serve all four passes, because these rules change nothing in the store.
  const struct {
    std::optional<std::uint32_t> given;
    std::uint64_t settled;
  } cases[] = {{std::nullopt, 49}, {0, 0}, {7, 6}, {500, 199}};
  for (const auto& c : cases) {
    auto report = settle_due_work_pack_runs(effective_settle_limit(c.given), rules);
    ASSERT_TRUE(report) << report.error().text();
    // The newest row fails in every pass; its text is listed and the rest still settle.
    EXPECT_EQ(report->settled_count, c.settled) << (c.given ? *c.given : -1);
    EXPECT_EQ(report->runs.size(), c.settled);
    EXPECT_EQ(report->errors, std::vector<std::string>{"settle failed: r0249"});
  }
}

TEST_F(WorkPackSettleCommand, AnswersAReportAndRunsTheWorkerTickFirst) {
  const std::string run = queued_run();
  ASSERT_EQ(run_state(run), "queued");
  // No Work Pack runs table in this build: nothing to settle, and that is not an error.
  auto answered = call("opc_work_pack_instance_settle_due_runs", R"({"limit":5})");
  ASSERT_TRUE(answered.ok) << answered.error();
  EXPECT_EQ(answered.json, R"({"schemaVersion":1,"settledCount":0,"runs":[],"errors":[]})");
  // The run has left the queue, so the command did its worker tick even though there was nothing
  // to settle.
  EXPECT_NE(run_state(run), "queued");

  // Rows without the Work Pack store behind them are listed as failures, not settled.
  make_runs(2);
  // The command uses its real rules here, not AllDueRules. It still answers ok, with one error for
  // each of the two rows.
  auto refused = call("opc_work_pack_instance_settle_due_runs", "{}");
  ASSERT_TRUE(refused.ok) << refused.error();
  const json::value report = value_of(refused);
  EXPECT_EQ(report.at("settledCount"), 0);
  EXPECT_EQ(report.at("errors").as_array().size(), 2u);
}

TEST_F(WorkPackSettleCommand, WhileReadOnlyNothingRunsAndTheGuardAnswers) {
  // Queued while writing is still allowed; the file that switches to read-only comes after.
  const std::string run = queued_run();
  fs::create_directories(storage::state_system_mode_path().parent_path());
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  auto refused = call("opc_work_pack_instance_settle_due_runs", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(),
            std::string(storage::kReadOnlyRefusal) + "opc.work_pack.instance.settle_due_runs");
  // The guard answers before the worker tick, so the queued run was not touched.
  EXPECT_EQ(run_state(run), "queued");
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
