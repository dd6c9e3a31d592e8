// Run-start preparation: what runs, the verdicts written into plugin, MCP and connection nodes,
// and the refusals in their order; the portability report's exact text.
#include "domain/workflow/run_start.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/plugins/plugin_workflow.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_operations.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/value_schema_check.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

namespace js = boost::json;

// Parses fixture text. Bad JSON is recorded as a non-fatal failure and null is returned, so the
// test keeps running and its later checks may fail as well.
js::value start_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(nullptr);
}

// Builds a capability node with default config and policy. The name comes from the id, so "p"
// becomes "Node p", which the portability report test expects word for word. The id is copied
// rather than moved because the name reads it afterwards.
WorkflowNode start_node(std::string id, std::string_view metadata = "null") {
  WorkflowNode n;
  n.id = id;
  n.type = "capability";
  n.name = "Node " + id;
  n.config = default_workflow_node_config();
  n.policy = default_workflow_node_policy();
  n.metadata = start_json(metadata);
  return n;
}

// Gives each test the app's own database schema together with fake validation services. Tests
// change what run start sees by setting the catalogue or its error on services_, and change what
// is stored through store().
class RunStart : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without its tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Stores the nodes under the fixed id wf_1, which prepare() then looks up, so a test calls this
  // once. A failed ASSERT here leaves only this helper; the test itself goes on and fails at its
  // next check.
  void store(std::vector<WorkflowNode> nodes, std::string status = "active") {
    WorkflowDefinition d;
    d.id = "wf_1";
    d.name = "One";
    d.version = 1;
    d.status = std::move(status);
    d.created_at = d.updated_at = now_rfc3339();
    d.nodes = std::move(nodes);
    ASSERT_TRUE(insert_workflow_definition(d));
  }
  // Prepares a run of the stored wf_1. The last argument names the entry point, and a portability
  // refusal repeats it in its "entrypoint" field.
  Result<PreparedWorkflowRun> prepare(const js::value& input = js::object()) {
    return prepare_workflow_run_start(services_, "wf_1", input, "workflow_run_start");
  }
  // Counts rows of every kind in the ledger, chat runs included, so a test can tell whether a
  // refused start or create left a row behind.
  std::int64_t runs() {
    auto c = storage::open_app_database();
    auto st = c->prepare("SELECT COUNT(*) FROM execution_runs");
    EXPECT_TRUE(st->step());
    return st->column_int64(0);
  }
  testing::FakeValidationServices services_;
};

// A capability id is passed where a workflow id normally goes. No such workflow is stored, yet a
// one-node definition comes back, with one input_map entry for each of the two input fields. An
// unknown id such as wf_2 gets no such treatment and is refused as missing.
TEST_F(RunStart, AgentRunCapabilitiesRunAsAOneNodeAgentTask) {
  store({start_node("a")});
  auto p = prepare_workflow_run_start(services_, "analysis.workflow.run",
                                      start_json(R"({"table":"x","question":"y"})"),
                                      "workflow_run_start");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->definition.nodes.size(), 1u);
  const WorkflowNode& n = p->definition.nodes[0];
  EXPECT_EQ(n.id, "data-analysis-entry");
  EXPECT_EQ(n.capability_id, "analysis.workflow.run");
  EXPECT_EQ(n.input_map.size(), 2u);
  EXPECT_EQ(p->definition.name, "Data Analysis");
  EXPECT_EQ(prepare_workflow_run_start(services_, "wf_2", js::object(), "x").error().text(),
            "workflow 不存在: wf_2");
}

