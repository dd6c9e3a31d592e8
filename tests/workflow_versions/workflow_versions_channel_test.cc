// Versions and releases of a workflow as the window drives them, answers that survive a
// SIGKILL and a restart, two publishes racing on one version, and capability nodes of several
// families run to their end, beside nodes that need no capability; how the run commands end,
// decide, retry and scope runs, and start a built-in domain pack by its own id.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace be = domain::browser_extension;

bj::value parse(std::string_view text) { return bj::parse(text); }

bj::value draft(std::string_view name, std::string_view node_name) {
  return parse(fmt::format(R"({{"name":"{}","nodes":[{{"id":"a","type":"capability","name":"{}",)"
                           R"("capabilityId":"spreadsheet.inspect"}}]}})",
                           name, node_name));
}

bj::value snapshot(std::string_view reason) {
  return parse(fmt::format(
      R"({{"action":"publish","operator":"ann","releaseReason":"{}","approvalComment":"ok",)"
      R"("approverSignature":"bo","healthIssueCount":0,"diffSummary":{{"inputAdded":0,)"
      R"("inputRemoved":0,"outputAdded":0,"outputRemoved":0,"nodesAdded":0,"nodesRemoved":0,)"
      R"("nodesChanged":1,"edgesAdded":0,"edgesRemoved":0,"edgesChanged":0}}}})",
      reason));
}

class WorkflowVersionsChannelTest : public testing::DesktopChannelTest {
 protected:
  WorkflowVersionsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  std::string create(std::string_view name) {
    const bj::value created = ok("workflow_create", bj::object{{"payload", draft(name, "v1")}});
    return created.is_object() ? std::string(created.at("id").as_string()) : "";
  }
  bj::value publish_args(const std::string& id, std::uint32_t expected, std::string_view reason,
                         std::string_view node) {
    return bj::object{{"workflowId", id},
                      {"payload", draft("w", node)},
                      {"snapshot", snapshot(reason)},
                      {"expectedVersion", expected}};
  }
  std::vector<std::pair<std::int64_t, bool>> versions(const std::string& id) {
    std::vector<std::pair<std::int64_t, bool>> out;
    const bj::value listed = ok("workflow_list_versions", bj::object{{"workflowId", id}});
    if (!listed.is_array()) return out;
    for (const auto& v : listed.as_array())
      out.emplace_back(v.at("version").to_number<std::int64_t>(), v.at("isCurrent").as_bool());
    return out;
  }
  std::vector<std::string> release_actions(const std::string& id) {
    std::vector<std::string> out;
    const bj::value listed = ok("workflow_list_release_records", bj::object{{"workflowId", id}});
    for (const auto& r : listed.as_array()) out.emplace_back(r.at("action").as_string());
    return out;
  }
  // Ticks the run worker until the run has ended; the run's detail as last read.
  bj::value detail_once_ended(const bj::value& run_id) {
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      (void)ok("workflow_run_worker_tick", bj::object{{"limit", 5}});
      detail = ok("workflow_run_get", bj::object{{"runId", run_id}});
      const auto status = detail.at("run").at("status");
      return status == "success" || status == "failed";
    })) << bj::serialize(detail);
    return detail;
  }
};

TEST_F(WorkflowVersionsChannelTest, PublishRollBackDeleteAndRestart) {
  start_desktop();
  const std::string id = create("w");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(
      ok("workflow_update",
         bj::object{{"workflowId", id}, {"payload", draft("w", "v2")}, {"expectedVersion", 1}}),
      true);
  EXPECT_EQ(refused("workflow_publish", publish_args(id, 2, "  ", "v3")), "发布理由不能为空");
  EXPECT_EQ(refused("workflow_publish", publish_args(id, 1, "fix", "v3")),
            "workflow_version_conflict: expected=1, actual=2");
  const bj::value published = ok("workflow_publish", publish_args(id, 2, "fix", "v3"));
  EXPECT_EQ(published.at("version"), 3);
  EXPECT_EQ(published.at("isCurrent"), true);
  using Versions = std::vector<std::pair<std::int64_t, bool>>;
  EXPECT_EQ(versions(id), (Versions{{3, true}, {2, false}, {1, false}}));
  EXPECT_EQ(ok("workflow_get_version", bj::object{{"workflowId", id}, {"version", 2}})
                .at("nodes")
                .at(0)
                .at("name"),
            "v2");

  const bj::value rolled =
      ok("workflow_rollback_version",
         bj::object{{"workflowId", id}, {"version", 1}, {"snapshot", snapshot("back")}});
  EXPECT_EQ(rolled.at("version"), 4);
  EXPECT_EQ(ok("workflow_get", bj::object{{"workflowId", id}})
                .at("definition")
                .at("nodes")
                .at(0)
                .at("name"),
            "v1");
  EXPECT_EQ(release_actions(id), (std::vector<std::string>{"rollback", "publish"}));
  // Every key in record order; the rollback's record names the version it replaced.
  const bj::value records = ok("workflow_list_release_records", bj::object{{"workflowId", id}});
  ASSERT_TRUE(records.is_array() && records.as_array().size() == 2) << bj::serialize(records);
  struct Expected {
    std::string action, reason;
    std::int64_t version, previous;
  } const expected[] = {{"rollback", "back", 4, 3}, {"publish", "fix", 3, 2}};
  for (std::size_t i = 0; i < 2; ++i) {
    bj::object record = records.as_array()[i].as_object();
    std::vector<std::string> keys;
    for (const auto& member : record) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "releaseId", "workflowId", "version", "previousVersion", "action", "status",
                        "operator", "releaseReason", "approvalComment", "approverSignature",
                        "createdAt", "healthIssueCount", "healthIssueCodes", "diffSummary"}));
    EXPECT_TRUE(record.at("releaseId").as_string().starts_with("rel_"));
    EXPECT_FALSE(record.at("createdAt").as_string().empty());
    // The counts are the engine's own comparison of the two versions, in their order.
    std::vector<std::string> counts;
    for (const auto& member : record.at("diffSummary").as_object()) {
      EXPECT_TRUE(member.value().is_number()) << member.key();
      counts.emplace_back(member.key());
    }
    EXPECT_EQ(counts,
              (std::vector<std::string>{
                  "inputAdded", "inputRemoved", "outputAdded", "outputRemoved", "nodesAdded",
                  "nodesRemoved", "nodesChanged", "edgesAdded", "edgesRemoved", "edgesChanged"}));
    record.erase("releaseId");
    record.erase("createdAt");
    record.erase("status");
    record.erase("diffSummary");
    EXPECT_EQ(
        bj::value(record),
        parse(fmt::format(
            R"({{"workflowId":"{}","version":{},"previousVersion":{},"action":"{}",)"
            R"("operator":"ann","releaseReason":"{}","approvalComment":"ok",)"
            R"("approverSignature":"bo","healthIssueCount":0,"healthIssueCodes":[]}})",
            id, expected[i].version, expected[i].previous, expected[i].action, expected[i].reason)))
        << i;
  }
  const std::string releases = testing::read_file(data_dir() / "state/workflows/releases.json");
  EXPECT_TRUE(
      releases.starts_with("{\n  \"version\": 1,\n  \"records\": [\n    {\n      \"releaseId\""))
      << releases;

  EXPECT_EQ(ok("workflow_delete", bj::object{{"workflowId", id}}), true);
  const std::string gone = "workflow 不存在: " + id;
  EXPECT_EQ(refused("workflow_list_versions", bj::object{{"workflowId", id}}), gone);
  EXPECT_EQ(refused("workflow_get_version", bj::object{{"workflowId", id}, {"version", 9}}),
            fmt::format("workflow 历史版本不存在: {}@v9", id));

  // Killed without warning and started again: every answer is the same.
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  EXPECT_EQ(refused("workflow_list_versions", bj::object{{"workflowId", id}}), gone);
  EXPECT_EQ(ok("workflow_get_version", bj::object{{"workflowId", id}, {"version", 4}})
                .at("nodes")
                .at(0)
                .at("name"),
            "v1");
  EXPECT_EQ(release_actions(id), (std::vector<std::string>{"rollback", "publish"}));
}

TEST_F(WorkflowVersionsChannelTest, TwoPublishesOnOneVersion) {
  start_desktop(2);
  const std::string id = create("race");
  ASSERT_FALSE(id.empty());
  auto a = std::async(std::launch::async,
                      [&] { return call(0, "workflow_publish", publish_args(id, 1, "a", "a")); });
  auto b = std::async(std::launch::async,
                      [&] { return call(1, "workflow_publish", publish_args(id, 1, "b", "b")); });
  const auto first = a.get(), second = b.get();
  ASSERT_TRUE(first && second);
  const bool first_ok = first->at("ok").as_bool(), second_ok = second->at("ok").as_bool();
  EXPECT_NE(first_ok, second_ok);
  const auto& lost = first_ok ? *second : *first;
  EXPECT_EQ(lost.at("error"), "workflow_version_conflict: expected=1, actual=2");
  using Versions = std::vector<std::pair<std::int64_t, bool>>;
  EXPECT_EQ(versions(id), (Versions{{2, true}, {1, false}}));
  EXPECT_EQ(release_actions(id).size(), 1u);
}

