// A capability run driven through head-less nuvra_desktop's outside test channel as the page
// drives it: created, moved to running, given events from four connections while a second
// program appends to the same run, succeeded, then refused a transition but still given an
// event. The events' sequences run 1..N without a gap or a repeat.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/processes.h"
#include "utils/text.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Every test here talks to a separate desktop program through the fixture's channel and, where
// needed, opens the same app database from its own process. That second view lets a test compare
// what a command answers with what the tables hold. The inherited ok() hands back the value of an
// accepted command, and refused() hands back the refusal text, compared whole.
class CapabilityRunChannelTest : public testing::DesktopChannelTest {
 protected:
  CapabilityRunChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // Create, transition and append take their arguments wrapped as {"input": {...}}. The get and
  // list_events calls below pass runId at the top level, and the run listing wraps its filter in
  // "query", so those don't go through this helper.
  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }
};

TEST_F(CapabilityRunChannelTest, ConcurrentAppendsFromConnectionsAndAProgramStayGapless) {
  // Four connections, reached below as channel(0) to channel(3). The thread loop and the closing
  // read on connection 3 both depend on this number.
  start_desktop(4);
  // This registers the migrations in the test's own process, which calls domain and storage code
  // directly beside the desktop. It comes before the project lookup, the first such call in this
  // test.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();

  const bj::value run = ok("capability_run_create",
                           input({{"capabilityId", "http.request"},
                                  {"projectId", project->project_id},
                                  {"inputJson", bj::object{{"url", "https://example.test"}}}}));
  const std::string id(run.at("id").as_string());
  EXPECT_EQ(run.at("status"), "queued");
  EXPECT_EQ(
      ok("capability_run_transition", input({{"runId", id}, {"status", "running"}})).at("status"),
      "running");

  constexpr int kPerConnection = 25;
  constexpr int kByProgram = 40;
  // The program starts before the threads do, so its 40 appends can overlap theirs. Its output
  // goes to a log that is printed only if the exit code is wrong.
  const pid_t probe = testing::spawn_program_logged(NUVRA_CAPABILITY_RUN_PROBE,
                                                    {"append", id, std::to_string(kByProgram)},
                                                    (temp_path() / "probe.log").string());
  // This must be asserted before the first thread exists: an ASSERT returns from the test at once,
  // and leaving with unjoined std::thread objects would terminate the process.
  ASSERT_GT(probe, 0);
  // Worker threads only count their failures here, hence the atomic. The expectation on the total
  // runs on the main thread after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    // The index c is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined while those locals
    // still exist.
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPerConnection; ++i) {
        // The first argument differs for each call: connection 2 at i = 6 uses 5206. The ranges
        // are 5000-5024, 5100-5124, 5200-5224 and 5300-5324, and they stay apart as long as
        // kPerConnection is at most 100.
        auto answer =
            channel(c).call(5000 + c * 100 + i, "main", "capability_run_append_event",
                            input({{"runId", id}, {"eventType", fmt::format("note.c{}", c)}}));
        // A missing answer is tested first, so the "ok" member is read only when there is an
        // answer to read it from.
        if (!answer || !answer->at("ok").as_bool()) ++failures;
      }
    });
  }
  // Both kinds of writer must be finished before the run is ended: the threads are joined here and
  // the program is waited for next. Otherwise a straggling append could land after "late.note" and
  // break the check on the last event.
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::wait_exit_code(probe), 0) << testing::read_file(temp_path() / "probe.log");
  EXPECT_EQ(failures.load(), 0);

  const bj::value done = ok(
      "capability_run_transition",
      input({{"runId", id}, {"status", "succeeded"}, {"outputJson", bj::object{{"status", 200}}}}));
  EXPECT_EQ(done.at("status"), "succeeded");
  // The message names the status the run already has, succeeded, and not the failed that was asked
  // for.
  EXPECT_EQ(refused("capability_run_transition", input({{"runId", id}, {"status", "failed"}})),
            fmt::format("能力运行终态不可重写: {} (succeeded)", id));
  // Ending a run closes its status, not its event list, so this append must be accepted. It also
  // takes the highest sequence, which the checks below use.
  ok("capability_run_append_event", input({{"runId", id}, {"eventType", "late.note"}}));

  const bj::value events = ok("capability_run_list_events", bj::object{{"runId", id}});
  // The terms are creation and the move to running (2), the connections (4 * 25 = 100), the
  // program (40), the move to succeeded (1) and the late note (1), 144 in all. The refused
  // transition adds nothing.
  const std::size_t expected = 2 + 4 * kPerConnection + kByProgram + 1 + 1;
  ASSERT_EQ(events.as_array().size(), expected);
  // Three checks on this set together prove the sequences are exactly 1..144. A repeated number
  // would leave fewer than 144 entries, and a skipped one would push the largest above 144. The
  // smallest must be 1.
  std::set<std::int64_t> sequences;
  int from_program = 0;
  for (const auto& e : events.as_array()) {
    sequences.insert(e.at("sequence").to_number<std::int64_t>());
    // The connections write "note.c0" to "note.c3", so this type counts the program's events alone
    // and shows that none of its 40 were lost among the others.
    if (e.at("eventType") == "probe.note") ++from_program;
  }
  EXPECT_EQ(from_program, kByProgram);
  EXPECT_EQ(sequences.size(), expected) << "a sequence repeats";
  EXPECT_EQ(*sequences.begin(), 1);
  EXPECT_EQ(*sequences.rbegin(), static_cast<std::int64_t>(expected)) << "a sequence is missing";
  // The event appended last must also be listed last. The later tests rely on that order when they
  // take back() as the newest event.
  EXPECT_EQ(events.as_array().back().at("eventType"), "late.note");

  // An unknown run reads as null on any connection.
  EXPECT_TRUE(ok(3, "capability_run_get", bj::object{{"runId", "nope"}}).is_null());
}