TEST_F(RunStart, NodesBuiltElsewhereAreAnnotatedAndRefusedByPortability) {
  // Each node carries one kind of projection, and none of them has a counterpart in the empty
  // catalogue set below. Nodes p and k name no mapped capability and report it as empty, while m
  // reports "mcp.tool.call" although its projection is empty.
  store(
      {start_node("p",
                  R"({"pluginWorkflowProjection":{"pluginId":"acme","sourceCapabilityId":"c"}})"),
       start_node("m", R"({"mcpWorkflowProjection":{}})"),
       start_node("k", R"({"connectionWorkflowProjection":{"sourceKind":"channel_operation"}})")});
  // An empty catalogue is still a catalogue, so the portability check runs and finds nothing to
  // match. That differs from catalog_error further down, where there is no catalogue to check
  // against.
  services_.catalog = CapabilityCatalog{};
  auto p = prepare();
  ASSERT_FALSE(p);
  // The whole text is compared, so key order counts as well as content. Issues follow node order
  // p, m, k, and with no alternatives for any of them the overall state is "blocked".
  EXPECT_EQ(
      p.error().text(),
      R"({"schemaVersion":1,"code":"workflow_portability_blocked","message":"Workflow contains unavailable dynamic capabilities.","workflowId":"wf_1","entrypoint":"workflow_run_start","state":"blocked","issueCount":3,"replacementAvailableCount":0,"automaticFallbackAllowed":false,"safeDegradation":"blocked_no_silent_fallback","diagnosticsRecorded":true,"issues":[)"
      R"({"nodeId":"p","nodeName":"Node p","sourceKind":"plugin","mappedCapabilityId":"","sourceCapabilityId":"c","currentTargetId":"","reasonCode":"Plugin capability is no longer installed","reason":"Plugin capability is no longer installed, enabled, or projected by the aggregate catalog.","degradationState":"blocked","automaticFallbackAllowed":false,"retryAfterRepair":true,"alternatives":[]},)"
      R"({"nodeId":"m","nodeName":"Node m","sourceKind":"mcp","mappedCapabilityId":"mcp.tool.call","sourceCapabilityId":"","currentTargetId":"","reasonCode":"MCP tool is no longer healthy","reason":"MCP tool is no longer healthy, schema-complete, enabled, or tested.","degradationState":"blocked","automaticFallbackAllowed":false,"retryAfterRepair":true,"alternatives":[]},)"
      R"({"nodeId":"k","nodeName":"Node k","sourceKind":"channel_operation","mappedCapabilityId":"","sourceCapabilityId":"","currentTargetId":"","reasonCode":"action_route_unbound","reason":"action_route_unbound: The App Connection or Channel operation is no longer configured, granted, and ready.","degradationState":"blocked","automaticFallbackAllowed":false,"retryAfterRepair":true,"alternatives":[]}]})");
  // The refusal comes out of preparation, before a run is created, so the ledger stays empty.
  EXPECT_EQ(runs(), 0);

  // Without a catalogue the portability check is skipped, and the runnable-subset check
  // refuses a definition whose every flagged node is ineligible.
  services_.catalog_error = "catalog down";
  EXPECT_EQ(prepare().error().text(),
            "workflow 暂无可执行子集：请先完成连接、审核或替换暂不支持节点后再运行");
}

// A blocked plugin node is offered the other ready targets of the same plugin capability, at
// most five, in catalogue order; its own target and entries that may not run are never offered.
TEST_F(RunStart, ABlockedPluginNodeListsItsReplacements) {
  // The node is bound to target t0 of plugin capability c, mapped to m.x. The catalogue below
  // varies only target, permission and kind around that same pair.
  store({start_node("p",
                    R"({"pluginWorkflowProjection":{"pluginId":"acme",)"
                    R"("sourceCapabilityId":"c","mappedCapabilityId":"m.x","targetId":"t0"}})")});
  CapabilityCatalog catalog;
  // Entries share source and mapped capability, so any difference in what is offered comes from
  // the target, the execution_allowed flag or the kind. The display name "Cap t3" later appears
  // joined to the plugin's as "Acme / Cap t3".
  auto entry = [](std::string target, bool allowed, std::string kind = "plugin_capability") {
    plugins::PluginWorkflowCapabilityProjection e;
    e.plugin_display_name = "Acme";
    e.display_name = "Cap " + target;
    e.source_capability_id = "c";
    e.source_capability_kind = std::move(kind);
    e.mapped_capability_id = "m.x";
    e.target_id = std::move(target);
    e.runtime_status = "ready";
    e.execution_allowed = allowed;
    return e;
  };
  // Nine entries leave five offers: t0 is the node's own target, t1 may not run, t2 is of another
  // kind, and of the six left, t3 to t8, the limit of five drops t8.
  catalog.workflow_contribution_projections = {
      entry("t0", true), entry("t1", false), entry("t2", true, "reference_connector"),
      entry("t3", true), entry("t4", true),  entry("t5", true),
      entry("t6", true), entry("t7", true),  entry("t8", true)};
  services_.catalog = catalog;
  auto p = prepare();
  ASSERT_FALSE(p);
  auto report = json::parse(p.error().text());
  ASSERT_TRUE(report) << p.error().text();
  // Having at least one alternative changes the state from "blocked" to "replacement_available",
  // both on the report and on the issue, but the start is still refused: nothing is swapped in
  // automatically.
  EXPECT_EQ(report->at("state"), "replacement_available");
  const js::value& issue = report->at("issues").at(0);
  EXPECT_EQ(issue.at("degradationState"), "replacement_available");
  std::vector<std::string> targets;
  for (const auto& a : issue.at("alternatives").as_array()) {
    targets.emplace_back(a.at("targetId").as_string());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"t3", "t4", "t5", "t6", "t7"}));
  // The report text keeps each alternative in its record's key order.
  EXPECT_NE(p.error().text().find(
                R"({"sourceKind":"plugin","targetId":"t3","displayName":"Acme / Cap t3",)"
                R"("mappedCapabilityId":"m.x","sourceCapabilityId":"c","runtimeStatus":"ready"})"),
            std::string::npos)
      << p.error().text();
}

