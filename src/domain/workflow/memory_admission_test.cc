// The memory admission record, scopes and diagnostic; admission, scopes and follow-ups of runs
// driven by the worker on a real app.db with recording run context services.
#include "domain/workflow/memory_admission.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/run_context.h"
#include "domain/workflow/run_follow_ups.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::workflow {
namespace {

using testing::failure;
using testing::FakeRuntimeServices;
using testing::FakeValidationServices;

// Covers memory admission from its record text up to a whole worker tick. Plain tests check the
// strict reader, the scope strings, the diagnostic sums and the run follow-ups. The database tests
// enqueue a run through the fixture, let the worker or a direct call resolve it, and then read the
// ledger events and the stored run back. RecordingRunContext stands in for the skill, memory and
// triage services, so a test sets what they return or fail with and afterwards looks at what they
// were asked to do.
constexpr std::string_view kSixCounts =
    R"("scopeCount":2,"usedCount":0,"omittedCount":0,"conflictCount":0,"textRedactions":0,"blockedSensitiveCount":0)";

// The six counts are required by the strict reader, while the two count maps, the source ref kinds
// and the diagnostic may be absent and then read as empty.
TEST(MemoryAdmissionRecord, ReadsAndWrites) {
  auto minimal = read_workflow_memory_admission(fmt::format("{{{}}}", kSixCounts));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
  // The two writers differ on purpose: the event payload carries an explicit null diagnostic and
  // is compared in alphabetical key order, while the record's own text below follows the field
  // order and leaves the absent diagnostic out.
  EXPECT_EQ(
      json::write(write_workflow_memory_admission(*minimal)),
      R"({"blockedSensitiveCount":0,"conflictCount":0,"diagnostic":null,"freshnessCounts":{},)"
      R"("omittedCount":0,"scopeCount":2,"selectionReasonCounts":{},"sourceRefKinds":[],)"
      R"("textRedactions":0,"usedCount":0})");
  EXPECT_EQ(to_json_text(*minimal),
            R"({"scopeCount":2,"usedCount":0,"omittedCount":0,"selectionReasonCounts":{},)"
            R"("freshnessCounts":{},"conflictCount":0,"sourceRefKinds":[],"textRedactions":0,)"
            R"("blockedSensitiveCount":0})");

  // The key "stale" comes twice and the last value, 4, wins. The reasons are given with
  // title_match first but come back sorted, since they are kept in a std::map.
  auto full = read_workflow_memory_admission(fmt::format(
      R"({{{},"diagnostic":null,"selectionReasonCounts":{{"title_match":2,"active_scope":1}},)"
      R"("freshnessCounts":{{"stale":1,"stale":4}}}})",
      kSixCounts));
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->diagnostic, std::nullopt);
  EXPECT_EQ(full->freshness_counts, (std::map<std::string, std::uint64_t>{{"stale", 4}}));
  EXPECT_TRUE(
      to_json_text(*full).find(R"("selectionReasonCounts":{"active_scope":1,"title_match":2})") !=
      std::string::npos);