// The reserved type is refused before any lookup, padded too since the store keeps types
// trimmed; an unknown run is named as sent; a refusal writes nothing.
TEST_F(CapabilityRunChannelTest, GuardsStandBeforeTheStore) {
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const std::string id(ok("capability_run_create", input({{"capabilityId", "http.request"},
                                                          {"projectId", project->project_id}}))
                           .at("id")
                           .as_string());
  struct Case {
    const char* command;
    bj::object in;
    const char* refusal;
  };
  // The first row is wrong in two ways, an unknown run and a reserved type, so its answer shows
  // which check comes first. In the third, the two spaces after the colon are the separator and
  // the id's own leading space; the trailing one is kept as well. The last row leaves out
  // projectId and is refused for the membership that can't be resolved.
  const Case cases[] = {
      {"capability_run_append_event",
       {{"runId", "missing"}, {"eventType", "video.production.postflight"}},
       "capability_run_event_reserved_for_video_postflight"},
      {"capability_run_transition",
       {{"runId", id}, {"status", "running"}, {"eventType", "video.production.postflight"}},
       "capability_run_event_reserved_for_video_postflight"},
      {"capability_run_transition",
       {{"runId", " missing "}, {"status", "running"}},
       "capability run not found:  missing "},
      {"capability_run_create",
       {{"capabilityId", "http.request"}},
       "work_scope_membership_unresolved:connect_or_sync_membership"},
  };
  // The cases are const, so input() receives a copy of each object and the table stays intact.
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, input(c.in)), c.refusal) << c.command;
  }
  // Comparing the text as sent would let this type through, and trimming on the way to the store
  // would then turn it into the reserved one. The check therefore has to see the trimmed form.
  EXPECT_EQ(refused("capability_run_append_event",
                    input({{"runId", id}, {"eventType", " video.production.postflight\n"}})),
            "capability_run_event_reserved_for_video_postflight");
  // A padded id finds its run, and the event answers with the trimmed id. This is the counterpart
  // of the " missing " case, where nothing is found and the id is echoed with its spaces.
  const bj::value note =
      ok("capability_run_append_event", input({{"runId", " " + id + " "}, {"eventType", "note"}}));
  EXPECT_EQ(note.at("runId"), bj::value(id));
  const bj::value events = ok("capability_run_list_events", bj::object{{"runId", id}});
  // Two appends and one transition tried to write the reserved type, two of the three against this
  // very run. Its event list must show no trace of them.
  for (const bj::value& e : events.as_array()) {
    EXPECT_NE(e.at("eventType"), "video.production.postflight");
  }
  EXPECT_EQ(events.as_array().back().at("eventType"), "note");
  // One of the refused transitions asked this run to move to running, so a status still at queued
  // shows the refusal came before the row was changed.
  EXPECT_EQ(ok("capability_run_get", bj::object{{"runId", id}}).at("status"), "queued")
      << "a refused transition writes nothing";
}

