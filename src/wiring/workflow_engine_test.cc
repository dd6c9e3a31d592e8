// The wired engine end to end through the workflow commands: a stored definition orders pages,
// waits for approval, fetches each page from a loopback server, keeps the statuses and hands
// the report to the agent step the page (played here) finishes.
#include "wiring/workflow_engine.h"

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "domain/inbox/inbox_store.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/server_test_run.h"
#include "domain/mcp/stdio_pool.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/neighbour_records.h"
#include "domain/workflow/run_follow_ups.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow/workflow_services.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "testing/polling.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::wiring {
namespace {

namespace wf = domain::workflow;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Drives the installed engine by the same commands a page sends and checks the JSON that the run
// leaves behind. Replies are queued on a loopback server before a run starts, because they are
// handed out in the order they were pushed, whatever path is asked for. Starting a run or
// approving a node carries it forward inside that call until it ends, needs an approval or waits
// for an agent step, so most tests read the run straight after the command. The last test skips
// the run and hands a made-up finished run to the engine's follow-up.
FakeModelReply page(std::string body) {
  FakeModelReply r;
  r.content_type = "application/json";
  r.pieces = {std::move(body)};
  return r;
}

// The tables must exist and the layers be installed before the first command. The engine and the
// validation services are process-wide, so each test installs them in SetUp and takes them out
// again in TearDown.
class WiredWorkflowEngine : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(register_all_app_migrations());
    install_workflow_engine_layers();
    const auto target = wf::workflow_definitions_file();
    // copy_file does not create missing folders, and without options it throws when the target
    // exists, so the definitions go to a place that has none yet.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(NUVRA_WIRING_DEFINITIONS, target);
  }
  void TearDown() override {
    // A null pointer uninstalls. The capability services stay installed, which does no harm
    // because installing them again changes nothing.
    wf::install_workflow_engine(nullptr);
    wf::install_validation_services(nullptr);
  }

  // Checks with EXPECT because a gtest ASSERT can only be used in a function that returns void;
  // the answer's text is printed when the command is refused.
  boost::json::value run_json(const std::string& id) {
    auto got = call("workflow_run_get", fmt::format(R"({{"runId":"{}"}})", id));
    EXPECT_TRUE(got.ok) << got.json;
    return *json::parse(got.json);
  }

  // gtest builds a new fixture object for each test, so queued replies and recorded requests never
  // pass from one test to the next.
  FakeModelServer server_;
};