  // A count has to be written as a plain non-negative integer: 1e3 is refused although its value
  // is 1000, and null does not stand for 0.
  for (const char* count : {"-1", "2.5", "null", "1e3"}) {
    EXPECT_FALSE(
        read_workflow_memory_admission(
            fmt::format(R"({{"scopeCount":1,"usedCount":{},"omittedCount":0,)"
                        R"("conflictCount":0,"textRedactions":0,"blockedSensitiveCount":0}})",
                        count))
            .has_value())
        << count;
  }
  // Both conflictCount and textRedactions are missing here; the test requires the error to name
  // the first of them.
  auto missing = read_workflow_memory_admission(
      R"({"scopeCount":1,"usedCount":1,"omittedCount":0,"blockedSensitiveCount":0})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("conflictCount"), std::string::npos)
      << missing.error().text();
  // The largest uint64 value, above what int64 or a double can hold exactly, must come through
  // unchanged.
  auto largest = read_workflow_memory_admission(
      R"({"scopeCount":18446744073709551615,"usedCount":0,"omittedCount":0,"conflictCount":0,"textRedactions":0,"blockedSensitiveCount":0})");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->scope_count, UINT64_MAX);
  auto none = read_optional_workflow_memory_admission("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(MemoryAdmission, ScopesAndDiagnostic) {
  // Without project and role the workflow moves up to primary, and user:local is the only one left
  // as additional.
  auto [primary, additional] = workflow_memory_scopes({std::nullopt, std::nullopt, "wf_1"});
  EXPECT_EQ(primary, std::optional<std::string>("workflow:wf_1"));
  EXPECT_EQ(additional, std::vector<std::string>{"user:local"});
  std::tie(primary, additional) = workflow_memory_scopes({" p1 ", "r1", "wf_1"});
  EXPECT_EQ(primary, std::optional<std::string>("project:p1"));
  EXPECT_EQ(additional, (std::vector<std::string>{"role:r1", "workflow:wf_1", "user:local"}));

  WorkflowMemoryAdmission admission;
  admission.primary_scope = "workflow:wf_1";
  admission.additional_scopes = {"user:local"};
  admission.omitted_count = 3;
  // The last three numbers of an entry are its conflicts, text redactions and blocked sensitive
  // items, so the sums checked below are 1 + 0 = 1, 2 + 1 = 3 and 0 + 5 = 5.
  admission.used = {
      {"m1",
       "run_summary",
       "workflow:wf_1",
       "title_match",
       "current",
       {"source_url", "run"},
       1,
       2,
       0},
      {"m2", "user_fact", "user:local", "title_match", "stale", {"project", "run"}, 0, 1, 5},
  };
  const auto d = workflow_memory_admission_diagnostic(admission);
  // One primary scope and one additional scope; the number of entries used plays no part in it.
  EXPECT_EQ(d.scope_count, 2u);
  EXPECT_EQ(d.used_count, 2u);
  EXPECT_EQ(d.omitted_count, 3u);
  EXPECT_EQ(d.selection_reason_counts, (std::map<std::string, std::uint64_t>{{"title_match", 2}}));
  EXPECT_EQ(d.freshness_counts,
            (std::map<std::string, std::uint64_t>{{"current", 1}, {"stale", 1}}));
  // Per record in the fixed kind order, each kind once.
  EXPECT_EQ(d.source_ref_kinds, (std::vector<std::string>{"run", "source_url", "project"}));
  EXPECT_EQ(d.conflict_count, 1u);
  EXPECT_EQ(d.text_redactions, 3u);
  EXPECT_EQ(d.blocked_sensitive_count, 5u);
  EXPECT_EQ(d.diagnostic, std::nullopt);
}

// The records of the test's memory store, handed back to its selection.
struct EntryRecords : WorkflowMemoryRecords {
  std::vector<WorkflowMemoryEntry> entries;
};

// Records every follow-up; memory reading and triage can be made to fail.
class RecordingRunContext : public WorkflowRunContextServices {
 public:
  bool memory_fails = false;
  bool triage_fails = false;
  std::vector<WorkflowMemoryEntry> records;
  // The recording members are mutable because the service interface is const, yet the fake has to
  // note each call.
  mutable std::vector<WorkflowRunSummaryInput> summaries;
  mutable std::vector<WorkflowTriggerEvent> triaged;
  mutable std::vector<std::string> automated;
  mutable int inbox_syncs = 0;
  mutable std::vector<std::optional<std::string>> skill_scope_projects;