// One workflow a family, started and read back through the run commands.
TEST_F(WorkflowVersionsChannelTest, CapabilityNodesOfSeveralFamilies) {
  start_desktop();
  const auto csv = temp_path() / "table.csv";
  testing::write_file(csv, "city,n\nOslo,3\nLima,4\n");
  const bj::value drafted =
      ok("app_capsule_create_draft",
         bj::object{{"input", bj::object{{"title", "Page"}, {"sourceHtml", "<h1>Hi</h1>"}}}});
  ASSERT_TRUE(drafted.is_object());
  const std::string capsule(drafted.at_pointer("/manifest/capsuleId").as_string());
  struct Case {
    std::string capability;
    bj::value input;
    std::string status;
    std::string check;     // a piece of the node's output or error text
    bool approve = false;  // the node waits for the user's approval first
    std::string type = "capability";
    bool map_input = true;  // false: the node has no input map of its own
    std::string also;       // a second piece of the node run, when there is one
    bj::object node_extra;  // further members of the capability node
  };
  const Case cases[] = {
      {"spreadsheet.inspect", bj::object{{"sourcePath", csv.string()}}, "success",
       "\"rowCount\":3"},
      // Through the spreadsheet domain pack's executor, recorded under its workflow capability.
      {"spreadsheet.export",
       bj::object{
           {"format", " CSV "},
           {"workbook",
            bj::object{{"sheets", bj::array{bj::object{{"name", "S"},
                                                       {"rows", bj::array{bj::array{"a", 1}}}}}}}}},
       "success", "\"exportEvidence\":{\"columnCount\":2"},
      {"vision.ocr.extract", bj::object{{"sourcePath", NUVRA_OCR_FIXTURE}}, "success",
       "Invoice 4721 paid"},
      // An app capsule control-plane node closes its own capability run and says so.
      {"runtime.build", bj::object{{"capsuleId", capsule}}, "success",
       "\"app capsule control-plane capability runtime.build completed\""},
      // A detection's plan says which targets need a stored credential; a flag is no secret.
      {"runtime.detect", bj::object{{"capsuleId", capsule}}, "success",
       "\"requiresCredential\":true"},
      // No base and no sources: the node runs and its answer says why nothing was found.
      {"knowledge.search", bj::object{{"query", "where"}}, "success",
       "No inline sources or Google Drive resources were provided."},
      // Approved, then refused before anything runs: no policy, no target application.
      {"computer.command.run_controlled", bj::object{{"arguments", bj::array{"x"}}}, "failed",
       "command_system_policy_required: computer.command.run_controlled requires a Nuvra "
       "policyId.",
       true},
      {"computer.gui.operate", bj::object{{"recipe", "x"}}, "failed",
       "computer_gui_target_required: computer.gui.operate requires targetApp with appName or "
       "bundleId.",
       true},
      // Nodes without a capability never reach the capability dispatch: a lone trigger passes,
      // an approval node passes once approved, a type without an executor is refused as such.
      {"", bj::object{}, "success", R"("status":"triggered")", false, "trigger"},
      {"", bj::object{}, "success", R"("status":"approved")", true, "approval"},
      {"", bj::object{}, "failed", "此步骤没有可用执行器", false, "design.note"},
      // A built-in domain pack node runs its executor on the run input keys it declares.
      // Here its searches have no search connection to go through.
      {"research.report.workflow", bj::object{{"topic", "tide tables"}, {"depth", "quick"}},
       "failed", "\"inputResolved\":{\"depth\":\"quick\",\"topic\":\"tide tables\"}", false,
       "capability", false, "research_executor_no_verified_tasks:research_search_execute_failed"},
      // A receipt schema alone declares no effect: without "externalEffect" the write is refused
      // before anything is sent.
      {"http.request",
       bj::object{{"url", "http://127.0.0.1:9/orders"},
                  {"method", "POST"},
                  {"allowedHosts", bj::array{"127.0.0.1"}}},
       "failed",
       "http_effect_receipt_route_invalid: An HTTP effect receipt needs an approved write to a "
       "fixed node URL and method.",
       true, "capability", true, "",
       bj::object{{"policy", bj::object{{"requiresApproval", true}}},
                  {"metadata", bj::object{{"httpEffectReceiptSchema", "acme.receipt_v1"},
                                          {"url", "http://127.0.0.1:9/orders"},
                                          {"method", "POST"}}}}},
  };
  for (const auto& c : cases) {
    bj::object input_map;
    for (const auto& [key, value] : c.input.as_object())
      if (c.map_input) input_map[key] = fmt::format("$.run.input.{}", std::string_view(key));
    bj::value payload =
        c.type == "capability"
            ? parse(fmt::format(
                  R"({{"name":"{0}","nodes":[{{"id":"n","type":"capability","name":"N",)"
                  R"("capabilityId":"{0}","inputMap":{1}}}]}})",
                  c.capability, bj::serialize(input_map)))
            : parse(fmt::format(R"({{"name":"{0}","nodes":[{{"id":"n","type":"{0}","name":"N",)"
                                R"("policy":{{"requiresApproval":{1}}}}}]}})",
                                c.type, c.approve));
    for (const auto& [key, value] : c.node_extra)
      payload.at("nodes").at(0).as_object()[key] = value;
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object())
        << c.type << ":" << c.capability << " "
        << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
    const std::string wf(created.at("id").as_string());
    const bj::value started =
        ok("workflow_run_start", bj::object{{"workflowId", wf}, {"input", c.input}});
    ASSERT_TRUE(started.is_object()) << c.type << ":" << c.capability;
    const std::string run(started.at("runId").as_string());
    if (c.approve) {
      EXPECT_TRUE(testing::eventually([&] {
        return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") ==
               "waiting_approval";
      })) << c.type
          << ":" << c.capability;
      EXPECT_EQ(ok("workflow_approval_submit",
                   bj::object{{"runId", run}, {"nodeId", "n"}, {"decision", "approve"}}),
                true)
          << c.type << ":" << c.capability;
    }
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      detail = ok("workflow_run_get", bj::object{{"runId", run}});
      const auto status = detail.at("run").at("status").as_string();
      return status == "success" || status == "failed";
    })) << c.type
        << ":" << c.capability << " " << bj::serialize(detail);
    EXPECT_EQ(detail.at("run").at("status").as_string(), c.status) << c.type << ":" << c.capability;
    for (const std::string& piece : {c.check, c.also}) {
      EXPECT_NE(bj::serialize(detail.at("nodeRuns").at(0)).find(piece), std::string::npos)
          << c.type << ":" << c.capability << " " << bj::serialize(detail.at("nodeRuns").at(0));
    }
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The start command answers once the assistant step is queued, not when it is done.
TEST_F(WorkflowVersionsChannelTest, StartDoesNotWaitOnAnAgentStep) {
  start_desktop();
  const bj::value payload =
      parse(R"({"name":"agent","nodes":[{"id":"task","type":"capability","name":"Task",)"
            R"("capabilityId":"agent.task.run","metadata":{"instruction":"Write a note"}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object())
      << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
  // A file named in the intake goes to the step, outside the data directory.
  const auto notes = std::filesystem::canonical(temp_path()) / "notes.txt";
  testing::write_file(notes, "four");
  const bj::value input =
      bj::object{{"intake", bj::object{{"brief", "read " + notes.string() + ", then write"}}}};
  const bj::value started =
      ok("workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", input}});
  ASSERT_TRUE(started.is_object());
  const bj::value detail = ok("workflow_run_get", bj::object{{"runId", started.at("runId")}});
  const std::string status(detail.at("run").at("status").as_string());
  EXPECT_TRUE(status == "waiting_retry" || status == "running") << bj::serialize(detail);
  // The queued step is there for the page to claim, its files listed path first.
  const bj::value claimed = ok("workflow_agent_step_claim", bj::object{{"pageInstanceId", "page"}});
  ASSERT_TRUE(claimed.is_object()) << bj::serialize(claimed);
  const std::string file =
      fmt::format(R"({{"path":"{}","name":"notes.txt","sizeBytes":4}})", notes.string());
  EXPECT_EQ(bj::serialize(claimed.at("inputFiles")), "[" + file + "]");
  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(storage::first_column_text(*db, "SELECT input_files_json FROM workflow_agent_steps"),
            "[" + file + "]");
}

// A quit while several runs wait on agent steps that nobody answers (no model is set up) ends
// the program at once and loses none of them: each is still there after the restart, unfailed.
TEST_F(WorkflowVersionsChannelTest, AQuitEndsWhileAgentStepsOfSeveralRunsWait) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value payload =
      parse(R"({"name":"agents","nodes":[{"id":"task","type":"capability","name":"Task",)"
            R"("capabilityId":"agent.task.run","metadata":{"instruction":"Write a note"}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object());
  std::vector<std::string> runs;
  for (int i = 0; i < 4; ++i) {
    const bj::value enqueued =
        ok("workflow_run_enqueue",
           bj::object{{"workflowId", created.at("id")}, {"input", bj::object{}}});
    ASSERT_TRUE(enqueued.is_object());
    runs.emplace_back(enqueued.at("runId").as_string());
  }
  const auto statuses = [&] {
    std::vector<std::string> out;
    for (const std::string& run : runs) {
      const bj::value detail = ok("workflow_run_get", bj::object{{"runId", run}});
      out.emplace_back(detail.is_object() ? detail.at("run").at("status").as_string() : "");
    }
    return out;
  };
  // The background runner has taken one and waits on its step.
  ASSERT_TRUE(testing::eventually([&] {
    const auto now = statuses();
    return std::count(now.begin(), now.end(), "running") == 1;
  })) << fmt::format("{}", fmt::join(statuses(), ","));
  EXPECT_EQ(testing::stop_program(pid_, std::chrono::seconds(20)), 0) << testing::read_file(log_);
  pid_ = -1;
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& status : statuses()) {
    EXPECT_TRUE(status == "queued" || status == "running" || status == "waiting_retry") << status;
  }
}