// Statuses are read trimmed; patches merge over an object or replace it; a second move to
// running keeps the first start and adds its event; an event without payload stores {}.
TEST_F(CapabilityRunChannelTest, TransitionsPatchTheRunAndAppendTheirEvents) {
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const std::string id(ok("capability_run_create", input({{"capabilityId", "http.request"},
                                                          {"projectId", project->project_id},
                                                          {"metadataJson", bj::object{{"a", 1}}}}))
                           .at("id")
                           .as_string());
  // The unsupported status is echoed trimmed, "done" for " done ", unlike an unknown run id. The
  // run stays queued, so the steps below start from a fresh run.
  EXPECT_EQ(refused("capability_run_transition", input({{"runId", id}, {"status", " done "}})),
            "不支持的能力运行状态: done");
  struct Step {
    bj::object in;
    const char* status;
    const char* metadata;  // the stored metadata after the step
    const char* event;     // the event type it appended
  };
  // The order matters, as each step works on what the one before left. The metadata starts as
  // {"a":1}; the object patch {"b":2} gives {"a":1,"b":2}; the array patch [1] takes the place of
  // the whole object; the last step sends no patch, so [1] stays. The comparison is on serialized
  // text, so the order of the keys counts too.
  const std::vector<Step> steps = {
      {{{"runId", id}, {"status", " running "}, {"metadataPatch", bj::object{{"b", 2}}}},
       "running", R"({"a":1,"b":2})", "run.started"},
      {{{"runId", id}, {"status", "running"}, {"metadataPatch", bj::array{1}}},
       "running", "[1]", "run.started"},
      {{{"runId", id}, {"status", "failed"}, {"errorMessage", "boom"}}, "failed", "[1]",
       "run.failed"},
  };
  std::string started;
  for (const Step& step : steps) {
    const bj::value run = ok("capability_run_transition", input(step.in));
    EXPECT_EQ(run.at("status"), step.status);
    EXPECT_EQ(bj::serialize(run.at("metadataJson")), step.metadata);
    ASSERT_TRUE(run.at("startedAt").is_string()) << bj::serialize(run);
    // Only the first step fills this in. The second move to running and the move to failed must
    // then both report that same start time.
    if (started.empty()) started = std::string(run.at("startedAt").as_string());
    EXPECT_EQ(run.at("startedAt"), bj::value(started));
    const bj::value events = ok("capability_run_list_events", bj::object{{"runId", id}});
    // The newest event is the one this step appended. It has to carry the status the run moved to,
    // not the one it left.
    const bj::value& last = events.as_array().back();
    EXPECT_EQ(last.at("eventType"), step.event);
    EXPECT_EQ(last.at("status"), step.status);
    EXPECT_EQ(last.at("payloadJson"), bj::object{});
  }
  // A fresh read shows that the end time and the error message were stored, and not merely
  // returned by the transition.
  const bj::value finished = ok("capability_run_get", bj::object{{"runId", id}});
  EXPECT_TRUE(finished.at("finishedAt").is_string());
  EXPECT_EQ(finished.at("errorMessage"), "boom");
  const bj::value events = ok("capability_run_list_events", bj::object{{"runId", id}});
  EXPECT_EQ(events.as_array().front().at("sequence"), 1);
}