  Result<GovernedSkillScope> resolve_governed_skill_scope(
      const std::optional<std::string>& project_id,
      const std::optional<std::string>&) const override {
    // Noted before the answer is built, so a test can tell which project the skill scope was asked
    // for, including no project at all.
    skill_scope_projects.push_back(project_id);
    GovernedSkillScope scope;
    scope.selected_skill_ids = {"writer"};
    scope.work_scope = boost::json::object{{"projectId", project_id ? *project_id : ""}};
    return scope;
  }
  Result<std::shared_ptr<const WorkflowMemoryRecords>> context_memory_for_account() const override {
    if (memory_fails) return fail("context memory store unreadable");
    // Each call hands out a fresh copy, so clearing records in a test changes what a later read
    // finds but not a set already handed out.
    auto read = std::make_shared<EntryRecords>();
    read->entries = records;
    return read;
  }
  Result<WorkflowMemorySelection> select_context_memory(
      const WorkflowMemoryQuery& query, const WorkflowMemoryRecords& all) const override {
    WorkflowMemorySelection out;
    // The cast holds because the records passed in come from context_memory_for_account above,
    // which makes an EntryRecords.
    for (const auto& r : static_cast<const EntryRecords&>(all).entries) {
      // Only the primary scope selects an entry. One that matches an additional scope is counted
      // as omitted, which makes the expected counts easy to derive from the scope order.
      if (r.scope == query.primary_scope) {
        out.used.push_back(r);
      } else {
        ++out.omitted_count;
      }
    }
    return out;
  }
  Status remember_workflow_run_summary(const WorkflowRunSummaryInput& summary) const override {
    summaries.push_back(summary);
    return ok();
  }
  Result<std::string> triage_trigger_envelope(const WorkflowTriggerEvent& event) const override {
    // Recorded before the failure is returned, so a test can see that triage was tried even when
    // it fails.
    triaged.push_back(event);
    if (triage_fails) return fail("triage store locked");
    return std::string("triage-1");
  }
  Status apply_inbox_automation(std::string_view id) const override {
    // Keeps the id it was given, which shows whether automation ran and whether it got the id
    // returned by triage.
    automated.emplace_back(id);
    return ok();
  }
  void sync_workflow_inbox_task(const WorkflowRunDetail&) const override { ++inbox_syncs; }
  void apply_workflow_default_event_rules(std::string_view) const override {}
  void cleanup_execution_resources(std::string_view, std::string_view) const override {}
};

class RunPreparation : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registered before the tests open the database, as the tables they use come from these
    // migrations.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The runtime keeps only a pointer to the fixture's own fake, so a test can change the fake's
    // flags and records after set-up and the engine will see it.
    runtime_.run_context = &run_context_;
  }

  // Stores a run of two design nodes, a and b, without executing it. Nothing is resolved or
  // admitted until a test runs a worker tick or calls the resolving functions itself.
  std::string enqueue(std::string id, boost::json::value input = boost::json::object()) {
    WorkflowDefinition def;
    def.id = "wf_1";
    def.name = "one";
    def.version = 1;
    def.status = "active";
    def.created_at = def.updated_at = now_rfc3339();
    for (const char* n : {"a", "b"}) {
      WorkflowNode node;
      node.id = n;
      node.type = "design";
      node.name = n;
      def.nodes.push_back(node);
    }
    WorkflowRunDetail detail = new_workflow_run_detail(def, input, id, std::nullopt, std::nullopt);
    initial_workflow_run_state(detail.run);
    auto created = create_workflow_run_execution(detail);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return id;
  }

  // Filters for the four scope and memory events in ledger order, so the other events of a run do
  // not disturb the comparison.
  std::vector<std::string> events(const std::string& run_id) {
    std::vector<std::string> out;
    auto c = storage::open_app_database();
    auto st = c->prepare(
        "SELECT event_type FROM execution_events WHERE run_id = ?1 AND "
        "event_type IN ('workflow.skills.resolved', 'workflow.work_scope.resolved', "
        "'workflow.memory.resolution_started', 'workflow.memory.admitted') "
        "ORDER BY sequence");
    EXPECT_TRUE(st->bind_text(1, run_id).has_value());
    while (*st->step() == storage::StepResult::kRow) out.push_back(st->column_text(0));
    return out;
  }

  std::string payload_of(const std::string& run_id, std::string_view type) {
    auto c = storage::open_app_database();
    auto st = c->prepare(
        "SELECT payload_json FROM execution_events WHERE run_id = ?1 AND "
        "event_type = ?2 ORDER BY sequence DESC LIMIT 1");
    EXPECT_TRUE(st->bind_text(1, run_id).has_value());
    EXPECT_TRUE(st->bind_text(2, type).has_value());
    // An empty string means that the run has no such event.
    return *st->step() == storage::StepResult::kRow ? st->column_text(0) : "";
  }

  RecordingRunContext run_context_;
  FakeValidationServices node_services_;
  FakeRuntimeServices runtime_;
  // Declared last because it is built from references to the two fakes above, and members are
  // initialised in declaration order.
  WorkflowEngine engine_{node_services_, runtime_};
};

