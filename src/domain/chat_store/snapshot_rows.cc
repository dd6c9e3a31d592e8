// Snapshot and session detail rows.
#include "domain/chat_store/snapshot_rows.h"

#include <span>
#include <vector>

#include <boost/json.hpp>

#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/snapshot_document.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

namespace json = boost::json;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

// Stores session details as gzip blobs beside their snapshot rows and puts the two together again
// on loading. Each detail carries a scope, which is the project in the session's ledger or else a
// fixed local one. Reading a snapshot record first migrates documents that still hold full states:
// missing details are written and the document shrinks to an index, so a read can start write
// transactions. Hydration goes the other way and replaces index entries with their stored details.
// The header reader works on a statement of the caller's and doesn't migrate.
Result<std::pair<std::string, std::string>> resolve_chat_v2_session_scope(
    Connection& c, std::string_view session_id) {
  // Inside the lambda each step can return its plain error, and the caller adds the message prefix
  // once. The other reads and writes below follow the same pattern.
  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT project_id FROM chat_v2_session_ledgers WHERE session_id = "
                            "?1 AND project_id IS NOT NULL AND trim(project_id) != '' LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  auto project = read();
  if (!project) return fail("读取 chat_v2 session scope 失败: {}", project.error());
  if (*project) return std::pair<std::string, std::string>("project", std::move(**project));
  return std::pair<std::string, std::string>("local_user", "local-default");
}

namespace {

std::span<const std::byte> as_bytes(const std::vector<std::byte>& v) {
  return {v.data(), v.size()};
}

// One detail ready to be bound. The uncompressed size is that of the JSON text in bytes; the
// compressed size isn't stored here, because it is the length of the blob.
struct DetailRow {
  std::string session_id;
  std::vector<std::byte> gzip;
  std::int64_t uncompressed = 0;
  std::pair<std::string, std::string> scope;
};

// The one JSON writer has no failing path, so serialisation adds no error of its own.
Result<DetailRow> prepare_detail(Connection& c, std::string session_id, const json::value& state) {
  DetailRow row;
  row.session_id = std::move(session_id);
  NUVRA_TRY_ASSIGN(row.scope, resolve_chat_v2_session_scope(c, row.session_id));
  // The text is kept in a variable because both its size and its compressed form are needed.
  const std::string text = chat_store_json_text(state);
  row.uncompressed = static_cast<std::int64_t>(text.size());
  NUVRA_TRY_ASSIGN(row.gzip, gzip_session_detail(text));
  return row;
}

// The numbers must match the placeholders of kInsertDetail. There are nine for ten columns,
// because schema_version is a literal 1 in the SQL.
Status bind_detail(Statement& s, std::string_view snapshot_id, const DetailRow& row,
                   std::string_view created_at, std::string_view updated_at) {
  NUVRA_TRY(s.bind_text(1, snapshot_id));
  NUVRA_TRY(s.bind_text(2, row.session_id));
  NUVRA_TRY(s.bind_blob(3, as_bytes(row.gzip)));
  NUVRA_TRY(s.bind_int64(4, row.uncompressed));
  NUVRA_TRY(s.bind_int64(5, static_cast<std::int64_t>(row.gzip.size())));
  NUVRA_TRY(s.bind_text(6, created_at));
  NUVRA_TRY(s.bind_text(7, updated_at));
  NUVRA_TRY(s.bind_text(8, row.scope.first));
  NUVRA_TRY(s.bind_text(9, row.scope.second));
  return ok();
}

// Used alone by the migration, where an existing row would be an error, and with a conflict clause
// by write_chat_v2_session_detail, where it is replaced.
constexpr std::string_view kInsertDetail =
    "INSERT INTO chat_v2_session_details (snapshot_id, session_id, schema_version, "
    "detail_json_gzip, uncompressed_bytes, compressed_bytes, created_at, updated_at, scope_kind, "
    "scope_id) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

// Stores the text as given, without parsing it, so text that isn't JSON shows up only when the
// detail is loaded. The session id is trimmed here but not in load_chat_session_detail: a detail
// written for " s1 " is found under "s1".
Status write_chat_v2_session_detail(Connection& c, std::string_view snapshot_id,
                                    std::string_view session_id, std::string_view detail_text,
                                    std::string_view timestamp) {
  DetailRow row;
  row.session_id = std::string(trim(session_id));
  NUVRA_TRY_ASSIGN(row.scope, resolve_chat_v2_session_scope(c, row.session_id));
  row.uncompressed = static_cast<std::int64_t>(detail_text.size());
  NUVRA_TRY_ASSIGN(row.gzip, gzip_session_detail(detail_text));
  auto upsert = [&]() -> Status {
    // The update leaves out created_at, so the time of the first write is kept: written at t1 and
    // again at t2, the row shows t1 as created and t2 as updated. The scope is replaced, so a
    // session that has since gained a project moves to it at the next write.
    NUVRA_TRY_LET(
        Statement s,
        c.prepare(std::string(kInsertDetail) +
                  " ON CONFLICT(snapshot_id, session_id) DO UPDATE SET schema_version = "
                  "excluded.schema_version, detail_json_gzip = excluded.detail_json_gzip, "
                  "uncompressed_bytes = excluded.uncompressed_bytes, compressed_bytes = "
                  "excluded.compressed_bytes, scope_kind = excluded.scope_kind, scope_id = "
                  "excluded.scope_id, updated_at = excluded.updated_at"));
    NUVRA_TRY(bind_detail(s, snapshot_id, row, timestamp, timestamp));
    return s.run();
  };
  if (Status s = upsert(); !s) return fail("写入 chat_v2 session detail 失败: {}", s.error());
  return ok();
}

// A missing row gives an empty optional. A row that can't be read, unpacked or parsed is an error,
// with a message that names the failing step.
Result<std::optional<json::value>> load_chat_session_detail(Connection& c,
                                                            std::string_view snapshot_id,
                                                            std::string_view session_id) {
  auto read = [&]() -> Result<std::optional<std::vector<std::byte>>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT detail_json_gzip FROM chat_v2_session_details WHERE "
                            "snapshot_id = ?1 AND session_id = ?2"));
    NUVRA_TRY(s.bind_text(1, snapshot_id));
    NUVRA_TRY(s.bind_text(2, session_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<std::vector<std::byte>>();
    return std::optional<std::vector<std::byte>>(s.column_blob(0));
  };
  auto blob = read();
  if (!blob) return fail("读取 chat_v2 session detail 失败: {}", blob.error());
  if (!*blob) return std::optional<json::value>();
  auto text = gunzip_session_detail(**blob);
  if (!text) return fail("解压 chat_v2 session detail 失败: {}", text.error());
  auto value = nuvra::json::parse(*text);
  if (!value) return fail("解析 chat_v2 session detail 失败: {}", value.error());
  return std::optional<json::value>(std::move(*value));
}

