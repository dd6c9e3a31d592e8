// Chat thread rows and their project binding.
#include "domain/chat_store/threads.h"

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/session_projection.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::Connection;
using storage::Statement;
using storage::StepResult;

namespace {

// The where text is pasted into the SQL, so it must be a fixed string from the callers below with
// ?1 as its only parameter. The value itself is bound.
Result<std::optional<ChatThreadRecord>> read_one_thread(Connection& c, std::string_view where,
                                                        std::string_view value) {
  // The inner function lets a failure at any step, from prepare to reading the row, leave through
  // one place that adds the same prefix.
  auto read = [&]() -> Result<std::optional<ChatThreadRecord>> {
    NUVRA_TRY_LET(Statement s, c.prepare(fmt::format("SELECT {} FROM chat_threads WHERE {}",
                                                     thread_rows().select_list(), where)));
    NUVRA_TRY(s.bind_text(1, value));
    NUVRA_TRY_LET(StepResult r, s.step());
    // No match is an empty optional, not an error, so callers must check both levels.
    if (r != StepResult::kRow) return std::optional<ChatThreadRecord>();
    NUVRA_TRY_LET(ChatThreadRecord t, read_chat_thread_row(s));
    return std::optional<ChatThreadRecord>(std::move(t));
  };
  auto thread = read();
  if (!thread) return fail("读取 chat_threads 失败: {}", thread.error());
  return thread;
}

}  // namespace

Result<std::optional<ChatThreadRecord>> query_chat_thread_snapshot(Connection& c,
                                                                   std::string_view thread_id) {
  return read_one_thread(c, "thread_id = ?1", thread_id);
}

Result<std::optional<ChatThreadRecord>> find_chat_thread_by_session_key(
    Connection& c, std::string_view session_key) {
  // Several threads may share a session key; the one updated last wins and archived ones do not
  // count. datetime() converts offsets to UTC before comparing, so 03:04:05+02:00 sorts as
  // 01:04:05.
  return read_one_thread(c,
                         "source_session_key = ?1 AND status <> 'archived' ORDER BY "
                         "datetime(updated_at) DESC LIMIT 1",
                         session_key);
}