// The user hears of an agent step once when it begins to wait for them and once when the last
// node's step ends; heartbeats that go on waiting or stop waiting say nothing.
TEST_F(WorkflowVersionsChannelTest, AnAgentStepTellsTheUserWhenItWaitsAndWhenItEnds) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value payload =
      parse(R"({"name":"agent","nodes":[{"id":"task","type":"capability","name":"Task",)"
            R"("capabilityId":"agent.task.run","metadata":{"instruction":"Write a note"}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object());
  ASSERT_TRUE(ok("workflow_run_start",
                 bj::object{{"workflowId", created.at("id")}, {"input", bj::object{}}})
                  .is_object());
  const bj::value claimed = ok("workflow_agent_step_claim", bj::object{{"pageInstanceId", "page"}});
  ASSERT_TRUE(claimed.is_object()) << bj::serialize(claimed);
  const bj::value step = claimed.at("id");
  ASSERT_TRUE(ok("workflow_agent_step_bind_run",
                 bj::object{{"stepId", step}, {"pageInstanceId", "page"}, {"chatRunId", "chat-1"}})
                  .is_object());
  const auto index = standin_root() / "notifications" / "index.jsonl";
  const auto titles = [&] {
    std::vector<std::string> out;
    if (!std::filesystem::exists(index)) return out;
    std::istringstream lines(testing::read_file(index));
    for (std::string line; std::getline(lines, line);)
      out.emplace_back(bj::parse(line).at("title").as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::string name;
    std::string command;
    bj::object args;
    std::vector<std::string> titles;  // every notice shown once the call is answered
  };
  const std::string approval = "Nuvra needs your confirmation: Nuvra";
  const Case cases[] = {
      {"begins to wait",
       "workflow_agent_step_heartbeat",
       bj::object{{"waiting", true}},
       {approval}},
      {"goes on waiting",
       "workflow_agent_step_heartbeat",
       bj::object{{"waiting", true}},
       {approval}},
      {"stops waiting",
       "workflow_agent_step_heartbeat",
       bj::object{{"waiting", false}},
       {approval}},
      {"ends",
       "workflow_agent_step_finish",
       bj::object{{"status", "completed"}, {"resultText", "done"}},
       {"Nuvra finished: Nuvra", approval}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object args = c.args;
    args["stepId"] = step;
    args["pageInstanceId"] = "page";
    ASSERT_TRUE(ok(c.command, args).is_object());
    EXPECT_TRUE(testing::eventually([&] { return titles().size() >= c.titles.size(); }));
    // A notice that should not come would be on its way by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(titles(), c.titles);
  }
}

// A run whose project is archived while it waits at an approval, or while a worker that then
// dies holds it, goes on without the project instead of being claimed again after every lease:
// its nodes run, and an agent step refuses the project itself; a cancel asked for meanwhile ends
// it canceled at the next claim.
TEST_F(WorkflowVersionsChannelTest, RunsOfAnArchivedProjectEnd) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value company =
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Acme"}}}});
  ASSERT_TRUE(company.is_object());
  const std::string two_transforms =
      fmt::format(R"("nodes":[{{"id":"a","type":"capability","name":"A",{0}}},)"
                  R"({{"id":"b","type":"capability","name":"B",{0}}}],)"
                  R"("edges":[{{"id":"e","fromNodeId":"a","toNodeId":"b"}}])",
                  R"("capabilityId":"data.transform","config":{"transform":)"
                  R"({"schemaVersion":"nuvra.data_transform.v1","operation":"passthrough"}})");
  struct Case {
    std::string name;
    std::string nodes;  // the definition's nodes and edges
    bool approve;       // waits for an approval that is given after the archive
    bool dead_worker;   // canceled while a worker that is gone still holds it
    std::string status;
    std::string node_runs;  // what each node run says, its status or its error, joined by ","
  };
  // A project that is gone counts as absent: the run goes on, and only a node that needs the
  // project refuses it, as an agent step's own start does.
  const Case cases[] = {
      {"agent step behind an approval",
       R"("nodes":[{"id":"a","type":"capability","name":"A","capabilityId":"agent.task.run",)"
       R"("policy":{"requiresApproval":true},"metadata":{"instruction":"Write a note"}}])",
       true, false, "failed", "agent_step_project_unavailable"},
      {"agent step after an approval node",
       R"("nodes":[{"id":"a","type":"approval","name":"A","policy":{"requiresApproval":true}},)"
       R"({"id":"b","type":"capability","name":"B","capabilityId":"agent.task.run",)"
       R"("metadata":{"instruction":"Write a note"}}],)"
       R"("edges":[{"id":"e","fromNodeId":"a","toNodeId":"b"}])",
       true, false, "failed", "success,agent_step_project_unavailable"},
      {"agent step after an approved transform",
       R"("nodes":[{"id":"a","type":"capability","name":"A","capabilityId":"data.transform",)"
       R"("config":{"transform":{"schemaVersion":"nuvra.data_transform.v1",)"
       R"("operation":"passthrough"}},"policy":{"requiresApproval":true}},)"
       R"({"id":"b","type":"capability","name":"B","capabilityId":"agent.task.run",)"
       R"("metadata":{"instruction":"Write a note"}}],)"
       R"("edges":[{"id":"e","fromNodeId":"a","toNodeId":"b"}])",
       true, false, "failed", "success,agent_step_project_unavailable"},
      {"two transforms", two_transforms, false, false, "success", "success,success"},
      {"two transforms, canceled while a dead worker holds it", two_transforms, false, true,
       "canceled", "canceled,canceled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project_name = fmt::format("Site {}", ++n);
    const bj::value project = ok(
        "opc_project_create",
        bj::object{{"input", bj::object{{"companyId", company.at("id")}, {"name", project_name}}}});
    ASSERT_TRUE(project.is_object());
    const bj::value payload = parse(fmt::format(R"({{"name":"w{}",{}}})", n, c.nodes));
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object())
        << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
    const auto archive = [&] {
      EXPECT_TRUE(ok("opc_project_delete",
                     bj::object{{"input", bj::object{{"id", project.at("id")},
                                                     {"deleteFiles", false},
                                                     {"confirmation", project_name}}}})
                      .is_object());
    };
    const auto enqueue = [&] {
      const bj::value enqueued =
          ok("workflow_run_enqueue_scoped",
             bj::object{{"workflowId", created.at("id")},
                        {"input", bj::object{}},
                        {"scope", bj::object{{"projectId", project.at("id")}}}});
      return enqueued.is_object() ? std::string(enqueued.at("runId").as_string()) : "";
    };
    std::string run = enqueue();
    ASSERT_FALSE(run.empty());
    if (c.approve) {
      EXPECT_TRUE(testing::eventually([&] {
        (void)ok("workflow_run_worker_tick", bj::object{{"limit", 5}});
        return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") ==
               "waiting_approval";
      }));
      archive();
      EXPECT_EQ(ok("workflow_approval_submit",
                   bj::object{{"runId", run}, {"nodeId", "a"}, {"decision", "approve"}}),
                true);
    } else {
      // Another worker holds the run while the project is archived, then dies: its lease runs
      // out. The runner may take a queued run first; then another run is held.
      auto db = storage::Connection::open(data_dir() / "state" / "app.db");
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 10000"));
      const auto lease = [&](std::string_view expires) {
        EXPECT_TRUE(db->exec(fmt::format(
            "BEGIN IMMEDIATE; UPDATE execution_runs SET state = 'claimed' WHERE id = '{0}' "
            "AND state = 'queued'; INSERT OR REPLACE INTO execution_leases (run_id, "
            "worker_instance_id, pid, acquired_at, heartbeat_at, expires_at) SELECT id, "
            "'workflow-worker-gone', 1, '2020-01-01T00:00:00+00:00', "
            "'2020-01-01T00:00:00+00:00', '{1}' FROM execution_runs WHERE id = '{0}' AND "
            "state = 'claimed'; COMMIT",
            run, expires)));
        return storage::first_column_text(
                   *db, fmt::format("SELECT worker_instance_id FROM execution_leases WHERE "
                                    "run_id = '{}'",
                                    run)) == "workflow-worker-gone";
      };
      constexpr std::string_view kLive = "2999-01-01T00:00:00+00:00";
      for (int tries = 0; tries < 3 && !lease(kLive); ++tries) run = enqueue();
      ASSERT_TRUE(lease(kLive));
      archive();
      if (c.dead_worker) {
        EXPECT_EQ(ok("workflow_run_cancel", bj::object{{"runId", run}}), true);
      }
      ASSERT_TRUE(lease("2020-01-01T00:01:30+00:00"));
    }
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      (void)ok("workflow_run_worker_tick", bj::object{{"limit", 5}});
      detail = ok("workflow_run_get", bj::object{{"runId", run}});
      return detail.at("run").at("status") == bj::value(c.status);
    })) << bj::serialize(detail);
    std::vector<std::string> node_runs;
    for (const bj::value& r : detail.at("nodeRuns").as_array()) {
      const bj::value& said = r.at("status") == "failed" ? r.at("error") : r.at("status");
      node_runs.emplace_back(said.is_string() ? said.as_string() : "");
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(node_runs, ",")), c.node_runs)
        << bj::serialize(detail.at("nodeRuns"));
  }
}

// A live-artifact node keeps its sources in its metadata, which the definition stores as parsed:
// a source descriptor naming a key twice there is refused where the draft comes in, by each
// command that takes one, while the metadata of other nodes stays free.
TEST_F(WorkflowVersionsChannelTest, ALiveArtifactSourceNamingAKeyTwiceIsRefusedWithTheDraft) {
  start_desktop();
  const std::string id = create("w");
  ASSERT_FALSE(id.empty());
  const auto draft_text = [](std::string_view type, bool nested, std::string_view source_id) {
    const std::string sources = fmt::format(R"([{{"type":"workflow_run",{}}}])", source_id);
    const std::string metadata = nested ? R"({"liveArtifact":{"sourcesJson":)" + sources + "}}"
                                        : R"({"note":1,"sources":)" + sources + "}";
    return fmt::format(R"({{"name":"w","nodes":[{{"id":"a","type":"design","name":"A"}},)"
                       R"({{"id":"b","type":"{}","name":"B","metadata":{}}}]}})",
                       type, metadata);
  };
  const std::string twice = R"("sourceId":"a","sourceId":"b")";
  const std::string once = R"("sourceId":"b")";
  const std::string publishing = bj::serialize(snapshot("fix"));
  struct Case {
    std::string command;
    std::string key;
    std::string before;  // the arguments ahead of the draft
    std::string after;
  };
  const Case cases[] = {
      {"workflow_create", "payload", "", ""},
      {"workflow_validate", "draft", "", ""},
      {"workflow_update", "payload", R"("workflowId":")" + id + R"(",)", R"(,"expectedVersion":1)"},
      {"workflow_publish", "payload", R"("workflowId":")" + id + R"(",)",
       R"(,"snapshot":)" + publishing + R"(,"expectedVersion":1)"},
  };
  for (const Case& c : cases) {
    for (const auto& [type, nested] : {std::pair<std::string, bool>{"liveArtifactRefresh", true},
                                       {"live_artifact_create", false}}) {
      SCOPED_TRACE(c.command + " " + type);
      const auto args = [&](std::string_view source_id) {
        return "{" + c.before + "\"" + c.key + "\":" + draft_text(type, nested, source_id) +
               c.after + "}";
      };
      const std::string refusal = refused_text(c.command, args(twice));
      EXPECT_EQ(refusal.rfind("invalid args `" + c.key + "` for command `" + c.command +
                                  "`: parse live artifact source descriptor failed: duplicate "
                                  "field `sourceId`",
                              0),
                0u)
          << refusal;
    }
  }
  EXPECT_EQ(versions(id).size(), 1u);
  // Named once, or twice in a node of another type, the draft is taken.
  EXPECT_TRUE(ok_text("workflow_create",
                      R"({"payload":)" + draft_text("liveArtifactRefresh", true, once) + "}")
                  .is_object());
  std::string other = draft_text("liveArtifactRefresh", true, twice);
  other.replace(other.find("liveArtifactRefresh"), std::string_view("liveArtifactRefresh").size(),
                "design");
  EXPECT_TRUE(ok_text("workflow_create", R"({"payload":)" + other + "}").is_object());
}

