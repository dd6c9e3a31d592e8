// Row helpers of the chat store.
#include "domain/chat_store/chat_rows.h"

namespace nuvra::domain::chat_store {

using storage::column;
using storage::ColumnSpec;
using storage::RowTable;
using storage::Statement;
using storage::StepResult;

// Links the chat tables to their records and runs small text queries. The statement helpers
// prepare, bind and then run or step, and return at the first failure. Each table function
// describes a record's columns once, in a table built on first use and shared by later calls. The
// row readers hand a statement that already stands on a row to the matching table, which looks its
// columns up by name. For runs this ties kRunSelect to run_rows(): the names the query gives its
// computed columns must be those listed in the table.
Status run_with_texts(storage::Connection& c, std::string_view sql,
                      std::initializer_list<std::optional<std::string_view>> values) {
  NUVRA_TRY_LET(Statement s, c.prepare(sql));
  // SQLite numbers parameters from 1, while result columns, as read in query_text, count from 0.
  int n = 1;
  // The number advances for an empty value too, so a third value still lands in ?3 when the second
  // is NULL. A failed bind returns before the statement runs.
  for (const auto& v : values) NUVRA_TRY(storage::bind_optional_text(s, n++, v));
  return s.run();
}

// Steps once and ignores further rows. A caller cannot tell a missing row from a NULL in the first
// column, since both give an empty optional; a failed prepare, bind or step is an error instead.
Result<std::optional<std::string>> query_text(storage::Connection& c, std::string_view sql,
                                              std::initializer_list<std::string_view> values) {
  NUVRA_TRY_LET(Statement s, c.prepare(sql));
  int n = 1;
  for (std::string_view v : values) NUVRA_TRY(s.bind_text(n++, v));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<std::string>();
  return storage::optional_text(s, 0);
}

// The checks are written out because each stage puts its own label before the cause. Nothing is
// inserted between the two, so a label must bring its own separator, such as a colon and a space.
Result<std::vector<std::string>> query_text_column(storage::Connection& c, std::string_view sql,
                                                   std::initializer_list<std::string_view> values,
                                                   const ColumnReadLabels& labels) {
  auto prepared = c.prepare(sql);
  if (!prepared) return fail("{}{}", labels.prepare, prepared.error());
  int n = 1;
  for (std::string_view v : values) {
    // A value that cannot be bound counts as a query failure, not a prepare failure.
    if (Status s = prepared->bind_text(n++, v); !s) return fail("{}{}", labels.query, s.error());
  }
  std::vector<std::string> out;
  while (true) {
    auto r = prepared->step();
    // This label covers the first step as well, so an error that shows up only when the query
    // starts running is reported as a row failure. Rows gathered so far are dropped; there is no
    // partial result.
    if (!r) return fail("{}{}", labels.row, r.error());
    // The end of the rows leaves the loop; a query without rows gives an empty vector, not an
    // error.
    if (*r != StepResult::kRow) break;
    out.push_back(prepared->column_text(0));
  }
  return out;
}

namespace {

// A thread is pinned only by the exact value 1; any other number reads as not pinned.
ColumnSpec<ChatThreadRecord> pinned_column() {
  // Holds the column name, then how to read it, then how to write it. A stored 2 reads as false
  // and would be written back as 0, so a round trip does not keep other numbers.
  return {"pinned",
          [](const Statement& s, int i, std::string_view n, ChatThreadRecord& row) -> Status {
            // A failed read returns here, before the record's flag is touched.
            NUVRA_TRY_LET(std::int64_t v, storage::row_detail::read_int64(s, i, n));
            row.pinned = v == 1;
            return ok();
          },
          [](Statement& s, int i, const ChatThreadRecord& row) {
            return s.bind_int64(i, row.pinned ? 1 : 0);
          }};
}

}  // namespace

// The static table is initialised once, even with concurrent first calls, and the returned
// reference stays valid after the call. Pinned is the one column here with its own read and write
// rules.
const RowTable<ChatThreadRecord>& thread_rows() {
  using R = ChatThreadRecord;
  static const RowTable<R> table(
      "chat_threads",
      {column<&R::thread_id>("thread_id"), column<&R::source_session_key>("source_session_key"),
       column<&R::source>("source"), column<&R::title>("title"), column<&R::label>("label"),
       pinned_column(), column<&R::role_id>("role_id"), column<&R::project_id>("project_id"),
       column<&R::runtime_family>("runtime_family"), column<&R::runtime_backend>("runtime_backend"),
       column<&R::status>("status"), column<&R::last_message_at>("last_message_at"),
       column<&R::created_at>("created_at"), column<&R::updated_at>("updated_at"),
       column<&R::metadata_json>("metadata_json")});
  return table;
}

// The two versions go to separate fields: a row storing schema_version 4 and protocol_version 2
// must give message_schema_version 4 and protocol_version 2.
const RowTable<ChatMessageRecord>& message_rows() {
  using R = ChatMessageRecord;
  // The stored schema_version is the message's part schema version.
  static const RowTable<R> table(
      "chat_messages",
      {column<&R::message_id>("message_id"), column<&R::thread_id>("thread_id"),
       column<&R::run_id>("run_id"), column<&R::role>("role"), column<&R::source>("source"),
       column<&R::source_message_id>("source_message_id"), column<&R::status>("status"),
       column<&R::message_schema_version>("schema_version"),
       column<&R::protocol_version>("protocol_version"), column<&R::parts_json>("parts_json"),
       column<&R::attachments_json>("attachments_json"), column<&R::metadata_json>("metadata_json"),
       column<&R::created_at>("created_at"), column<&R::updated_at>("updated_at")});
  return table;
}

const RowTable<ChatV2StreamEventRecord>& stream_event_rows() {
  using R = ChatV2StreamEventRecord;
  static const RowTable<R> table(
      "chat_v2_stream_events",
      {column<&R::schema_version>("schema_version"), column<&R::id>("id"),
       column<&R::session_id>("session_id"), column<&R::turn_id>("turn_id"),
       column<&R::message_id>("message_id"), column<&R::event_type>("event_type"),
       column<&R::sequence>("sequence"), column<&R::offset>("offset"),
       column<&R::chunk_index>("chunk_index"), column<&R::payload_json>("payload_json"),
       column<&R::occurred_at>("occurred_at"), column<&R::created_at>("created_at")});
  return table;
}

const RowTable<ChatV2SessionLedgerRecord>& session_ledger_rows() {
  using R = ChatV2SessionLedgerRecord;
  static const RowTable<R> table(
      "chat_v2_session_ledgers",
      {column<&R::schema_version>("schema_version"), column<&R::session_id>("session_id"),
       column<&R::source_id>("source_id"), column<&R::project_id>("project_id"),
       column<&R::runtime_backend>("runtime_backend"), column<&R::ledger_path>("ledger_path"),
       column<&R::status>("status"), column<&R::event_count>("event_count"),
       column<&R::last_sequence>("last_sequence"), column<&R::title>("title"),
       column<&R::preview>("preview"), column<&R::cwd>("cwd"),
       column<&R::artifact_refs_json>("artifact_refs_json"), column<&R::created_at>("created_at"),
       column<&R::updated_at>("updated_at")});
  return table;
}

// The execution run's state is translated: 'claimed' becomes 'in_progress', 'expired' becomes
// 'error', and an unlisted state falls back to the run's own. A link whose kind or owner does not
// match joins nothing, so the run stays in the result with its own values. Times and errors prefer
// the execution run and fall back where it has NULL. The AS names are needed because the row
// reader looks up computed columns by name. The text ends in a space so that a WHERE clause can be
// appended directly.
const std::string_view kRunSelect =
    "SELECT r.run_id, r.thread_id, r.assistant_message_id, r.source, r.runtime_family, "
    "r.runtime_backend, r.origin, r.environment, "
    "CASE WHEN e.id IS NULL THEN r.state "
    "WHEN e.state IN ('created', 'queued') THEN 'queued' "
    "WHEN e.state IN ('claimed', 'running', 'waiting_approval', 'waiting_retry', 'paused', "
    "'reconcile_required') THEN 'in_progress' "
    "WHEN e.state = 'completed' THEN 'complete' WHEN e.state = 'blocked' THEN 'blocked' "
    "WHEN e.state IN ('failed', 'expired') THEN 'error' "
    "WHEN e.state = 'cancelled' THEN 'cancelled' ELSE r.state END AS state, "
    "COALESCE(e.started_at, r.started_at) AS started_at, "
    "CASE WHEN e.id IS NULL THEN r.finished_at ELSE COALESCE(e.finished_at, r.finished_at) END "
    "AS finished_at, r.abort_reason, COALESCE(e.error_code, r.error_code) AS error_code, "
    "COALESCE(e.error_summary, r.error_message) AS error_message, r.metrics_json, "
    "r.transport_meta_json "
    "FROM chat_runs r LEFT JOIN execution_runs e ON e.id = r.execution_run_id AND "
    "e.kind = 'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = r.run_id ";

// Serves two kinds of query. Selected straight from chat_runs, state is the stored one; through
// kRunSelect it is the translated one. The columns stand in the same order in both places, so
// change them together.
const RowTable<ChatRunRecord>& run_rows() {
  using R = ChatRunRecord;
  static const RowTable<R> table(
      "chat_runs",
      {column<&R::run_id>("run_id"), column<&R::thread_id>("thread_id"),
       column<&R::assistant_message_id>("assistant_message_id"), column<&R::source>("source"),
       column<&R::runtime_family>("runtime_family"), column<&R::runtime_backend>("runtime_backend"),
       column<&R::origin>("origin"), column<&R::environment>("environment"),
       column<&R::state>("state"), column<&R::started_at>("started_at"),
       column<&R::finished_at>("finished_at"), column<&R::abort_reason>("abort_reason"),
       column<&R::error_code>("error_code"), column<&R::error_message>("error_message"),
       column<&R::metrics_json>("metrics_json"),
       column<&R::transport_meta_json>("transport_meta_json")});
  return table;
}

// Neither steps nor resets the statement; the caller must have stepped it to a row and may call
// this once per row in a loop.
Result<ChatThreadRecord> read_chat_thread_row(const Statement& statement) {
  return thread_rows().read_named(statement);
}

// If a query has two columns of one name, the first is taken, so an extra column placed before the
// table's own can replace its value.
Result<ChatMessageRecord> read_chat_message_row(const Statement& statement) {
  return message_rows().read_named(statement);
}

// The reader cannot tell which query it is given: it takes whatever column is named state.
Result<ChatRunRecord> read_chat_run_row(const Statement& statement) {
  return run_rows().read_named(statement);
}

Result<ChatV2StreamEventRecord> read_chat_v2_stream_event_row(const Statement& statement) {
  return stream_event_rows().read_named(statement);
}

// A NULL project_id reads as absent, but a query that does not select project_id fails the row.
Result<ChatV2SessionLedgerRecord> read_chat_v2_session_ledger_row(const Statement& statement) {
  return session_ledger_rows().read_named(statement);
}

}  // namespace nuvra::domain::chat_store