// A run may be made in any status: made in a finished one it is stored with its ledger run
// ended in the matching state, finished as it is created, with its one "run.created" event,
// and is read back, listed and refused a further move like a run that ended later.
TEST_F(CapabilityRunChannelTest, ARunMadeInAFinishedStatusIsStoredEnded) {
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  struct Case {
    const char* status;
    const char* ledger_state;
  };
  // The two vocabularies differ in one place: a succeeded run has a completed ledger run. The
  // padded " succeeded " also shows that create trims the status as a transition does.
  const Case cases[] = {
      {"failed", "failed"}, {" succeeded ", "completed"}, {"cancelled", "cancelled"}};
  for (const Case& c : cases) {
    const bj::value run = ok("capability_run_create", input({{"capabilityId", "http.request"},
                                                             {"projectId", project->project_id},
                                                             {"status", c.status}}));
    ASSERT_TRUE(run.is_object()) << c.status << " " << bj::serialize(run);
    const std::string id(run.at("id").as_string());
    const std::string status(trim(c.status));
    EXPECT_EQ(run.at("status"), bj::value(status)) << c.status;
    // The run ended at the moment it was made, so the end equals the creation time, and the start
    // stays null because it never went through running.
    EXPECT_EQ(run.at("finishedAt"), run.at("createdAt")) << c.status << " " << bj::serialize(run);
    EXPECT_TRUE(run.at("startedAt").is_null()) << c.status;
    // This compares the whole value, so any member that differs between the answer to create and a
    // later read fails the test.
    EXPECT_EQ(ok("capability_run_get", bj::object{{"runId", id}}), run) << c.status;
    const bj::value events = ok("capability_run_list_events", bj::object{{"runId", id}});
    ASSERT_EQ(events.as_array().size(), 1u) << c.status << " " << bj::serialize(events);
    EXPECT_EQ(events.at(0).at("eventType"), "run.created");
    EXPECT_EQ(events.at(0).at("status"), bj::value(status));
    // The state is read straight from the tables, through the run's execution_run_id. The inner
    // join gives no row if the link is absent, so this checks the link as well as the state.
    EXPECT_EQ(storage::first_column_text(
                  fmt::format("SELECT e.state FROM execution_runs e JOIN capability_runs r ON "
                              "r.execution_run_id = e.id WHERE r.id = '{}'",
                              id)),
              c.ledger_state)
        << c.status;
    // The id and the trimmed status appear in the message, so a run born finished is refused in
    // the same words as one that was moved there.
    EXPECT_EQ(refused("capability_run_transition", input({{"runId", id}, {"status", "running"}})),
              fmt::format("能力运行终态不可重写: {} ({})", id, status))
        << c.status;
  }
}