// A database query step writes its SQL in the step: each command that takes a draft refuses one
// whose SQL is missing, taken from an earlier step, not a text or holding placeholders, whether
// the step names the capability itself or through its connection projection.
TEST_F(WorkflowVersionsChannelTest, ADatabaseQueryStepMustWriteItsSqlInTheStep) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const std::string kMissing = "A database query step needs its SQL written in the step.";
  const std::string kTaken =
      "The SQL of a database query step must be written in the step, not taken from an earlier "
      "step. Pass earlier values as parameters instead.";
  const std::string kNotText = "The SQL of a database query step should be text.";
  const std::string kPlaceholder =
      "The SQL of a database query step cannot contain {{ }} placeholders. Use parameters ($1, ? "
      "or @P1) and pass the values in params.";
  // Node "b" reads node "a"; `sql` is the inputMap entry as written, absent when empty.
  const auto draft_with = [](std::string_view b_fields, std::string_view sql) {
    const std::string input_map =
        sql.empty() ? ""
                    : fmt::format(R"(,"inputMap":{{"sql":{}}})", bj::serialize(bj::string(sql)));
    return parse(fmt::format(
        R"({{"name":"q","nodes":[{{"id":"a","type":"design","name":"A"}},)"
        R"({{"id":"b","name":"B",{}{}}}],"edges":[{{"id":"e","fromNodeId":"a","toNodeId":"b"}}]}})",
        b_fields, input_map));
  };
  const std::string named = R"("type":"capability","capabilityId":"database.query")";
  const std::string projected = R"("type":"design","metadata":{"connectionWorkflowProjection":)"
                                R"({"mappedCapabilityId":"database.query"}})";
  struct Case {
    std::string node;
    std::string sql;
    std::string message;  // empty: no such issue
  };
  const Case cases[] = {
      {named, "$.nodes.a.output.sql", kTaken},
      {named, R"("select {{x}}")", kPlaceholder},
      {named, "", kMissing},
      {named, "42", kNotText},
      {named, R"("  ")", kNotText},
      {projected, " $.run.input.sql", kTaken},
      {projected, R"("select * from t where a = {{a}}")", kPlaceholder},
      {named, R"("select 1")", ""},
      {projected, R"("select ? ")", ""},
      // Another capability's "sql" input is its own affair.
      {R"("type":"design","capabilityId":"spreadsheet.inspect")", "$.nodes.a.output.sql", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + " " + c.sql);
    const bj::value result =
        ok("workflow_validate", bj::object{{"draft", draft_with(c.node, c.sql)}});
    std::vector<std::string> found;
    for (const auto& issue : result.at("issues").as_array()) {
      if (issue.at("code") != "DATABASE_SQL_NOT_FIXED") continue;
      EXPECT_EQ(issue.at("path"), "nodes[1].inputMap.sql");
      EXPECT_EQ(issue.at("severity"), "error");
      found.emplace_back(issue.at("message").as_string());
    }
    EXPECT_EQ(found,
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
        << bj::serialize(result);
    if (!c.message.empty()) {
      EXPECT_EQ(result.at("valid"), false);
    }
  }

  // A draft whose one fault is its SQL is neither created nor saved over a stored workflow.
  const std::string plain = R"("type":"design","capabilityId":"database.query")";
  const bj::value taken = draft_with(plain, "$.nodes.a.output.sql");
  const bj::value checked = ok("workflow_validate", bj::object{{"draft", taken}});
  ASSERT_EQ(checked.at("issues").as_array().size(), 1u) << bj::serialize(checked);
  EXPECT_EQ(refused("workflow_create", bj::object{{"payload", taken}}),
            "workflow 校验失败，请先修复错误项");
  const bj::value fixed = draft_with(plain, R"("select 1")");
  const bj::value created = ok("workflow_create", bj::object{{"payload", fixed}});
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  const bj::value id = created.at("id");
  EXPECT_EQ(refused("workflow_update",
                    bj::object{{"workflowId", id}, {"payload", taken}, {"expectedVersion", 1}}),
            "workflow 校验失败，请先修复错误项");
  const bj::value stored = ok("workflow_get", bj::object{{"workflowId", id}});
  EXPECT_EQ(stored.at("definition").at("version"), 1) << bj::serialize(stored);
  EXPECT_EQ(stored.at("definition").at("nodes").at(1).at("inputMap").at("sql"), R"("select 1")");
}

// A refresh node that names only its artifact refreshes the sources kept in that artifact's
// manifest file; an artifact made without sources has none to refresh.
TEST_F(WorkflowVersionsChannelTest, ARefreshNodeWithoutSourcesTakesTheManifestsSources) {
  start_desktop();
  const bj::array kept_sources{bj::object{
      {"type", "manual_input"}, {"sourceId", "typed"}, {"dataJson", bj::object{{"v", 7}}}}};
  ASSERT_TRUE(
      ok("live_artifact_create", bj::object{{"input", bj::object{{"artifactId", "with-sources"},
                                                                 {"kind", "live_dashboard"},
                                                                 {"title", "Kept"},
                                                                 {"sourcesJson", kept_sources}}}})
          .is_object());
  ASSERT_TRUE(
      ok("live_artifact_create", bj::object{{"input", bj::object{{"artifactId", "no-sources"},
                                                                 {"kind", "live_dashboard"},
                                                                 {"title", "Bare"}}}})
          .is_object());
  struct Case {
    std::string artifact;
    std::string status;
    std::string piece;  // a piece of the node run
  } cases[] = {
      {"with-sources", "success", R"("refreshStatus":"succeeded")"},
      {"no-sources", "failed", "live artifact no-sources 没有可刷新的 sources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.artifact);
    const bj::value payload = parse(
        fmt::format(R"({{"name":"refresh {0}","nodes":[{{"id":"r","type":"liveArtifactRefresh",)"
                    R"("name":"R","metadata":{{"artifactId":"{0}"}}}}]}})",
                    c.artifact));
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object()) << bj::serialize(created);
    const bj::value started = ok("workflow_run_start", bj::object{{"workflowId", created.at("id")},
                                                                  {"input", bj::object{}}});
    ASSERT_TRUE(started.is_object()) << bj::serialize(started);
    const bj::value detail = detail_once_ended(started.at("runId"));
    EXPECT_EQ(detail.at("run").at("status"), bj::value(c.status)) << bj::serialize(detail);
    EXPECT_NE(bj::serialize(detail.at("nodeRuns").at(0)).find(c.piece), std::string::npos)
        << bj::serialize(detail.at("nodeRuns").at(0));
  }
}

