// Chat history repair.
#include "domain/chat_store/history_repair.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/restart_recovery.h"
#include "domain/chat_store/stale_reconciliation.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::Connection;
using storage::Transaction;

namespace {

// Brings stored chat history back into a consistent state inside one immediate transaction. The
// steps build on each other: messages move to the thread their metadata names, runs follow their
// answers, user messages still tied to a run elsewhere are unbound, missing run owners are filled
// in, empty answers are rebuilt from stream deltas, and thread times are recomputed last. An error
// in nearly every step returns before the commit; only the interrupted reply repair is logged and
// passed over. A process-wide set of database paths, guarded by a mutex, lets the guarded entry
// point skip files already handled.
constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::chat_store::queries_repair";

// Same scope: project, role and the project's tenant and company, NULL-safe.
constexpr std::string_view kTargetThread =
    "(SELECT target.thread_id FROM chat_threads target WHERE target.source_session_key = "
    "trim(json_extract(m.metadata_json, '$.nuvra.threadId')) AND target.thread_id <> "
    "m.thread_id LIMIT 1)";

// For statements without parameters; the label goes in front of the SQLite error so that the
// caller can tell which repair step failed.
Status step(Connection& c, std::string_view sql, std::string_view label) {
  if (Status s = c.exec(sql); !s) return fail("{}{}", label, s.error());
  return ok();
}

// Assistant answers that name a run no chat_runs row holds and that ended, or stopped moving
// before the cutoff; ?1 is the cutoff.
constexpr std::string_view kOwnerlessAnswer =
    "m.role = 'assistant' AND trim(COALESCE(m.run_id, '')) <> '' AND NOT EXISTS (SELECT 1 "
    "FROM chat_runs r WHERE r.run_id = m.run_id) AND EXISTS (SELECT 1 FROM chat_threads t "
    "WHERE t.thread_id = m.thread_id) AND (m.status IN ('complete', 'blocked', 'cancelled', "
    "'failed', 'error', 'interrupted') OR (m.status IN ('in_progress', 'streaming') AND "
    "datetime(m.updated_at) < datetime(?1)))";

// Stored as the execution's error_summary and the run's error_message, and only where the answer
// did not end as complete, blocked or cancelled; those three leave both columns NULL.
constexpr std::string_view kRepairedError =
    "Nuvra repaired a historical assistant turn whose durable Chat run owner was missing.";

// Binds first to ?1 and second to ?2, so the order of the arguments has to follow the numbering in
// the SQL text.
Status run_two(Connection& c, std::string_view sql, std::string_view first, std::string_view second,
               std::string_view label) {
  if (Status s = run_with_texts(c, sql, {first, second}); !s) {
    return fail("{}{}", label, s.error());
  }
  return ok();
}

Status run_one(Connection& c, std::string_view sql, std::string_view first,
               std::string_view label) {
  if (Status s = run_with_texts(c, sql, {first}); !s) return fail("{}{}", label, s.error());
  return ok();
}

// Expects a query whose first column is an integer, as COUNT(*) gives. A missing value counts as
// 0, which the callers read as nothing wrong.
Result<std::int64_t> count(Connection& c, std::string_view sql, std::string_view label) {
  auto value = query_text(c, sql, {});
  if (!value) return fail("{}{}", label, value.error());
  return *value ? std::stoll(**value) : 0;
}

// Answers of old turns that never got a chat run: an execution owner first, then the run
// linked to it, both in the state the answer ended in; unfinished ones end as errors.
Status backfill_missing_run_owners(Connection& c, std::string_view repaired_at,
                                   std::string_view cutoff) {
  // The execution must come before the chat run for two reasons: the run insert looks up its id,
  // and kOwnerlessAnswer stops matching once a chat_runs row exists. The id is derived from the
  // run, so run-stuck gets chat-execution-repaired-run-stuck and is its own root. An answer in
  // 'error', 'interrupted' or stale 'streaming' maps to 'failed'. The cutoff is ?1 and the error
  // text ?2; doubled braces are literal JSON braces for fmt.
  NUVRA_TRY(run_two(
      c,
      fmt::format(
          "INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, "
          "tenant_id, company_id, project_id, role_id, state, terminal_verdict, "
          "execution_policy_json, context_json, error_code, error_summary, created_at, "
          "started_at, updated_at, finished_at) SELECT 'chat-execution-repaired-' || m.run_id, "
          "'chat', 'chat_run', m.run_id, 'chat-execution-repaired-' || m.run_id, p.tenant_id, "
          "p.company_id, t.project_id, t.role_id, {0}, {0}, "
          "'{{\"authority\":\"domain_projection\",\"source\":\"chat_run_owner_repair\"}}', "
          "'{{\"backfill\":\"missing_chat_run_owner\"}}', CASE WHEN {0} = 'failed' THEN "
          "'missing_chat_run_owner_repaired' END, CASE WHEN {0} = 'failed' THEN ?2 END, "
          "m.created_at, m.created_at, m.updated_at, m.updated_at FROM chat_messages m JOIN "
          "chat_threads t ON t.thread_id = m.thread_id LEFT JOIN projects p ON p.id = "
          "t.project_id WHERE {1}",
          "CASE m.status WHEN 'complete' THEN 'completed' WHEN 'blocked' THEN 'blocked' WHEN "
          "'cancelled' THEN 'cancelled' ELSE 'failed' END",
          kOwnerlessAnswer),
      cutoff, kRepairedError, "先创建缺失 Chat execution owner 失败: "));
  {
    // LIKE ignores ASCII case in SQLite, so a source of HandOff-panel gives origin 'handoff' and
    // Unit-TEST gives 'test' for both origin and environment. The first matching CASE branch wins,
    // which puts dogfood ahead of handoff and test. A blank runtime family or backend on the
    // thread falls back to the message's source. The last column links whichever chat execution
    // already owns the run, which may be one that existed before this repair.
    const std::string sql = fmt::format(
        "INSERT OR IGNORE INTO chat_runs (run_id, thread_id, assistant_message_id, source, "
        "runtime_family, runtime_backend, origin, environment, state, started_at, finished_at, "
        "abort_reason, error_code, error_message, metrics_json, transport_meta_json, "
        "execution_run_id) SELECT m.run_id, m.thread_id, m.message_id, m.source, CASE WHEN "
        "trim(COALESCE(t.runtime_family, '')) <> '' THEN t.runtime_family ELSE m.source END, "
        "CASE WHEN trim(COALESCE(t.runtime_backend, '')) <> '' THEN t.runtime_backend ELSE "
        "m.source END, CASE WHEN m.thread_id LIKE 'desktop-dogfood-%' OR m.run_id LIKE "
        "'desktop-dogfood-%' OR m.source LIKE '%dogfood%' THEN 'desktop_dogfood' WHEN m.source "
        "LIKE '%handoff%' THEN 'handoff' WHEN m.source LIKE '%test%' OR m.source LIKE "
        "'%fixture%' THEN 'test' ELSE 'user' END, CASE WHEN m.source LIKE '%test%' OR m.source "
        "LIKE '%fixture%' THEN 'test' ELSE 'desktop' END, CASE WHEN m.status IN ('complete', "
        "'blocked', 'cancelled') THEN m.status ELSE 'error' END, m.created_at, m.updated_at, "
        "CASE WHEN m.status = 'cancelled' THEN 'legacy_cancelled_run_repaired' END, CASE WHEN "
        "m.status IN ('complete', 'blocked', 'cancelled') THEN NULL ELSE "
        "'missing_chat_run_owner_repaired' END, CASE WHEN m.status IN ('complete', 'blocked', "
        "'cancelled') THEN NULL ELSE ?3 END, NULL, json_object('nuvra', "
        "json_object('reconciliation', json_object('reasonCode', 'missing_chat_run_owner', "
        "'repairedAt', ?2))), (SELECT e.id FROM execution_runs e WHERE e.kind = 'chat' AND "
        "e.owner_kind = 'chat_run' AND e.owner_id = m.run_id LIMIT 1) FROM chat_messages m "
        "JOIN chat_threads t ON t.thread_id = m.thread_id WHERE {}",
        kOwnerlessAnswer);
    // Here ?1 is the cutoff, ?2 the repair time and ?3 the error text; the numbering differs from
    // the execution insert above, where ?2 is the error text.
    if (Status s = run_with_texts(c, sql, {cutoff, repaired_at, kRepairedError}); !s) {
      return fail("修复缺失 chat_runs owner 失败: {}", s.error());
    }
  }
  // Checks the link from the execution side: each execution carrying the backfill marker needs a
  // chat run that names it in execution_run_id. A single one without it stops the repair. The
  // json_valid test is there because json_extract raises an error on malformed JSON.
  NUVRA_TRY_LET(std::int64_t unlinked,
                count(c,
                      "SELECT COUNT(*) FROM execution_runs e WHERE e.kind = 'chat' AND "
                      "e.owner_kind = 'chat_run' AND json_valid(e.context_json) AND "
                      "json_extract(e.context_json, '$.backfill') = 'missing_chat_run_owner' AND "
                      "NOT EXISTS (SELECT 1 FROM chat_runs r WHERE r.run_id = e.owner_id AND "
                      "r.execution_run_id = e.id)",
                      "校验缺失 Chat owner 修复失败: "));
  if (unlinked > 0) return fail("缺失 Chat owner 修复未形成 exact ledger/domain link");
  // Only answers still marked as running become 'interrupted'; one that ended as 'failed' keeps
  // its status although its run has the same error code. Metadata that is not valid JSON is
  // replaced by an empty object first, since json_set could not work on it. The statement leaves
  // updated_at alone.
  NUVRA_TRY(
      run_one(c,
              "UPDATE chat_messages SET status = 'interrupted', metadata_json = json_set(CASE WHEN "
              "json_valid(metadata_json) THEN metadata_json ELSE '{}' END, "
              "'$.nuvra.reconciliation.reasonCode', 'missing_chat_run_owner', "
              "'$.nuvra.reconciliation.repairedAt', ?1) WHERE role = 'assistant' AND status IN "
              "('in_progress', 'streaming') AND run_id IN (SELECT run_id FROM chat_runs WHERE "
              "error_code = 'missing_chat_run_owner_repaired')",
              repaired_at, "修复缺失 owner 的 assistant 状态失败: "));
  // Selects runs by the marker that the insert above writes into transport_meta_json. It also
  // finds runs repaired by an earlier pass, so the two statements below must tolerate seeing them
  // again.
  constexpr std::string_view kOwnerMarked =
      "json_valid(r.transport_meta_json) AND json_extract(r.transport_meta_json, "
      "'$.nuvra.reconciliation.reasonCode') = 'missing_chat_run_owner'";
  // Catches a run linked to an older execution whose state disagrees with the answer. For example,
  // a 'complete' run expects 'completed', so an execution still 'running' is counted and the
  // repair fails. The CASE has to stay in step with the state mapping used for the execution
  // insert.
  NUVRA_TRY_LET(std::int64_t mismatched,
                count(c,
                      fmt::format("SELECT COUNT(*) FROM chat_runs r JOIN execution_runs e ON "
                                  "e.id = r.execution_run_id WHERE {} AND e.state <> CASE "
                                  "r.state WHEN 'complete' THEN 'completed' WHEN 'blocked' THEN "
                                  "'blocked' WHEN 'cancelled' THEN 'cancelled' ELSE 'failed' END",
                                  kOwnerMarked),
                      "校验修复后的 Chat execution 终态失败: "));
  if (mismatched > 0) {
    return fail("missing Chat owner repair found an incompatible existing execution lifecycle");
  }
  // The fixed id per run makes a second pass hit the existing row, and OR IGNORE then adds
  // nothing. The sequence continues after the run's highest one, or starts at 1 when it has no
  // events. The event is dated by the run's own end or start, not by the time of the repair.
  if (Status s = c.exec(fmt::format(
          "INSERT OR IGNORE INTO chat_run_events (id, run_id, sequence, event_type, "
          "payload_json, occurred_at) SELECT 'chat-run-owner-repair-' || r.run_id, r.run_id, "
          "COALESCE((SELECT MAX(x.sequence) FROM chat_run_events x WHERE x.run_id = r.run_id), "
          "0) + 1, 'run.reconciled', json_object('schemaVersion', 1, 'reasonCode', "
          "'missing_chat_run_owner', 'state', r.state), COALESCE(r.finished_at, r.started_at) "
          "FROM chat_runs r WHERE {}",
          kOwnerMarked));
      !s) {
    return fail("记录 Chat run owner 修复事件失败: {}", s.error());
  }
  return ok();
}

// Guards g_repaired, which calls on different connections share.
std::mutex g_mutex;
// Trimmed paths of the main database files that were repaired, or refused for scope, in this
// process.
std::set<std::string> g_repaired;

}  // namespace