// Returns one element per entry, in the same order. An entry whose detail is missing stays in its
// compact form, while a detail that fails to load ends the whole call.
Result<json::array> hydrate_chat_session_details(Connection& c, std::string_view snapshot_id,
                                                 const json::array& entries) {
  json::array out;
  out.reserve(entries.size());
  for (const json::value& entry : entries) {
    json::value next = entry;
    const json::object* o = entry.if_object();
    const json::value* flag = o ? o->if_contains("historyDetail") : nullptr;
    const json::value* session = o ? o->if_contains("session") : nullptr;
    const json::value* id =
        session && session->is_object() ? session->as_object().if_contains("id") : nullptr;
    // Only an explicit false marks an index entry. Entries with true, without the flag or without
    // a text id are passed on without a lookup.
    if (flag && flag->is_bool() && !flag->as_bool() && id && id->is_string()) {
      NUVRA_TRY_LET(auto detail, load_chat_session_detail(c, snapshot_id, id->as_string()));
      if (detail) {
        // The header from the index replaces the one in the detail, so the two can't disagree in
        // the result. Messages and the other members come from the detail.
        if (detail->is_object()) detail->as_object()["session"] = *session;
        next = std::move(*detail);
      }
    }
    // The flag belongs to the stored index, so it is taken off each object, loaded or not.
    if (json::object* n = next.if_object()) n->erase("historyDetail");
    out.push_back(std::move(next));
  }
  return out;
}