TEST_F(RunPreparation, WorkerResolvesScopesAdmitsMemoryAndFollowsUp) {
  // Neither record is in the scope workflow:wf_1, so the fake selection will use none of them and
  // count both as omitted.
  run_context_.records = {
      {"m1", "run_summary", "project:p1", "active_project_scope", "current", {"run"}, 0, 0, 0},
      {"m2", "user_fact", "user:local", "fallback_scope", "stale", {}, 0, 0, 0}};
  std::string id = enqueue("run-1", json::parse(R"({"projectId":"p1"})").value());
  // The run's own project feeds the skill scope; memory scopes come from the execution scope
  // only, so without one the workflow is the primary memory scope.
  auto tick = run_workflow_worker_tick(engine_, std::nullopt);
  ASSERT_TRUE(tick.has_value()) << tick.error().text();
  EXPECT_EQ(run_context_.skill_scope_projects,
            std::vector<std::optional<std::string>>{std::string("p1")});
  // The order is part of the check: scopes are resolved before memory, and the started marker
  // comes before the admitted event.
  EXPECT_EQ(events(id), (std::vector<std::string>{
                            "workflow.skills.resolved", "workflow.work_scope.resolved",
                            "workflow.memory.resolution_started", "workflow.memory.admitted"}));
  // The strict reader is used on the stored payload, so this also proves that the written event
  // carries all six counts.
  auto admitted = read_workflow_memory_admission(payload_of(id, "workflow.memory.admitted"));
  ASSERT_TRUE(admitted.has_value());
  // The two scopes are workflow:wf_1 and user:local. If project p1 had reached the memory scopes,
  // there would be three and m1 would have been used.
  EXPECT_EQ(admitted->scope_count, 2u);
  EXPECT_EQ(admitted->used_count, 0u);
  EXPECT_EQ(admitted->omitted_count, 2u);
  // Read back from the store, because the resolved scopes have to be saved with the run and not
  // just held in the worker's copy.
  auto stored = load_workflow_run(id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const auto& context = (*stored)->detail.run.context;
  EXPECT_EQ(context.at("skillVisibility").at("selectedSkillIds"), boost::json::array{"writer"});
  EXPECT_EQ(context.at("skillVisibility").at("redaction"), "metadata_only");
  EXPECT_EQ(context.at("resolvedWorkScope"), (boost::json::object{{"projectId", "p1"}}));

  ASSERT_EQ(run_context_.summaries.size(), 1u);
  EXPECT_EQ(run_context_.summaries[0].status, "success");
  EXPECT_EQ(run_context_.summaries[0].nodes[0].artifact_ids,
            std::vector<std::string>{"artifact_run-1_a"});
  ASSERT_EQ(run_context_.triaged.size(), 1u);
  EXPECT_EQ(run_context_.triaged[0].envelope_id, "trigger:workflow-run:run-1");
  EXPECT_EQ(run_context_.triaged[0].event_type, "workflow.run.success");
  // The id is the one the fake triage returned, so automation was given the result of triage.
  EXPECT_EQ(run_context_.automated, std::vector<std::string>{"triage-1"});
  // One tick carries the run to its end and syncs its inbox task a single time.
  EXPECT_EQ(run_context_.inbox_syncs, 1);
}

TEST_F(RunPreparation, StoredAdmissionIsReadLenientlyAndTheLatestWins) {
  std::string id = enqueue("run-1");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  // Enqueueing alone writes no admission, so the read gives an empty optional and not an error.
  auto none = read_workflow_memory_admission(*c, id);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(has_workflow_memory_resolution_marker(id), Result<bool>(false));
  auto stored = load_workflow_run(id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->detail.memory_admission);

  // Appends the payload directly, past the diagnostic builder and writer, so that shapes those
  // never produce can be stored.
  const auto admit = [&](std::string_view payload) {
    auto appended = execution_ledger::append_execution_projection_event(
        id, "workflow.memory.admitted", "admitted", json::parse(payload).value());
    ASSERT_TRUE(appended) << appended.error().text();
  };
  // In the second case -1, the string "3" and the double 2.0 all read as 0, and the diagnostic
  // "other" is dropped. In the third the zero, negative and unknown counts vanish, and the unknown
  // kind and the number 7 are skipped while project stays twice.
  struct Case {
    const char* payload;
    const char* read;  // the diagnostic as text
  } cases[] = {
      {R"([1,2])",
       R"({"scopeCount":0,"usedCount":0,"omittedCount":0,"selectionReasonCounts":{},)"
       R"("freshnessCounts":{},"conflictCount":0,"sourceRefKinds":[],"textRedactions":0,)"
       R"("blockedSensitiveCount":0})"},
      {R"({"scopeCount":3,"usedCount":-1,"omittedCount":"3","conflictCount":2.0,)"
       R"("textRedactions":4,"blockedSensitiveCount":1,"diagnostic":"other"})",
       R"({"scopeCount":3,"usedCount":0,"omittedCount":0,"selectionReasonCounts":{},)"
       R"("freshnessCounts":{},"conflictCount":0,"sourceRefKinds":[],"textRedactions":4,)"
       R"("blockedSensitiveCount":1})"},
      {R"({"selectionReasonCounts":{"title_match":0,"other":5,"exact_keyword":2},)"
       R"("freshnessCounts":{"current":1,"stale":-2,"old":3},)"
       R"("sourceRefKinds":["project","unknown",7,"project"],)"
       R"("diagnostic":"memory_retrieval_unavailable"})",
       R"({"scopeCount":0,"usedCount":0,"omittedCount":0,)"
       R"("selectionReasonCounts":{"exact_keyword":2},"freshnessCounts":{"current":1},)"
       R"("conflictCount":0,"sourceRefKinds":["project","project"],"textRedactions":0,)"
       R"("blockedSensitiveCount":0,"diagnostic":"memory_retrieval_unavailable"})"},
  };
  // All payloads go to the same run, so each pass also proves that the newest event wins over the
  // ones before it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.payload);
    admit(k.payload);
    auto read = read_workflow_memory_admission(*c, id);
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
    EXPECT_EQ(to_json_text(**read), k.read);
    // The stored run must carry the same admission as the direct read.
    auto detail = load_workflow_run(id);
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->detail.memory_admission, **read);
  }
  // Only admitted events were written here, so this shows that the marker check doesn't depend on
  // the started event.
  EXPECT_EQ(has_workflow_memory_resolution_marker(id), Result<bool>(true));
  EXPECT_EQ(has_workflow_memory_resolution_marker("other-run"), Result<bool>(false));
}

