// The capability run store: creation with its ledger link, transitions and their events, the
// terminal rule and retried creations.
#include "domain/workflow_capabilities/capability_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/record.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::CapabilityFixture;
using testing::js;

// Runs the capability run store against the fixture's database and checks both the records that
// calls return and what a later read gives. Creation writes the run, its first event and a linked
// ledger run; a transition then changes the run and adds one event, so the event list serves as
// the trace of what was really done. Refusal tests therefore check that the call failed and also
// that no row or event was added. Raw SQL is used where a test needs a stored state or a result
// shape that the store's own functions would not produce. Each test starts from a fresh database,
// which is why ids such as cap-1 recur.
class CapabilityRunsTest : public CapabilityFixture {};

TEST_F(CapabilityRunsTest, LifecycleKeepsEventsInOrderAndProjectsOntoTheLedger) {
  // The padded values show how creation cleans its input: " cap-1 " is stored as "cap-1", a blank
  // target becomes no target, and the references "a", " ", " b " lose the blank item and keep
  // their order as "a", "b".
  auto created =
      create_capability_run(db_, {.id = " cap-1 ",
                                  .capability_id = "http.request",
                                  .target_id = "  ",
                                  .resource_refs = std::vector<std::string>{"a", " ", " b "},
                                  .metadata = js(R"({"a":1})")});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->id, "cap-1");
  EXPECT_EQ(created->status, "queued");
  EXPECT_FALSE(created->target_id);
  EXPECT_EQ(created->resource_refs, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(created->execution_run_id);

  // The status is trimmed before it is matched. No event type is given, so the store names the
  // event after the status, here run.started.
  auto running = transition_capability_run(db_, {.run_id = "cap-1", .status = " running "});
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(running->started_at);
  // A given event type takes the place of the default name. The metadata patch is merged into the
  // stored object, so {"a":1} patched with {"b":2} gives {"a":1,"b":2}.
  auto done = transition_capability_run(db_, {.run_id = "cap-1",
                                              .status = "succeeded",
                                              .event_type = "workflow.node.succeeded",
                                              .output = js(R"({"x":1})"),
                                              .metadata_patch = js(R"({"b":2})")});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->metadata, js(R"({"a":1,"b":2})"));
  EXPECT_EQ(done->output, js(R"({"x":1})"));
  // The start time belongs to the move to running; finishing must carry it over, not set it again.
  EXPECT_EQ(done->started_at, running->started_at);
  EXPECT_TRUE(done->finished_at);
  EXPECT_EQ(event_types("cap-1"),
            (std::vector<std::string>{"run.created", "run.started", "workflow.node.succeeded"}));

  // The ledger run linked at creation follows the capability run, so succeeded here reads as
  // kCompleted there. The load can fail or find nothing, and both are ruled out before the value
  // is used.
  auto execution = execution_ledger::load_execution_run(db_, *created->execution_run_id);
  ASSERT_TRUE(execution && *execution);
  EXPECT_EQ((*execution)->state, execution_ledger::ExecutionRunState::kCompleted);

  // A finished run refuses even a different terminal status. The refusal comes without an event,
  // so the count stays at the three written above.
  auto again = transition_capability_run(db_, {.run_id = "cap-1", .status = "failed"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "能力运行终态不可重写: cap-1 (succeeded)");
  EXPECT_EQ(event_types("cap-1").size(), 3u);
}

