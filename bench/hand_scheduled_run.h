// A scheduled run's terminal commit written by hand with SQLite statements on app.db's schema,
// for the floors of the scheduled-task benchmarks. One BEGIN IMMEDIATE transaction, so the run
// and its ledger run end together:
//  1. read the run with its ledger run and the task's scope (the link check of a run read) and
//     finish its row: status, times, output, error;
//  2. read the finished row back, as the finish returns it;
//  3. load the ledger run by its owner and check the worker's live lease (only the holder writes
//     a running ledger run);
//  4. the caller's receipts (a sent delivery's);
//  5. move the ledger run to its terminal state, guarded by its state version, with its event
//     at the next sequence number;
//  6. delete the run's lease; read the run back as in 1, and commit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace bench_hand {

inline constexpr std::string_view kRunColumns =
    "SELECT id, task_id, trigger_kind, status, backend, execution_ref_kind, execution_ref_id, "
    "started_at, finished_at, duration_ms, output_json, error, created_at, schedule_slot_key, "
    "execution_run_id FROM scheduled_task_runs WHERE id = ?1";

// The run row with its ledger run and the task's scope, as a run is read.
inline bool read_run(nuvra::storage::Connection& c, const std::string& run_id) {
  auto row = c.prepare(kRunColumns);
  if (!row || !row->bind_text(1, run_id) || !nuvra::storage::step_to_row(*row)) return false;
  auto ledger = c.prepare(
      "SELECT kind, owner_kind, owner_id, tenant_id, company_id, project_id, workflow_id, state, "
      "started_at, finished_at FROM execution_runs WHERE id = ?1");
  if (!ledger || !ledger->bind_text(1, row->column_text(14)) ||
      !nuvra::storage::step_to_row(*ledger)) {
    return false;
  }
  auto scope = c.prepare(
      "SELECT company_id, project_id, target_kind, target_ref FROM scheduled_tasks WHERE id = ?1");
  if (!scope || !scope->bind_text(1, row->column_text(1)) || !nuvra::storage::step_to_row(*scope)) {
    return false;
  }
  // The local tenant, found or not.
  auto tenant = c.prepare("SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1");
  return tenant && tenant->step() && ledger->column_text(2) == run_id &&
         ledger->column_text(0) == "scheduled_task";
}

inline bool append_event(nuvra::storage::Connection& c, const std::string& run_id,
                         std::int64_t sequence, std::string_view type, std::string_view state,
                         std::string_view summary, const boost::json::value& payload,
                         const std::string& at) {
  auto st = c.prepare(
      "INSERT INTO execution_events (id, run_id, sequence, event_type, state, step_key, summary, "
      "payload_json, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8)");
  return st && st->bind_text(1, "execution-event-" + nuvra::new_uuid_v4_hex()) &&
         st->bind_text(2, run_id) && st->bind_int64(3, sequence) && st->bind_text(4, type) &&
         st->bind_text(5, state) && st->bind_text(6, summary) &&
         st->bind_text(7, boost::json::serialize(payload)) && st->bind_text(8, at) && st->run();
}

// The run ends "success" with `output`; `receipts(now_text)` writes what the output calls for.
template <typename Receipts>
bool terminal_commit(nuvra::storage::Connection& c, const std::string& run_id,
                     const std::string& worker, const boost::json::value& output,
                     Receipts&& receipts) {
  auto tx = nuvra::storage::Transaction::immediate(c);
  if (!tx) return false;
  const std::string now_text = nuvra::format_rfc3339(nuvra::now());
  if (!read_run(c, run_id)) return false;
  {
    auto update = c.prepare(
        "UPDATE scheduled_task_runs SET status = 'success', execution_ref_kind = NULL, "
        "execution_ref_id = NULL, finished_at = ?2, duration_ms = 0, output_json = ?3, error = "
        "NULL WHERE id = ?1");
    if (!update || !update->bind_text(1, run_id) || !update->bind_text(2, now_text) ||
        !update->bind_text(3, boost::json::serialize(output)) || !update->run()) {
      return false;
    }
    auto back = c.prepare(kRunColumns);
    if (!back || !back->bind_text(1, run_id) || !nuvra::storage::step_to_row(*back)) return false;
  }
  auto ledger = c.prepare(
      "SELECT state, state_version, started_at FROM execution_runs WHERE owner_kind = "
      "'scheduled_task_run' AND owner_id = ?1");
  if (!ledger || !ledger->bind_text(1, run_id) || !nuvra::storage::step_to_row(*ledger) ||
      ledger->column_text(0) != "running") {
    return false;
  }
  const std::int64_t version = ledger->column_int64(1);
  const std::string started = ledger->column_text(2);
  auto lease = c.prepare(
      "SELECT EXISTS(SELECT 1 FROM execution_leases WHERE run_id = ?1 AND worker_instance_id = "
      "?2 AND expires_at > ?3)");
  if (!lease || !lease->bind_text(1, run_id) || !lease->bind_text(2, worker) ||
      !lease->bind_text(3, now_text) || !nuvra::storage::step_to_row(*lease) ||
      lease->column_int64(0) != 1) {
    return false;
  }
  if (!receipts(now_text)) return false;
  {
    auto move = c.prepare(
        "UPDATE execution_runs SET state = 'completed', state_version = state_version + 1, "
        "next_eligible_at = NULL, terminal_verdict = 'completed', error_code = NULL, "
        "error_summary = NULL, updated_at = ?3, started_at = ?4, finished_at = ?3 WHERE id = ?1 "
        "AND state_version = ?2");
    if (!move || !move->bind_text(1, run_id) || !move->bind_int64(2, version) ||
        !move->bind_text(3, now_text) || !move->bind_text(4, started) || !move->run() ||
        c.changes() != 1) {
      return false;
    }
  }
  auto sequence =
      c.prepare("SELECT COALESCE(MAX(sequence), 0) + 1 FROM execution_events WHERE run_id = ?1");
  if (!sequence || !sequence->bind_text(1, run_id) || !nuvra::storage::step_to_row(*sequence)) {
    return false;
  }
  if (!append_event(c, run_id, sequence->column_int64(0), "scheduled_task.terminal", "completed",
                    "Domain lifecycle projected into execution ledger",
                    boost::json::object{{"ownerId", run_id}, {"ownerKind", "scheduled_task_run"}},
                    now_text)) {
    return false;
  }
  auto release = c.prepare("DELETE FROM execution_leases WHERE run_id = ?1");
  if (!release || !release->bind_text(1, run_id) || !release->run()) return false;
  return read_run(c, run_id) && bool(tx->commit());
}

}  // namespace bench_hand