TEST_F(RunPreparation, NodeRunsFollowTheSnapshotAndEventsCountOn) {
  std::string id = enqueue("run-1");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  // Steps written b first, then one the snapshot does not name.
  ASSERT_TRUE(c->exec("DELETE FROM execution_steps WHERE run_id = 'run-1'"));
  // The insertion order b, zz, a differs from the snapshot's a, b, so the expected order can't
  // come from the rows alone. The step zz, unknown to the snapshot, goes to the end.
  for (const char* key : {"b", "zz", "a"}) {
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO execution_steps (id, run_id, step_key, kind, status, attempt, "
        "idempotency_key, input_json, output_json, condition_json, created_at, updated_at) "
        "VALUES ('s-{0}', 'run-1', '{0}', 'design', 'pending', 0, 'k-{0}', '{{}}', '{{}}', "
        "'{{}}', 't', 't')",
        key)));
  }
  auto stored = load_workflow_run(id);
  ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error().text());
  std::vector<std::string> order;
  for (const auto& n : (*stored)->detail.node_runs) order.push_back(n.node_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "zz"}));
  // A run that has not started shows its creation time.
  EXPECT_EQ((*stored)->detail.run.started_at,
            storage::first_column_text("SELECT created_at FROM execution_runs WHERE id = 'run-1'"));

  // Joins the newest event into one text. COALESCE is needed because in SQL a single NULL operand
  // would turn the whole concatenation into NULL.
  const auto last = [&] {
    return storage::first_column_text(
        "SELECT id || '|' || sequence || '|' || COALESCE(step_key, 'null') || '|' || "
        "COALESCE(state, 'null') || '|' || COALESCE(summary, 'null') || '|' || payload_json "
        "FROM execution_events WHERE run_id = 'run-1' ORDER BY sequence DESC LIMIT 1");
  };
  // The sequence reached so far is read and not assumed, since enqueueing the run may have written
  // events of its own.
  const std::string before = storage::first_column_text(
      "SELECT MAX(sequence) FROM execution_events WHERE run_id = 'run-1'");
  ASSERT_TRUE(append_workflow_execution_event(*c, id, "workflow.approvals.snapshot", "queued",
                                              std::nullopt, R"({"approvals":[]})", "2026-01-01"));
  const std::string row = last();
  EXPECT_TRUE(row.starts_with("workflow-event-")) << row;
  // Skips the fixed prefix and the 32 characters after it, which are not known beforehand; what is
  // left starts with the next sequence number.
  EXPECT_EQ(row.substr(std::string("workflow-event-").size() + 32),
            fmt::format("|{}|null|queued|null|{{\"approvals\":[]}}", std::stoi(before) + 1));
  // Now the state is absent and the summary is given, the other way round from the first event,
  // and the sequence goes up by one more.
  ASSERT_TRUE(append_workflow_execution_event(*c, id, "x", std::nullopt, "S", "{}", "t"));
  EXPECT_EQ(last().substr(std::string("workflow-event-").size() + 32),
            fmt::format("|{}|null|null|S|{{}}", std::stoi(before) + 2));
}