// A run is made at one instant, in whatever status: its created, updated, started and finished
// times, and every time its ledger run records for the making (created, claimed, started, ended,
// and the events of those moves), are that one time. A later move is one instant as well, for
// the row and its ledger run alike.
TEST_F(CapabilityRunChannelTest, ARunAndItsLedgerRunAreMadeAndMovedAtOneInstant) {
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  // Each query gives one line per value: the times that must all equal the run's createdAt.
  const std::string times =
      "SELECT r.created_at || '|' || r.updated_at || '|' || COALESCE(r.started_at, '-') || '|' || "
      "COALESCE(r.finished_at, '-') || '|' || e.created_at || '|' || e.updated_at || '|' || "
      "COALESCE(e.started_at, '-') || '|' || COALESCE(e.finished_at, '-') || '|' || "
      "(SELECT group_concat(occurred_at, ',') FROM execution_events WHERE run_id = e.id) || '|' "
      "|| COALESCE((SELECT acquired_at || ',' || heartbeat_at FROM execution_leases WHERE run_id "
      "= e.id), '-') FROM capability_runs r JOIN execution_runs e ON e.id = r.execution_run_id "
      "WHERE r.id = '{}'";
  struct Case {
    const char* status;
    bool started, finished, leased;
    int ledger_events;
  };
  // A queued run has its creation event alone. The other statuses have three events, all at the
  // creation time. Only the running one holds a lease, and the finished ones have none and no
  // start time either.
  const Case cases[] = {
      {"queued", false, false, false, 1},   {"running", true, false, true, 3},
      {"succeeded", false, true, false, 3}, {"failed", false, true, false, 3},
      {"cancelled", false, true, false, 3},
  };
  for (const Case& c : cases) {
    const bj::value run = ok("capability_run_create", input({{"capabilityId", "http.request"},
                                                             {"projectId", project->project_id},
                                                             {"status", c.status}}));
    ASSERT_TRUE(run.is_object()) << c.status;
    const std::string id(run.at("id").as_string());
    const std::string at(run.at("createdAt").as_string());
    EXPECT_EQ(run.at("updatedAt"), bj::value(at)) << c.status;
    EXPECT_EQ(run.at("startedAt"), c.started ? bj::value(at) : bj::value(nullptr)) << c.status;
    EXPECT_EQ(run.at("finishedAt"), c.finished ? bj::value(at) : bj::value(nullptr)) << c.status;
    // The query joins the event times with commas, so three ledger events are expected as the same
    // time written three times: T,T,T.
    std::string events = at;
    for (int i = 1; i < c.ledger_events; ++i) events += "," + at;
    const std::string started = c.started ? at : "-";
    const std::string finished = c.finished ? at : "-";
    // The query text is a run-time string, which fmt takes only through fmt::runtime. With T for
    // the creation time, a queued run must give T|T|-|-|T|T|-|-|T|- and a running one
    // T|T|T|-|T|T|T|-|T,T,T|T,T. Comparing text also requires both tables to write the time in the
    // same form.
    EXPECT_EQ(storage::first_column_text(fmt::format(fmt::runtime(times), id)),
              fmt::format("{0}|{0}|{1}|{2}|{0}|{0}|{1}|{2}|{3}|{4}", at, started, finished, events,
                          c.leased ? at + "," + at : "-"))
        << c.status;
  }

  // A queued run claimed and started, then ended: each move at one instant.
  const std::string id(ok("capability_run_create", input({{"capabilityId", "http.request"},
                                                          {"projectId", project->project_id}}))
                           .at("id")
                           .as_string());
  const bj::value started =
      ok("capability_run_transition", input({{"runId", id}, {"status", "running"}}));
  const std::string start(started.at("startedAt").as_string());
  EXPECT_EQ(started.at("updatedAt"), bj::value(start));
  // The condition sequence > 1 leaves out the creation event, which has its own earlier instant,
  // so two events remain and give the "{0},{0}" part. There is no COALESCE here: in SQLite a
  // single NULL makes the whole concatenation NULL, so a missing time can't match.
  EXPECT_EQ(storage::first_column_text(fmt::format(
                "SELECT r.updated_at || '|' || r.started_at || '|' || e.updated_at || '|' || "
                "e.started_at || '|' || (SELECT group_concat(occurred_at, ',') FROM "
                "execution_events WHERE run_id = e.id AND sequence > 1) || '|' || (SELECT "
                "acquired_at FROM execution_leases WHERE run_id = e.id) FROM capability_runs r "
                "JOIN execution_runs e ON e.id = r.execution_run_id WHERE r.id = '{}'",
                id)),
            fmt::format("{0}|{0}|{0}|{0}|{0},{0}|{0}", start));
  const bj::value ended =
      ok("capability_run_transition", input({{"runId", id}, {"status", "succeeded"}}));
  const std::string end(ended.at("finishedAt").as_string());
  EXPECT_EQ(ended.at("updatedAt"), bj::value(end));
  // Ending the run sets a new update time but must leave the start where the first move put it.
  EXPECT_EQ(ended.at("startedAt"), bj::value(start));
  // Only the newest ledger event belongs to this move, so the subquery takes the one with the
  // highest sequence instead of joining them all.
  EXPECT_EQ(storage::first_column_text(fmt::format(
                "SELECT r.updated_at || '|' || r.finished_at || '|' || e.updated_at || '|' || "
                "e.finished_at || '|' || (SELECT occurred_at FROM execution_events WHERE run_id = "
                "e.id ORDER BY sequence DESC LIMIT 1) FROM capability_runs r JOIN execution_runs "
                "e ON e.id = r.execution_run_id WHERE r.id = '{}'",
                id)),
            fmt::format("{0}|{0}|{0}|{0}|{0}", end));
}