// A join policy in the definitions file that is not a text is refused as the wrong type.
TEST_F(WorkflowVersionsChannelTest, DefinitionsFileWithAJoinPolicyOfTheWrongType) {
  struct Case {
    std::string policy;
    std::string found;
  };
  const Case cases[] = {
      {"3", "integer `3`"}, {"true", "boolean `true`"}, {R"(["all_success"])", "sequence"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    testing::write_file(
        data_dir() / "state" / "workflows" / "definitions.json",
        fmt::format(R"({{"version":1,"definitions":[{{"id":"wf_1","name":"n","version":1,)"
                    R"("status":"active","trigger":{{}},"settings":{{}},"nodes":[{{"id":"a",)"
                    R"("type":"t","name":"n","config":{{"joinPolicy":{}}}}}],)"
                    R"("createdAt":"a","updatedAt":"b"}}]}})",
                    c.policy));
    start_desktop();
    ASSERT_FALSE(HasFatalFailure());
    const std::string refusal = refused("workflow_list", bj::object{});
    EXPECT_TRUE(refusal.starts_with(fmt::format(
        "解析 workflow 定义文件失败: invalid type: {}, expected string or map at line 1 column ",
        c.found)))
        << refusal;
    (void)testing::stop_program(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }
}

// The execution resource limits as the operations screen reads them; a finished run keeps no
// slot.
TEST_F(WorkflowVersionsChannelTest, ExecutionResourceSnapshotAnswersOnTheChannel) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value idle = parse(
      R"({"schemaVersion":1,"global":{"maxConcurrentExecutions":4,"activeExecutionCount":0,)"
      R"("whenBusy":"fail_fast"},"providers":[{"provider":"openai","maxStarts":6,)"
      R"("windowMs":60000,"recentStartCount":0,"whenBusy":"fail_fast"},{"provider":"anthropic",)"
      R"("maxStarts":6,"windowMs":60000,"recentStartCount":0,"whenBusy":"fail_fast"},)"
      R"({"provider":"google","maxStarts":6,"windowMs":60000,"recentStartCount":0,)"
      R"("whenBusy":"fail_fast"}],"active":[]})");
  EXPECT_EQ(ok("execution_resource_snapshot", bj::object{}), idle);
  const std::string id = create("snap");
  ASSERT_FALSE(id.empty());
  const bj::value started =
      ok("workflow_run_start", bj::object{{"workflowId", id}, {"input", bj::object{}}});
  ASSERT_TRUE(started.is_object());
  const bj::value run = started.at("runId");
  EXPECT_TRUE(testing::eventually([&] {
    const auto status = ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status");
    return status == "success" || status == "failed";
  }));
  EXPECT_EQ(ok("execution_resource_snapshot", bj::object{}), idle);
}

// A stored run whose rows no longer read answers with the text of the row that failed; with
// the rows mended it reads as before.
TEST_F(WorkflowVersionsChannelTest, StoredRunThatDoesNotReadAnswersWithItsText) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = create("stored");
  ASSERT_FALSE(id.empty());
  const bj::value started =
      ok("workflow_run_start", bj::object{{"workflowId", id}, {"input", bj::object{}}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  bj::value detail;
  EXPECT_TRUE(testing::eventually([&] {
    detail = ok("workflow_run_get", bj::object{{"runId", run}});
    const auto status = detail.at("run").at("status");
    return status == "success" || status == "failed";
  }));
  ASSERT_EQ(detail.at("nodeRuns").as_array().size(), 1u) << bj::serialize(detail);

  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  const std::string context =
      storage::first_column_text(*db, fmt::format("SELECT context_json FROM execution_runs "
                                                  "WHERE id = '{}'",
                                                  run));
  const std::string output = storage::first_column_text(
      *db, fmt::format("SELECT output_json FROM execution_steps WHERE run_id = '{}'", run));
  struct Case {
    std::string change;
    std::string restore;
    std::string answer;  // the start of the refusal
  } cases[] = {
      {"UPDATE execution_runs SET context_json = '{' WHERE id = ?1",
       "UPDATE execution_runs SET context_json = ?2 WHERE id = ?1",
       "读取 Workflow execution run 失败: 解析 Workflow JSON projection 失败: "},
      {"UPDATE execution_steps SET output_json = 'x' WHERE run_id = ?1",
       "UPDATE execution_steps SET output_json = ?3 WHERE run_id = ?1",
       "读取 Workflow execution steps 失败: 解析 Workflow JSON projection 失败: "},
      {"UPDATE execution_runs SET kind = 'chat' WHERE id = ?1",
       "UPDATE execution_runs SET kind = 'workflow' WHERE id = ?1", "workflow run 不存在: " + run},
      // A definition snapshot that names a key twice does not read, as its record refuses it.
      {"UPDATE execution_runs SET definition_snapshot_json = "
       "'{\"id\":\"x\",' || substr(definition_snapshot_json, 2) WHERE id = ?1",
       "UPDATE execution_runs SET definition_snapshot_json = "
       "'{' || substr(definition_snapshot_json, 11) WHERE id = ?1",
       "读取 Workflow execution run 失败: definition snapshot: duplicate field `id`"},
  };
  const auto apply = [&](const std::string& sql) {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st) << st.error().text();
    const int count = st->parameter_count();
    ASSERT_TRUE(st->bind_text(1, run));
    if (count >= 2) {
      ASSERT_TRUE(st->bind_text(2, context));
    }
    if (count >= 3) {
      ASSERT_TRUE(st->bind_text(3, output));
    }
    ASSERT_TRUE(st->run()) << sql;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    apply(c.change);
    const std::string refusal = refused("workflow_run_get", bj::object{{"runId", run}});
    apply(c.restore);
    EXPECT_TRUE(refusal.starts_with(c.answer)) << refusal;
  }
  EXPECT_EQ(ok("workflow_run_get", bj::object{{"runId", run}}), detail);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The records of context memory (the run summaries and the triage decisions), by id.
std::vector<std::string> context_memory_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  const auto text = testing::read_file_if_present(data_dir / "state/context-memory/records.json");
  if (!text) return ids;
  const bj::value stored = bj::parse(*text);
  for (const auto& r : stored.at("records").as_array()) ids.emplace_back(r.at("id").as_string());
  return ids;
}

// The manager audit lines that name the category and the run.
std::size_t audit_lines(const std::filesystem::path& data_dir, std::string_view category,
                        std::string_view run) {
  const auto text =
      testing::read_file_if_present(data_dir / "observability/logs/manager-audit.log");
  std::size_t n = 0;
  std::size_t at = 0;
  while (text && at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = std::string_view(*text).substr(at, end - at);
    if (line.find(fmt::format("[{}] ", category)) != std::string_view::npos &&
        line.find(fmt::format("run_id={}", run)) != std::string_view::npos) {
      ++n;
    }
    at = end + 1;
  }
  return n;
}

// Every way the run commands end a run: the ending is the one asked for, and the run leaves its
// summary and its triage decision in context memory and its audit line, whichever command or
// worker ended it.
TEST_F(WorkflowVersionsChannelTest, EveryEndingOfARunLeavesItsSummaryAndTriage) {
  testing::FakeModelServer server;
  start_desktop(2);
  ASSERT_FALSE(HasFatalFailure());
  enum class How { kRunner, kReject, kCancelWaiting, kCancelUnderReview, kCancelWhileRunning };
  struct Case {
    std::string name;
    std::string node;  // the workflow's one node "n"
    How how;
    std::string status;
    std::string audit;  // the category of the line the ending writes
  };
  const std::string approval =
      R"({"id":"n","type":"approval","name":"N","policy":{"requiresApproval":true}})";
  const Case cases[] = {
      {"ended by the runner", R"({"id":"n","type":"trigger","name":"N"})", How::kRunner, "success",
       "workflow.run.start"},
      {"rejected at its approval", approval, How::kReject, "failed", "workflow.approval.submit"},
      {"canceled while it waits for its approval", approval, How::kCancelWaiting, "canceled",
       "workflow.run.cancel"},
      // Its only effect was a successful read of a read-only connection: nothing outside needs
      // a person to check it.
      {"canceled under review after a verified read", approval, How::kCancelUnderReview, "canceled",
       "workflow.run.read_only_reconciliation_canceled"},
      // Asked twice while its approved node waits on the server: both asks are answered, the
      // request is recorded once, and the node's success does not outlive the cancel.
      {"canceled twice while its node runs",
       fmt::format(R"({{"id":"n","type":"capability","name":"N","capabilityId":"http.request",)"
                   R"("policy":{{"requiresApproval":true}},"inputMap":{{"url":)"
                   R"("\"http://127.0.0.1:{}/slow\""}},"metadata":{{"method":"GET",)"
                   R"("allowedHosts":"127.0.0.1"}}}})",
                   server.port()),
       How::kCancelWhileRunning, "canceled", "workflow.run.cancel_requested"},
  };
  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 10000"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value payload = parse(fmt::format(R"({{"name":"end{}","nodes":[{}]}})", ++n, c.node));
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object())
        << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
    const bj::value started = ok("workflow_run_start", bj::object{{"workflowId", created.at("id")},
                                                                  {"input", bj::object{}}});
    ASSERT_TRUE(started.is_object());
    const std::string run(started.at("runId").as_string());
    const auto status = [&] {
      return std::string(
          ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status").as_string());
    };
    if (c.how != How::kRunner) {
      ASSERT_TRUE(testing::eventually([&] { return status() == "waiting_approval"; }));
    }
    switch (c.how) {
      case How::kRunner:
        break;
      case How::kReject:
        EXPECT_EQ(ok("workflow_approval_submit",
                     bj::object{{"runId", run}, {"nodeId", "n"}, {"decision", "reject"}}),
                  true);
        break;
      case How::kCancelWaiting:
        EXPECT_EQ(ok("workflow_run_cancel", bj::object{{"runId", run}}), true);
        break;
      case How::kCancelUnderReview: {
        ASSERT_TRUE(db->exec(fmt::format(
            "BEGIN IMMEDIATE; UPDATE execution_runs SET state = 'reconcile_required', "
            "state_version = state_version + 1, definition_snapshot_json = "
            "json_set(definition_snapshot_json, '$.nodes[0].metadata', json('{{"
            "\"connectionWorkflowProjection\":{{\"sourceKind\":\"app_connection\","
            "\"writeOperation\":false,\"sourceCapabilityId\":\"web.search\"}}}}')) WHERE id = "
            "'{0}'; INSERT INTO execution_receipts (id, run_id, step_key, idempotency_key, "
            "effect_kind, status, created_at, updated_at) VALUES ('rcpt-{0}', '{0}', 'n', "
            "'{0}:n:1', 'connection_read', 'succeeded', '2020-01-01T00:00:00+00:00', "
            "'2020-01-01T00:00:00+00:00'); COMMIT",
            run)));
        ASSERT_EQ(status(), "reconcile_required");
        EXPECT_EQ(ok("workflow_run_cancel", bj::object{{"runId", run}}), true);
        break;
      }
      case How::kCancelWhileRunning: {
        testing::FakeModelReply held = testing::json_model_reply(200, "");
        held.pieces = {R"({"slow":)", "true}"};
        held.wait_for_release_after = 1;
        server.push(held);
        auto approved = std::async(std::launch::async, [&] {
          return call(1, "workflow_approval_submit",
                      bj::object{{"runId", run}, {"nodeId", "n"}, {"decision", "approve"}});
        });
        ASSERT_TRUE(server.wait_for_requests(1, testing::scaled(std::chrono::seconds(20))));
        EXPECT_EQ(ok("workflow_run_cancel", bj::object{{"runId", run}}), true);
        EXPECT_EQ(ok("workflow_run_cancel", bj::object{{"runId", run}}), true);
        server.release();
        const auto answer = approved.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->at("value"), true) << bj::serialize(*answer);
        EXPECT_EQ(audit_lines(data_dir(), c.audit, run), 2u);
        EXPECT_EQ(storage::first_column_text(
                      *db, fmt::format("SELECT COUNT(*) FROM execution_events WHERE run_id = '{}' "
                                       "AND event_type = 'run.cancel_requested'",
                                       run)),
                  "1");
        break;
      }
    }
    EXPECT_TRUE(testing::eventually([&] { return status() == c.status; })) << status();
    EXPECT_GE(audit_lines(data_dir(), c.audit, run), 1u);
    // The summary and the triage decision are written after the run's final store.
    const std::vector<std::string> expected{"ctxmem-run-" + run,
                                            "ctxmem-trigger-triage-trigger:workflow-run:" + run};
    for (const std::string& id : expected) {
      EXPECT_TRUE(testing::eventually([&] {
        const auto ids = context_memory_ids(data_dir());
        return std::find(ids.begin(), ids.end(), id) != ids.end();
      })) << id;
    }
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Decisions on one waiting node sent at once: one is recorded and drives the run; each other one
// is answered from what the first stored.
TEST_F(WorkflowVersionsChannelTest, DecisionsSentAtOnceAreRecordedOnce) {
  start_desktop(3);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string name;
    std::vector<std::string> decisions;  // one a channel, all sent together
  };
  const Case cases[] = {
      {"three approvals", {"approve", "approve", "approve"}},
      {"an approval between two rejections", {"reject", "approve", "reject"}},
  };
  int n = 0;
  // The decisions meet only when their reads and writes overlap: each case runs on a few runs.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      const bj::value payload =
          parse(fmt::format(R"({{"name":"decide{}","nodes":[{{"id":"n","type":"approval",)"
                            R"("name":"N","policy":{{"requiresApproval":true}}}}]}})",
                            ++n));
      const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
      ASSERT_TRUE(created.is_object());
      const bj::value started =
          ok("workflow_run_start",
             bj::object{{"workflowId", created.at("id")}, {"input", bj::object{}}});
      ASSERT_TRUE(started.is_object());
      const std::string run(started.at("runId").as_string());
      const auto status = [&] {
        return std::string(
            ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status").as_string());
      };
      ASSERT_TRUE(testing::eventually([&] { return status() == "waiting_approval"; }));
      std::vector<std::future<std::optional<bj::value>>> sent;
      for (std::size_t i = 0; i < c.decisions.size(); ++i) {
        sent.push_back(std::async(std::launch::async, [&, i] {
          return call(static_cast<int>(i), "workflow_approval_submit",
                      bj::object{{"runId", run}, {"nodeId", "n"}, {"decision", c.decisions[i]}});
        }));
      }
      std::vector<std::string> recorded;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto answer = sent[i].get();
        ASSERT_TRUE(answer);
        if (answer->at("ok").as_bool()) {
          recorded.push_back(c.decisions[i]);
          continue;
        }
        const std::string error(answer->at("error").as_string());
        EXPECT_TRUE(error.starts_with("approval already decided: node n is ")) << error;
      }
      ASSERT_EQ(recorded.size(), 1u);
      const std::string ending = recorded[0] == "approve" ? "success" : "failed";
      EXPECT_TRUE(testing::eventually([&] { return status() == ending; })) << status();
      const bj::value detail = ok("workflow_run_get", bj::object{{"runId", run}});
      std::size_t decided = 0;
      for (const auto& a : detail.at("approvals").as_array())
        decided += a.at("decision") != "pending";
      EXPECT_EQ(decided, 1u) << bj::serialize(detail.at("approvals"));
    }
}

// A retried node's new run is the child of the run it retries and stays in that run's tree.
TEST_F(WorkflowVersionsChannelTest, RetriedRunsHangUnderTheRunTheyRetry) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // A local transform declared safe to run again, whose input never meets its schema.
  const bj::value payload =
      parse(R"({"name":"retry","nodes":[{"id":"a","type":"capability","name":"A",)"
            R"("capabilityId":"data.transform","expectedInputSchema":{"type":"object",)"
            R"("required":["missing"]},"config":{"retry":{"maxAttempts":1},"transform":)"
            R"({"schemaVersion":"nuvra.data_transform.v1","operation":"passthrough"}}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object())
      << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
  const bj::value started = ok(
      "workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", bj::object{}}});
  ASSERT_TRUE(started.is_object());
  const std::string source(started.at("runId").as_string());
  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  const auto link = [&](const std::string& run) {
    return storage::first_column_text(
        *db, fmt::format("SELECT COALESCE(parent_run_id, '-') || ' ' || root_run_id FROM "
                         "execution_runs WHERE id = '{}'",
                         run));
  };
  const auto failed = [&](const std::string& run) {
    return testing::eventually([&] {
      return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") == "failed";
    });
  };
  struct Case {
    std::string name;
    bool of_the_retry;  // retries the run the row before made
  };
  const Case cases[] = {{"the failed run retried", false}, {"its retry retried", true}};
  std::string retried = source;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = c.of_the_retry ? retried : source;
    ASSERT_TRUE(failed(parent));
    const bj::value answer =
        ok("workflow_run_retry_node", bj::object{{"runId", parent}, {"nodeId", "a"}});
    ASSERT_TRUE(answer.is_string()) << bj::serialize(answer);
    retried = std::string(answer.as_string());
    EXPECT_NE(retried, parent);
    EXPECT_EQ(link(retried), parent + " " + source);
    EXPECT_EQ(link(source), "- " + source);
  }
}

