// Code session tables, upsert, event append and paged reads.
#include "domain/code_mode/code_session_store.h"

#include <array>
#include <charconv>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::code_mode {
namespace {

// Stores each code session as one row with numbered event rows beneath it, and reads both back as
// records. Writers check and trim the input, turn JSON fields into text and bind them to SQL;
// readers look columns up by name and parse that text again. Appending events also moves the
// session's cursor and event_count in the same transaction, so the two tables agree. The tables
// below must exist before the other calls can work, which is why their migration has to be
// registered first.
constexpr std::string_view kCodeSessionsV1 = R"sql(
CREATE TABLE IF NOT EXISTS code_sessions (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  project_id TEXT NOT NULL,
  workspace_root TEXT NOT NULL DEFAULT '',
  adapter_id TEXT,
  adapter_kind TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  title TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  cursor TEXT NOT NULL DEFAULT '0',
  event_count INTEGER NOT NULL DEFAULT 0,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  redaction_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_code_sessions_project_updated
  ON code_sessions(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_code_sessions_status_updated
  ON code_sessions(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS code_session_events (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  session_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  cursor TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  event_type TEXT NOT NULL,
  source TEXT NOT NULL,
  adapter_id TEXT,
  body_json TEXT NOT NULL DEFAULT '{}',
  output_refs_json TEXT NOT NULL DEFAULT '[]',
  redaction_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES code_sessions(id) ON DELETE CASCADE,
  UNIQUE (session_id, sequence),
  UNIQUE (session_id, cursor)
);
CREATE INDEX IF NOT EXISTS idx_code_session_events_session_sequence
  ON code_session_events(session_id, sequence ASC);
CREATE INDEX IF NOT EXISTS idx_code_session_events_project_occurred
  ON code_session_events(project_id, occurred_at DESC);
CREATE INDEX IF NOT EXISTS idx_code_session_events_type
  ON code_session_events(event_type, occurred_at DESC);
)sql";

// IF NOT EXISTS leaves existing tables as they are, so editing a column in the SQL above does not
// reach a database that already has the table. Such a change needs an entry of its own and a
// larger array size.
constexpr std::array<storage::Migration, 1> kMigrations{{
    {.position = 590, .id = "0059_code_sessions_v1", .sql = kCodeSessionsV1},
}};

// Matched exactly and with case, so "Active" is refused. The status column has no CHECK, which
// leaves this list as the gate for upserts and for the list filter.
constexpr std::array<std::string_view, 5> kStatuses{"active", "completed", "cancelled", "blocked",
                                                    "failed"};
// One event with a source outside this list, such as "system", makes append_code_session_events
// refuse its whole batch.
constexpr std::array<std::string_view, 4> kSources{"user", "adapter", "runtime", "nuvra"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (name == text) return true;
  }
  return false;
}

// The view passed on points into text, which outlives the call; the result owns its characters and
// does not refer back to the input.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// The fallback applies only when no limit is given; a given 0 is raised to 1. With fallback 100
// and cap 500, no limit gives 100, 10000 gives 500 and 0 gives 1.
std::uint32_t clamp_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback,
                          std::uint32_t cap) {
  std::uint32_t value = limit.value_or(fallback);
  if (value > cap) value = cap;
  return value == 0 ? 1 : value;
}

// A signed decimal; anything unreadable, and anything negative, is 0.
std::int64_t after_cursor_value(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view t = trim(*text);
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped: " +10 "
  // reads as 10.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The end check refuses trailing characters, so "12x" is unreadable and not 12. A number too
  // large for int64 sets ec and gives 0 as well, which makes the event list start at its first
  // row.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return value < 0 ? 0 : value;
}

// Joins two kinds of failure in one Result: a column that cannot be read as text, and text that
// does not parse. An empty string is an error here, not an empty object.
Result<boost::json::value> json_column(const storage::RowReader& r, std::string_view name) {
  NUVRA_TRY_LET(std::string text, r.text(name));
  return storage::parse_json_column(std::move(text));
}

}  // namespace

Status register_code_session_migrations() { return storage::register_app_migrations(kMigrations); }

boost::json::value default_code_session_redaction() {
  return boost::json::object{{"rawPromptIncluded", false},
                             {"rawAdapterPayloadIncluded", false},
                             {"artifactBytesIncluded", false},
                             {"secretsIncluded", false}};
}

Result<std::string> parse_code_session_status(std::string_view text) {
  std::string_view t = trim(text);
  if (!one_of(t, kStatuses)) return fail("不支持的 Code Session 状态: {}", t);
  return std::string(t);
}