TEST_F(RunStart, PlatformTargetsAndTheRunnableSubset) {
  // Node a is flagged eligible and bound to a platform target, and node b is flagged ineligible.
  // The spaces around t2 check that the target id is trimmed before the routes are searched.
  WorkflowNode bound = start_node("a", R"({"runtimeRunEligible":true})");
  bound.capability_id = "browser.automate";
  bound.target_id = " t2 ";
  store({bound, start_node("b", R"({"runtimeRunEligible":false})")});
  services_.catalog = CapabilityCatalog{};
  // Both routes serve the same capability, so the target id has to pick the right one; the issue
  // naming sub-2 rather than sub-1 shows that it did. The status "Ready" with a capital letter
  // does not count as ready.
  services_.catalog.routes = {{"t1", "browser.automate", "sub-1", "unavailable", "t1 down"},
                              {"t2", "browser.automate", "sub-2", "Ready", std::nullopt}};
  auto p = prepare();
  ASSERT_FALSE(p);
  auto report = start_json(p.error().text());
  ASSERT_EQ(report.at("issues").as_array().size(), 1u);
  const auto& issue = report.at("issues").at(0);
  EXPECT_EQ(issue.at("sourceKind"), "platform_target");
  EXPECT_EQ(issue.at("currentTargetId"), "t2");
  EXPECT_EQ(issue.at("sourceCapabilityId"), "sub-2");
  EXPECT_EQ(issue.at("reasonCode"), "platform_target_unavailable");

  // Only the letter case of the status changes here, and that is enough to let the start through.
  // Node b stays ineligible and does not block it.
  services_.catalog.routes[1].status = "ready";
  auto passed = prepare();
  ASSERT_TRUE(passed) << passed.error().text();  // one eligible node is enough
}

TEST_F(RunStart, ReferenceEchoNodesWithoutTheirPluginStayInSmokeMode) {
  // Three echo nodes differ only in target: none, a wrong one, and the expected plugin:local-echo
  // with spaces around it. Each should get its own readiness status even though all are held back.
  WorkflowNode echo = start_node("e");
  echo.capability_id = "debug.echo";
  WorkflowNode wrong = echo;
  wrong.id = "w";
  wrong.target_id = "Local-Echo";
  WorkflowNode right = echo;
  right.id = "r";
  right.target_id = " plugin:local-echo ";
  store({echo, wrong, right});
  services_.catalog_error = "no catalog";
  auto p = prepare();
  ASSERT_FALSE(p);
  WorkflowDefinition d = *find_workflow_definition("wf_1").value();
  // A refused prepare() hands back no definition, so the verdicts are read by annotating a copy
  // loaded from the store directly.
  annotate_node_readiness(services_, d);
  EXPECT_EQ(d.nodes[0].metadata.at("runtimeReadinessStatus"), "plugin_reference_missing_target");
  EXPECT_EQ(d.nodes[1].metadata.at("runtimeReadinessStatus"), "plugin_reference_invalid_target");
  EXPECT_EQ(d.nodes[2].metadata.at("runtimeReadinessStatus"),
            "plugin_reference_needs_plugin_enable");
  // The spaces stored around the target are gone in the smoke record, and a node without any
  // target gets null there rather than an empty string.
  EXPECT_EQ(d.nodes[2].metadata.at("pluginReadinessSmoke").at("targetInstanceId"),
            "plugin:local-echo");
  EXPECT_TRUE(d.nodes[0].metadata.at("pluginReadinessSmoke").at("targetInstanceId").is_null());
}