// A failed media node is retried only on the receipt of the job its attempt submitted, and
// never when the retry would repeat a step after it that had completed.
TEST_F(WorkflowVersionsChannelTest, AFailedMediaNodeIsRetriedOnItsJobReceipt) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value payload =
      parse(R"({"name":"media","nodes":[{"id":"gen","type":"capability","name":"Gen",)"
            R"("capabilityId":"image.generate","inputMap":{"prompt":"\"a lighthouse\""}},)"
            R"({"id":"after","type":"trigger","name":"After"}],)"
            R"("edges":[{"id":"e1","fromNodeId":"gen","toNodeId":"after"}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object())
      << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 10000"));
  struct Case {
    std::string name;
    bool receipt;          // the failed attempt's capability run holds its media receipt
    bool after_completed;  // the step after the media node had completed
    std::string refusal;   // empty: the retry is accepted
  };
  const Case cases[] = {
      {"no receipt", false, false,
       "仅显式声明 retry-safe read、具有原媒体任务回执、末端项目交付、请求未发出的连接调用，或只"
       "读取且未交付文件的助理步骤支持恢复"},
      {"a receipt", true, false, ""},
      {"a receipt and a completed step after it", true, true,
       "媒体恢复会重复已完成的下游步骤，请先核对原运行"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value started = ok("workflow_run_start", bj::object{{"workflowId", created.at("id")},
                                                                  {"input", bj::object{}}});
    ASSERT_TRUE(started.is_object());
    const std::string run(started.at("runId").as_string());
    ASSERT_TRUE(testing::eventually([&] {
      return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") == "failed";
    }));
    if (c.receipt) {
      ASSERT_TRUE(db->exec(fmt::format(
          "UPDATE capability_runs SET metadata_json = json_set(metadata_json, "
          "'$.workflowMediaArtifact', json('{{}}')) WHERE source_id = '{}' AND capability_id = "
          "'image.generate' AND metadata_json ->> '$.nodeId' = 'gen'",
          run)));
      ASSERT_EQ(db->changes(), 1);
    }
    if (c.after_completed) {
      ASSERT_TRUE(db->exec(fmt::format(
          "UPDATE execution_steps SET status = 'success' WHERE run_id = '{}' AND step_key = "
          "'after'",
          run)));
      ASSERT_EQ(db->changes(), 1);
    }
    std::string error;
    const auto retried =
        answered("workflow_run_retry_node", bj::object{{"runId", run}, {"nodeId", "gen"}}, error);
    if (c.refusal.empty()) {
      ASSERT_TRUE(retried && retried->is_string()) << error;
      EXPECT_NE(retried->as_string(), run);
    } else {
      EXPECT_FALSE(retried);
      EXPECT_EQ(error, c.refusal);
    }
  }
}

// A scoped run keeps the ids it was asked for, trimmed, also of a project or role that was not
// found.
TEST_F(WorkflowVersionsChannelTest, ScopedRunsKeepTheRequestedIds) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value company =
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Acme"}}}});
  ASSERT_TRUE(company.is_object());
  const auto project = [&](std::string_view name) {
    const bj::value made =
        ok("opc_project_create",
           bj::object{{"input", bj::object{{"companyId", company.at("id")}, {"name", name}}}});
    return made.is_object() ? std::string(made.at("id").as_string()) : std::string();
  };
  const std::string active = project("Open site");
  const std::string archived = project("Closed site");
  ASSERT_TRUE(
      ok("opc_project_delete", bj::object{{"input", bj::object{{"id", archived},
                                                               {"deleteFiles", false},
                                                               {"confirmation", "Closed site"}}}})
          .is_object());
  const bj::value created = ok("workflow_create", bj::object{{"payload", draft("scoped", "v1")}});
  ASSERT_TRUE(created.is_object());
  struct Case {
    std::string name;
    bj::object scope;
    bj::value project_id;
    bj::value role_id;
  };
  const Case cases[] = {
      {"a role that does not exist", bj::object{{"projectId", active}, {"roleId", " role-none "}},
       bj::value(active), bj::value("role-none")},
      {"an archived project", bj::object{{"projectId", " " + archived + " "}}, bj::value(archived),
       nullptr},
  };
  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value enqueued = ok(
        "workflow_run_enqueue_scoped",
        bj::object{{"workflowId", created.at("id")}, {"input", bj::object{}}, {"scope", c.scope}});
    ASSERT_TRUE(enqueued.is_object());
    const bj::value context = bj::parse(storage::first_column_text(
        *db, fmt::format("SELECT context_json FROM execution_runs WHERE id = '{}'",
                         std::string_view(enqueued.at("runId").as_string()))));
    EXPECT_EQ(
        context.at("context").at("executionScope"),
        bj::value(bj::object{
            {"source", "validated_request"}, {"projectId", c.project_id}, {"roleId", c.role_id}}))
        << bj::serialize(context);
  }
}

// A run left waiting for reconciliation after an external effect gets one review task in the
// Inbox from the runner's recovery scan, and the scan leaves its audit line.
TEST_F(WorkflowVersionsChannelTest, ARunWaitingForReconciliationGetsOneReviewTask) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = create("effect");
  ASSERT_FALSE(id.empty());
  const bj::value started =
      ok("workflow_run_start", bj::object{{"workflowId", id}, {"input", bj::object{}}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  EXPECT_TRUE(testing::eventually([&] {
    const auto status = ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status");
    return status == "success" || status == "failed";
  }));
  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 10000"));
  ASSERT_TRUE(db->exec(
      fmt::format("UPDATE execution_runs SET state = 'reconcile_required' WHERE id = '{}'", run)));
  const auto review_tasks = [&] {
    bj::array out;
    const bj::value listed = ok("inbox_list_tasks", bj::object{});
    for (const auto& t : listed.as_array()) {
      if (t.at("source") == "execution_reconciliation") out.push_back(t);
    }
    return out;
  };
  // The task is linked to the run right after it is created.
  EXPECT_TRUE(testing::eventually([&] {
    const bj::array found = review_tasks();
    return !found.empty() && found[0].at("workflowRunId") == bj::value(run);
  }));
  const bj::array tasks = review_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].at("title"), "Review external workflow result");
  EXPECT_EQ(tasks[0].at("kind"), "review");
  EXPECT_EQ(tasks[0].at("priority"), "high");
  EXPECT_EQ(tasks[0].at("workflowRunId"), bj::value(run));
  EXPECT_EQ(tasks[0].at("sourceSessionKey"), bj::value(run));
  // The scan's line follows its hand-offs.
  std::string audit;
  EXPECT_TRUE(testing::eventually([&] {
    audit = testing::read_file(data_dir() / "observability" / "logs" / "manager-audit.log");
    return audit.find(", reconcile_required=1, inbox_handoffs=1") != std::string::npos;
  })) << audit;
  EXPECT_NE(audit.find("[execution.recovery.scan] inspected="), std::string::npos) << audit;
}

// The local echo reference plugin as installed and enabled, its connector on `base_url`; the
// contribution that provides "debug.echo" is the reference plugin's own, so its manifest
// declares none (a second contribution of that id would conflict with it).
bj::object local_echo_record(const std::string& base_url) {
  return bj::object{
      {"schemaVersion", 1},
      {"pluginId", "nuvra.reference.local-echo"},
      {"displayName", "Local Echo"},
      {"version", "0.3.0"},
      {"publisherId", "nuvra"},
      {"packageDigest", "sha256:" + std::string(64, 'b')},
      {"runtimeCapabilities",
       bj::array{bj::object{
           {"capabilityId", "debug.echo"},
           {"activationState", "active"}}}},
      {"lifecycleState", "registered-enabled"},
      {"review", bj::object{{"status", "approved"}}},
      {"trustLevel", "trusted-builtin"},
      {"manifestDigest", "sha256:" + std::string(64, 'a')},
      {"permissions", bj::array{bj::object{{"id", "local.echo"},
                                           {"kind", "local"},
                                           {"displayName", "local.echo"},
                                           {"description", "Uses local.echo"},
                                           {"riskLevel", "low"}}}},
      {"resourceGrants",
       bj::array{bj::object{
           {"connectorId", "local-echo"}, {"resourceGrantId", "echo-service"}, {"granted", true}}}},
      {"localConnectorProjections",
       bj::array{bj::object{
           {"id", "local-echo"},
           {"displayName", "Local Echo"},
           {"transport", "http"},
           {"baseUrl", base_url},
           {"readinessState", "ready"},
           {"lifecycleState", "registered-enabled"},
           {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", false}}},
           {"capabilities", bj::array{bj::object{{"id", "echo"},
                                                 {"capabilityId", "debug.echo"},
                                                 {"displayName", "Echo"},
                                                 {"executionMode", "sync"}}}}}}}};
}

// Plugin- and connection-bound nodes are judged at run start by what this computer projects
// now: a reference node of the enabled local echo plugin and a node bound to a granted
// connection action start, their verdicts kept with the run.
TEST_F(WorkflowVersionsChannelTest, PluginAndConnectionNodesStartWhenTheirRouteIsThere) {
  testing::FakeModelServer echo_service;
  echo_service.push({.status = 200, .content_type = "text/plain", .pieces = {"pong"}});
  storage_plane::reset_caches_for_testing();
  ASSERT_TRUE(domain::plugins::update_plugin_lockfile_status(
      [&](domain::plugins::StrictPluginLockfile& lockfile) {
        lockfile.plugins["nuvra.reference.local-echo"] =
            local_echo_record("http://127.0.0.1:" + std::to_string(echo_service.port()) + "/");
        return nuvra::ok();
      }));
  storage_plane::reset_caches_for_testing();
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                     {"apiKey", "sk-test-1"},
                                     {"baseUrl", "https://127.0.0.1:9"}}}});
  ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                                                {"capabilityId", "http.read"},
                                                                {"scopeKind", "capability"},
                                                                {"scopeId", "http.read"}}}});
  const bj::value projection =
      ok("connection_workflow_capability_projection_list_disabled", bj::object{});
  bj::object bound;
  for (const auto& e : projection.at("capabilities").as_array()) {
    if (e.at("instanceId") == "app:custom-api:1" && e.at("sourceCapabilityId") == "http.read") {
      bound = e.as_object();
    }
  }
  ASSERT_FALSE(bound.empty()) << bj::serialize(projection);
  bj::object connection_node{{"id", "n"},
                             {"type", "capability"},
                             {"name", "Read"},
                             {"capabilityId", bound.at("mappedCapabilityId")},
                             {"inputMap", bj::object{{"path", "$.run.input.path"}}},
                             {"metadata", bj::object{{"connectionWorkflowProjection", bound}}}};
  struct Case {
    std::string name;
    bj::value node;
    std::string readiness;  // runtimeReadinessStatus kept with the run
    std::string mode;       // runtimeRunMode
    std::string reason;     // runtimeBlockReason
    std::string ending;     // how the run ends; empty: not waited for
  };
  const Case cases[] = {
      // Pinned to the echo's workflow route, it runs on the route the plugin registers for it.
      {"local echo reference node",
       bj::object{{"id", "n"},
                  {"type", "capability"},
                  {"name", "Echo"},
                  {"capabilityId", "debug.echo"},
                  {"targetId", "plugin:local-echo"},
                  {"inputMap", bj::object{{"say", "$.run.input.say"}}}},
       "plugin_reference_registered_enabled", "reference_plugin_execution",
       "P2p reference plugin execution allowed for local-echo/debug.echo only.", "success"},
      {"granted connection action", connection_node, "connection_dynamic_ready",
       "connection_action_runner", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value payload =
        bj::object{{"name", fmt::format("bound{}", ++n)}, {"nodes", bj::array{c.node}}};
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object())
        << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
    std::string refusal;
    const auto started =
        answered("workflow_run_start",
                 bj::object{{"workflowId", created.at("id")},
                            {"input", bj::object{{"say", "hi"}, {"path", "/orders"}}}},
                 refusal);
    ASSERT_TRUE(started) << refusal;
    const bj::value detail = ok("workflow_run_get", bj::object{{"runId", started->at("runId")}});
    const bj::value& metadata =
        detail.at("run").at("definitionSnapshot").at("nodes").at(0).at("metadata");
    EXPECT_EQ(metadata.at("runtimeReadinessStatus"), bj::value(c.readiness))
        << bj::serialize(metadata);
    EXPECT_EQ(metadata.at("runtimeRunEligible"), true);
    EXPECT_EQ(metadata.at("runtimeRunMode"), bj::value(c.mode));
    EXPECT_EQ(metadata.at("runtimeBlockReason"), bj::value(c.reason));
    if (c.ending.empty()) continue;
    const bj::value ended = detail_once_ended(started->at("runId"));
    EXPECT_EQ(ended.at("run").at("status"), bj::value(c.ending)) << bj::serialize(ended);
    // The routed action's detail is summarised to its adapter, control plane and runner
    // members: the plugin's own request, result and detail stay out of the node's output.
    const bj::value& output = ended.at("nodeRuns").at(0).at("output");
    ASSERT_TRUE(output.is_object() && output.as_object().contains("detail"))
        << bj::serialize(output);
    const bj::object& detail_out = output.at("detail").as_object();
    EXPECT_EQ(detail_out.at("adapterId"), "plugin-reference-local-echo") << bj::serialize(output);
    for (std::string_view dropped :
         {"routeIntegration", "pluginRequest", "pluginResult", "pluginDetail"}) {
      EXPECT_FALSE(detail_out.contains(dropped)) << dropped << " in " << bj::serialize(detail_out);
    }
    // Bound to the route it resolved, through the API: the kind is the word "api" and the
    // reason says how it is bound.
    const bj::value& decision = output.at("actionRouteDecision");
    EXPECT_EQ(decision.at("routeKind"), "api") << bj::serialize(decision);
    EXPECT_EQ(decision.at("reason"), "api_exact_binding") << bj::serialize(decision);
    EXPECT_EQ(decision.at("routeRef"), output.at("route").at("routeId")) << bj::serialize(output);
  }
  storage_plane::reset_caches_for_testing();
}