// The ledger run is the authority on a run's life: a read by id and a listing hand back its
// status and times, and refuse a row the ledger does not stand for (a status that disagrees,
// a project moved to another company, a lost link with or without its exemption).
TEST_F(CapabilityRunChannelTest, ReadsTakeTheRunFromItsLedgerRunOrRefuseIt) {
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  // The test needs its own handle to put rows into states it could not ask for through the
  // commands. The same handle later reads the ledger's times and runs the undo statements.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();

  struct Case {
    const char* name;
    const char* tamper;  // {id} and {project} stand for the run and its project
    const char* undo;
    const char* refusal;  // of the read by id; null: it reads
    const char* list_refusal;
  };
  // Every case starts from a succeeded run, whose ledger state is completed. The moved project
  // needs its undo, since all cases create their runs in that one project. The two cases without a
  // link get the same refusal from the listing but different ones from the read by id, where an
  // exemption is reported with its stored reason.
  const Case cases[] = {
      {"row times rewritten",
       "UPDATE capability_runs SET finished_at = '2000-01-01T00:00:00+00:00', updated_at = "
       "'2000-01-01T00:00:00+00:00' WHERE id = '{id}'",
       "", nullptr, nullptr},
      {"status disagrees", "UPDATE capability_runs SET status = 'running' WHERE id = '{id}'",
       "UPDATE capability_runs SET status = 'succeeded' WHERE id = '{id}'",
       "能力 domain/ledger lifecycle 不一致: {id} (domain=running, ledger=completed)",
       "能力 domain/ledger lifecycle 不一致: {id} (domain=running, ledger=completed)"},
      {"project moved",
       "PRAGMA foreign_keys = OFF; UPDATE projects SET company_id = 'company-elsewhere' WHERE id = "
       "'{project}'",
       "UPDATE projects SET company_id = (SELECT company_id FROM execution_runs WHERE owner_id = "
       "'{id}') WHERE id = '{project}'",
       "execution owner link is incompatible: capability_run:{id}",
       "execution owner link is incompatible: capability_run:{id}"},
      {"link lost",
       "DROP TRIGGER IF EXISTS execution_link_guard_capability_runs_clear; UPDATE capability_runs "
       "SET execution_run_id = NULL WHERE id = '{id}'",
       "", "能力运行缺少 execution ledger link: {id}", "能力 execution ledger link 不匹配: {id}"},
      {"exempted",
       "DROP TRIGGER IF EXISTS execution_link_guard_capability_runs_clear; UPDATE capability_runs "
       "SET execution_run_id = NULL WHERE id = '{id}'; INSERT INTO execution_legacy_exemptions "
       "(domain_kind, owner_id, observed_state, reason, created_at, tenant_id) SELECT "
       "'capability', '{id}', 'running', 'imported before the ledger', '2020-01-01T00:00:00Z', "
       "tenant_id FROM projects WHERE id = '{project}'",
       "DELETE FROM execution_legacy_exemptions WHERE owner_id = '{id}'",
       "能力运行是 legacy exemption，不能作为当前运行读取: imported before the ledger",
       "能力 execution ledger link 不匹配: {id}"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // Each run gets a target of its own, target-0, target-1 and so on, and is listed by it. A run
    // left without its link by an earlier case therefore can't make a later listing fail.
    const std::string target = fmt::format("target-{}", ids.size());
    const std::string id(ok("capability_run_create", input({{"capabilityId", "http.request"},
                                                            {"projectId", project->project_id},
                                                            {"targetId", target}}))
                             .at("id")
                             .as_string());
    ids.push_back(id);
    ok("capability_run_transition", input({{"runId", id}, {"status", "succeeded"}}));
    // The text is taken by value, so the tables keep their placeholders. The same helper fills in
    // the statements and the expected refusals.
    auto sql = [&](std::string text) {
      for (auto [key, value] :
           {std::pair<std::string, std::string>{"{id}", id}, {"{project}", project->project_id}}) {
        // The search starts again from the front after each replacement, so every occurrence is
        // replaced. It ends because neither value contains its own placeholder.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
          text.replace(at, key.size(), value);
      }
      return text;
    };
    auto tampered = db->exec(sql(c.tamper));
    ASSERT_TRUE(tampered) << c.name << ": " << tampered.error().text();
    const bj::object query{{"query", bj::object{{"targetId", target}}}};
    // A null refusal means the read must succeed in spite of the rewritten row. This is tested
    // before sql() is used on the refusals, because a std::string can't be built from a null
    // pointer.
    if (c.refusal == nullptr) {
      auto ledger =
          db->prepare("SELECT finished_at, updated_at FROM execution_runs WHERE owner_id = ?1");
      ASSERT_TRUE(ledger) << ledger.error().text();
      ASSERT_TRUE(ledger->bind_text(1, id));
      auto step = ledger->step();
      ASSERT_TRUE(step && *step == storage::StepResult::kRow) << c.name;
      const bj::value run = ok("capability_run_get", bj::object{{"runId", id}});
      EXPECT_EQ(run.at("status"), "succeeded") << c.name;
      // The row now says the year 2000, so only a read that takes its times from the ledger can
      // match. The statement is not stepped again, so its columns still hold the row fetched
      // above.
      EXPECT_EQ(run.at("finishedAt"), bj::value(ledger->column_text(0))) << c.name;
      EXPECT_EQ(run.at("updatedAt"), bj::value(ledger->column_text(1))) << c.name;
      const bj::value listed = ok("capability_run_list", query);
      ASSERT_EQ(listed.as_array().size(), 1u) << c.name;
      EXPECT_EQ(listed.at(0).at("finishedAt"), run.at("finishedAt")) << c.name;
    } else {
      EXPECT_EQ(refused("capability_run_get", bj::object{{"runId", id}}), sql(c.refusal)) << c.name;
      EXPECT_EQ(refused("capability_run_list", query), sql(c.list_refusal)) << c.name;
    }
    // An empty undo string means there is nothing to restore; the pointer itself is set in every
    // case.
    if (*c.undo) {
      ASSERT_TRUE(db->exec(sql(c.undo))) << c.name;
    }
  }
}

// A desktop started over an app.db made before capability runs had ledger runs: the run still
// in progress and the ended one read and list as they were, through the ledger runs the upgrade
// gave them.
TEST_F(CapabilityRunChannelTest, RunsFromBeforeTheLedgerReadAfterTheUpgrade) {
  // The full list is registered only to be copied and cut down. The copy in "all" outlives the
  // reset below, after which just the migrations with a position under 720 are registered.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  const std::vector<storage::Migration> all = storage::app_migrations();
  std::vector<storage::Migration> earlier;
  std::copy_if(all.begin(), all.end(), std::back_inserter(earlier),
               [](const storage::Migration& m) { return m.position < 720; });
  storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(storage::register_app_migrations(earlier));
  {
    // Opening the database now builds it with the earlier migrations alone. The block ends the
    // handle's life before the desktop starts on the same data.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // Parents go in before the rows that name them: tenant, user, company, project, then the runs.
    // Neither run is given an execution link. The times in cap-done all differ, with the update at
    // 00:09 and the end at 00:08, so a mix-up between columns would show.
    ASSERT_TRUE(db->exec(
        "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('tenant-1', "
        "'local-default', 'Local', 'local_single_user', 't', 't');"
        "INSERT INTO users (id, tenant_id, email, display_name, role_kind, created_at, "
        "updated_at) VALUES ('user-1', 'tenant-1', 'u@example.test', 'U', 'owner', 't', 't');"
        "INSERT INTO companies (id, tenant_id, name, slug, status, created_by, updated_by, "
        "created_at, updated_at) VALUES ('company-1', 'tenant-1', 'C', 'local-company', 'active', "
        "'user-1', 'user-1', 't', 't');"
        "INSERT INTO projects (id, tenant_id, company_id, name, slug, status, created_by, "
        "updated_by, created_at, updated_at) VALUES ('project-1', 'tenant-1', 'company-1', 'P', "
        "'default-workspace', 'active', 'user-1', 'user-1', 't', 't');"
        "INSERT INTO capability_runs (id, capability_id, status, project_id, target_id, "
        "created_at, updated_at, started_at, finished_at) VALUES "
        "('cap-running', 'http.request', 'running', 'project-1', 'legacy', "
        "'2026-03-02T00:00:00Z', '2026-03-02T00:01:00Z', '2026-03-02T00:00:30Z', NULL), "
        "('cap-done', 'http.request', 'succeeded', 'project-1', 'legacy', "
        "'2026-03-03T00:00:00Z', '2026-03-03T00:09:00Z', '2026-03-03T00:00:30Z', "
        "'2026-03-03T00:08:00Z')"));
  }
  // The shortened list has to be cleared before the full one is registered again for this process,
  // whose last query below reads the ledger tables.
  storage::reset_app_migrations_for_testing();
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());

  struct Case {
    const char* id;
    const char* status;
    const char* started;
    const char* finished;  // null: none
  };
  const Case cases[] = {
      {"cap-running", "running", "2026-03-02T00:00:30Z", nullptr},
      {"cap-done", "succeeded", "2026-03-03T00:00:30Z", "2026-03-03T00:08:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const bj::value run = ok("capability_run_get", bj::object{{"runId", c.id}});
    ASSERT_TRUE(run.is_object()) << bj::serialize(run);
    EXPECT_EQ(run.at("status"), c.status);
    EXPECT_EQ(run.at("startedAt"), c.started);
    if (c.finished != nullptr) {
      EXPECT_EQ(run.at("finishedAt"), c.finished);
    } else {
      EXPECT_TRUE(run.at("finishedAt").is_null()) << bj::serialize(run);
    }
  }
  // Both runs share the target "legacy". A listing is refused as a whole when one of its runs
  // doesn't match its ledger, so a count of 2 also means that both were accepted.
  EXPECT_EQ(ok("capability_run_list", bj::object{{"query", bj::object{{"targetId", "legacy"}}}})
                .as_array()
                .size(),
            2u);
  // The inner query sorts by run id to fix the order of the joined text, with cap-done ahead of
  // cap-running. The ledger ids are built from the run's id, and an ended run's has "complete-" in
  // front of it, so the expected text can be written out in full.
  EXPECT_EQ(storage::first_column_text(
                "SELECT group_concat(x, ' ; ') FROM (SELECT r.id || '|' || e.id || '|' || "
                "e.state AS x FROM capability_runs r JOIN execution_runs e ON e.id = "
                "r.execution_run_id ORDER BY r.id)"),
            "cap-done|capability-execution-legacy-complete-cap-done|completed ; "
            "cap-running|capability-execution-legacy-cap-running|running");
}

// Each catalogue entry carries the workflow node that runs it, decided by its id, then by its
// family; what neither names is planned.
TEST_F(CapabilityRunChannelTest, CatalogEntriesNameTheWorkflowNodeThatRunsThem) {
  start_desktop();
  const bj::value catalog = ok("get_capability_catalog", bj::object{});
  // An id that isn't in the catalogue gives null, which can't equal the expected object, so a
  // missing entry fails with its id in the message. The return type is spelled out because the two
  // returns have different types.
  auto readiness = [&](const char* id) -> bj::value {
    for (const bj::value& e : catalog.at("capabilities").as_array()) {
      if (e.at("id") == id) return e.at("workflowReadiness");
    }
    return nullptr;
  };
  struct Case {
    const char* id;
    const char* status;
    bool executable;
    // These are JSON values and not C strings, so that nullptr in the table becomes a JSON null in
    // the expected object.
    bj::value route, reason;
  };
  // In each row exactly one of route and reason is set: a ready entry has a route, any other a
  // reason. Readiness and visibility are separate, as code.transform.javascript is ready yet
  // hidden, while chat.generate is unbound yet shown. Pairs such as runtime.detect and
  // runtime.prepare show entries with the same prefix ending up differently.
  const Case cases[] = {
      {"chat.generate", "external_unbound", true, nullptr,
       "chat_generate_connection_binding_required"},
      {"code.transform.javascript", "ready", false, "nuvra.workflow.code.transform.javascript",
       nullptr},
      {"code.run", "blocked", false, nullptr, "controlled_code_runner_review_required"},
      {"html.workflow.run", "ready", true, "nuvra.workflow.agent.task.run", nullptr},
      {"agent.task.run", "ready", true, "nuvra.workflow.agent.task.run", nullptr},
      // A media entry with a route of its own, and one that takes its family's.
      {"image.vector_cover.render", "ready", true, "nuvra.workflow.image.vector_cover.render",
       nullptr},
      {"image.generate", "ready", true, "nuvra.workflow.media.generate", nullptr},
      {"spreadsheet.export", "ready", true, "nuvra.workflow.spreadsheet.run", nullptr},
      {"mcp.tool.call", "ready", false, "nuvra.workflow.mcp.tool.call", nullptr},
      {"presentation.html_deck.workflow", "planned", false, nullptr,
       "presentation_studio_runner_not_bound_to_workflow"},
      {"knowledge.answer", "ready", true, "nuvra.workflow.knowledge.query", nullptr},
      {"knowledge.ingest", "planned", false, nullptr, "workflow_executor_unbound"},
      {"http.respond", "ready", false, "nuvra.workflow.local.transform", nullptr},
      {"runtime.detect", "ready", false, "nuvra.workflow.app_capsule.control_plane", nullptr},
      {"runtime.prepare", "planned", false, nullptr, "workflow_executor_unbound"},
      {"web.search", "ready", true, "nuvra.workflow.connection.route", nullptr},
      {"memory.context", "planned", false, nullptr, "workflow_executor_unbound"},
  };
  for (const Case& c : cases) {
    // The executable flag is checked against the member named pickerVisible. Since serialized text
    // is compared, the members must come in this order, and an extra one in the answer would fail
    // too.
    const bj::object expected{{"status", c.status},
                              {"pickerVisible", c.executable},
                              {"route", c.route},
                              {"reason", c.reason}};
    EXPECT_EQ(bj::serialize(readiness(c.id)), bj::serialize(expected)) << c.id;
  }
}

}  // namespace
}  // namespace nuvra