TEST_F(WiredWorkflowEngine, TransformApprovalFetchEachTransformAndAgentStepSucceed) {
  // The answer for /b is queued first because the sort by rank puts /b (rank 1) before /a (rank
  // 2), although the input lists /a first. If the sort were skipped, the bodies would end up
  // beside the wrong URLs.
  server_.push(page(R"({"page":"b"})"));
  server_.push(page(R"({"page":"a"})"));
  const std::string base = fmt::format("http://127.0.0.1:{}", server_.port());
  auto started =
      call("workflow_run_start",
           fmt::format(R"({{"workflowId":"wf_fetch_report","input":{{"base":"{}",)"
                       R"("pages":[{{"path":"/a","rank":2}},{{"path":"/b","rank":1}}]}}}})",
                       base));
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id(json::parse(started.json)->at("runId").as_string());
  // No worker tick is needed here: the start command has already run the sorting step and stopped
  // in front of the fetch node.
  boost::json::value waiting = run_json(id);
  ASSERT_EQ(waiting.at("run").at("status"), "waiting_approval");
  EXPECT_TRUE(server_.requests().empty());  // nothing is fetched before the approval

  // The approval runs the run up to the agent step and answers once that is queued.
  auto answered =
      call("workflow_approval_submit",
           fmt::format(R"({{"runId":"{}","nodeId":"fetch","decision":"approve"}})", id));
  ASSERT_TRUE(answered.ok) << answered.json;
  std::string step_id;
  // The claim answers the text null while no step can be taken, which counts as not yet. The page
  // instance that claims the step is also the one that binds and finishes it below.
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    auto claimed = call("workflow_agent_step_claim", R"({"pageInstanceId":"page"})");
    if (!claimed.ok || claimed.json == "null") return false;
    step_id = std::string(json::parse(claimed.json)->at("id").as_string());
    return true;
  }));
  // The chat run bound here comes back as chatRunId in the last node's output.
  ASSERT_TRUE(call("workflow_agent_step_bind_run",
                   fmt::format(R"({{"stepId":"{}","pageInstanceId":"page","chatRunId":"chat-1"}})",
                               step_id))
                  .ok);
  auto finished = call("workflow_agent_step_finish",
                       fmt::format(R"({{"stepId":"{}","pageInstanceId":"page",)"
                                   R"("status":"completed","resultText":"Both pages answered"}})",
                                   step_id));
  ASSERT_TRUE(finished.ok) << finished.json;
  {
    // A later tick, once the waiting run is eligible again, carries it to its end.
    const nuvra::OffsetClock later(std::chrono::seconds(5));
    // Moves the clock five seconds ahead instead of sleeping. The inner scope puts the real clock
    // back before the run is read again.
    const nuvra::ScopedClockForTesting use(later);
    ASSERT_TRUE(call("workflow_run_worker_tick", R"({"limit":5})").ok);
  }

  boost::json::value done = run_json(id);
  EXPECT_EQ(done.at("run").at("status"), "success");
  const auto& nodes = done.at("nodeRuns").as_array();
  // Stops the test unless there are four node runs, since the checks below index them 0 to 3 in
  // the order of the steps.
  ASSERT_EQ(nodes.size(), 4u);
  for (const auto& n : nodes) EXPECT_EQ(n.at("status"), "success") << n.at("nodeId");
  // Compares the written text, so the order of the members is checked as well as their values:
  // rank 1 now stands before rank 2.
  EXPECT_EQ(json::write(nodes[0].at("output").at("result")),
            R"({"operation":"sort","pages":[{"path":"/b","rank":1},{"path":"/a","rank":2}]})");
  const auto& fetched = nodes[1].at("output");
  EXPECT_EQ(fetched.at("count"), 2);
  ASSERT_EQ(fetched.at("items").as_array().size(), 2u);
  // The fetched items keep the sorted order, so item 0 is /b and item 1 is /a.
  EXPECT_EQ(fetched.at("items").at(0).at("url"), boost::json::value(base + "/b"));
  EXPECT_EQ(fetched.at("items").at(1).at("url"), boost::json::value(base + "/a"));
  // The pick keeps one member of each fetched item under its dotted name; "response.json" is a
  // single key here, not a path into nested objects.
  EXPECT_EQ(json::write(nodes[2].at("output").at("result")),
            R"({"bodies":[{"response.json":{"page":"b"}},{"response.json":{"page":"a"}}],)"
            R"("operation":"pick"})");
  // The agent step's rendered input holds the picked bodies but not the "operation" member that
  // stands beside them in the previous node's result.
  EXPECT_EQ(json::write(nodes[3].at("inputResolved")),
            R"({"bodies":[{"response.json":{"page":"b"}},{"response.json":{"page":"a"}}]})");
  // The text given to the finish command becomes the node's output.
  EXPECT_EQ(nodes[3].at("output").at("text"), "Both pages answered");
  EXPECT_EQ(nodes[3].at("output").at("chatRunId"), "chat-1");

  // Each page once, in the order the first step gave.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/b");
  EXPECT_EQ(requests[1].target, "/a");
}

