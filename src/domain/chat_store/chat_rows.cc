// Row helpers of the chat store.
#include "domain/chat_store/chat_rows.h"

#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {

using storage::Statement;
using storage::StepResult;

Status bind_optional(Statement& s, int index, const std::optional<std::string>& value) {
  return value ? s.bind_text(index, *value) : s.bind_null(index);
}

std::optional<std::string> column_optional_text(const Statement& s, int index) {
  if (s.column_is_null(index)) return std::nullopt;
  return s.column_text(index);
}

Result<std::optional<boost::json::value>> column_optional_json(const Statement& s, int index) {
  if (s.column_is_null(index)) return std::optional<boost::json::value>();
  NUVRA_TRY_LET(auto value, json::parse(s.column_text(index)));
  return std::optional<boost::json::value>(std::move(value));
}

Result<boost::json::value> column_json(const Statement& s, int index) {
  return json::parse(s.column_text(index));
}

Status run_with_texts(storage::Connection& c, std::string_view sql,
                      std::initializer_list<std::optional<std::string_view>> values) {
  NUVRA_TRY_LET(Statement s, c.prepare(sql));
  int n = 1;
  for (const auto& v : values) {
    NUVRA_TRY(v ? s.bind_text(n, *v) : s.bind_null(n));
    ++n;
  }
  return s.run();
}

Result<std::optional<std::string>> query_text(storage::Connection& c, std::string_view sql,
                                              std::initializer_list<std::string_view> values) {
  NUVRA_TRY_LET(Statement s, c.prepare(sql));
  int n = 1;
  for (std::string_view v : values) NUVRA_TRY(s.bind_text(n++, v));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow || s.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

const std::string_view kThreadColumns =
    "schema_version, thread_id, source_session_key, source, title, label, pinned, role_id, "
    "project_id, runtime_family, runtime_backend, status, last_message_at, created_at, "
    "updated_at, metadata_json";

Result<ChatThreadRecord> read_thread_row(const Statement& s) {
  ChatThreadRecord t;
  t.schema_version = s.column_int64(0);
  t.thread_id = s.column_text(1);
  t.source_session_key = s.column_text(2);
  t.source = s.column_text(3);
  t.title = s.column_text(4);
  t.label = column_optional_text(s, 5);
  t.pinned = s.column_int64(6) != 0;
  t.role_id = column_optional_text(s, 7);
  t.project_id = column_optional_text(s, 8);
  t.runtime_family = column_optional_text(s, 9);
  t.runtime_backend = column_optional_text(s, 10);
  t.status = s.column_text(11);
  t.last_message_at = column_optional_text(s, 12);
  t.created_at = s.column_text(13);
  t.updated_at = s.column_text(14);
  NUVRA_TRY_ASSIGN(t.metadata_json, column_json(s, 15));
  return t;
}

const std::string_view kMessageColumns =
    "message_id, thread_id, run_id, role, source, source_message_id, status, protocol_version, "
    "schema_version, parts_json, attachments_json, metadata_json, created_at, updated_at";

Result<ChatMessageRecord> read_message_row(const Statement& s) {
  ChatMessageRecord m;
  m.message_id = s.column_text(0);
  m.thread_id = s.column_text(1);
  m.run_id = column_optional_text(s, 2);
  m.role = s.column_text(3);
  m.source = s.column_text(4);
  m.source_message_id = column_optional_text(s, 5);
  m.status = s.column_text(6);
  m.protocol_version = s.column_int64(7);
  m.message_schema_version = s.column_int64(8);
  NUVRA_TRY_ASSIGN(m.parts_json, column_json(s, 9));
  NUVRA_TRY_ASSIGN(m.attachments_json, column_optional_json(s, 10));
  NUVRA_TRY_ASSIGN(m.metadata_json, column_json(s, 11));
  m.created_at = s.column_text(12);
  m.updated_at = s.column_text(13);
  return m;
}

const std::string_view kRunSelect =
    "SELECT r.run_id, r.thread_id, r.assistant_message_id, r.source, r.runtime_family, "
    "r.runtime_backend, r.origin, r.environment, "
    "CASE WHEN e.id IS NULL THEN r.state "
    "WHEN e.state IN ('created', 'queued') THEN 'queued' "
    "WHEN e.state IN ('claimed', 'running', 'waiting_approval', 'waiting_retry', 'paused', "
    "'reconcile_required') THEN 'in_progress' "
    "WHEN e.state = 'completed' THEN 'complete' WHEN e.state = 'blocked' THEN 'blocked' "
    "WHEN e.state IN ('failed', 'expired') THEN 'error' "
    "WHEN e.state = 'cancelled' THEN 'cancelled' ELSE r.state END, "
    "COALESCE(e.started_at, r.started_at), "
    "CASE WHEN e.id IS NULL THEN r.finished_at ELSE COALESCE(e.finished_at, r.finished_at) END, "
    "r.abort_reason, COALESCE(e.error_code, r.error_code), "
    "COALESCE(e.error_summary, r.error_message), r.metrics_json, r.transport_meta_json "
    "FROM chat_runs r LEFT JOIN execution_runs e ON e.id = r.execution_run_id AND "
    "e.kind = 'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = r.run_id ";

Result<ChatRunRecord> read_run_row(const Statement& s) {
  ChatRunRecord r;
  r.run_id = s.column_text(0);
  r.thread_id = s.column_text(1);
  r.assistant_message_id = column_optional_text(s, 2);
  r.source = s.column_text(3);
  r.runtime_family = s.column_text(4);
  r.runtime_backend = s.column_text(5);
  r.origin = s.column_text(6);
  r.environment = s.column_text(7);
  r.state = s.column_text(8);
  r.started_at = s.column_text(9);
  r.finished_at = column_optional_text(s, 10);
  r.abort_reason = column_optional_text(s, 11);
  r.error_code = column_optional_text(s, 12);
  r.error_message = column_optional_text(s, 13);
  NUVRA_TRY_ASSIGN(r.metrics_json, column_optional_json(s, 14));
  NUVRA_TRY_ASSIGN(r.transport_meta_json, column_optional_json(s, 15));
  return r;
}

}  // namespace nuvra::domain::chat_store