namespace {

// Holds copies of the row's values, so the selecting statement can be closed before any writing
// begins.
struct LegacyCandidate {
  std::string snapshot_id;
  std::string active_session_id;
  std::int64_t next_id = 0;
  std::string snapshot_json;
  std::string updated_at;
};

// Not JSON, or sessions that outnumber the detail rows, or one that is not an index entry.
constexpr std::string_view kLegacySelect =
    "SELECT s.snapshot_id, s.active_session_id, s.next_id, CAST(s.snapshot_json AS TEXT), "
    "s.updated_at FROM chat_v2_snapshots s WHERE NOT json_valid(CAST(s.snapshot_json AS TEXT)) "
    "OR (json_type(CAST(s.snapshot_json AS TEXT), '$.sessions') = 'array' AND "
    "json_array_length(CAST(s.snapshot_json AS TEXT), '$.sessions') > 0 AND ("
    "json_array_length(CAST(s.snapshot_json AS TEXT), '$.sessions') > (SELECT COUNT(*) FROM "
    "chat_v2_session_details d WHERE d.snapshot_id = s.snapshot_id) OR EXISTS (SELECT 1 FROM "
    "json_each(CAST(s.snapshot_json AS TEXT), '$.sessions') j WHERE j.type <> 'object' OR "
    "json_type(j.value, '$.historyDetail') IS NOT 'false')))";

// SQLite doesn't force a column to hold its declared type, so nulls and a next_id that isn't an
// integer are turned into errors here instead of being converted.
Result<LegacyCandidate> read_candidate(Statement& s) {
  for (int i : {0, 1, 2, 3, 4}) {
    if (s.column_is_null(i)) return fail("Invalid column type Null at index: {}", i);
  }
  if (s.column_type(2) != storage::ColumnType::kInteger) {
    return fail("Invalid column type at index: 2, name: next_id");
  }
  return LegacyCandidate{s.column_text(0), s.column_text(1), s.column_int64(2), s.column_text(3),
                         s.column_text(4)};
}

// Moves the full states of one document into detail rows and then stores the index in its place. A
// document that isn't JSON is an error and is left as it is; one without a sessions array has
// nothing to move.
Status migrate_candidate(Connection& c, const LegacyCandidate& row) {
  auto parsed = nuvra::json::parse(row.snapshot_json);
  if (!parsed) return fail("解析 legacy chat_v2 snapshot JSON 失败: {}", parsed.error());
  const json::value& document = *parsed;
  const auto* o = document.if_object();
  const json::value* sessions_value = o ? o->if_contains("sessions") : nullptr;
  if (!sessions_value || !sessions_value->is_array()) return ok();
  const json::array& sessions = sessions_value->as_array();

  auto count = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement s, c.prepare("SELECT COUNT(*) FROM chat_v2_session_details WHERE "
                                         "snapshot_id = ?1"));
    NUVRA_TRY(s.bind_text(1, row.snapshot_id));
    NUVRA_TRY(storage::step_to_row(s));
    return s.column_int64(0);
  }();
  if (!count) return fail("读取 legacy chat_v2 detail 数量失败: {}", count.error());
  // Applies the same test as the select: a session counts as an index entry only if its
  // historyDetail is exactly false.
  bool all_entries = true;
  for (const json::value& state : sessions) {
    const json::value* flag =
        state.is_object() ? state.as_object().if_contains("historyDetail") : nullptr;
    if (!flag || !flag->is_bool() || flag->as_bool()) all_entries = false;
  }
  // With three index entries, three detail rows end the work here, while two rows let it go on. A
  // single state without the flag also lets it go on, however many rows there are.
  if (*count >= static_cast<std::int64_t>(sessions.size()) && all_entries) return ok();

  // The details and the index share one transaction, so the full states can't be replaced by stubs
  // without their details having been stored.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始迁移 legacy chat_v2 snapshot 失败: {}", tx.error());
  for (const json::value& state : sessions) {
    const json::string* id = session_state_id(state);
    // A state without a text id can't be keyed, so it gets no detail row.
    if (!id) continue;
    auto exists = [&]() -> Result<bool> {
      NUVRA_TRY_LET(Statement s,
                    c.prepare("SELECT EXISTS(SELECT 1 FROM chat_v2_session_details WHERE "
                              "snapshot_id = ?1 AND session_id = ?2)"));
      NUVRA_TRY(s.bind_text(1, row.snapshot_id));
      NUVRA_TRY(s.bind_text(2, *id));
      NUVRA_TRY(storage::step_to_row(s));
      return s.column_int64(0) != 0;
    }();
    if (!exists) return fail("检查 legacy chat_v2 session detail 失败: {}", exists.error());
    // An existing detail wins over the state in the document. The same holds within one document:
    // if s1 appears twice, the first is inserted and the second finds it here.
    if (*exists) continue;
    NUVRA_TRY_LET(DetailRow detail, prepare_detail(c, std::string(*id), state));
    auto insert = [&]() -> Status {
      NUVRA_TRY_LET(Statement s, c.prepare(kInsertDetail));
      // Both times are taken from the snapshot row, so migrated details carry its age and not the
      // moment of migration.
      NUVRA_TRY(bind_detail(s, row.snapshot_id, detail, row.updated_at, row.updated_at));
      return s.run();
    };
    if (Status s = insert(); !s)
      return fail("迁移 legacy chat_v2 session detail 失败: {}", s.error());
  }
  // Active session and next id come from the row's columns, not from the JSON being replaced.
  const std::string index = chat_store_json_text(
      build_chat_v2_snapshot_index(document, row.active_session_id, row.next_id));
  // Leaves updated_at alone; a new time would change which snapshot
  // read_latest_chat_v2_snapshot_row picks.
  auto update = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("UPDATE chat_v2_snapshots SET snapshot_json = ?2 WHERE snapshot_id = ?1"));
    NUVRA_TRY(s.bind_text(1, row.snapshot_id));
    NUVRA_TRY(s.bind_text(2, index));
    return s.run();
  };
  if (Status s = update(); !s) return fail("写入 chat_v2 snapshot index 失败: {}", s.error());
  if (Status s = tx->commit(); !s)
    return fail("提交 legacy chat_v2 snapshot 迁移失败: {}", s.error());
  return ok();
}

}  // namespace

