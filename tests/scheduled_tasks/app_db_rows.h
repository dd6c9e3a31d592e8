// Test support for the scheduled-task process tests: queries of the data directory's app.db
// as text rows, waits with a deadline, RFC 3339 texts read back as times, and what must hold
// of every run after processes were killed under it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/time.h"

namespace nuvra::scheduled_process_test {

// Rows of a query, columns joined by "|".
inline std::vector<std::string> rows(std::string_view sql) {
  std::vector<std::string> out;
  auto c = storage::open_configured_database(storage_plane::app_db_path());
  if (!c) return {"open failed: " + c.error().text()};
  auto st = c->prepare(sql);
  if (!st) return {"prepare failed: " + st.error().text()};
  while (true) {
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) break;
    std::string row;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) row += "|";
      row += st->column_is_null(i) ? "<null>" : st->column_text(i);
    }
    out.push_back(std::move(row));
  }
  return out;
}

inline std::string one(std::string_view sql) {
  auto r = rows(sql);
  return r.empty() ? "<no row>" : r.front();
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

inline Timestamp at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Timestamp{};
}

// Every scheduled run ended as a success, one per slot, ended once in the ledger, none holding
// a lease; each that started a workflow run has exactly one, the one it names, and no workflow
// run lacks its scheduled run.
inline void expect_every_run_ended_once() {
  const std::vector<std::string> none;
  EXPECT_EQ(rows("SELECT status || ' ' || COALESCE(error, '') FROM scheduled_task_runs WHERE "
                 "status != 'success'"),
            none);
  EXPECT_EQ(rows("SELECT task_id, schedule_slot_key FROM scheduled_task_runs GROUP BY task_id, "
                 "schedule_slot_key HAVING COUNT(1) > 1"),
            none);
  EXPECT_EQ(rows("SELECT r.id, (SELECT COUNT(1) FROM execution_events e WHERE e.run_id = r.id "
                 "AND e.event_type = 'scheduled_task.terminal') AS ends FROM scheduled_task_runs "
                 "r WHERE ends != 1"),
            none);
  EXPECT_EQ(one("SELECT COUNT(1) FROM execution_leases l JOIN scheduled_task_runs r ON r.id = "
                "l.run_id"),
            "0");
  EXPECT_EQ(rows("SELECT r.id FROM scheduled_task_runs r WHERE r.execution_ref_kind = "
                 "'workflow_run' AND (SELECT COUNT(1) FROM execution_runs w WHERE "
                 "w.parent_run_id = r.id) != 1"),
            none);
  EXPECT_EQ(rows("SELECT w.id FROM execution_runs w WHERE w.kind = 'workflow' AND NOT EXISTS "
                 "(SELECT 1 FROM scheduled_task_runs r WHERE r.id = w.parent_run_id AND "
                 "r.execution_ref_id = w.id)"),
            none);
}

}  // namespace nuvra::scheduled_process_test