// A run that ends lets go of the browser work it holds: a pending browser invocation carried by
// the run's task lease fails as soon as the run's last state is written.
TEST_F(WorkflowVersionsChannelTest, AnEndedRunFailsTheBrowserInvocationItsLeaseCarries) {
  start_desktop();
  const bj::value payload =
      parse(R"({"name":"held","nodes":[{"id":"n","type":"approval","name":"N",)"
            R"("policy":{"requiresApproval":true}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object());
  const bj::value started =
      ok("workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", {}}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  ASSERT_TRUE(testing::eventually([&] {
    return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") ==
           "waiting_approval";
  }));
  // The extension's state and one invocation it was handed under the run's lease.
  testing::write_file(be::extension_state_file_path(), "{}");
  be::BrowserExtensionInvocationRecord held;
  held.invocation_id = "inv-held-1";
  held.capability_id = "browser.click";
  held.provider_id = "nuvra-browser-extension";
  held.status = "pending";
  held.public_status = "pending";
  held.created_at = held.updated_at = now_rfc3339();
  held.expires_at = format_rfc3339(now() + std::chrono::hours(1));
  held.permission_category = "interaction";
  held.request_json = bj::object{{"taskLease", bj::object{{"runId", run}}}};
  testing::write_file(be::extension_invocation_path(held.invocation_id),
                      be::serialize_browser_extension_invocation(held));
  ASSERT_EQ(be::load_browser_extension_invocation(held.invocation_id)->status, "pending");

  EXPECT_EQ(ok("workflow_approval_submit",
               bj::object{{"runId", run}, {"nodeId", "n"}, {"decision", "approve"}}),
            true);
  (void)detail_once_ended(bj::value(run));
  std::optional<be::BrowserExtensionInvocationRecord> after;
  EXPECT_TRUE(testing::eventually([&] {
    after = be::load_browser_extension_invocation(held.invocation_id);
    return after && after->status == "failed";
  }));
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->error_json);
  EXPECT_EQ(after->error_json->at("code"), "browser_task_ended");
}

// A connection node whose grant changed is refused at run start, and the refusal names the
// other granted connection that offers the same operation as its replacement.
TEST_F(WorkflowVersionsChannelTest, ABlockedConnectionNodeNamesItsReplacement) {
  start_desktop();
  for (const char* instance : {"app:custom-api:1", "app:custom-api:2"}) {
    ok("connection_connect_api_key",
       bj::object{{"input", bj::object{{"instanceId", instance},
                                       {"apiKey", "sk-test-1"},
                                       {"baseUrl", "https://127.0.0.1:9"}}}});
    ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", instance},
                                                                  {"capabilityId", "http.read"},
                                                                  {"scopeKind", "capability"},
                                                                  {"scopeId", "http.read"}}}});
  }
  const bj::value projection =
      ok("connection_workflow_capability_projection_list_disabled", bj::object{});
  bj::object bound, other;
  for (const auto& e : projection.at("capabilities").as_array()) {
    if (e.at("sourceCapabilityId") != "http.read") continue;
    if (e.at("instanceId") == "app:custom-api:1") bound = e.as_object();
    if (e.at("instanceId") == "app:custom-api:2") other = e.as_object();
  }
  ASSERT_FALSE(bound.empty() || other.empty()) << bj::serialize(projection);
  bound["grantId"] = "grant-gone";
  const bj::value node{{"id", "n"},
                       {"type", "capability"},
                       {"name", "Read"},
                       {"capabilityId", bound.at("mappedCapabilityId")},
                       {"metadata", bj::object{{"connectionWorkflowProjection", bound}}}};
  const bj::value created =
      ok("workflow_create",
         bj::object{{"payload", bj::object{{"name", "stale grant"}, {"nodes", bj::array{node}}}}});
  ASSERT_TRUE(created.is_object());
  const std::string refusal = refused(
      "workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", bj::object{}}});
  boost::system::error_code ec;
  const bj::value report = bj::parse(refusal, ec);
  ASSERT_FALSE(ec) << refusal;
  EXPECT_EQ(report.at("state"), "replacement_available") << refusal;
  EXPECT_EQ(report.at("replacementAvailableCount"), 1) << refusal;
  const bj::value& issue = report.at("issues").at(0);
  EXPECT_EQ(issue.at("reasonCode"), "action_grant_mismatch") << refusal;
  EXPECT_EQ(issue.at("degradationState"), "replacement_available") << refusal;
  ASSERT_EQ(issue.at("alternatives").as_array().size(), 1u) << refusal;
  EXPECT_EQ(issue.at("alternatives").at(0),
            (bj::object{{"sourceKind", other.at("sourceKind")},
                        {"targetId", other.at("targetId")},
                        {"displayName", std::string(other.at("instanceName").as_string()) + " / " +
                                            std::string(other.at("displayName").as_string())},
                        {"mappedCapabilityId", other.at("mappedCapabilityId")},
                        {"sourceCapabilityId", "http.read"},
                        {"runtimeStatus", other.at("runtimeStatus")}}))
      << refusal;
}

// A node bound to the Slack channel's send, as the connections' projection offers it: it waits
// for the user's approval, then one chat.postMessage reaches the loopback Slack under the bound
// grant, and the delivery receipt is the node's output.
TEST_F(WorkflowVersionsChannelTest, AnApprovedChannelNodeSendsOnceToSlack) {
  testing::FakeOAuthServer slack;
  slack.route("/api/chat.postMessage",
              {200, "application/json", R"({"ok":true,"ts":"171.9","channel":"C0AB"})"});
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(
      ok("save_config",
         bj::object{
             {"config",
              bj::object{
                  {"channels", bj::object{{"slack", bj::object{{"enabled", true},
                                                               {"botToken", "xoxb-workflow-3"},
                                                               {"baseUrl", slack.origin() + "/api"},
                                                               {"testChannelId", "C0AB"}}}}}}}})
          .is_null());
  const bj::value grant =
      ok("connection_upsert_grant",
         bj::object{{"input", bj::object{{"instanceId", "channel:slack"},
                                         {"resourceId", "channel:slack:conversation:c0ab"},
                                         {"capabilityId", "message.send"},
                                         {"scopeKind", "capability"},
                                         {"scopeId", "message.send"}}}});
  ASSERT_TRUE(grant.is_object());
  const bj::value projection =
      ok("connection_workflow_capability_projection_list_disabled", bj::object{});
  bj::object bound;
  for (const auto& e : projection.at("capabilities").as_array()) {
    if (e.at("sourceKind") == "channel_operation" && e.at("instanceId") == "channel:slack") {
      bound = e.as_object();
    }
  }
  ASSERT_FALSE(bound.empty()) << bj::serialize(projection);
  ASSERT_EQ(bound.at("grantId"), grant.at("id"));
  struct Case {
    std::string name;
    std::string key;  // where the node's input carries the message
    std::string text;
  };
  const Case cases[] = {
      {"text", "text", "Orders are in"},
      {"only content", "content", "Stock is low"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value node{{"id", "n"},
                         {"type", "capability"},
                         {"name", "Tell ops"},
                         {"capabilityId", bound.at("mappedCapabilityId")},
                         {"inputMap", bj::object{{c.key, "$.run.input.say"}}},
                         {"metadata", bj::object{{"connectionWorkflowProjection", bound}}}};
    const bj::value payload = bj::object{{"name", "tell " + c.name}, {"nodes", bj::array{node}}};
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object())
        << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
    const bj::value started =
        ok("workflow_run_start",
           bj::object{{"workflowId", created.at("id")}, {"input", bj::object{{"say", c.text}}}});
    ASSERT_TRUE(started.is_object());
    const bj::value run = started.at("runId");
    EXPECT_TRUE(testing::eventually([&] {
      return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") ==
             "waiting_approval";
    }));
    EXPECT_TRUE(slack.requests_to("/api/chat.postMessage").size() == sent);
    EXPECT_EQ(ok("workflow_approval_submit",
                 bj::object{{"runId", run}, {"nodeId", "n"}, {"decision", "approve"}}),
              true);
    const bj::value detail = detail_once_ended(run);
    const std::string node_run = bj::serialize(detail.at("nodeRuns").at(0));
    ASSERT_EQ(detail.at("run").at("status"), "success") << node_run;
    const auto posts = slack.requests_to("/api/chat.postMessage");
    ASSERT_EQ(posts.size(), ++sent) << node_run;
    const bj::value body = bj::parse(posts.back().body);
    EXPECT_EQ(body.at("channel"), "C0AB");
    EXPECT_EQ(body.at("text"), bj::value(c.text));
    EXPECT_EQ(posts.back().header("Authorization"), "Bearer xoxb-workflow-3");
    for (const std::string& piece :
         {std::string(R"("channelId":"slack")"),
          fmt::format(R"("grantId":"{}")", std::string(grant.at("id").as_string())),
          std::string(R"("messageId":"171.9")"),
          std::string(R"("kind":"channel_runtime_operation")"),
          std::string(R"("messageBodyStoredAsPrivateEvidence":true)")}) {
      EXPECT_NE(node_run.find(piece), std::string::npos) << piece << " in " << node_run;
    }
    EXPECT_EQ(detail.at("nodeRuns").at(0).at("output").at("actionRouteDecision"),
              (bj::value{{"routeKind", "api"},
                         {"routeRef", "message.send"},
                         {"reason", "api_exact_binding"},
                         {"locked", true},
                         {"fallbackAllowed", false}}))
        << node_run;
    EXPECT_EQ(bj::serialize(detail).find("xoxb-workflow-3"), std::string::npos);
  }
}