// The label opens the error message, so one check serves ids, event types, sources and times and
// still names the field at fault. The trimmed text is what callers go on to store or look up.
Result<std::string> require_code_session_text(std::string_view text, std::string_view label) {
  std::string_view t = trim(text);
  if (t.empty()) return fail("{} 不能为空", label);
  return std::string(t);
}

// An exception from the writer becomes a failed Result, so callers can handle it by the same early
// return as their other errors.
Result<std::string> code_session_json_text(const boost::json::value& value) {
  // The writer takes every value Boost.JSON can hold; only its own failure could stop it.
  try {
    return json::write(value);
  } catch (const std::exception& e) {
    return fail("序列化 Code Session JSON 失败: {}", e.what());
  }
}

// The statement must already stand on a row. Columns are found by name, so their order in the
// SELECT does not matter, but a missing one is an error. truth_kind and read_only have no column
// and keep the record's defaults.
Result<CodeSessionRecord> map_code_session_row(const storage::Statement& statement) {
  storage::RowReader r(statement);
  CodeSessionRecord s;
  NUVRA_TRY_ASSIGN(s.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(s.id, r.text("id"));
  NUVRA_TRY_ASSIGN(s.project_id, r.text("project_id"));
  NUVRA_TRY_ASSIGN(s.workspace_root, r.text("workspace_root"));
  NUVRA_TRY_ASSIGN(s.adapter_id, r.optional_text("adapter_id"));
  NUVRA_TRY_ASSIGN(s.adapter_kind, r.optional_text("adapter_kind"));
  NUVRA_TRY_ASSIGN(s.status, r.text("status"));
  NUVRA_TRY_ASSIGN(s.title, r.text("title"));
  NUVRA_TRY_ASSIGN(s.summary, r.text("summary"));
  NUVRA_TRY_ASSIGN(s.cursor, r.text("cursor"));
  NUVRA_TRY_ASSIGN(s.event_count, r.int64("event_count"));
  NUVRA_TRY_ASSIGN(s.metadata_json, json_column(r, "metadata_json"));
  NUVRA_TRY_ASSIGN(s.redaction_json, json_column(r, "redaction_json"));
  NUVRA_TRY_ASSIGN(s.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(s.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(s.completed_at, r.optional_text("completed_at"));
  return s;
}

// Works like map_code_session_row. The order of the reads decides which error is reported: a
// SELECT that lacks several columns fails on schema_version first, and a test expects that.
Result<CodeSessionEventRecord> read_code_session_event_row(const storage::Statement& statement) {
  storage::RowReader r(statement);
  CodeSessionEventRecord e;
  NUVRA_TRY_ASSIGN(e.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(e.id, r.text("id"));
  NUVRA_TRY_ASSIGN(e.session_id, r.text("session_id"));
  NUVRA_TRY_ASSIGN(e.project_id, r.text("project_id"));
  NUVRA_TRY_ASSIGN(e.sequence, r.int64("sequence"));
  NUVRA_TRY_ASSIGN(e.cursor, r.text("cursor"));
  NUVRA_TRY_ASSIGN(e.occurred_at, r.text("occurred_at"));
  NUVRA_TRY_ASSIGN(e.event_type, r.text("event_type"));
  NUVRA_TRY_ASSIGN(e.source, r.text("source"));
  NUVRA_TRY_ASSIGN(e.adapter_id, r.optional_text("adapter_id"));
  NUVRA_TRY_ASSIGN(e.body_json, json_column(r, "body_json"));
  NUVRA_TRY_ASSIGN(e.output_refs_json, json_column(r, "output_refs_json"));
  NUVRA_TRY_ASSIGN(e.redaction_json, json_column(r, "redaction_json"));
  NUVRA_TRY_ASSIGN(e.created_at, r.text("created_at"));
  return e;
}

// Replaces the descriptive fields as a whole: one left out of the input overwrites the stored
// value with its default, so a caller who wants to keep a title must send it again.
Result<CodeSessionRecord> upsert_code_session(const UpsertCodeSessionInput& input) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  NUVRA_TRY_LET(std::string id, require_code_session_text(input.session_id, "Code session ID"));
  NUVRA_TRY_LET(std::string project_id, require_code_session_text(input.project_id, "Project ID"));
  // No status means active for an existing session too, so an upsert without one reopens a
  // completed session.
  NUVRA_TRY_LET(std::string status,
                parse_code_session_status(input.status.value_or(std::string("active"))));
  const std::string now = now_rfc3339();
  std::optional<std::string> completed_at;
  // Each status other than active stamps the time, blocked and failed included. For active it
  // stays empty, which the CASE in the statement reads as keeping the old time.
  if (status != "active") completed_at = now;
  // value_or steps in only for an absent field; one that holds JSON null is stored as the text
  // null.
  NUVRA_TRY_LET(std::string metadata,
                code_session_json_text(input.metadata_json.value_or(boost::json::object())));
  NUVRA_TRY_LET(
      std::string redaction,
      code_session_json_text(input.redaction_json.value_or(default_code_session_redaction())));
  // For the NOT NULL columns workspace_root, title and summary, where absent has to become an
  // empty string. The adapter columns are nullable and use trimmed_or_none instead.
  auto trimmed = [](const std::optional<std::string>& t) {
    return t ? std::string(trim(*t)) : std::string();
  };
  const std::string created_at = input.created_at ? *input.created_at : now;

  // On a conflict created_at, cursor and event_count keep their stored values, because the SET
  // list leaves them out. completed_at changes only when a new time is bound: completed at T1 and
  // then active leaves T1, and failed at T2 after that gives T2.
  NUVRA_TRY_LET(auto s, connection.prepare(
                            "INSERT INTO code_sessions (id, schema_version, project_id, "
                            "workspace_root, adapter_id, adapter_kind, status, title, summary, "
                            "cursor, event_count, metadata_json, redaction_json, created_at, "
                            "updated_at, completed_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                            "'0', 0, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(id) DO UPDATE SET "
                            "project_id = excluded.project_id, workspace_root = "
                            "excluded.workspace_root, adapter_id = excluded.adapter_id, "
                            "adapter_kind = excluded.adapter_kind, status = excluded.status, "
                            "title = excluded.title, summary = excluded.summary, metadata_json = "
                            "excluded.metadata_json, redaction_json = excluded.redaction_json, "
                            "updated_at = excluded.updated_at, completed_at = CASE WHEN "
                            "excluded.completed_at IS NOT NULL THEN excluded.completed_at ELSE "
                            "code_sessions.completed_at END"));
  // Parameter numbers run behind the column positions, since schema_version, cursor and
  // event_count are literals in VALUES: project_id is the third column but ?2.
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY(s.bind_text(2, project_id));
  NUVRA_TRY(s.bind_text(3, trimmed(input.workspace_root)));
  NUVRA_TRY(storage::bind_optional_text(s, 4, trimmed_or_none(input.adapter_id)));
  NUVRA_TRY(storage::bind_optional_text(s, 5, trimmed_or_none(input.adapter_kind)));
  NUVRA_TRY(s.bind_text(6, status));
  NUVRA_TRY(s.bind_text(7, trimmed(input.title)));
  NUVRA_TRY(s.bind_text(8, trimmed(input.summary)));
  NUVRA_TRY(s.bind_text(9, metadata));
  NUVRA_TRY(s.bind_text(10, redaction));
  NUVRA_TRY(s.bind_text(11, created_at));
  NUVRA_TRY(s.bind_text(12, now));
  NUVRA_TRY(storage::bind_optional_text(s, 13, completed_at));
  NUVRA_TRY(s.run());
  // Read back and not built from the input, since cursor, event_count, created_at and completed_at
  // may come from the older row.
  NUVRA_TRY_LET(auto stored, get_code_session(id));
  if (!stored) return fail("Code Session 写入后无法读取: {}", id);
  return std::move(*stored);
}

// Numbers and inserts the events in input order, then updates the session row. An early return
// leaves the transaction without a commit, so events already inserted by this call are rolled
// back. The returned records are the ones built here, not rows read again.
Result<std::vector<CodeSessionEventRecord>> append_code_session_events(
    const AppendCodeSessionEventsInput& input) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  // Immediate mode takes SQLite's write lock before the maximum is read. With a deferred start two
  // appenders could both read 7 and both choose 8 as their next sequence.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return fail("启动 Code Session 事件事务失败: {}", tx.error());
  NUVRA_TRY_LET(std::string session_id,
                require_code_session_text(input.session_id, "Code session ID"));
  NUVRA_TRY_LET(std::string project_id, require_code_session_text(input.project_id, "Project ID"));

  {
    // The lambda gathers the failures of prepare, bind and step in one Result, so a single prefix
    // can be added below. An empty optional means there is no such session, which is kept apart
    // from a failed query.
    auto owner = [&]() -> Result<std::optional<std::string>> {
      NUVRA_TRY_LET(auto s,
                    connection.prepare("SELECT project_id FROM code_sessions WHERE id = ?1"));
      NUVRA_TRY(s.bind_text(1, session_id));
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) return std::optional<std::string>();
      return std::optional<std::string>(s.column_text(0));
    }();
    if (!owner) return fail("读取 Code Session 失败: {}", owner.error());
    if (!*owner) return fail("Code Session 不存在: {}", session_id);
    // The event rows carry a project_id of their own, taken from the input, so it has to match the
    // session's before any row is written.
    if (**owner != project_id) {
      return fail("Code Session 项目不匹配: {} belongs to {}", session_id, **owner);
    }
  }

  std::int64_t last = 0;
  {
    auto max = [&]() -> Result<std::int64_t> {
      // MAX over no rows is NULL, which COALESCE turns into 0, so the first event gets sequence 1.
      // The aggregate yields a row even for an empty stream, so step_to_row can demand one.
      NUVRA_TRY_LET(auto s, connection.prepare("SELECT COALESCE(MAX(sequence), 0) FROM "
                                               "code_session_events WHERE session_id = ?1"));
      NUVRA_TRY(s.bind_text(1, session_id));
      NUVRA_TRY(storage::step_to_row(s));
      return s.column_int64(0);
    }();
    if (!max) return fail("计算 Code Session 事件序号失败: {}", max.error());
    last = *max;
  }

  const std::string session_updated_at = now_rfc3339();
  std::vector<CodeSessionEventRecord> out;
  out.reserve(input.events.size());
  for (const AppendCodeSessionEventInput& given : input.events) {
    CodeSessionEventRecord e;
    // With a stored maximum of 2, a batch of two gets 3 and 4. If the batch fails, the rollback
    // brings the maximum back to 2 and the numbers are used again, which keeps the series free of
    // gaps.
    e.sequence = ++last;
    e.session_id = session_id;
    e.project_id = project_id;
    NUVRA_TRY_ASSIGN(e.event_type, require_code_session_text(given.event_type, "Code event type"));
    NUVRA_TRY_ASSIGN(e.source, require_code_session_text(given.source, "Code event source"));
    if (!one_of(e.source, kSources)) return fail("不支持的 Code Session 事件来源: {}", e.source);
    auto id = trimmed_or_none(given.event_id);
    // The id is the primary key of the whole table, so a caller's id must be unique across
    // sessions; a repeat fails the insert and the batch with it.
    e.id = id ? *id : session_id + ":event:" + new_uuid_v4();
    NUVRA_TRY_ASSIGN(e.occurred_at,
                     require_code_session_text(given.occurred_at, "Code event occurredAt"));
    // The cursor is the sequence in decimal, which lets list_code_session_events turn it back into
    // a number to compare with sequence.
    e.cursor = std::to_string(e.sequence);
    e.adapter_id = trimmed_or_none(given.adapter_id);
    e.body_json = given.body_json;
    e.output_refs_json = given.output_refs_json.value_or(boost::json::array());
    e.redaction_json = given.redaction_json.value_or(default_code_session_redaction());
    e.created_at = now_rfc3339();
    NUVRA_TRY_LET(std::string body, code_session_json_text(e.body_json));
    NUVRA_TRY_LET(std::string refs, code_session_json_text(e.output_refs_json));
    NUVRA_TRY_LET(std::string redaction, code_session_json_text(e.redaction_json));
    Status inserted = [&]() -> Status {
      NUVRA_TRY_LET(auto s, connection.prepare(
                                "INSERT INTO code_session_events (id, schema_version, "
                                "session_id, project_id, sequence, cursor, occurred_at, "
                                "event_type, source, adapter_id, body_json, output_refs_json, "
                                "redaction_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                "?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
      NUVRA_TRY(s.bind_text(1, e.id));
      // Must stay equal to the default of CodeSessionEventRecord::schema_version, since the
      // returned record takes that default and not this number.
      NUVRA_TRY(s.bind_int64(2, 1));
      NUVRA_TRY(s.bind_text(3, e.session_id));
      NUVRA_TRY(s.bind_text(4, e.project_id));
      NUVRA_TRY(s.bind_int64(5, e.sequence));
      NUVRA_TRY(s.bind_text(6, e.cursor));
      NUVRA_TRY(s.bind_text(7, e.occurred_at));
      NUVRA_TRY(s.bind_text(8, e.event_type));
      NUVRA_TRY(s.bind_text(9, e.source));
      NUVRA_TRY(storage::bind_optional_text(s, 10, e.adapter_id));
      NUVRA_TRY(s.bind_text(11, body));
      NUVRA_TRY(s.bind_text(12, refs));
      NUVRA_TRY(s.bind_text(13, redaction));
      NUVRA_TRY(s.bind_text(14, e.created_at));
      return s.run();
    }();
    if (!inserted) return fail("写入 Code Session 事件失败: {}", inserted.error());
    out.push_back(std::move(e));
  }

  Status updated = [&]() -> Status {
    // The subquery sees the rows just inserted, so event_count is counted afresh and not added up.
    // After an empty batch last is still the stored maximum: the cursor stays, while updated_at
    // moves on.
    NUVRA_TRY_LET(auto s,
                  connection.prepare("UPDATE code_sessions SET cursor = ?2, event_count = (SELECT "
                                     "COUNT(1) FROM code_session_events WHERE session_id = ?1), "
                                     "updated_at = ?3 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY(s.bind_text(2, std::to_string(last)));
    NUVRA_TRY(s.bind_text(3, session_updated_at));
    return s.run();
  }();
  if (!updated) return fail("更新 Code Session 游标失败: {}", updated.error());
  if (Status committed = tx->commit(); !committed) {
    return fail("提交 Code Session 事件失败: {}", committed.error());
  }
  return out;
}

// A blank id is an error, but an unknown id is a success that holds an empty optional, so callers
// must test both layers.
Result<std::optional<CodeSessionRecord>> get_code_session(std::string_view session_id) {
  NUVRA_TRY_LET(std::string id, require_code_session_text(session_id, "Code session ID"));
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  auto found = [&]() -> Result<std::optional<CodeSessionRecord>> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM code_sessions WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) return std::optional<CodeSessionRecord>();
    NUVRA_TRY_LET(CodeSessionRecord row, map_code_session_row(s));
    return std::optional<CodeSessionRecord>(std::move(row));
  }();
  if (!found) return fail("读取 Code Session 失败: {}", found.error());
  return found;
}

Result<std::vector<CodeSessionRecord>> list_code_sessions(const CodeSessionListQuery& query) {
  auto project_id = trimmed_or_none(query.project_id);
  auto status = trimmed_or_none(query.status);
  // Only the check is used, since status is already trimmed. An unknown word is an error, not an
  // empty list.
  if (status) NUVRA_TRY(parse_code_session_status(*status));
  const std::uint32_t limit = clamp_limit(query.limit, 24, 100);
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  // A NULL parameter makes its half of the WHERE true, so one statement serves with both filters,
  // either one or none.
  auto s = connection.prepare(
      "SELECT * FROM code_sessions WHERE (?1 IS NULL OR project_id = ?1) AND (?2 IS NULL OR "
      "status = ?2) ORDER BY updated_at DESC LIMIT ?3");
  if (!s) return fail("准备 Code Session 列表查询失败: {}", s.error());
  NUVRA_TRY(storage::bind_optional_text(*s, 1, project_id));
  NUVRA_TRY(storage::bind_optional_text(*s, 2, status));
  NUVRA_TRY(s->bind_int64(3, limit));
  return storage::collect_rows(
      *s, [](storage::Statement& st) { return map_code_session_row(st); },
      "查询 Code Session 列表失败: ", "读取 Code Session 列表失败: ");
}

// Pages by key: the next call passes the cursor of the last event received, and since nothing is
// counted by offset, events appended between calls do not shift a page. In a stream of 600, cursor
// "598" gives 599 and 600. An unknown session gives an empty list, because only the event table is
// queried.
Result<std::vector<CodeSessionEventRecord>> list_code_session_events(
    const CodeSessionEventListQuery& query) {
  NUVRA_TRY_LET(std::string id, require_code_session_text(query.session_id, "Code session ID"));
  const std::int64_t after = after_cursor_value(query.after_cursor);
  const std::uint32_t limit = clamp_limit(query.limit, 100, 500);
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  auto s = connection.prepare(
      "SELECT * FROM code_session_events WHERE session_id = ?1 AND sequence > ?2 ORDER BY "
      "sequence ASC LIMIT ?3");
  if (!s) return fail("准备 Code Session 事件查询失败: {}", s.error());
  NUVRA_TRY(s->bind_text(1, id));
  NUVRA_TRY(s->bind_int64(2, after));
  NUVRA_TRY(s->bind_int64(3, limit));
  return storage::collect_rows(
      *s, [](storage::Statement& st) { return read_code_session_event_row(st); },
      "查询 Code Session 事件失败: ", "读取 Code Session 事件失败: ");
}

}  // namespace nuvra::domain::code_mode