TEST_F(RunStart, CreationIsQueuedAndAKeyFindsTheSameRunAgain) {
  store({start_node("a")});
  auto p = prepare();
  ASSERT_TRUE(p) << p.error().text();
  // The key makes creation repeatable: the same key in the same scope returns the first run's id
  // with reused set. Keyed runs get ids starting "workflow-run-", while the next test, which
  // passes no key, expects "run_".
  WorkflowRunScope scope{"c1", "p1", std::nullopt};
  auto first = create_workflow_run(*p, scope, std::string("key-1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->run_id.starts_with("workflow-run-"));
  EXPECT_FALSE(first->reused);
  auto again = create_workflow_run(*p, scope, std::string("key-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->run_id, first->run_id);
  EXPECT_TRUE(again->reused);
  // The repeated call still reports execute_now; the run it found has not started and is read back
  // as "queued" just below.
  EXPECT_TRUE(again->execute_now);
  auto stored = load_workflow_run(first->run_id);
  EXPECT_EQ((*stored)->detail.run.status, "queued");
  EXPECT_EQ((*stored)->detail.run.context.at("executionScope").at("projectId"), "p1");
  EXPECT_EQ(runs(), 1);
}

TEST_F(RunStart, CreationStoresTheNewRunDetailQueued) {
  store({start_node("a"), start_node("b")});
  // Input and scope disagree on purpose. The company comes from the input, trimmed from " c9 " to
  // "c9", over the scope's c1; the project comes from the scope, p1, over the input's "elsewhere".
  auto p = prepare(start_json(R"({"companyId":" c9 ","projectId":"elsewhere"})"));
  ASSERT_TRUE(p) << p.error().text();
  WorkflowRunScope scope{"c1", "p1", "r1", "validated_request"};
  auto created = create_workflow_run(*p, scope, std::nullopt);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(created->run_id.starts_with("run_"));
  auto stored = load_workflow_run(created->run_id);
  ASSERT_TRUE(stored && *stored);
  const WorkflowRun& run = (*stored)->detail.run;
  EXPECT_EQ(run.status, "queued");
  EXPECT_EQ(run.company_id, "c9");
  EXPECT_EQ(run.project_id, "p1");
  // The context keeps the resolved ids at the top level and the scope in its own object, where the
  // fourth scope field appears as "source". The queuedBy entry is the one
  // initial_workflow_run_state writes.
  EXPECT_EQ(json::write(run.context),
            R"({"companyId":"c9","executionScope":{"projectId":"p1","roleId":"r1",)"
            R"("source":"validated_request"},"projectId":"p1",)"
            R"("queuedBy":"workflow_run_enqueue"})");
  // Creation makes one step per definition node, pending and with an empty object as its input,
  // not null.
  ASSERT_EQ((*stored)->detail.node_runs.size(), 2u);
  for (const auto& node : (*stored)->detail.node_runs) {
    EXPECT_EQ(node.status, "pending");
    EXPECT_EQ(node.input_resolved, js::object());
  }
}

// A queued one-node run as run creation hands it to the store.
WorkflowRunDetail bare_run(const std::string& id, std::optional<std::string> project_id,
                           std::optional<std::string> company_id) {
  WorkflowRunDetail detail;
  // A reference into the run's own snapshot, so filling def fills the detail that is returned.
  WorkflowDefinition& def = detail.run.definition_snapshot;
  def.id = "wf_scope";
  def.name = "scope";
  def.version = 1;
  def.status = "active";
  def.created_at = def.updated_at = now_rfc3339();
  def.nodes.push_back(start_node("a"));
  // The step has to name the same run id and the same node "a" as the snapshot, since these two
  // values tie it to both.
  WorkflowRunNode node;
  node.run_id = id;
  node.node_id = "a";
  node.status = "pending";
  detail.node_runs.push_back(node);
  detail.run.id = id;
  detail.run.workflow_id = def.id;
  detail.run.workflow_version = 1;
  detail.run.project_id = std::move(project_id);
  detail.run.company_id = std::move(company_id);
  detail.run.started_at = now_rfc3339();
  // Sets the run to queued and makes its context an object, which leaves the detail ready for
  // create_workflow_run_execution.
  initial_workflow_run_state(detail.run);
  return detail;
}

using OptText = std::optional<std::string>;

// Reads one text column of the row whose id is bound to ?1. A missing row fails the test, while a
// NULL column comes back as nullopt, so callers can tell an unset scope from a lost run.
OptText text_column(storage::Connection& c, std::string_view sql, std::string_view id) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->bind_text(1, id));
  auto step = st->step();
  EXPECT_TRUE(step && *step == storage::StepResult::kRow) << sql;
  return storage::optional_text(*st, 0);
}

// The save the store makes on its own transaction, without a lease (the run stays queued).
Result<std::int64_t> save_queued(storage::Connection& c, const WorkflowRunDetail& detail) {
  // An immediate transaction takes SQLite's write lock before the version is read, so no other
  // writer can change state_version between this read and the save that checks it.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  auto st = c.prepare("SELECT state_version FROM execution_runs WHERE id = ?1");
  EXPECT_TRUE(st && st->bind_text(1, detail.run.id) && st->step());
  // Passes the version just read as the one the save expects. If the save is refused, the macro
  // returns before the commit and the caller gets the store's own error.
  NUVRA_TRY_LET(auto version,
                save_workflow_execution(c, detail, st->column_int64(0), std::nullopt));
  NUVRA_TRY(tx.commit());
  return version;
}

// A reader on another connection never sees a run from before a save beside its steps from
// after it: the run, its steps and its approvals are read in one snapshot. Each save marks the
// run's context and its step's attempt with the same number, so a read taken apart shows two.
TEST_F(RunStart, AReaderBesideSavesSeesEachRunWhole) {
  WorkflowRunDetail detail = bare_run("run-saved", std::nullopt, std::nullopt);
  ASSERT_TRUE(create_workflow_run_execution(detail));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  std::atomic<bool> done{false};
  // Filled only by the reader thread and read here only after join(), so it needs no lock. The
  // flag next to it is atomic because both threads use it while the loop runs.
  std::vector<std::string> torn;
  std::thread reader([&] {
    // The reader opens its own connection: on the writer's connection it would see the writer's
    // uncommitted changes and the test would prove nothing.
    auto rc = storage::open_app_database();
    if (!rc) {
      torn.push_back(rc.error().text());
      return;
    }
    // Stops after three findings, so a broken store gives a short failure message instead of
    // thousands of lines.
    while (!done.load() && torn.size() < 3) {
      auto loaded = load_workflow_execution_run(*rc, "run-saved");
      if (!loaded || !*loaded) {
        torn.push_back(loaded ? "missing" : loaded.error().text());
        continue;
      }
      const WorkflowRunDetail& read = (*loaded)->detail;
      const js::value* mark =
          read.run.context.is_object() ? read.run.context.as_object().if_contains("mark") : nullptr;
      std::int64_t run_mark = 0;  // before the first save
      // Both integer kinds are accepted, so the comparison does not depend on which one the stored
      // number is read back as.
      if (mark && mark->is_int64()) run_mark = mark->as_int64();
      if (mark && mark->is_uint64()) run_mark = static_cast<std::int64_t>(mark->as_uint64());
      // Run marks go from 0 to 150, so -1 can match none of them and a run read without its steps
      // is reported as torn.
      const std::int64_t step_mark = read.node_runs.empty() ? -1 : read.node_runs[0].attempt;
      if (run_mark != step_mark) {
        torn.push_back(fmt::format("run at {}, step at {}", run_mark, step_mark));
      }
    }
  });
  for (std::uint32_t mark = 1; mark <= 150; ++mark) {
    if (!detail.run.context.is_object()) detail.run.context = js::object();
    // The same number goes into the run row's context and the step's attempt, all within one save.
    // A reader that saw run 8 beside step 7 would have mixed two saves.
    detail.run.context.as_object()["mark"] = static_cast<std::int64_t>(mark);
    detail.node_runs[0].attempt = mark;
    auto saved = save_queued(*c, detail);
    // Must stay an EXPECT: an ASSERT would return from the test while the reader is still
    // joinable, and destroying a joinable std::thread ends the whole process.
    EXPECT_TRUE(saved) << saved.error().text();
  }
  // The flag has to be set before join(), or the reader would keep looping and the join would not
  // return.
  done = true;
  reader.join();
  EXPECT_EQ(torn, std::vector<std::string>());
}

// Adds known tenants and projects to the RunStart database, so tests can check which tenant and
// company a run's row takes. p-acme has a tenant, and p-blank has an empty one.
class WorkflowExecutionScope : public RunStart {
 protected:
  void SetUp() override {
    RunStart::SetUp();
    // The seeded local tenant is replaced by one with the fixed id t-local, so expectations can
    // name it. SQLite keeps the foreign_keys setting per connection, so a test that breaks
    // references on another connection has to switch it off again there.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // The projects refer to companies this fixture does not make; a blank tenant cannot be
    // written with the references checked either.
    ASSERT_TRUE(c->exec(
        "PRAGMA foreign_keys = OFF;"
        "DELETE FROM tenants WHERE slug = 'local-default';"
        "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
        "('t-local', 'local-default', 'Local', 'local_single_user', '2026', '2026'), "
        "('t-acme', 'acme', 'Acme', 'team', '2026', '2026');"
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
        "updated_by, created_at, updated_at) VALUES "
        "('p-acme', 't-acme', 'c-acme', 'acme', 'Acme', 'active', 'u', 'u', '2026', '2026'), "
        "('p-blank', '', 'c-blank', 'blank', 'Blank', 'active', 'u', 'u', '2026', '2026');"));
  }
};

TEST_F(WorkflowExecutionScope, RowTakesTheProjectTenantElseTheLocalOne) {
  // The two ids are what the run asks for; tenant and company are what its row should hold, with
  // nullopt standing for NULL. local_tenant says whether a tenant with the slug local-default
  // still exists for that case.
  struct Case {
    const char* name;
    OptText project_id;
    OptText company_id;
    bool local_tenant;
    OptText tenant;
    OptText company;
  };
  // A project's company is used only when its row also has a tenant: p-blank has c-blank, yet the
  // run's company stays NULL. A company on the run itself wins either way, as c-run does over
  // c-acme.
  const Case cases[] = {
      {"project with a tenant", "p-acme", std::nullopt, true, "t-acme", "c-acme"},
      {"the run's company over the project's", "p-acme", "c-run", true, "t-acme", "c-run"},
      {"project row without a tenant", "p-blank", std::nullopt, true, "t-local", std::nullopt},
      {"project without a row", "p-gone", "c-run", true, "t-local", "c-run"},
      {"no project", std::nullopt, "c-run", true, "t-local", "c-run"},
      {"no local tenant", "p-blank", std::nullopt, false, std::nullopt, std::nullopt},
      {"no local tenant, project with one", "p-acme", std::nullopt, false, "t-acme", "c-acme"},
  };
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The renamed slug is never put back, so cases without a local tenant have to come last in the
    // table.
    if (!k.local_tenant) {
      ASSERT_TRUE(c->exec("UPDATE tenants SET slug = 'moved' WHERE id = 't-local'"));
    }
    // Every case needs its own run id, because creating a second run under a used id is refused.
    WorkflowRunDetail detail =
        bare_run(fmt::format("run-scope-{}", ++n), k.project_id, k.company_id);
    auto created = create_workflow_run_execution(detail);
    ASSERT_TRUE(created) << created.error().text();
    const std::string& id = detail.run.id;
    EXPECT_EQ(text_column(*c, "SELECT tenant_id FROM execution_runs WHERE id = ?1", id), k.tenant);
    EXPECT_EQ(text_column(*c, "SELECT company_id FROM execution_runs WHERE id = ?1", id),
              k.company);
    // The save derives the same scope and so finds it unchanged.
    auto saved = save_queued(*c, detail);
    EXPECT_TRUE(saved) << saved.error().text();
  }
}

TEST_F(WorkflowExecutionScope, SaveRefusesARunWhoseProjectMovedTenant) {
  // The run is stored with tenant t-acme and company c-acme, both taken from the project. Each
  // later save works them out again from the project row and compares them with what was stored.
  WorkflowRunDetail detail = bare_run("run-moved", "p-acme", std::nullopt);
  ASSERT_TRUE(create_workflow_run_execution(detail));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->exec("PRAGMA foreign_keys = OFF;"
              "UPDATE projects SET company_id = 'c-other' WHERE id = 'p-acme'"));
  auto company_moved = save_queued(*c, detail);
  ASSERT_FALSE(company_moved);
  EXPECT_EQ(company_moved.error().text(), "Workflow execution identity/scope/version changed");
  // Puts the company back while moving the tenant, so this refusal can come only from the tenant,
  // as the one before came only from the company.
  ASSERT_TRUE(
      c->exec("UPDATE projects SET company_id = 'c-acme', tenant_id = 't-local' "
              "WHERE id = 'p-acme'"));
  auto tenant_moved = save_queued(*c, detail);
  ASSERT_FALSE(tenant_moved);
  EXPECT_EQ(tenant_moved.error().text(), "Workflow execution identity/scope/version changed");
  // With the project back as it was, the same detail saves on the same connection, so the two
  // refusals left neither a changed version nor an open transaction behind.
  ASSERT_TRUE(c->exec("UPDATE projects SET tenant_id = 't-acme' WHERE id = 'p-acme'"));
  EXPECT_TRUE(save_queued(*c, detail));
}