TEST_F(RunPreparation, StoredRunReadsFailWithTheirOwnTexts) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  std::string id = enqueue("run-1");
  // The unchanged run is read first, to be compared with a last read after all the changes were
  // rolled back.
  auto loaded = load_workflow_execution_run(*c, id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text());
  EXPECT_EQ(std::to_string((*loaded)->state_version),
            storage::first_column_text("SELECT state_version FROM execution_runs"));
  EXPECT_EQ((*loaded)->detail.node_runs.size(), 2u);

  // Each change is undone by rolling back to the point before it.
  struct Case {
    // A run of another kind counts as not found, while a missing column, broken JSON and a text in
    // the attempt column are errors, each with a prefix that tells which read failed.
    const char* change;
    const char* error;  // empty: no run is found
  } cases[] = {
      {"UPDATE execution_runs SET kind = 'chat'", ""},
      {"ALTER TABLE execution_runs RENAME COLUMN definition_snapshot_json TO snapshot_moved",
       "读取 Workflow execution run 失败: no such column: definition_snapshot_json"},
      {"UPDATE execution_runs SET context_json = '{'",
       "读取 Workflow execution run 失败: 解析 Workflow JSON projection 失败: "},
      {"ALTER TABLE execution_steps RENAME COLUMN output_json TO output_moved",
       "准备 Workflow execution steps 查询失败: no such column: output_json"},
      {"UPDATE execution_steps SET input_json = 'x' WHERE step_key = 'b'",
       "读取 Workflow execution steps 失败: 解析 Workflow JSON projection 失败: "},
      {"UPDATE execution_steps SET attempt = 'one' WHERE step_key = 'a'",
       "读取 Workflow execution steps 失败: Invalid column type at index: 3, name: attempt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.change);
    // A connection of its own: none of its statements was prepared before the change.
    auto fresh = storage::open_app_database();
    ASSERT_TRUE(fresh) << fresh.error().text();
    // A savepoint also covers the ALTER TABLE changes, since SQLite can roll back schema changes.
    ASSERT_TRUE(fresh->exec("SAVEPOINT before_change"));
    ASSERT_TRUE(fresh->exec(k.change));
    // Must use the same connection, because the change is not committed and others can't see it.
    auto read = load_workflow_execution_run(*fresh, id);
    // Undone before the result is judged, so a failed check does not leave the change behind.
    // ROLLBACK TO keeps the savepoint open, which is why a RELEASE has to follow.
    ASSERT_TRUE(fresh->exec("ROLLBACK TO before_change"));
    ASSERT_TRUE(fresh->exec("RELEASE before_change"));
    if (*k.error == '\0') {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_FALSE(*read);
      continue;
    }
    ASSERT_FALSE(read);
    // Compares only the start, because some of the expected texts end where the JSON parser's own
    // message begins.
    EXPECT_TRUE(read.error().text().starts_with(k.error)) << read.error().text();
  }
  // The first connection must find the run just as it was, so none of the changes got out of its
  // savepoint.
  auto again = load_workflow_execution_run(*c, id);
  ASSERT_TRUE(again && *again) << (again ? "none" : again.error().text());
  EXPECT_EQ((*again)->detail, (*loaded)->detail);
}