// The caller must not be inside a transaction. The write lock is taken up front, so the scope
// check and the updates that rely on it see the same data. Each early return leaves without
// committing.
Status repair_chat_history(Connection& c) {
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("启动 Chat 历史修复事务失败: {}", tx.error());
  {
    // Runs before any update, and one message whose target lies in another scope refuses the whole
    // repair. IS treats two NULLs as equal, so two threads without a project or role still count
    // as the same scope. The LEFT JOINs keep threads whose project row is missing in the check
    // instead of dropping them.
    auto prepared = c.prepare(fmt::format(
        "SELECT EXISTS(SELECT 1 FROM chat_messages m JOIN chat_threads source ON "
        "source.thread_id = m.thread_id JOIN chat_threads target ON target.thread_id = {} "
        "LEFT JOIN projects sp ON sp.id = source.project_id LEFT JOIN projects tp ON tp.id = "
        "target.project_id WHERE json_valid(m.metadata_json) AND NOT (source.project_id IS "
        "target.project_id AND source.role_id IS target.role_id AND sp.tenant_id IS "
        "tp.tenant_id AND sp.company_id IS tp.company_id))",
        kTargetThread));
    if (!prepared) return fail("校验 Chat 历史修复 scope 失败: {}", prepared.error());
    auto r = prepared->step();
    if (!r) return fail("校验 Chat 历史修复 scope 失败: {}", r.error());
    // Returned without a label because repair_chat_history_once recognises this refusal by
    // comparing the complete text.
    if (prepared->column_int64(0) != 0) return fail(std::string(kCrossScopeRefusal));
  }
  // kTargetThread leaves out the message's own thread, so it is NULL both for a message already in
  // place and for one whose session key matches no thread. The second use filters those out;
  // without it their thread_id would be set to NULL.
  NUVRA_TRY(step(c,
                 fmt::format("UPDATE chat_messages AS m SET thread_id = {} WHERE "
                             "json_valid(m.metadata_json) AND {} IS NOT NULL",
                             kTargetThread, kTargetThread),
                 "修复 chat_messages 会话归属失败: "));
  // Needs the messages to have moved already: the run takes the thread its answer has now.
  NUVRA_TRY(step(c,
                 "UPDATE chat_runs SET thread_id = (SELECT m.thread_id FROM chat_messages m "
                 "WHERE m.message_id = chat_runs.assistant_message_id) WHERE EXISTS (SELECT 1 "
                 "FROM chat_messages m WHERE m.message_id = chat_runs.assistant_message_id AND "
                 "m.thread_id <> chat_runs.thread_id)",
                 "修复 chat_runs 会话归属失败: "));
  // Has to follow the run move. Suppose a question and its answer both went from thread a to b:
  // before the previous step the run would still be in a, and the question would lose a valid
  // binding. The turnId in the metadata goes together with run_id so that the two do not
  // contradict each other.
  NUVRA_TRY(step(c,
                 "UPDATE chat_messages SET run_id = NULL, metadata_json = CASE WHEN "
                 "json_valid(metadata_json) THEN json_remove(metadata_json, '$.nuvra.turnId') "
                 "ELSE metadata_json END WHERE role = 'user' AND run_id IS NOT NULL AND EXISTS "
                 "(SELECT 1 FROM chat_runs r WHERE r.run_id = chat_messages.run_id AND "
                 "r.thread_id <> chat_messages.thread_id)",
                 "解除 chat_messages 跨会话 Run 绑定失败: "));
  // Both texts come from one clock reading. The cutoff is 900 seconds back, so an unfinished
  // answer last updated 10 minutes ago is left alone and one from 20 minutes ago is repaired.
  const Timestamp repair_time = nuvra::now();
  const std::string repaired_at = format_rfc3339(repair_time);
  const std::string cutoff = format_rfc3339(repair_time - std::chrono::seconds(900));
  NUVRA_TRY(backfill_missing_run_owners(c, repaired_at, cutoff));
  NUVRA_TRY(reconcile_stale_chat_runs(c));
  // Completed answers whose body only reached the stream.
  const std::string now = now_rfc3339();
  {
    // Joins the non-empty deltas in sequence order: "one ", "" and "three" become the single text
    // part "one three". An event belongs to the answer if either its message id or its turn id
    // matches. The closing EXISTS repeats the delta filter, so an answer without any streamed text
    // keeps '[]' and does not receive a null text.
    auto prepared = c.prepare(
        "UPDATE chat_messages AS m SET parts_json = json_array(json_object('text', (SELECT "
        "group_concat(d, '') FROM (SELECT json_extract(e.payload_json, "
        "'$.delta') AS d FROM chat_v2_stream_events e WHERE e.event_type = 'message_delta' AND "
        "json_valid(e.payload_json) AND COALESCE(json_extract(e.payload_json, '$.delta'), '') "
        "<> '' AND (e.message_id = m.message_id OR e.turn_id = m.run_id) ORDER BY "
        "e.sequence)), 'type', 'text')), metadata_json = json_set(CASE WHEN "
        "json_valid(m.metadata_json) THEN "
        "m.metadata_json ELSE '{}' END, '$.nuvra.reconciliation.reasonCode', "
        "'completed_message_rebuilt_from_stream', '$.nuvra.reconciliation.repairedAt', ?1) "
        "WHERE m.role = 'assistant' AND m.status = 'complete' AND m.parts_json = '[]' AND "
        "EXISTS (SELECT 1 FROM chat_v2_stream_events e WHERE e.event_type = 'message_delta' "
        "AND json_valid(e.payload_json) AND COALESCE(json_extract(e.payload_json, '$.delta'), "
        "'') <> '' AND (e.message_id = m.message_id OR e.turn_id = m.run_id))");
    if (!prepared) return fail("从 stream ledger 修复空 assistant 正文失败: {}", prepared.error());
    NUVRA_TRY(prepared->bind_text(1, now));
    if (Status s = prepared->run(); !s) {
      return fail("从 stream ledger 修复空 assistant 正文失败: {}", s.error());
    }
  }
  // Dates rebuilt answers by the end of their run, else its start, else the time they already
  // have. It must precede the last_message_at step, which reads these values.
  NUVRA_TRY(step(c,
                 "UPDATE chat_messages SET updated_at = COALESCE((SELECT COALESCE(r.finished_at, "
                 "r.started_at) FROM chat_runs r WHERE r.run_id = chat_messages.run_id), "
                 "updated_at) WHERE json_valid(metadata_json) AND json_extract(metadata_json, "
                 "'$.nuvra.reconciliation.reasonCode') = 'completed_message_rebuilt_from_stream'",
                 "恢复 stream 修复消息的历史时间失败: "));
  // The one step whose failure does not end the repair: it is logged, and the work of the other
  // steps still goes on to the commit.
  if (Status s = repair_interrupted_replies(c); !s) {
    log::log(log::Level::kWarn, kLogTarget, "[Chat] interrupted reply repair failed: {}",
             s.error().text());
  }
  // Comes last because it depends on both the final thread and the final updated_at of the
  // messages. The EXISTS test keeps the old value for a thread without messages, where MAX would
  // give NULL.
  NUVRA_TRY(step(c,
                 "UPDATE chat_threads SET last_message_at = (SELECT MAX(m.updated_at) FROM "
                 "chat_messages m WHERE m.thread_id = chat_threads.thread_id) WHERE EXISTS "
                 "(SELECT 1 FROM chat_messages m WHERE m.thread_id = chat_threads.thread_id)",
                 "修复 chat_threads 最后消息时间失败: "));
  if (Status s = tx->commit(); !s) return fail("提交 Chat 历史修复事务失败: {}", s.error());
  return ok();
}