TEST_F(WorkflowExecutionScope, AnIdHeldByARunOfAnyKindIsRefused) {
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    // Takes the id with a chat run, which lives in the same execution_runs table as workflow runs.
    // Ids are therefore unique across kinds, not only among workflow runs.
    execution_ledger::NewExecutionRun chat;
    chat.kind = execution_ledger::ExecutionRunKind::kChat;
    chat.owner_kind = "chat_run";
    chat.owner_id = "chat-1";
    chat.id = "run-taken";
    ASSERT_TRUE(execution_ledger::create_execution_run(*c, chat));
  }
  auto refused = create_workflow_run_execution(bare_run("run-taken", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "workflow run 已存在: run-taken");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The refused create must not overwrite the row that holds the id: it is still a chat run, and
  // still the only row.
  EXPECT_EQ(text_column(*c, "SELECT kind FROM execution_runs WHERE id = ?1", "run-taken"), "chat");
  EXPECT_EQ(runs(), 1);
  // A workflow run's own id is refused the same way on a second create.
  WorkflowRunDetail twice = bare_run("run-twice", std::nullopt, std::nullopt);
  ASSERT_TRUE(create_workflow_run_execution(twice));
  auto again = create_workflow_run_execution(twice);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "workflow run 已存在: run-twice");
}