// A run without a project is registered under the local workspace's tenant and reads back
// through its link.
TEST_F(CapabilityRunsTest, ARunWithoutAProjectIsRegisteredUnderTheLocalTenant) {
  // The insert does nothing when a tenant with this slug is already there, so the id is read back
  // below and not assumed to be 'tenant-local'.
  ASSERT_TRUE(db_.exec(
      "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) SELECT 'tenant-local', "
      "'local-default', 'Local Workspace', 'local_single_user', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z' WHERE NOT EXISTS (SELECT 1 FROM tenants WHERE slug = "
      "'local-default')"));
  auto local = db_.prepare("SELECT id FROM tenants WHERE slug = 'local-default'");
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->step());
  const std::string tenant = local->column_text(0);

  auto created = create_capability_run(db_, {.id = "cap-local", .capability_id = "http.request"});
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(created->execution_run_id);
  auto execution = execution_ledger::load_execution_run(db_, *created->execution_run_id);
  ASSERT_TRUE(execution && *execution);
  EXPECT_EQ((*execution)->tenant_id, tenant);
  // The plain read and the transition must both accept a ledger run that has no project, not just
  // the creation that made it.
  auto read = get_capability_run(db_, "cap-local");
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
  auto running = transition_capability_run(db_, {.run_id = "cap-local", .status = "running"});
  ASSERT_TRUE(running) << running.error().text();
}

// A reader on another connection never sees a run's row from before a transition beside its
// ledger run from after it: both halves are read in one snapshot, so every read agrees.
TEST_F(CapabilityRunsTest, AReaderBesideTransitionsSeesEachRunWhole) {
  // Sixty runs with two transitions each give the reader 120 writes to overlap with.
  constexpr int kRuns = 60;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = "cap-r" + std::to_string(i);
    ASSERT_TRUE(create_capability_run(db_, {.id = id, .capability_id = "http.request"}));
  }
  std::atomic<bool> done{false};
  // Only the reader thread adds to this list, and the test thread looks at it after the join, so
  // it needs no lock. The flag above is used by both threads at once and has to be atomic.
  std::vector<std::string> refusals;
  std::thread reader([&] {
    // The reader opens its own connection, because a snapshot across connections is what is being
    // tested; sharing db_ would not show it.
    auto c = storage::open_app_database();
    if (!c) {
      refusals.push_back(c.error().text());
      return;
    }
    while (!done.load()) {
      // At most three refusals are kept, which keeps a failing report short. The bound is tested
      // before each read, so the loop stops reading single runs once it is reached.
      for (int i = 0; i < kRuns && refusals.size() < 3; ++i) {
        auto run = get_capability_run(*c, "cap-r" + std::to_string(i));
        if (!run) refusals.push_back(run.error().text());
      }
      auto listed = list_capability_runs_with_ledger_link(*c, {.limit = 200});
      if (!listed && refusals.size() < 3) refusals.push_back(listed.error().text());
    }
  });
  // Every run reaches running before the first one succeeds, so the reader meets lists that mix
  // two neighbouring states: queued with running, then running with succeeded.
  for (const char* status : {"running", "succeeded"}) {
    for (int i = 0; i < kRuns; ++i) {
      auto moved =
          transition_capability_run(db_, {.run_id = "cap-r" + std::to_string(i), .status = status});
      // This must not be an ASSERT: returning early would destroy a thread that is still joinable,
      // which terminates the whole test program.
      EXPECT_TRUE(moved) << moved.error().text();
    }
  }
  // The flag has to be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();
  // Comparing with an empty list, and not just testing for emptiness, prints the refusal texts
  // when the test fails.
  EXPECT_EQ(refusals, std::vector<std::string>());
}