// Only capability and delivery nodes reach the capability dispatch. Every other type is a local
// step: a trigger or an approval passes, a design node gathers its context, the rest are refused
// as having no executor.
TEST_F(WiredWorkflowEngine, NodesOfOtherTypesAreLocalSteps) {
  // With approve set, the run must first stop for approval; otherwise it must have ended by the
  // time the start command answers.
  struct Case {
    std::string node;
    bool approve;
    std::string status;
    std::string check;  // a piece of the node run
  };
  // The goal " A red chair " comes back trimmed as "A red chair". The type "design.note" is not
  // taken as a kind of "design": it fails with the message that the step has no usable executor
  // and did no work.
  const Case cases[] = {
      {R"({"id":"n1","type":"trigger","name":"Start"})", false, "success",
       R"("status":"triggered")"},
      {R"({"id":"n1","type":"approval","name":"Sign off","policy":{"requiresApproval":true}})",
       true, "success", R"("status":"approved")"},
      {R"({"id":"n1","type":"design","name":"Sketch","metadata":{"goalText":" A red chair "}})",
       false, "success", R"("goal":"A red chair")"},
      {R"({"id":"n1","type":"design.note","name":"Note"})", false, "failed",
       "此步骤没有可用执行器，未执行任何工作。请选择已接入的能力或有效技能后重试。"},
  };
  for (const Case& c : cases) {
    auto created =
        call("workflow_create", R"({"payload":{"name":"one node","nodes":[)" + c.node + "]}}");
    ASSERT_TRUE(created.ok) << created.json;
    // The create command assigns the workflow's id, so it has to be read from the answer before a
    // run can be started.
    const std::string workflow(json::parse(created.json)->at("id").as_string());
    auto started =
        call("workflow_run_start", fmt::format(R"({{"workflowId":"{}","input":{{}}}})", workflow));
    ASSERT_TRUE(started.ok) << started.json;
    const std::string id(json::parse(started.json)->at("runId").as_string());
    if (c.approve) {
      ASSERT_EQ(run_json(id).at("run").at("status"), "waiting_approval") << c.node;
      auto answered =
          call("workflow_approval_submit",
               fmt::format(R"({{"runId":"{}","nodeId":"n1","decision":"approve"}})", id));
      ASSERT_TRUE(answered.ok) << answered.json;
    }
    const boost::json::value done = run_json(id);
    EXPECT_EQ(done.at("run").at("status"), c.status.c_str()) << c.node << json::write(done);
    const std::string node_run = json::write(done.at("nodeRuns").at(0));
    EXPECT_NE(node_run.find(c.check), std::string::npos) << c.node << " " << node_run;
    // The searched text says that a capabilityId is missing. Its absence shows that the node was
    // not judged as a capability node, which would be the wrong reason for a failure.
    EXPECT_EQ(node_run.find("缺少 capabilityId"), std::string::npos) << c.node << " " << node_run;
  }
}