TEST(SchemaCheck, MessagesInOrder) {
  std::vector<std::string> m;
  // Three faults in one value: no name, a number for a boolean, and a string at index 1 of a
  // number list. The missing field comes first, and flag comes before list although both texts
  // name list first. The absent "none" is not required, so it gives no message.
  check_value_against_schema(
      start_json(R"({"list":[1,"x"],"flag":1})"),
      start_json(
          R"({"type":"object","required":["name"],"properties":{"list":{"type":"array","items":{"type":"number"}},"flag":{"type":"boolean"},"none":{"type":"string"}}})"),
      "$.run.input", m);
  EXPECT_EQ(
      m, (std::vector<std::string>{"$.run.input 缺少必填字段 name", "$.run.input.flag 应为 boolean",
                                   "$.run.input.list[1] 应为 number"}));
  m.clear();
  check_value_against_schema(start_json("null"), start_json(R"({"required":["a"]})"), "$", m);
  EXPECT_TRUE(m.empty());  // a schema without a type accepts anything
}

}  // namespace
}  // namespace nuvra::domain::workflow

namespace nuvra::domain::workflow {
namespace {

TEST_F(RunStart, ArtifactDownloadAndRunQueries) {
  nuvra::testing::TempDir files;
  // A real file on disk, since a download is granted only for a path that exists.
  const std::string present = (files.path() / "out.md").string();
  { std::ofstream(present) << "x"; }
  WorkflowRunDetail d;
  d.run.id = "run-art";
  d.run.workflow_id = "wf_1";
  d.run.workflow_version = 1;
  d.run.definition_snapshot.id = "wf_1";
  d.run.definition_snapshot.nodes = {start_node("a")};
  d.run.started_at = now_rfc3339();
  WorkflowRunNode n;
  n.run_id = d.run.id;
  n.node_id = "a";
  n.status = "pending";
  // Covers each way a lookup can go: a non-object entry, a numeric id, a file under localPath, a
  // file under path, a null localPath, a missing file and an empty localPath.
  n.artifacts = {start_json("7"),
                 start_json(R"({"id":1})"),
                 js::object{{"id", "ok"}, {"localPath", present}},
                 js::object{{"id", "by-path"}, {"path", present}},
                 start_json(R"({"id":"null-path","localPath":null,"path":"/x"})"),
                 start_json(R"({"id":"gone","localPath":"/nonexistent/file.md"})"),
                 start_json(R"({"id":"empty","localPath":""})")};
  d.node_runs = {n};
  initial_workflow_run_state(d.run);
  ASSERT_TRUE(create_workflow_run_execution(d));
  struct Case {
    std::string node, artifact;
    std::string answer;  // a path, or the refusal
    // With ok set, answer is the resolved path; otherwise it is the exact error text. A null
    // localPath does not fall back to path, an empty one is looked up as a file, and the text "1"
    // does not match the numeric id 1.
    bool ok;
  } cases[] = {
      {"a", "ok", present, true},
      {"a", "by-path", present, true},
      {"a", "null-path", "artifact 缺少 localPath: null-path", false},
      {"a", "gone", "artifact 文件不存在: /nonexistent/file.md", false},
      {"a", "empty", "artifact 文件不存在: ", false},
      {"a", "1", "artifact 不存在: 1", false},
      {"b", "ok", "节点不存在: b", false},
  };
  for (const auto& c : cases) {
    auto r = workflow_artifact_download("run-art", c.node, c.artifact);
    EXPECT_EQ(r.has_value(), c.ok) << c.artifact;
    EXPECT_EQ(r ? *r : r.error().text(), c.answer) << c.artifact;
  }
  EXPECT_EQ(workflow_artifact_download("nope", "a", "ok").error().text(),
            "workflow run 不存在: nope");

  // Ids are trimmed and blank ones dropped, so three inputs give two entries. A workflow without
  // runs keeps its key with an empty value, so the caller can tell it was asked about.
  auto latest = latest_workflow_runs_by_workflow_ids({" wf_1 ", "  ", "wf_none"});
  ASSERT_TRUE(latest) << latest.error().text();
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ(latest->at("wf_1")->id, "run-art");
  // The stored status "queued" is shown to the public as "pending".
  EXPECT_EQ(latest->at("wf_1")->public_status, "pending");
  EXPECT_FALSE(latest->at("wf_none"));
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto none = collect_latest_workflow_summaries(*c, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A run gone meanwhile leaves its workflow out; the others are read.
    auto some = collect_latest_workflow_summaries(*c, {{"wf_1", "run-art"}, {"wf_x", "gone"}});
    ASSERT_TRUE(some) << some.error().text();
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ(some->at("wf_1").id, "run-art");
    // Renaming the table makes the query itself fail, which has to surface as an error and not as
    // an empty result. Only the prefix is checked, because the rest is the database's own wording.
    ASSERT_TRUE(c->exec("ALTER TABLE execution_runs RENAME TO execution_runs_gone"));
    auto failed = collect_latest_workflow_summaries(*c, {{"wf_1", "run-art"}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("读取 Workflow latest summary 失败: "))
        << failed.error().text();
    // The name has to be restored, since the quick-entry load below reads the same table.
    ASSERT_TRUE(c->exec("ALTER TABLE execution_runs_gone RENAME TO execution_runs"));
  }
  auto detail = load_workflow_run_for_quick_entry("run-art");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->run.public_status, "pending");
}

}  // namespace
}  // namespace nuvra::domain::workflow
