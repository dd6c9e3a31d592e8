// Test support for the domain-side ledger tests: a fresh app.db per test and runs placed
// directly in a chosen state, with or without a lease, so each case sets up exactly one shape.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "domain/execution_ledger/ledger_schema.h"
#include "domain/execution_ledger/ledger_service.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::execution_ledger {

// Gives ledger tests one open connection, ways to put a run in place, and ways to read back what
// the code under test wrote. SetUp must finish first: it runs the base set-up, registers the
// migrations and opens the connection that the other helpers share. place builds a run through the
// normal creation call and then edits rows directly, while the readers query the same tables.
// Helpers that return a value report with EXPECT, because a GoogleTest ASSERT needs a void
// function.
class RunFixture : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c.has_value()) << c.error().text();
    db_ = std::move(*c);
  }

  // A run of `kind` owned by `owner`, moved to `state` by a plain update; claimed and running
  // runs get a lease for `worker` (this process) ending `lease_seconds` from now.
  ExecutionRunRecord place(const std::string& owner, ExecutionRunState state,
                           ExecutionRunKind kind = ExecutionRunKind::kChat,
                           std::optional<std::string> worker = std::nullopt,
                           int lease_seconds = 600) {
    NewExecutionRun r;
    // The id derives from the owner, so place("a", ...) yields "run-a" and tests can name the run
    // without keeping the record.
    r.id = "run-" + owner;
    r.kind = kind;
    r.owner_kind = std::string(owner_kind_of(kind));
    r.owner_id = owner;
    r.initial_state = ExecutionRunState::kQueued;
    auto created = create_execution_run(db_, r);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    // Creation starts from queued, so a queued run needs no update.
    if (state != ExecutionRunState::kQueued) {
      exec(fmt::format("UPDATE execution_runs SET state = '{}' WHERE id = '{}'",
                       execution_run_state_name(state), r.id.value()));
    }
    if (is_live(state)) {
      std::string holder = worker.value_or(domain_projection_worker_id(owner_kind_of(kind), owner));
      // The values are positional and must follow the column order of execution_leases. A negative
      // lease_seconds gives a lease that has already run out.
      exec(fmt::format("INSERT INTO execution_leases VALUES ('{}', '{}', {}, 'x', 'x', '{}')",
                       r.id.value(), holder, ::getpid(),
                       format_rfc3339(now() + std::chrono::seconds(lease_seconds))));
    }
    // Read again from the database, so the record shows the state set by the update above.
    return load(r.id.value());
  }

  // The outer value reports a failed read and the inner one a missing row; both must be present.
  ExecutionRunRecord load(const std::string& id) {
    auto run = load_execution_run(db_, id);
    EXPECT_TRUE(run.has_value() && run->has_value()) << id;
    return **run;
  }

  // Suits aggregates such as COUNT(1), which yield one row even when nothing matches.
  std::int64_t scalar(const std::string& sql) {
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    auto step = st->step();
    EXPECT_TRUE(step.has_value()) << step.error().text();
    return st->column_int64(0);
  }

  // The ASSERT leaves just this helper; the calling test continues after a failure.
  void exec(const std::string& sql) {
    auto s = db_.exec(sql);
    ASSERT_TRUE(s.has_value()) << s.error().text() << "\n" << sql;
  }

  // "<event type>/<state or ->" of each event of the run, in sequence order.
  std::vector<std::string> events(const std::string& run_id) {
    auto st = db_.prepare(
        "SELECT event_type, COALESCE(state, '-') FROM execution_events WHERE run_id = ?1 ORDER "
        "BY sequence");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_text(1, run_id).has_value());
    std::vector<std::string> out;
    while (true) {
      auto step = st->step();
      EXPECT_TRUE(step.has_value());
      // A failed step also ends the loop, after the EXPECT has recorded it.
      if (!step || *step != storage::StepResult::kRow) break;
      out.push_back(st->column_text(0) + "/" + st->column_text(1));
    }
    return out;
  }

  // Sorting by sequence downwards makes the newest event the first row; the run must have at least
  // one event.
  std::string last_event_payload(const std::string& run_id) {
    auto st = db_.prepare(
        "SELECT payload_json FROM execution_events WHERE run_id = ?1 ORDER BY sequence DESC "
        "LIMIT 1");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind_text(1, run_id).has_value());
    auto step = st->step();
    EXPECT_TRUE(step.has_value() && *step == storage::StepResult::kRow);
    return st->column_text(0);
  }

  std::int64_t leases(const std::string& run_id) {
    return scalar(fmt::format("SELECT COUNT(1) FROM execution_leases WHERE run_id = '{}'", run_id));
  }

  storage::Connection db_;
};

}  // namespace nuvra::domain::execution_ledger