TEST_F(CapabilityRunsTest, ResourceReferencesMustBeAListOfTexts) {
  ASSERT_TRUE(create_capability_run(db_, {.id = "cap-refs", .capability_id = "http.request"}));
  struct Case {
    const char* stored;
    std::optional<std::vector<std::string>> refs;  // none: the read fails
  };
  // An empty list is valid and differs from a failed read. The failing texts cover three separate
  // causes: JSON that is not a list, a list with an item that is not text, and text that is not
  // JSON.
  const std::vector<Case> cases = {
      {"[]", std::vector<std::string>{}},
      {R"(["a","b"])", std::vector<std::string>{"a", "b"}},
      {"{}", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    // The column is written directly because creation takes a typed list of strings and could not
    // store the bad values. One row is reused, each case overwriting the last.
    auto st =
        db_.prepare("UPDATE capability_runs SET resource_refs_json = ?1 WHERE id = 'cap-refs'");
    ASSERT_TRUE(st && st->bind_text(1, c.stored) && st->run());
    auto got = get_capability_run(db_, "cap-refs");
    if (c.refs) {
      ASSERT_TRUE(got && *got) << c.stored;
      EXPECT_EQ((*got)->resource_refs, *c.refs);
    } else {
      ASSERT_FALSE(got) << c.stored;
      // All three causes give the same error, which names the column at fault.
      EXPECT_NE(got.error().text().find("resource_refs_json: Conversion error from type Text"),
                std::string::npos)
          << got.error().text();
    }
  }
}

TEST_F(CapabilityRunsTest, LedgerLinkGuardsRefuseBadLinks) {
  // Two runs are needed so that one link can point to an execution run that exists but belongs to
  // another capability run.
  auto created = create_capability_run(db_, {.id = "cap-1", .capability_id = "http.request"});
  ASSERT_TRUE(created) << created.error().text();
  auto other = create_capability_run(db_, {.id = "cap-2", .capability_id = "http.request"});
  ASSERT_TRUE(other) << other.error().text();
  const std::string own = *created->execution_run_id;
  const std::string foreign = *other->execution_run_id;
  struct Case {
    std::string sql;
    const char* refusal;
  };
  // These statements bypass the store's functions, so the refusals come from the database itself.
  // A missing link, a wrong link and a cleared link each have their own message.
  const Case cases[] = {
      {"INSERT INTO capability_runs (id, capability_id, status, created_at, updated_at) "
       "VALUES ('cap-3', 'x', 'queued', 't', 't')",
       "capability execution link is required"},
      // Another run's execution run, or one that does not exist.
      {"INSERT INTO capability_runs (id, capability_id, status, created_at, updated_at, "
       "execution_run_id) VALUES ('cap-3', 'x', 'queued', 't', 't', '" +
           foreign + "')",
       "invalid capability execution link"},
      {"INSERT INTO capability_runs (id, capability_id, status, created_at, updated_at, "
       "execution_run_id) VALUES ('cap-3', 'x', 'queued', 't', 't', 'nope')",
       "invalid capability execution link"},
      {"UPDATE capability_runs SET execution_run_id = '" + foreign + "' WHERE id = 'cap-1'",
       "invalid capability execution link"},
      {"UPDATE capability_runs SET execution_run_id = NULL WHERE id = 'cap-1'",
       "capability execution link cannot be cleared"},
  };
  for (const auto& c : cases) {
    auto done = db_.exec(c.sql);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_NE(done.error().text().find(c.refusal), std::string::npos) << done.error().text();
  }
  // Writing the link's current value again is allowed, so an update that sets every column, the
  // link included, does not trip the guard.
  auto same =
      db_.exec("UPDATE capability_runs SET execution_run_id = '" + own + "' WHERE id = 'cap-1'");
  EXPECT_TRUE(same) << same.error().text();
  EXPECT_EQ(stored("cap-1").execution_run_id, own);
}

TEST_F(CapabilityRunsTest, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    CreateCapabilityRunInput input;
    const char* error;
  };
  // The capability id is trimmed before the check for emptiness, so " " counts as missing.
  // Statuses are matched by case: "RUNNING" is refused although "running" is valid, and the
  // message quotes the text as given.
  const Case cases[] = {
      {"blank capability", {.id = "c", .capability_id = " "}, "能力 ID不能为空"},
      {"unknown status",
       {.id = "c", .capability_id = "x", .status = "done"},
       "不支持的能力运行状态: done"},
      {"capital status",
       {.id = "c", .capability_id = "x", .status = "RUNNING"},
       "不支持的能力运行状态: RUNNING"},
  };
  for (const auto& c : cases) {
    auto r = create_capability_run(db_, c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // The cases share the id "c", so even one row left by a refused creation would make this count
  // 1.
  auto count = db_.prepare("SELECT COUNT(*) FROM capability_runs");
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(count->column_int64(0), 0);
  auto unknown = transition_capability_run(db_, {.run_id = "nope", .status = "running"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "能力运行记录不存在: nope");
}

TEST_F(CapabilityRunsTest, RetriedCreationReturnsTheStoredRunOrRefusesAnotherBinding) {
  CreateCapabilityRunInput input{.id = "cap-r",
                                 .capability_id = "data.batch",
                                 .resource_refs = std::vector<std::string>{"a", "b"},
                                 .metadata = js(R"({"x":1,"y":2})")};
  ASSERT_TRUE(create_capability_run(db_, input));
  // Neither change makes this another binding: the requested status is not compared, and metadata
  // is compared by content, so the order of its keys does not matter.
  input.status = "running";
  input.metadata = js(R"({"y":2,"x":1})");
  auto same = create_capability_run(db_, input);
  ASSERT_TRUE(same) << same.error().text();
  // The stored run comes back as it is. The retry does not apply the "running" it asks for and
  // adds no second run.created event.
  EXPECT_EQ(same->status, "queued");
  EXPECT_EQ(event_types("cap-r").size(), 1u);

  // Still a retry once the run has finished.
  ASSERT_TRUE(transition_capability_run(db_, {.run_id = "cap-r", .status = "succeeded"}));
  // The run went from queued straight to succeeded, and the retry reports that state although its
  // input still says running.
  auto after = create_capability_run(db_, input);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->status, "succeeded");

  // Unlike the keys of metadata, the order of references is part of the binding, so "b", "a" does
  // not match the stored "a", "b".
  input.resource_refs = std::vector<std::string>{"b", "a"};
  auto other = create_capability_run(db_, input);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "能力运行创建重试的 immutable binding 不一致: cap-r");
}

TEST_F(CapabilityRunsTest, RunningAgainKeepsTheFirstStartTime) {
  // The helper has already created the run and moved it to running, so the transition below is its
  // second start.
  const std::string id = running_capability_run("data.batch");
  const auto first = stored(id).started_at;
  // Moving from running to running is accepted and recorded as another run.started event, while
  // the start time stays that of the first.
  auto again = transition_capability_run(db_, {.run_id = id, .status = "running"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->started_at, first);
  EXPECT_EQ(event_types(id),
            (std::vector<std::string>{"run.created", "run.started", "run.started"}));
}

TEST_F(CapabilityRunsTest, AppendedEventsTakeTheNextSequenceAndLeaveTheRunAlone) {
  ASSERT_TRUE(create_capability_run(db_, {.id = "cap-1", .capability_id = "c"}));
  // Creation took sequence 1, so this event gets 2. Its texts are trimmed, a blank status is
  // stored as none, and a payload that is not given becomes an empty object.
  auto first = append_capability_run_event_committed(
      db_, {.run_id = " cap-1 ", .event_type = " note ", .status = " ", .message = "  hi "});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->sequence, 2);
  EXPECT_EQ(first->event_type, "note");
  EXPECT_FALSE(first->status);
  EXPECT_EQ(first->message, "hi");
  EXPECT_EQ(first->payload, js("{}"));
  EXPECT_TRUE(first->id.starts_with("cap-run-event-"));
  ASSERT_TRUE(transition_capability_run(db_, {.run_id = "cap-1", .status = "failed"}));
  // The terminal rule covers transitions, not appended events. Created is 1, note is 2 and the
  // failed transition is 3, so this late event takes 4.
  auto after_end = append_capability_run_event_committed(
      db_, {.run_id = "cap-1", .event_type = "late", .status = "failed"});
  ASSERT_TRUE(after_end) << after_end.error().text();
  EXPECT_EQ(after_end->sequence, 4);

  struct Refusal {
    AppendCapabilityRunEventInput input;
    std::string text;
  };
  // The first three inputs are refused for their own texts. The last one is well formed and fails
  // only because its run does not exist.
  for (const Refusal& r : std::vector<Refusal>{
           {{.run_id = " ", .event_type = "x"}, "运行 ID不能为空"},
           {{.run_id = "cap-1", .event_type = " "}, "事件类型不能为空"},
           {{.run_id = "cap-1", .event_type = "x", .status = "done"}, "不支持的能力运行状态: done"},
           {{.run_id = "cap-9", .event_type = "x"}, "能力运行记录不存在: cap-9"},
       }) {
    auto refused = append_capability_run_event_committed(db_, r.input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), r.text);
  }
  // Still four events: the refused appends wrote nothing and used up no sequence number.
  EXPECT_EQ(event_types("cap-1").size(), 4u);
  EXPECT_EQ(stored("cap-1").status, "failed");
}

