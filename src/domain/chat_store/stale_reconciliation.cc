// Stale chat run reconciliation.
#include "domain/chat_store/stale_reconciliation.h"

#include <chrono>
#include <string>
#include <vector>

#include "domain/chat_store/chat_rows.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace el = execution_ledger;
using storage::Connection;
using storage::Statement;
using storage::StepResult;

namespace {

// Closes Chat runs that stopped long ago but still hold an unexpired lease. One pass takes a
// single current time, collects the candidate execution runs into a JSON array, and hands array,
// time and cutoff to three updates through run_bound. The order matters: answers are marked while
// their run is still in_progress, runs are then matched partly by that mark, and only afterwards
// do the execution runs fail, because the earlier conditions need them running. The repairedAt
// stamp selects which execution runs must follow. A late failure leaves the earlier writes for the
// caller to roll back.
constexpr std::string_view kStaleSummary =
    "Historical Chat run stopped without a durable terminal event";

// The conditions a stale run meets besides its age: an exact owner whose unexpired lease its
// own identity holds, and no query-engine phase that is still doing work.
constexpr std::string_view kStaleRunOwner =
    "r.state = 'in_progress' AND EXISTS (SELECT 1 FROM execution_runs e WHERE e.id = "
    "r.execution_run_id AND e.kind = 'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = "
    "r.run_id AND e.state = 'running' AND e.id IN (SELECT value FROM json_each(?1))) AND "
    "COALESCE(json_extract(r.transport_meta_json, '$.nuvra.queryEngine.lifecycleState'), '') "
    "NOT IN ('running_model', 'running_tools', 'waiting_for_permission', 'waiting_for_input', "
    "'paused')";

// Each statement gets the same three parameters: ?1 is the JSON array of candidate execution run
// ids, ?2 the time written as the repair stamp, ?3 the age cutoff. The label is put in front of
// the storage error.
Status run_bound(Connection& c, std::string_view sql, std::string_view candidates,
                 std::string_view now, std::string_view cutoff, std::string_view label) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(Statement s, c.prepare(sql));
    NUVRA_TRY(s.bind_text(1, candidates));
    NUVRA_TRY(s.bind_text(2, now));
    NUVRA_TRY(s.bind_text(3, cutoff));
    return s.run();
  };
  if (Status s = run(); !s) return fail("{}{}", label, s.error());
  return ok();
}

}  // namespace

bool is_owner_projection_worker(std::string_view worker_instance_id, std::string_view owner_kind,
                                std::string_view owner_id) {
  constexpr std::string_view kPrefix = "domain-projection-";
  // The suffix is a hyphen and the first 24 hex digits of the SHA-256 of "kind:id", 25 characters
  // in all, so it ties the worker id to one owner.
  const std::string suffix =
      "-" + sha256_hex_of_bytes(fmt::format("{}:{}", owner_kind, owner_id)).substr(0, 24);
  // The prefix has 18 characters and the suffix 25, so an id needs at least 44. The strict
  // comparison asks for something between the two and keeps them from matching overlapping text.
  return worker_instance_id.size() > kPrefix.size() + suffix.size() &&
         worker_instance_id.starts_with(kPrefix) && worker_instance_id.ends_with(suffix);
}

Status project_domain_failure(Connection& c, std::string_view owner_kind, std::string_view owner_id,
                              std::string_view now) {
  NUVRA_TRY_LET(auto run, el::load_execution_run_by_owner(c, owner_kind, owner_id));
  if (!run) return fail("execution owner link is missing: {}:{}", owner_kind, owner_id);
  // A repeat for a run already failed with the stale code succeeds without a second event or
  // version step. Another terminal outcome is not overwritten; it becomes an error, which ends the
  // caller's whole pass.
  if (el::is_terminal(run->state)) {
    if (run->state == el::ExecutionRunState::kFailed && run->error_code == kStaleReasonCode) {
      return ok();
    }
    return fail("terminal execution failure evidence disagrees with domain");
  }
  if (run->state == el::ExecutionRunState::kRunning) {
    NUVRA_TRY(run_with_texts(c, "DELETE FROM execution_leases WHERE run_id = ?1", {run->id}));
  }
  // The update is tied to the version loaded above. If that was 4 and another write has made it 5,
  // no row matches and the newer state stays.
  NUVRA_TRY_LET(Statement s,
                c.prepare("UPDATE execution_runs SET state = 'failed', terminal_verdict = "
                          "'failed', error_code = ?2, error_summary = ?3, updated_at = ?4, "
                          "finished_at = ?4, state_version = state_version + 1 WHERE id = ?1 AND "
                          "state_version = ?5"));
  NUVRA_TRY(s.bind_text(1, run->id));
  NUVRA_TRY(s.bind_text(2, kStaleReasonCode));
  NUVRA_TRY(s.bind_text(3, kStaleSummary));
  NUVRA_TRY(s.bind_text(4, now));
  NUVRA_TRY(s.bind_int64(5, run->state_version));
  NUVRA_TRY(s.run());
  // changes() refers to the latest write, so this check has to follow the update directly. On zero
  // the lease may already be deleted, which the caller's rollback has to undo.
  if (c.changes() == 0) return fail("execution state changed before domain failure projection");
  boost::json::value payload =
      boost::json::object{{"ownerKind", owner_kind}, {"ownerId", owner_id}};
  return el::append_execution_event(c, {.run_id = run->id,
                                        .event_type = "chat_run.stale_reconciled",
                                        .state = el::ExecutionRunState::kFailed,
                                        .summary = std::string(kStaleSummary),
                                        .payload = &payload,
                                        .occurred_at = now});
}