// Remembers a file after success and also after a scope refusal, which would otherwise recur on
// each call. Any other error is returned and not remembered, so the next call tries again.
Status repair_chat_history_once(Connection& c) {
  // SQLite gives no file name for an in-memory or temporary database. The key is then empty, and
  // such a database is repaired on each call, because an empty key could not tell two of them
  // apart.
  const char* file = sqlite3_db_filename(c.handle(), "main");
  const std::string key(trim(file ? std::string_view(file) : std::string_view()));
  if (key.empty()) return repair_chat_history(c);
  {
    // The lock covers only the lookup and is released before the repair, so a long repair of one
    // file does not hold up calls for another.
    std::lock_guard lock(g_mutex);
    if (g_repaired.contains(key)) return ok();
  }
  if (Status s = repair_chat_history(c); !s) {
    if (s.error().text() != kCrossScopeRefusal) return s;
    log::log(log::Level::kWarn, kLogTarget,
             "[Chat] history repair left a cross-scope message in place; chats load without it "
             "moving");
  }
  std::lock_guard lock(g_mutex);
  g_repaired.insert(key);
  return ok();
}

// Only empties the set; the repair itself runs again at the next repair_chat_history_once for each
// file.
void clear_history_repair_memo() {
  std::lock_guard lock(g_mutex);
  g_repaired.clear();
}

}  // namespace nuvra::domain::chat_store