TEST_F(CapabilityRunsTest, EventRowsAreReadByColumnName) {
  ASSERT_TRUE(create_capability_run(db_, {.id = "cap-1", .capability_id = "c"}));
  ASSERT_TRUE(append_capability_run_event_committed(
      db_, {.run_id = "cap-1", .event_type = "note", .message = "hi", .artifact_id = "art-1"}));
  // Prepares the SQL, steps to its first row and decodes that row. An error from any of the three
  // steps is returned as it is, so the cases below can compare its text.
  const auto read = [&](const std::string& sql) -> Result<CapabilityRunEvent> {
    NUVRA_TRY_LET(auto st, db_.prepare(sql));
    NUVRA_TRY(storage::step_to_row(st));
    return read_capability_run_event_row(st);
  };
  const std::string where = " WHERE run_id = 'cap-1' AND event_type = 'note'";
  auto listed = list_capability_run_events(db_, "cap-1");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The note was added after the creation event, so it is last in the listing. Its JSON text is
  // the reference for every row that must decode.
  const std::string expected = to_json_text(listed->back());
  EXPECT_NE(expected.find(R"("message":"hi","payloadJson":{},"artifactId":"art-1")"),
            std::string::npos)
      << expected;
  // Extra columns and another column order must give the same record, since values are found by
  // name. A missing column, a text sequence and broken payload JSON each fail with their own
  // message. The sequence error gives the column's place counted from zero, which is 2; the
  // payload error's index is not a column place, as payload_json stands at 6.
  struct Case {
    std::string sql;
    std::string error;  // empty: reads the listed record
  } cases[] = {
      {"SELECT * FROM capability_run_events" + where, ""},
      {"SELECT 'x' AS joined, occurred_at, artifact_id, payload_json, message, status, "
       "event_type, sequence, run_id, id FROM capability_run_events" +
           where,
       ""},
      {"SELECT id, run_id, sequence, event_type, status, message, payload_json, occurred_at "
       "FROM capability_run_events" +
           where,
       "Invalid column name: artifact_id"},
      {"SELECT id, run_id, 'two' AS sequence, event_type, status, message, payload_json, "
       "artifact_id, occurred_at FROM capability_run_events" +
           where,
       "Invalid column type at index: 2, name: sequence"},
      {"SELECT id, run_id, sequence, event_type, status, message, '{' AS payload_json, "
       "artifact_id, occurred_at FROM capability_run_events" +
           where,
       "payload_json: Conversion error from type Text at index: 1, "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    auto row = read(k.sql);
    if (k.error.empty()) {
      ASSERT_TRUE(row) << row.error().text();
      EXPECT_EQ(to_json_text(*row), expected);
    } else {
      ASSERT_FALSE(row);
      // Only the start of the message is fixed here; what follows it is left open.
      EXPECT_TRUE(row.error().text().starts_with(k.error)) << row.error().text();
    }
  }
}

TEST_F(CapabilityRunsTest, EventListingTrimsTheIdAndNamesTheStepThatFailed) {
  ASSERT_TRUE(create_capability_run(db_, {.id = "cap-1", .capability_id = "c"}));
  auto blank = list_capability_run_events(db_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "运行 ID不能为空");

  // A table that cannot be queried fails the preparation; a row whose sequence cannot be
  // computed fails the query itself.
  ASSERT_TRUE(db_.exec("ALTER TABLE capability_run_events RENAME TO kept_capability_run_events"));
  auto unprepared = list_capability_run_events(db_, "cap-1");
  ASSERT_FALSE(unprepared);
  EXPECT_TRUE(unprepared.error().text().starts_with("准备能力运行事件查询失败: "))
      << unprepared.error().text();
  // The view has the table's name and columns, so preparation succeeds. Reading a row then fails:
  // -9223372036854775807 - 1 is the smallest 64-bit integer, and its absolute value does not fit.
  ASSERT_TRUE(db_.exec(
      "CREATE VIEW capability_run_events AS SELECT id, run_id, abs(-9223372036854775807 - 1) AS "
      "sequence, event_type, status, message, payload_json, artifact_id, occurred_at FROM "
      "kept_capability_run_events"));
  auto unread = list_capability_run_events(db_, "cap-1");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().text().starts_with("查询能力运行事件失败: ")) << unread.error().text();

  // The view has to go first, because the table cannot take its name back while the view holds it.
  ASSERT_TRUE(db_.exec("DROP VIEW capability_run_events"));
  ASSERT_TRUE(db_.exec("ALTER TABLE kept_capability_run_events RENAME TO capability_run_events"));
  auto trimmed = list_capability_run_events(db_, " cap-1 ");
  ASSERT_TRUE(trimmed) << trimmed.error().text();
  EXPECT_EQ(trimmed->size(), 1u);
}