TEST_F(RunPreparation, TheLatestApprovalsSnapshotIsTheOneRead) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  std::string id = enqueue("run-1");
  // A complete approval; the cases repeat it, leave fields out or insert a second nodeId right
  // after its opening brace.
  constexpr std::string_view kApproval =
      R"({"runId":"run-1","nodeId":"a","decision":"approve","operator":"ann",)"
      R"("createdAt":"2026-01-01T00:00:00+00:00"})";
  // A payload without an approvals list, or one that is no object, reads as no approvals. A list
  // with an incomplete approval fails the whole read.
  struct Case {
    std::string payload;  // the newest snapshot's
    std::size_t approvals;
    const char* error;  // empty: the run reads
  } cases[] = {
      {fmt::format(R"({{"approvals":[{0},{0}]}})", kApproval), 2, ""},
      {fmt::format(R"({{"approvals":[{}]}})", kApproval), 1, ""},
      {R"({"other":1})", 0, ""},
      {"[1]", 0, ""},
      {R"({"approvals":[{"runId":"run-1"}]})", 0,
       "解析 Workflow approvals snapshot 失败: missing field `nodeId`"},
      // A key named twice in an approval fails the read; the snapshot's own keys keep the last.
      {fmt::format(R"({{"approvals":[{}]}})", std::string(kApproval).insert(1, R"("nodeId":"b",)")),
       0, "解析 Workflow approvals snapshot 失败: duplicate field `nodeId`"},
      {fmt::format(R"({{"approvals":[],"approvals":[{}]}})", kApproval), 1, ""},
      {"{", 0, "解析 Workflow JSON projection 失败: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.payload);
    // The payload is passed as raw text, so even the unfinished "{" can be stored. Each snapshot
    // replaces the one before it for the reader: the case with a repeated approvals key reads well
    // although the two before it fail.
    ASSERT_TRUE(append_workflow_execution_event(*c, id, "workflow.approvals.snapshot", "queued",
                                                std::nullopt, k.payload, now_rfc3339()));
    auto read = load_workflow_execution_run(*c, id);
    if (*k.error == '\0') {
      ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
      EXPECT_EQ((*read)->detail.approvals.size(), k.approvals);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().text().starts_with(k.error)) << read.error().text();
    }
  }
}

TEST_F(RunPreparation, AdmissionHappensOncePerRun) {
  std::string id = enqueue("run-1");
  // Project p1 makes project:p1 the primary scope, which is the scope of the one record below.
  WorkflowMemoryRunScope scope{"p1", std::nullopt, "wf_1"};
  run_context_.records = {
      {"m1", "run_summary", "project:p1", "active_project_scope", "current", {"run"}, 0, 0, 0}};
  auto first = resolve_workflow_memory_admission(run_context_, id, scope);
  EXPECT_EQ(first.used.size(), 1u);
  // With the store emptied, a second selection would find nothing, so the entry still present in
  // the next result must come from the cache.
  run_context_.records.clear();
  auto cached = resolve_workflow_memory_admission(run_context_, id, scope);
  EXPECT_EQ(cached.used.size(), 1u);
  // The started marker and the admitted event, written by the first call alone.
  EXPECT_EQ(events(id).size(), 2u);

  // A restarted worker has no cache but finds the markers.
  forget_workflow_run_context(id);
  // The record store is empty by now, so the unavailable reason checked below is what tells the
  // marker path from an empty selection.
  auto again = resolve_workflow_memory_admission(run_context_, id, scope);
  EXPECT_TRUE(again.used.empty());
  EXPECT_EQ(again.unavailable_reason, std::optional<std::string>("memory_retrieval_unavailable"));
  // Refusing a second admission writes no further events.
  EXPECT_EQ(events(id).size(), 2u);
}