// An approved POST whose answer confirms the write: the step's "succeeded" receipt names the
// remote record; a GET of the same run proves nothing and its receipt names none.
TEST_F(WiredWorkflowEngine, ConfirmedHttpWriteIsTheReceiptsExternalReference) {
  // Both answers confirm a write and name a record, 42 for the POST and 43 for the GET. The second
  // is there to be ignored: a record number in the GET's receipt would mean the answer alone was
  // believed.
  server_.push(page(R"({"schema":"crm.receipt","status":"confirmed","externalRef":"crm:42"})"));
  server_.push(page(R"({"schema":"crm.receipt","status":"confirmed","externalRef":"crm:43"})"));
  const std::string url = fmt::format("http://127.0.0.1:{}/records", server_.port());
  wf::WorkflowDefinition d;
  d.id = "wf_post";
  d.name = "Post a record";
  d.version = 1;
  d.status = "active";
  d.created_at = d.updated_at = now_rfc3339();
  // Builds nodes that differ only in id and method, so a difference in their receipts comes from
  // the method and from the schema removed below.
  auto http_node = [&](std::string id, std::string method) {
    wf::WorkflowNode n;
    n.id = std::move(id);
    n.type = "capability";
    // Copies from n.id because the parameter has already been moved from.
    n.name = n.id;
    n.capability_id = "http.request";
    n.config = wf::default_workflow_node_config();
    n.policy = wf::default_workflow_node_policy();
    n.policy.requires_approval = true;
    // The schema named here is the one the queued answers carry in their "schema" member.
    n.metadata = boost::json::object{{"method", method},
                                     {"url", url},
                                     {"allowedHosts", "127.0.0.1"},
                                     {"externalEffect", true},
                                     {"httpEffectReceiptSchema", "crm.receipt"}};
    return n;
  };
  d.nodes = {http_node("post", "POST"), http_node("look", "GET")};
  // The GET node loses its receipt schema, although its answer still carries one.
  d.nodes[1].metadata.as_object().erase("httpEffectReceiptSchema");
  // The edge makes the POST run first, which also decides that it takes the first queued answer.
  d.edges = {{"e1", "post", "look", {}, {}}};
  ASSERT_TRUE(wf::insert_workflow_definition(d));

  auto started = call("workflow_run_start", R"({"workflowId":"wf_post","input":{}})");
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id(json::parse(started.json)->at("runId").as_string());
  // The order follows the edge: "look" comes up for approval only after the approved "post" has
  // run.
  for (const char* node : {"post", "look"}) {
    auto approved =
        call("workflow_approval_submit",
             fmt::format(R"({{"runId":"{}","nodeId":"{}","decision":"approve"}})", id, node));
    ASSERT_TRUE(approved.ok) << approved.json;
  }
  EXPECT_EQ(run_json(id).at("run").at("status"), "success");

  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  // COALESCE turns a missing reference into "-", so that it can be compared as text. Sorting by
  // step_key puts "look" before "post", whatever order the receipts were written in.
  auto st = db->prepare(
      "SELECT step_key, COALESCE(external_ref, '-') FROM execution_receipts WHERE run_id = ?1 "
      "AND status = 'succeeded' ORDER BY step_key");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, id));
  std::vector<std::string> refs;
  // A failed step ends the test, a row is collected, and a result other than a row ends the loop.
  while (true) {
    auto row = st->step();
    ASSERT_TRUE(row);
    if (*row != storage::StepResult::kRow) break;
    refs.push_back(st->column_text(0) + "=" + st->column_text(1));
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"look=-", "post=crm:42"}));
}

// A node bound to a tested MCP tool: run start marks it ready, it waits for its approval, and
// the approved call reaches the server and ends the run as a success with the tool's answer.
TEST_F(WiredWorkflowEngine, McpToolNodeRunsThroughItsApproval) {
  // The server is a child process: the command is the program and the argument is the script it
  // runs.
  domain::mcp::McpServer server;
  server.id = "scripted";
  server.name = "Scripted";
  server.command = NUVRA_TOOLS_NODE;
  server.args = {NUVRA_MCP_FAKE_SERVER};
  server.added_at = now_rfc3339();
  domain::mcp::McpRegistry registry;
  registry.servers = {server};
  ASSERT_TRUE(domain::mcp::save_mcp_registry(registry));
  // The test call gets only the id, so the registry must have been saved before it.
  auto tested = domain::mcp::mcp_test_server("scripted");
  ASSERT_TRUE(tested && tested->success);

  wf::WorkflowDefinition d;
  d.id = "wf_mcp";
  d.name = "Ask the server";
  d.version = 1;
  d.status = "active";
  d.created_at = d.updated_at = now_rfc3339();
  wf::WorkflowNode n;
  n.id = "ask";
  n.type = "capability";
  n.name = "ask";
  n.capability_id = "mcp.tool.call";
  // The target joins the server id and the tool name. The projection in the metadata repeats the
  // same server, tool and target, so a change to one of them has to be made in both places.
  n.target_id = "mcp-runtime:scripted:echo";
  n.config = wf::default_workflow_node_config();
  n.policy = wf::default_workflow_node_policy();
  n.policy.requires_approval = true;
  n.metadata = boost::json::object{
      {"mcpWorkflowProjection", boost::json::object{{"serverId", "scripted"},
                                                    {"toolName", "echo"},
                                                    {"targetId", "mcp-runtime:scripted:echo"},
                                                    {"mappedCapabilityId", "mcp.tool.call"}}}};
  d.nodes = {n};
  ASSERT_TRUE(wf::insert_workflow_definition(d));

  auto started = call("workflow_run_start", R"({"workflowId":"wf_mcp","input":{}})");
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id(json::parse(started.json)->at("runId").as_string());
  EXPECT_EQ(run_json(id).at("run").at("status"), "waiting_approval");
  auto approved = call("workflow_approval_submit",
                       fmt::format(R"({{"runId":"{}","nodeId":"ask","decision":"approve"}})", id));
  ASSERT_TRUE(approved.ok) << approved.json;
  // The run is read first, then the pooled session to the child process is closed so that it does
  // not outlive the test.
  const boost::json::value run = run_json(id);
  domain::mcp::close_all_pooled_mcp_sessions();
  EXPECT_EQ(run.at("run").at("status"), "success") << json::write(run);
  const std::string text = json::write(run);
  // The definition only names the "mcp-runtime:" target, so finding the "mcp-catalog:" form shows
  // that the run itself recorded it.
  EXPECT_NE(text.find("mcp-catalog:scripted:echo"), std::string::npos) << text;
  // This word is not in the definition or the input, so it can only have come in while the run was
  // carried out.
  EXPECT_NE(text.find("hadArguments"), std::string::npos) << text;
}