TEST_F(CapabilityRunsTest, TransitionTextsAreTrimmedAndABlankEventTypeChangesNothing) {
  ASSERT_TRUE(create_capability_run(db_, {.id = "cap-1", .capability_id = "c"}));
  // An event type that is given but blank is an error and does not fall back to the default name.
  // The run stays queued and keeps its single creation event, so nothing was half applied.
  auto blank =
      transition_capability_run(db_, {.run_id = "cap-1", .status = "running", .event_type = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "事件类型不能为空");
  EXPECT_EQ(stored("cap-1").status, "queued");
  EXPECT_EQ(event_types("cap-1").size(), 1u);
  // An error message is stored with any status it comes with, not just failed; here the run is
  // only moving to running.
  auto with_error = transition_capability_run(
      db_, {.run_id = "cap-1", .status = "running", .error_message = "  late  "});
  ASSERT_TRUE(with_error);
  EXPECT_EQ(with_error->error_message, "late");
  // The error message is replaced on each transition, so leaving it out clears "late". A patch
  // that is not an object cannot be merged and replaces the metadata whole.
  auto cleared = transition_capability_run(
      db_, {.run_id = "cap-1", .status = "running", .metadata_patch = js("[1]")});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->error_message);
  EXPECT_EQ(cleared->metadata, js("[1]"));
}