// Collects all candidates before changing any. Each is then migrated in a transaction of its own,
// so a failure stops the run but keeps the documents already finished.
Status migrate_legacy_chat_v2_snapshots(Connection& c) {
  auto prepared = c.prepare(kLegacySelect);
  if (!prepared) return fail("准备迁移 legacy chat_v2 snapshot 失败: {}", prepared.error());
  std::vector<LegacyCandidate> candidates;
  while (true) {
    auto step = prepared->step();
    if (!step) {
      // The wording depends on progress: a failure before the first row is reported as a reading
      // error, a later one as a parsing error.
      if (candidates.empty()) return fail("读取 legacy chat_v2 snapshot 失败: {}", step.error());
      return fail("解析 legacy chat_v2 snapshot 失败: {}", step.error());
    }
    if (*step != StepResult::kRow) break;
    auto candidate = read_candidate(*prepared);
    if (!candidate) return fail("解析 legacy chat_v2 snapshot 失败: {}", candidate.error());
    candidates.push_back(std::move(*candidate));
  }
  // Done with the statement before the first write transaction.
  prepared = Statement();
  for (const LegacyCandidate& row : candidates) NUVRA_TRY(migrate_candidate(c, row));
  return ok();
}

namespace {

// The where text becomes part of the SQL, so it must be fixed text and never input; values go
// through id. It has to contain ?1 when an id is given. A failed migration fails the read as well,
// even if the broken document isn't the one asked for.
Result<std::optional<ChatV2SnapshotRecord>> read_row(Connection& c, std::string_view where,
                                                     std::optional<std::string_view> id) {
  NUVRA_TRY(migrate_legacy_chat_v2_snapshots(c));
  auto read = [&]() -> Result<std::optional<ChatV2SnapshotRecord>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare(fmt::format("SELECT schema_version, snapshot_id, active_session_id, "
                                        "next_id, CAST(snapshot_json AS TEXT), created_at, "
                                        "updated_at FROM chat_v2_snapshots {}",
                                        where)));
    if (id) NUVRA_TRY(s.bind_text(1, *id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatV2SnapshotRecord>();
    ChatV2SnapshotRecord record;
    record.schema_version = s.column_int64(0);
    record.snapshot_id = s.column_text(1);
    record.active_session_id = s.column_text(2);
    record.next_id = s.column_int64(3);
    // Uses the active session and next id just read from the columns, so those two assignments
    // must come first. Stored text that doesn't parse becomes an empty object here, not an error.
    record.snapshot_json = normalize_loaded_snapshot_document(
        s.column_text(4), record.active_session_id, record.next_id);
    record.created_at = s.column_text(5);
    record.updated_at = s.column_text(6);
    return std::optional<ChatV2SnapshotRecord>(std::move(record));
  };
  auto row = read();
  if (!row) return fail("读取 chat_v2_snapshots 失败: {}", row.error());
  return row;
}

}  // namespace

Result<std::optional<ChatV2SnapshotHeader>> read_chat_v2_snapshot_header_row(
    storage::Statement& statement) {
  using R = ChatV2SnapshotHeader;
  // Built on the first call and shared by later ones. Columns are matched by name, so the caller's
  // select may list them in another order but must use these names.
  static const storage::RowTable<R> rows(
      "chat_v2_snapshots",
      {storage::column<&R::schema_version>("schema_version"),
       storage::column<&R::snapshot_id>("snapshot_id"),
       storage::column<&R::active_session_id>("active_session_id"),
       storage::column<&R::next_id>("next_id"), storage::column<&R::created_at>("created_at"),
       storage::column<&R::updated_at>("updated_at")});
  NUVRA_TRY(storage::bind_parameters(statement, {}));
  NUVRA_TRY_LET(StepResult r, statement.step());
  if (r != StepResult::kRow) return std::optional<R>();
  NUVRA_TRY_LET(R header, rows.read_named(statement));
  return std::optional<R>(std::move(header));
}

Result<std::optional<ChatV2SnapshotRecord>> read_chat_v2_snapshot_row(
    Connection& c, std::string_view snapshot_id) {
  return read_row(c, "WHERE snapshot_id = ?1", snapshot_id);
}

// Times are compared as stored, and nothing decides between snapshots with the same updated_at. An
// empty table gives an empty optional.
Result<std::optional<ChatV2SnapshotRecord>> read_latest_chat_v2_snapshot_row(Connection& c) {
  return read_row(c, "ORDER BY updated_at DESC LIMIT 1", std::nullopt);
}

}  // namespace nuvra::domain::chat_store
