// Chat history repair.
#include "domain/chat_store/history_repair.h"

#include <sqlite3.h>

#include <mutex>
#include <set>
#include <string>

#include "domain/chat_store/restart_recovery.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::Connection;
using storage::Transaction;

namespace {

constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::chat_store::queries_repair";

// Same scope: project, role and the project's tenant and company, NULL-safe.
constexpr std::string_view kTargetThread =
    "(SELECT target.thread_id FROM chat_threads target WHERE target.source_session_key = "
    "trim(json_extract(m.metadata_json, '$.nuvra.threadId')) AND target.thread_id <> "
    "m.thread_id LIMIT 1)";

Status step(Connection& c, std::string_view sql, std::string_view label) {
  if (Status s = c.exec(sql); !s) return fail("{}{}", label, s.error());
  return ok();
}

std::mutex g_mutex;
std::set<std::string> g_repaired;

}  // namespace

Status repair_chat_history(Connection& c) {
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("启动 Chat 历史修复事务失败: {}", tx.error());
  {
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
    if (prepared->column_int64(0) != 0) return fail(std::string(kCrossScopeRefusal));
  }
  NUVRA_TRY(step(c,
                 fmt::format("UPDATE chat_messages AS m SET thread_id = {} WHERE "
                             "json_valid(m.metadata_json) AND {} IS NOT NULL",
                             kTargetThread, kTargetThread),
                 "修复 chat_messages 会话归属失败: "));
  NUVRA_TRY(step(c,
                 "UPDATE chat_runs SET thread_id = (SELECT m.thread_id FROM chat_messages m "
                 "WHERE m.message_id = chat_runs.assistant_message_id) WHERE EXISTS (SELECT 1 "
                 "FROM chat_messages m WHERE m.message_id = chat_runs.assistant_message_id AND "
                 "m.thread_id <> chat_runs.thread_id)",
                 "修复 chat_runs 会话归属失败: "));
  NUVRA_TRY(step(c,
                 "UPDATE chat_messages SET run_id = NULL, metadata_json = CASE WHEN "
                 "json_valid(metadata_json) THEN json_remove(metadata_json, '$.nuvra.turnId') "
                 "ELSE metadata_json END WHERE role = 'user' AND run_id IS NOT NULL AND EXISTS "
                 "(SELECT 1 FROM chat_runs r WHERE r.run_id = chat_messages.run_id AND "
                 "r.thread_id <> chat_messages.thread_id)",
                 "解除 chat_messages 跨会话 Run 绑定失败: "));
  // Completed answers whose body only reached the stream.
  const std::string now = now_rfc3339();
  {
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
  NUVRA_TRY(step(c,
                 "UPDATE chat_messages SET updated_at = COALESCE((SELECT COALESCE(r.finished_at, "
                 "r.started_at) FROM chat_runs r WHERE r.run_id = chat_messages.run_id), "
                 "updated_at) WHERE json_valid(metadata_json) AND json_extract(metadata_json, "
                 "'$.nuvra.reconciliation.reasonCode') = 'completed_message_rebuilt_from_stream'",
                 "恢复 stream 修复消息的历史时间失败: "));
  if (Status s = repair_interrupted_replies(c); !s) {
    log::log(log::Level::kWarn, kLogTarget, "[Chat] interrupted reply repair failed: {}",
             s.error().text());
  }
  NUVRA_TRY(step(c,
                 "UPDATE chat_threads SET last_message_at = (SELECT MAX(m.updated_at) FROM "
                 "chat_messages m WHERE m.thread_id = chat_threads.thread_id) WHERE EXISTS "
                 "(SELECT 1 FROM chat_messages m WHERE m.thread_id = chat_threads.thread_id)",
                 "修复 chat_threads 最后消息时间失败: "));
  if (Status s = tx->commit(); !s) return fail("提交 Chat 历史修复事务失败: {}", s.error());
  return ok();
}

Status repair_chat_history_once(Connection& c) {
  const char* file = sqlite3_db_filename(c.handle(), "main");
  const std::string key(trim(file ? std::string_view(file) : std::string_view()));
  if (key.empty()) return repair_chat_history(c);
  {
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

}  // namespace nuvra::domain::chat_store