TEST_F(CapabilityRunsTest, ListFiltersAndClampsItsLimit) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(create_capability_run(
        db_, {.id = fmt::format("cap-{}", i), .capability_id = i == 2 ? "other" : "c"}));
  }
  ASSERT_TRUE(transition_capability_run(db_, {.run_id = "cap-1", .status = "running"}));
  // A failed listing is recorded as a test failure and gives an empty list, so the comparisons
  // below still run.
  auto ids = [&](CapabilityRunListQuery q) {
    std::vector<std::string> out;
    auto runs = list_capability_runs_with_ledger_link(db_, q);
    EXPECT_TRUE(runs) << runs.error().text();
    if (runs) {
      for (const auto& r : *runs) out.push_back(r.id);
    }
    return out;
  };
  EXPECT_EQ(ids({}).size(), 3u);
  // The filter is trimmed and matches cap-0 and cap-1; cap-2 has the capability "other".
  EXPECT_EQ(ids({.capability_id = " c "}).size(), 2u);
  // A blank capability filter means no filter, so the status alone selects cap-1.
  EXPECT_EQ(ids({.capability_id = " ", .status = "running"}), std::vector<std::string>{"cap-1"});
  // A limit of 0 is raised to 1, so one run comes back, not none and not all three.
  EXPECT_EQ(ids({.limit = 0}).size(), 1u);
  // An unknown status is refused; it does not pass as a filter that matches nothing.
  EXPECT_EQ(list_capability_runs_with_ledger_link(db_, {.status = "done"}).error().text(),
            "不支持的能力运行状态: done");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