TEST_F(RunPreparation, UnreadableMemoryStillRecordsTheAdmission) {
  // The failure comes from reading the records, after the started marker has been appended.
  run_context_.memory_fails = true;
  std::string id = enqueue("run-1");
  auto admission =
      resolve_workflow_memory_admission(run_context_, id, {std::nullopt, std::nullopt, "wf_1"});
  EXPECT_EQ(admission.unavailable_reason,
            std::optional<std::string>("memory_retrieval_unavailable"));
  // The failure is not lost: the admitted event is still written, with nothing used and the reason
  // as its diagnostic.
  auto admitted = read_workflow_memory_admission(payload_of(id, "workflow.memory.admitted"));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->used_count, 0u);
  EXPECT_EQ(admitted->diagnostic, std::optional<std::string>("memory_retrieval_unavailable"));
  // The cache belongs to the process and outlives the fixture, and other tests use the id run-1
  // too, so the entry is dropped here.
  forget_workflow_run_context(id);
}

TEST_F(RunPreparation, ScopesReplaceANonObjectContext) {
  std::string id = enqueue("run-1");
  auto stored = load_workflow_run(id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  WorkflowRunDetail detail = (*stored)->detail;
  detail.run.context = "text";
  detail.run.project_id = "p-run";
  ASSERT_TRUE(resolve_workflow_run_scopes(run_context_, detail));
  // The text is gone, and the new object holds just skillVisibility and resolvedWorkScope.
  EXPECT_EQ(detail.run.context.as_object().size(), 2u);
  // Without an execution scope the run's own project id is used for the skills.
  EXPECT_EQ(run_context_.skill_scope_projects.back(), std::optional<std::string>("p-run"));
  detail.run.context =
      json::parse(R"({"executionScope":{"projectId":"  ","roleId":" r "}})").value();
  ASSERT_TRUE(resolve_workflow_run_scopes(run_context_, detail));
  // The blank scope project counts as absent, so the run's own project is used again.
  EXPECT_EQ(run_context_.skill_scope_projects.back(), std::optional<std::string>("p-run"));
  EXPECT_EQ(execution_scope_project_id(detail.run).role_id, std::optional<std::string>("r"));
  // For the same context the memory scope has no project, because it does not fall back to the
  // run's own; the role is trimmed from " r " to "r".
  EXPECT_EQ(execution_scope_project_id(detail.run).project_id, std::nullopt);
}

TEST(RunFollowUps, OnlyFinalRunsAndTriageBeforeAutomation) {
  RecordingRunContext services;
  WorkflowRunDetail detail;
  detail.run.id = "run-1";
  // None of these statuses may produce a summary or a triage event, not even cancelled.
  for (const char* status : {"running", "waiting_approval", "reconcile_required", "cancelled"}) {
    detail.run.status = status;
    persist_workflow_run_summary_memory(services, detail);
    triage_workflow_terminal_event(services, detail);
  }
  EXPECT_TRUE(services.summaries.empty());
  EXPECT_TRUE(services.triaged.empty());

  detail.run.status = "partial_success";
  // Of these five nodes three are expected to count as failed below, which is more than the two
  // whose status is "failed".
  for (const char* s : {"failed", "success", "failed", "canceled", "skipped"}) {
    WorkflowRunNode n;
    n.status = s;
    detail.node_runs.push_back(n);
  }
  // When triage fails there is no id to hand on, so automation must not run; the event itself was
  // still offered once.
  services.triage_fails = true;
  triage_workflow_terminal_event(services, detail);
  ASSERT_EQ(services.triaged.size(), 1u);
  EXPECT_EQ(services.triaged[0].metadata.at("nodeCount"), 5);
  EXPECT_EQ(services.triaged[0].metadata.at("failedNodeCount"), 3);
  EXPECT_TRUE(services.automated.empty());
}

}  // namespace
}  // namespace nuvra::domain::workflow