// Nodes that other subsystems serve reach them: a skill node the store holds is handed to the
// assistant, an agent step's answer becomes its contract's file, and a run is admitted the
// memory filed under its workflow.
TEST_F(WorkflowVersionsChannelTest, SkillAnswerFileAndMemoryReachTheirStores) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const auto skill_folder = temp_path() / "notes-skill";
  testing::write_file(skill_folder / "SKILL.md",
                      "---\nname: Notes\ndescription: Writes notes\n---\n\n# Notes\n");
  const bj::value skill =
      ok("install_skill_from_local", bj::object{{"localPath", skill_folder.string()}});
  ASSERT_TRUE(skill.is_object());
  const std::string skill_id(skill.at("id").as_string());
  struct Case {
    std::string name;
    std::string node;     // the one node of the workflow
    std::string answer;   // what the page answers the agent step with
    std::string outcome;  // a piece of the node run once it has ended
  };
  const Case cases[] = {
      {"skill node",
       fmt::format(R"({{"id":"n","type":"skill","name":"N","skillId":"{}",)"
                   R"("metadata":{{"instruction":"Take notes"}}}})",
                   skill_id),
       "Noted.", R"("text":"Noted.")"},
      {"answer under an artifact contract",
       R"({"id":"n","type":"capability","name":"N","capabilityId":"agent.task.run",)"
       R"("metadata":{"instruction":"Write the brief","artifactContractId":"brief"}})",
       "# Brief", "/workspace/brief.md"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value payload =
        parse(fmt::format(R"({{"name":"seam{}","nodes":[{}]}})", ++n, c.node));
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    ASSERT_TRUE(created.is_object())
        << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
    const std::string wf(created.at("id").as_string());
    // Filed under the workflow: a fallback scope of its runs.
    ASSERT_TRUE(ok("context_memory_put",
                   bj::object{{"input", bj::object{{"primaryNamespace", "workflow:" + wf},
                                                   {"recordKind", "project_fact"},
                                                   {"title", "Tone"},
                                                   {"summary", "Short sentences"}}}})
                    .is_object());
    const bj::value started =
        ok("workflow_run_start", bj::object{{"workflowId", wf}, {"input", bj::object{}}});
    ASSERT_TRUE(started.is_object());
    const std::string run(started.at("runId").as_string());
    bj::value claimed;
    EXPECT_TRUE(testing::eventually([&] {
      claimed = ok("workflow_agent_step_claim", bj::object{{"pageInstanceId", "page"}});
      return claimed.is_object();
    })) << bj::serialize(ok("workflow_run_get", bj::object{{"runId", run}}));
    ASSERT_TRUE(claimed.is_object());
    (void)ok("workflow_agent_step_finish", bj::object{{"stepId", claimed.at("id")},
                                                      {"pageInstanceId", "page"},
                                                      {"status", "completed"},
                                                      {"resultText", c.answer}});
    const bj::value detail = detail_once_ended(bj::value(run));
    EXPECT_EQ(detail.at("run").at("status"), "success") << bj::serialize(detail);
    EXPECT_NE(bj::serialize(detail.at("nodeRuns").at(0)).find(c.outcome), std::string::npos)
        << bj::serialize(detail.at("nodeRuns").at(0));
    // The record filed under the workflow is used as a fallback scope (a later run also finds
    // the summary of the one before in its project).
    ASSERT_TRUE(detail.as_object().contains("memoryAdmission")) << bj::serialize(detail);
    const std::string admission = bj::serialize(detail.at("memoryAdmission"));
    EXPECT_NE(admission.find(R"("fallback_scope":1)"), std::string::npos) << admission;
    // Nothing was unavailable: the record has no reason to name, and no "diagnostic" key.
    EXPECT_FALSE(detail.at("memoryAdmission").as_object().contains("diagnostic")) << admission;
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// A built-in domain pack's own id names a workflow of its own: each entry that starts a run by
// workflow id builds the research pack's workflow, whose entry node reaches the pack's executor
// with the run input's brief keys (and finds no search connection to go through), and a run
// that asks for plan approval waits at its entry before anything is searched.
TEST_F(WorkflowVersionsChannelTest, ABuiltInDomainPackRunsByItsOwnId) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value company =
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Harbour"}}}});
  ASSERT_TRUE(company.is_object());
  const bj::value project =
      ok("opc_project_create",
         bj::object{{"input", bj::object{{"companyId", company.at("id")}, {"name", "Tides"}}}});
  ASSERT_TRUE(project.is_object());
  const bj::object research{{"topic", "tide tables"}, {"depth", "quick"}, {"note", "not a key"}};
  const std::string searched = R"("depth":"quick","locale":null,)";
  const std::string no_search =
      "research_executor_no_verified_tasks:research_search_execute_failed";
  struct Case {
    std::string command;
    bj::object input;
    std::string status;
    std::string piece;  // a piece of the entry node's run
    std::string also;   // and another
    bj::object extra;   // further arguments of the command
  };
  const Case cases[] = {
      {"workflow_run_start", research, "failed", searched, no_search},
      {"workflow_run_enqueue", research, "failed", searched, no_search},
      {"workflow_run_enqueue_scoped", research, "failed", searched, no_search,
       bj::object{{"scope", bj::object{{"projectId", project.at("id")}}}}},
      {"workflow_run_enqueue_guarded_smoke",
       bj::object{{"topic", "tide tables"}, {"requirePlanApproval", true}}, "waiting_approval",
       "\"status\":\"waiting_approval\"", ""},
  };
  const std::string workflow = "research.report.workflow";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    bj::object args{{"workflowId", workflow}, {"input", c.input}};
    for (const auto& [key, value] : c.extra) args[key] = value;
    const bj::value started = ok(c.command, args);
    ASSERT_TRUE(started.is_object());
    const bj::value run_id = started.at("runId");
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      (void)ok("workflow_run_worker_tick", bj::object{{"limit", 5}});
      detail = ok("workflow_run_get", bj::object{{"runId", run_id}});
      const auto status = detail.at("run").at("status");
      return status == "success" || status == "failed" || status == "waiting_approval";
    })) << bj::serialize(detail);
    EXPECT_EQ(detail.at("run").at("workflowId"), bj::value(workflow));
    EXPECT_EQ(detail.at("run").at("status"), bj::value(c.status)) << bj::serialize(detail);
    ASSERT_FALSE(detail.at("nodeRuns").as_array().empty()) << bj::serialize(detail);
    const bj::value& entry = detail.at("nodeRuns").at(0);
    EXPECT_EQ(entry.at("nodeId"), "research-entry") << bj::serialize(entry);
    for (const std::string& piece : {c.piece, c.also}) {
      EXPECT_NE(bj::serialize(entry).find(piece), std::string::npos) << bj::serialize(entry);
    }
    // Only the keys the pack declares reach it.
    EXPECT_EQ(bj::serialize(entry).find("not a key"), std::string::npos) << bj::serialize(entry);
    // The delivery node follows the entry, reading what the entry publishes.
    const bj::value& nodes = detail.at("run").at("definitionSnapshot").at("nodes");
    ASSERT_EQ(nodes.as_array().size(), 2u);
    EXPECT_EQ(nodes.at(1).at("id"), "research-delivery");
    EXPECT_EQ(nodes.at(1).at("inputMap").at("artifactPath"),
              "$.nodes.research-entry.output.previewPath");
  }
  // An id that is neither a pack's nor a stored workflow's still names nothing.
  EXPECT_EQ(refused("workflow_run_start",
                    bj::object{{"workflowId", "research.report"}, {"input", research}}),
            "workflow 不存在: research.report");
}

// A run is written at one time: its ledger row, its step rows and its first events. Each later
// save that moves it is one time too: the approvals snapshot, the update event and the ledger
// move it records, and the end it gives the run.
TEST_F(WorkflowVersionsChannelTest, ARunIsWrittenAndMovedAtOneTimePerWrite) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value payload =
      parse(R"({"name":"refresh","nodes":[{"id":"r","type":"liveArtifactRefresh","name":"R",)"
            R"("metadata":{"artifactId":"no-sources"}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  const bj::value started = ok(
      "workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", bj::object{}}});
  ASSERT_TRUE(started.is_object()) << bj::serialize(started);
  const std::string run(started.at("runId").as_string());
  (void)detail_once_ended(started.at("runId"));

  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT r.created_at || '|' || (SELECT group_concat(occurred_at, "
                                 "'|') FROM (SELECT occurred_at FROM execution_events WHERE "
                                 "run_id = r.id AND sequence <= 3 ORDER BY sequence)) || '|' || "
                                 "(SELECT MIN(created_at) FROM execution_steps WHERE run_id = "
                                 "r.id) FROM execution_runs r WHERE r.id = '{}'",
                                 run)),
            [&] {
              const std::string at = storage::first_column_text(
                  *db, fmt::format("SELECT created_at FROM execution_runs WHERE id = '{}'", run));
              return fmt::format("{0}|{0}|{0}|{0}|{0}", at);
            }());

  struct Event {
    std::string type, at;
  };
  std::vector<Event> events;
  {
    auto st = db->prepare(
        "SELECT event_type, occurred_at FROM execution_events WHERE run_id = ?1 ORDER BY sequence");
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(st->bind_text(1, run));
    for (;;) {
      auto step = st->step();
      ASSERT_TRUE(step) << step.error().text();
      if (*step != storage::StepResult::kRow) break;
      events.push_back({st->column_text(0), st->column_text(1)});
    }
  }
  std::string trail;
  for (const Event& e : events) trail += e.type + "@" + e.at + "\n";
  int moves = 0;
  std::string last_move;
  for (std::size_t i = 2; i < events.size(); ++i) {
    if (events[i].type != "workflow.lifecycle_transitioned") continue;
    ++moves;
    last_move = events[i].at;
    EXPECT_EQ(events[i - 1].type, "workflow.run.updated") << trail;
    EXPECT_EQ(events[i - 2].type, "workflow.approvals.snapshot") << trail;
    EXPECT_EQ(events[i - 1].at, events[i].at) << trail;
    EXPECT_EQ(events[i - 2].at, events[i].at) << trail;
  }
  EXPECT_GE(moves, 2) << trail;
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT finished_at || '|' || updated_at FROM execution_runs "
                                 "WHERE id = '{}'",
                                 run)),
            last_move + "|" + last_move)
      << trail;
}

}  // namespace
}  // namespace nuvra