// Inserts or updates the row by thread_id, reads it back, hands it to the session projection and
// returns it as stored. Required texts are trimmed first, so a blank one counts as empty and stops
// the call before anything is written.
Result<ChatThreadRecord> upsert_chat_thread_row(Connection& c, const UpsertChatThreadInput& input) {
  const std::string thread_id(trim(input.thread_id));
  const std::string session_key(trim(input.source_session_key));
  const std::string source(trim(input.source));
  const std::string title(trim(input.title));
  if (thread_id.empty()) return fail("chat thread_id 不能为空");
  if (session_key.empty()) return fail("chat source_session_key 不能为空");
  if (source.empty()) return fail("chat source 不能为空");
  if (title.empty()) return fail("chat title 不能为空");
  boost::json::value metadata = boost::json::object();
  // Absent metadata and a JSON null both end up as an empty object.
  if (input.metadata_json && !input.metadata_json->is_null()) metadata = *input.metadata_json;
  // The store owns codeWorktree; the caller's copy is dropped and the stored one kept.
  if (auto* o = metadata.if_object()) o->erase("codeWorktree");
  const std::string metadata_text = chat_store_json_text(metadata);
  const std::string now = now_rfc3339();
  auto write = [&]() -> Status {
    // On a conflict the new values replace the old ones, with three exceptions. created_at is not
    // in the update list and stays. last_message_at keeps its old value when the new one is NULL.
    // A stored codeWorktree object is carried into the new metadata if that is an object:
    // {"a":1,"codeWorktree":{"p":1}} updated with {"b":2} becomes {"b":2,"codeWorktree":{"p":1}}.
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("INSERT INTO chat_threads (thread_id, schema_version, source_session_key, "
                  "source, title, label, pinned, role_id, project_id, runtime_family, "
                  "runtime_backend, status, last_message_at, metadata_json, created_at, "
                  "updated_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                  "?13, ?14, ?14) ON CONFLICT(thread_id) DO UPDATE SET "
                  "source_session_key = excluded.source_session_key, source = excluded.source, "
                  "title = excluded.title, label = excluded.label, pinned = excluded.pinned, "
                  "role_id = excluded.role_id, project_id = excluded.project_id, "
                  "runtime_family = excluded.runtime_family, "
                  "runtime_backend = excluded.runtime_backend, status = excluded.status, "
                  "last_message_at = COALESCE(excluded.last_message_at, "
                  "chat_threads.last_message_at), "
                  "metadata_json = CASE WHEN json_valid(chat_threads.metadata_json) AND "
                  "json_valid(excluded.metadata_json) AND json_type(chat_threads.metadata_json, "
                  "'$.codeWorktree') = 'object' AND json_type(excluded.metadata_json) = 'object' "
                  "THEN json_set(excluded.metadata_json, '$.codeWorktree', "
                  "json_extract(chat_threads.metadata_json, '$.codeWorktree')) ELSE "
                  "excluded.metadata_json END, updated_at = excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, thread_id));
    NUVRA_TRY(s.bind_text(2, session_key));
    NUVRA_TRY(s.bind_text(3, source));
    NUVRA_TRY(s.bind_text(4, title));
    NUVRA_TRY(storage::bind_optional_text(s, 5, trimmed_non_blank_owned(input.label)));
    NUVRA_TRY(s.bind_int64(6, input.pinned ? 1 : 0));
    NUVRA_TRY(storage::bind_optional_text(s, 7, trimmed_non_blank_owned(input.role_id)));
    NUVRA_TRY(storage::bind_optional_text(s, 8, trimmed_non_blank_owned(input.project_id)));
    NUVRA_TRY(storage::bind_optional_text(s, 9, trimmed_non_blank_owned(input.runtime_family)));
    NUVRA_TRY(storage::bind_optional_text(s, 10, trimmed_non_blank_owned(input.runtime_backend)));
    NUVRA_TRY(s.bind_text(11, trim(input.status)));
    NUVRA_TRY(storage::bind_optional_text(s, 12, trimmed_non_blank_owned(input.last_message_at)));
    NUVRA_TRY(s.bind_text(13, metadata_text));
    // Parameter 14 is used twice in the insert, so a new row starts with equal created_at and
    // updated_at.
    NUVRA_TRY(s.bind_text(14, now));
    return s.run();
  };
  if (Status s = write(); !s) return fail("写入 chat_threads 失败: {}", s.error());
  // The row can differ from the input, as with a kept codeWorktree or last_message_at, so the
  // projection and the caller get what was really stored.
  NUVRA_TRY_LET(auto stored, query_chat_thread_snapshot(c, thread_id));
  if (!stored) return fail("写入 chat_threads 后未找到记录");
  // Runs after the row is written, and its error is returned as it is. This function opens no
  // transaction itself, so a caller that needs the row and its projection to succeed together must
  // hold one.
  NUVRA_TRY(project_chat_session(c, *stored));
  return std::move(*stored);
}

// Sets the project only while the thread has no run. The check and the write are one UPDATE, so no
// run can be added between them.
Status bind_chat_thread_project(Connection& c, std::string_view thread_id,
                                std::string_view project_id) {
  auto bind = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE chat_threads SET project_id=?1 WHERE thread_id=?2 AND NOT "
                            "EXISTS (SELECT 1 FROM chat_runs WHERE thread_id=?2)"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, thread_id));
    NUVRA_TRY(s.run());
    // SQLite counts a matched row even if its value stays the same, so binding the same project
    // again before the first run still reports 1.
    return c.changes();
  };
  auto changed = bind();
  if (!changed) return fail("Chat project admission failed");
  // No row changed means that the thread has a run or does not exist; both give this one error.
  if (*changed != 1) return fail("chat_project_binding_requires_new_session");
  return ok();
}

}  // namespace nuvra::domain::chat_store