Status reconcile_stale_chat_runs(Connection& c) {
  // One clock reading serves the lease test, the cutoff and the stamps. The query for closed runs
  // compares repairedAt with this text for equality, so a second reading would miss them.
  const Timestamp current = nuvra::now();
  const std::string now = format_rfc3339(current);
  // The 900 seconds are 15 minutes: at 12:00:00 the cutoff is 11:45:00. The comparisons are
  // strict, so a start at 11:44:59 is old and one at 11:45:00 is not.
  const std::string cutoff = format_rfc3339(current - std::chrono::seconds(900));

  boost::json::array kept;
  {
    auto prepared = c.prepare(
        "SELECT e.id, e.owner_id, l.worker_instance_id FROM execution_runs e JOIN "
        "execution_leases l ON l.run_id = e.id WHERE e.kind = 'chat' AND e.owner_kind = "
        "'chat_run' AND e.state = 'running' AND l.expires_at > ?1");
    if (!prepared) return fail("准备 Chat 历史租约检查失败: {}", prepared.error());
    if (Status s = prepared->bind_text(1, now); !s) {
      return fail("查询 Chat 历史租约失败: {}", s.error());
    }
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("读取 Chat 历史租约失败: {}", r.error());
      if (*r != StepResult::kRow) break;
      // The owner's hash is computed in C++, so the holder is checked row by row here and not in
      // SQL. A run leased to another worker stays out of the array, and the two updates built on
      // it cannot match that run.
      if (is_owner_projection_worker(prepared->column_text(2), "chat_run",
                                     prepared->column_text(1))) {
        kept.push_back(boost::json::value(prepared->column_text(0)));
      }
    }
  }
  // With nothing kept this is "[]": json_each yields no rows and the first two updates match
  // nothing, while the repair of orphaned answers still runs.
  const std::string candidates = json::write(boost::json::value(kept));

  // Has to precede the chat_runs update, because the owner condition asks for an in_progress run.
  // Age is taken from the execution run's start, else its creation, else the chat run's start; a
  // younger run still qualifies if its answer was last updated before the cutoff. The doubled
  // braces are how fmt writes a literal {}.
  NUVRA_TRY(run_bound(
      c,
      fmt::format(
          "UPDATE chat_messages SET status = 'interrupted', metadata_json = json_set(CASE WHEN "
          "json_valid(metadata_json) THEN metadata_json ELSE '{{}}' END, "
          "'$.nuvra.reconciliation.reasonCode', 'stale_in_progress_reconciled', "
          "'$.nuvra.reconciliation.repairedAt', ?2) WHERE role = 'assistant' AND run_id IN "
          "(SELECT r.run_id FROM chat_runs r WHERE {} AND (datetime(COALESCE((SELECT "
          "COALESCE(e.started_at, e.created_at) FROM execution_runs e WHERE e.id = "
          "r.execution_run_id), r.started_at)) < datetime(?3) OR EXISTS (SELECT 1 FROM "
          "chat_messages a WHERE a.message_id = r.assistant_message_id AND a.role = "
          "'assistant' AND a.status IN ('in_progress', 'streaming', 'interrupted') AND "
          "datetime(a.updated_at) < datetime(?3))))",
          kStaleRunOwner),
      candidates, now, cutoff, "终止陈旧 assistant 消息失败: "));
  // A run qualifies by its own start or by the mark just left on its answer, which carries over
  // runs chosen above through the execution run's start or the answer's age. COALESCE keeps an
  // error code or message already recorded, though the state and the mark are still written.
  NUVRA_TRY(run_bound(
      c,
      fmt::format(
          "UPDATE chat_runs AS r SET state = 'error', finished_at = ?2, error_code = "
          "COALESCE(r.error_code, 'stale_in_progress_reconciled'), error_message = "
          "COALESCE(r.error_message, 'Nuvra reconciled a historical Chat run that stopped "
          "without a durable terminal event.'), transport_meta_json = json_set(CASE WHEN "
          "json_valid(r.transport_meta_json) THEN r.transport_meta_json ELSE '{{}}' END, "
          "'$.nuvra.reconciliation.reasonCode', 'stale_in_progress_reconciled', "
          "'$.nuvra.reconciliation.repairedAt', ?2) WHERE {} AND (datetime(r.started_at) < "
          "datetime(?3) OR EXISTS (SELECT 1 FROM chat_messages a WHERE a.message_id = "
          "r.assistant_message_id AND a.role = 'assistant' AND a.status = 'interrupted' AND "
          "json_valid(a.metadata_json) AND json_extract(a.metadata_json, "
          "'$.nuvra.reconciliation.reasonCode') = 'stale_in_progress_reconciled'))",
          kStaleRunOwner),
      candidates, now, cutoff, "终态化陈旧 chat_runs 失败: "));
  // Answers marked above are already interrupted and cannot match again. The JSON text in ?1 is
  // never NULL, so that test filters nothing. A message whose run has a properly linked execution
  // run is skipped, whatever state that execution run is in.
  NUVRA_TRY(run_bound(
      c,
      "UPDATE chat_messages AS m SET status = 'interrupted', metadata_json = json_set(CASE "
      "WHEN json_valid(m.metadata_json) THEN m.metadata_json ELSE '{}' END, "
      "'$.nuvra.reconciliation.reasonCode', 'stale_message_without_active_run', "
      "'$.nuvra.reconciliation.repairedAt', ?2) WHERE ?1 IS NOT NULL AND m.role = 'assistant' "
      "AND m.status IN ('in_progress', 'streaming') AND datetime(m.updated_at) < datetime(?3) "
      "AND (m.run_id IS NULL OR NOT EXISTS (SELECT 1 FROM chat_runs r JOIN execution_runs e ON "
      "e.id = r.execution_run_id AND e.kind = 'chat' AND e.owner_kind = 'chat_run' AND "
      "e.owner_id = r.run_id WHERE r.run_id = m.run_id))",
      candidates, now, cutoff, "修复无 active run 的陈旧 assistant 消息失败: "));

  // The stamp limits the result to runs closed with this pass's time, and the code leaves out runs
  // that kept an error code of their own.
  NUVRA_TRY_LET(
      std::vector<std::string> closed,
      query_text_column(c,
                        "SELECT run_id FROM chat_runs WHERE error_code = "
                        "'stale_in_progress_reconciled' AND execution_run_id IS NOT NULL "
                        "AND json_valid(transport_meta_json) AND "
                        "json_extract(transport_meta_json, "
                        "'$.nuvra.reconciliation.repairedAt') = ?1",
                        {now},
                        {"准备陈旧 Chat execution 投影失败: ", "查询陈旧 Chat execution 投影失败: ",
                         "读取陈旧 Chat execution 投影失败: "}));
  for (const std::string& run_id : closed) {
    NUVRA_TRY(project_domain_failure(c, "chat_run", run_id, now));
  }
  // Runs from earlier passes are offered again here, but the event id is built from the run id
  // alone, so OR IGNORE drops the repeat. The sequence continues the run's highest one: after 7
  // comes 8, and a run without events starts at 1.
  if (Status s = run_with_texts(
          c,
          "INSERT OR IGNORE INTO chat_run_events (id, run_id, sequence, event_type, "
          "payload_json, occurred_at) SELECT 'chat-stale-reconciliation-' || r.run_id, "
          "r.run_id, COALESCE((SELECT MAX(sequence) FROM chat_run_events x WHERE x.run_id = "
          "r.run_id), 0) + 1, 'run.reconciled', "
          "'{\"schemaVersion\":1,\"reasonCode\":\"stale_in_progress_reconciled\",\"state\":"
          "\"error\"}', COALESCE(r.finished_at, ?1) FROM chat_runs r WHERE r.error_code = "
          "'stale_in_progress_reconciled'",
          {now});
      !s) {
    return fail("记录陈旧 Chat run reconciliation 失败: {}", s.error());
  }
  return ok();
}

}  // namespace nuvra::domain::chat_store