// The engine's hand-over of a terminal run: failed or canceled is triaged as an escalation,
// and the Inbox automation, when it is on, turns that into one Inbox task bound to the run.
TEST_F(WiredWorkflowEngine, ATerminalFailureBecomesAnInboxTaskOnlyWithTheAutomationOn) {
  const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
  ASSERT_NE(engine, nullptr);
  // A null settings pointer stands for no settings file at all, which counts as the automation
  // being off.
  struct Case {
    const char* status;
    const char* settings;
    std::size_t tasks;
  };
  const Case cases[] = {
      {"failed", nullptr, 0},
      {"failed", R"({"enabled":true})", 1},
      {"canceled", R"({"enabled":true})", 1},
      {"failed", R"({"enabled":true,"autoCreateWorkflowTerminalFailureHigh":false})", 0},
      {"success", R"({"enabled":true})", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = std::string(c.status) + " " + (c.settings ? c.settings : "-");
    // Removing a file that is not there is no error. Without this, the first case would depend on
    // what is on disk and later ones on the settings before them.
    std::filesystem::remove(wf::inbox_triage_automation_settings_file());
    // The stream is a temporary, so it is closed and its text written out at the end of this
    // statement, before the triage reads the file.
    if (c.settings) std::ofstream(wf::inbox_triage_automation_settings_file()) << c.settings;
    wf::WorkflowRunDetail detail;
    // Each case gets its own run id, from run-triage-1 to run-triage-5, because tasks of earlier
    // cases stay in the Inbox.
    detail.run.id = fmt::format("run-triage-{}", ++n);
    detail.run.workflow_id = "wf_fetch_report";
    detail.run.status = c.status;
    wf::triage_workflow_terminal_event(engine->runtime.run_context_services(), detail);
    // The query has no filter and returns the tasks of earlier cases too; the loop below keeps
    // those of this run.
    auto tasks = domain::inbox::list_inbox_tasks(domain::inbox::InboxTaskListQuery{});
    ASSERT_TRUE(tasks) << tasks.error().text();
    std::vector<domain::inbox::InboxTask> of_run;
    for (const auto& t : *tasks)
      if (t.workflow_run_id == detail.run.id) of_run.push_back(t);
    ASSERT_EQ(of_run.size(), c.tasks) << label;
    // Cases that expect no task have nothing to index.
    if (c.tasks) {
      EXPECT_EQ(of_run[0].source, "nuvra_triage_decision") << label;
      EXPECT_EQ(of_run[0].kind, "flow_action") << label;
      EXPECT_EQ(of_run[0].priority, "high") << label;
    }
  }
}

}  // namespace
}  // namespace nuvra::wiring
