/*
 * Stores notes, note collections and the links between them in the app's SQLite database, and
 * answers searches and facet counts over them. Optional text is trimmed and JSON input reduced to
 * its accepted shape before it is written, and rows are turned back into records by column
 * position, so each SELECT list must keep step with its row reader. Note writes, appends, deletes
 * and collection writes each run in one immediate transaction, while archiving and restoring are
 * single updates. Editing or appending to a stored note also stamps its capture receipts, when the
 * table for them exists.
 */
#include "domain/notes/notes_store.h"

#include <boost/json.hpp>

#include "domain/shared_helpers/json_list_steps.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::notes {
namespace {

namespace bj = boost::json;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

// The captures' own step ("nuvra_notes_v1") may have made the notes table already; every
// statement here stands whichever of the two ran first.
constexpr std::string_view kNotesSchema = R"sql(
CREATE TABLE IF NOT EXISTS nuvra_notes (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  project_id TEXT,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  source_kind TEXT NOT NULL,
  source_refs_json TEXT NOT NULL DEFAULT '[]',
  tags_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_nuvra_notes_project_updated
  ON nuvra_notes(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_nuvra_notes_source_kind_updated
  ON nuvra_notes(source_kind, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_nuvra_notes_archived_updated
  ON nuvra_notes(archived_at, updated_at DESC);
CREATE TABLE IF NOT EXISTS nuvra_note_collections (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  project_id TEXT,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_nuvra_note_collections_project_updated
  ON nuvra_note_collections(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_nuvra_note_collections_archived_updated
  ON nuvra_note_collections(archived_at, updated_at DESC);
CREATE TABLE IF NOT EXISTS nuvra_note_collection_items (
  collection_id TEXT NOT NULL,
  note_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (collection_id, note_id),
  FOREIGN KEY (collection_id) REFERENCES nuvra_note_collections(id) ON DELETE CASCADE,
  FOREIGN KEY (note_id) REFERENCES nuvra_notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nuvra_note_collection_items_note
  ON nuvra_note_collection_items(note_id);
)sql";

constexpr storage::Migration kMigrations[] = {
    {.position = 440, .id = "0044_nuvra_notes_v1", .sql = kNotesSchema},
};

// The order is a contract with note_from_row, which reads by index: a column added or moved here
// must change there and in kNoteColumnsN too.
constexpr std::string_view kNoteColumns =
    "id, schema_version, project_id, title, body, summary, source_kind, source_refs_json, "
    "tags_json, metadata_json, created_at, updated_at, archived_at";
// The same columns in the same order, qualified with "n." because search_notes may join the
// collection items, whose created_at would make the bare name ambiguous.
constexpr std::string_view kNoteColumnsN =
    "n.id, n.schema_version, n.project_id, n.title, n.body, n.summary, n.source_kind, "
    "n.source_refs_json, n.tags_json, n.metadata_json, n.created_at, n.updated_at, "
    "n.archived_at";

Error prefixed(std::string_view prefix, const Error& e) { return e.with_prefix(prefix); }

// Blank text counts as absent: "  p1 " gives "p1", while "   " gives nothing. Filters, ids and
// project ids therefore treat an empty field like one that was not sent.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Text that does not parse reads as an empty object, so one damaged column does not keep the rest
// of the note from loading.
bj::value json_column(const Statement& s, int index) {
  auto parsed = json::parse(s.column_text(index));
  if (!parsed) return bj::object();
  return std::move(*parsed);
}

// Keeps NULL apart from an empty string; for archived_at that difference is what tells an active
// note from an archived one.
std::optional<std::string> optional_text(const Statement& s, int index) {
  if (s.column_is_null(index)) return std::nullopt;
  return s.column_text(index);
}

// The statement must stand on a row selected with kNoteColumns or kNoteColumnsN; the indexes below
// are positions in those lists.
NuvraNote note_from_row(const Statement& s) {
  NuvraNote n;
  n.id = s.column_text(0);
  n.schema_version = s.column_int64(1);
  n.project_id = optional_text(s, 2);
  n.title = s.column_text(3);
  n.body = s.column_text(4);
  n.summary = s.column_text(5);
  n.source_kind = s.column_text(6);
  n.source_refs_json = json_column(s, 7);
  n.tags_json = json_column(s, 8);
  n.metadata_json = json_column(s, 9);
  n.created_at = s.column_text(10);
  n.updated_at = s.column_text(11);
  n.archived_at = optional_text(s, 12);
  return n;
}

// An absent value is bound as SQL NULL rather than as an empty string, so that tests such as
// "project_id IS NOT NULL" in the facet query hold.
Status bind_optional(Statement& s, int index, const std::optional<std::string>& text) {
  if (text) return s.bind_text(index, *text);
  return s.bind_null(index);
}

// An unknown id is a success holding an empty optional, and the caller decides whether that is an
// error. Taking the connection lets write_note_locked read its own row before the commit. One step
// is enough, as id is the primary key.
Result<std::optional<NuvraNote>> read_note(Connection& db, std::string_view id) {
  NUVRA_TRY_LET(Statement s,
                db.prepare(fmt::format("SELECT {} FROM nuvra_notes WHERE id = ?1", kNoteColumns)));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY_LET(StepResult step, s.step());
  if (step != StepResult::kRow) return std::optional<NuvraNote>();
  return std::optional<NuvraNote>(note_from_row(s));
}

// The IS NULL condition keeps the time of the first use: later calls match no row and still
// succeed, as does a note without receipts.
Status mark_receipts_used(Connection& db, std::string_view note_id, std::string_view now) {
  NUVRA_TRY_LET(Statement s, db.prepare("UPDATE nuvra_note_capture_receipts SET first_used_at = "
                                        "?2 WHERE note_id = ?1 AND first_used_at IS NULL"));
  NUVRA_TRY(s.bind_text(1, note_id));
  NUVRA_TRY(s.bind_text(2, now));
  return s.run();
}

// The receipts table belongs to the capture side; a store opened before its step ran has no
// receipts to mark.
Result<bool> receipts_table_exists(Connection& db) {
  NUVRA_TRY_LET(Statement s,
                db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                           "'nuvra_note_capture_receipts'"));
  NUVRA_TRY_LET(StepResult step, s.step());
  return step == StepResult::kRow;
}

// The table is looked up first because preparing the UPDATE against a missing table is an error,
// which would make the surrounding note write fail.
Status mark_receipts_if_any(Connection& db, std::string_view note_id, std::string_view now) {
  NUVRA_TRY_LET(bool exists, receipts_table_exists(db));
  if (!exists) return ok();
  return mark_receipts_used(db, note_id, now);
}

// Reads the column order that read_collection and list_note_collections both spell out; index 5 is
// the computed note count, not a stored column.
NuvraNoteCollection collection_from_row(const Statement& s) {
  NuvraNoteCollection c;
  c.id = s.column_text(0);
  c.schema_version = s.column_int64(1);
  c.project_id = optional_text(s, 2);
  c.title = s.column_text(3);
  c.summary = s.column_text(4);
  c.note_count = s.column_int64(5);
  c.metadata_json = json_column(s, 6);
  c.created_at = s.column_text(7);
  c.updated_at = s.column_text(8);
  c.archived_at = optional_text(s, 9);
  return c;
}

Result<std::optional<NuvraNoteCollection>> read_collection(Connection& db, std::string_view id) {
  // The LEFT JOIN keeps a collection without notes, and COUNT(ci.note_id) skips the NULL it
  // brings, giving 0 rather than 1. GROUP BY matters for an unknown id: without it the aggregate
  // would still return one row, filled with NULLs.
  NUVRA_TRY_LET(
      Statement s,
      db.prepare("SELECT c.id, c.schema_version, c.project_id, c.title, c.summary, "
                 "COUNT(ci.note_id), c.metadata_json, c.created_at, c.updated_at, c.archived_at "
                 "FROM nuvra_note_collections c LEFT JOIN nuvra_note_collection_items ci ON "
                 "ci.collection_id = c.id WHERE c.id = ?1 GROUP BY c.id"));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY_LET(StepResult step, s.step());
  if (step != StepResult::kRow) return std::optional<NuvraNoteCollection>();
  return std::optional<NuvraNoteCollection>(collection_from_row(s));
}

constexpr std::string_view kFacetsFailed = "读取 Nuvra Note 分类失败: ";

}  // namespace

Status register_notes_migrations() { return storage::register_app_migrations(kMigrations); }

// Makes text literal inside a LIKE pattern that names the backslash as its ESCAPE character.
// Backslashes must be doubled first; done last, the step would also double those just put before
// "%" and "_". For example, "50%_" becomes "50\%\_".
std::string escape_like_pattern(std::string_view text) {
  std::string out(text);
  replace_all(out, "\\", "\\\\");
  replace_all(out, "%", "\\%");
  replace_all(out, "_", "\\_");
  return out;
}

// Each element is cut down to its summary projection, and elements without one are dropped. An
// absent or non-array value gives an empty array, so the column holds an array whatever was sent.
bj::value normalize_source_refs(const std::optional<bj::value>& value) {
  bj::array out;
  if (!value || !value->is_array()) return out;
  for (const bj::value& element : value->as_array()) {
    if (auto kept = shared_helpers::note_summary_projection(element)) {
      out.push_back(std::move(*kept));
    }
  }
  return out;
}

// Keeps non-blank strings, trimmed and in their given order, without removing repeats: [" a ", 3,
// "", "a"] becomes ["a", "a"].
bj::value normalize_tags(const std::optional<bj::value>& value) {
  bj::array out;
  if (!value || !value->is_array()) return out;
  for (const bj::value& element : value->as_array()) {
    if (!element.is_string()) continue;
    std::string_view t = trim(std::string_view(element.as_string()));
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Works on a copy and removes the listed keys at the top level only, so a nested setting such as
// "nuvra.pinned", which search_notes sorts by, is kept. Anything but an object becomes an empty
// object.
bj::value sanitize_metadata(const std::optional<bj::value>& value) {
  if (!value || !value->is_object()) return bj::object();
  bj::object out = value->as_object();
  for (std::string_view key :
       {"raw", "payload", "content", "body", "toolOutput", "adapterPayload"}) {
    out.erase(key);
  }
  return out;
}

// An unknown id gives an empty optional, not a failure.
Result<std::optional<NuvraNote>> get_note(std::string_view id) {
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  auto note = read_note(db, trim(id));
  if (!note) return fail(prefixed("读取 Nuvra Note 失败: ", note.error()));
  return note;
}

Result<std::vector<NuvraNote>> search_notes(const NuvraNoteListQuery& query) {
  // An absent limit means 100, and others are pulled into 1 to 2,000: 0 becomes 1 and 5,000
  // becomes 2,000. The query is thus never unbounded.
  std::uint32_t limit = query.limit.value_or(100);
  if (limit == 0) limit = 1;
  if (limit > 2000) limit = 2000;
  std::string sql = fmt::format("SELECT {} FROM nuvra_notes n", kNoteColumnsN);
  // The placeholders are plain "?" and take their numbers from their order in the SQL, so each
  // condition and its parameters must be appended together and in the same order.
  std::vector<std::string> conditions;
  std::vector<std::string> params;
  // The join must be added before the WHERE text. It cannot repeat a note, because (collection_id,
  // note_id) is the primary key of the items table and one collection is selected.
  if (auto collection = trimmed(query.collection_id)) {
    sql += " INNER JOIN nuvra_note_collection_items ci ON ci.note_id = n.id";
    conditions.emplace_back("ci.collection_id = ?");
    params.push_back(*collection);
  }
  // archived_only wins over include_archived. With neither set, only active notes are returned;
  // with include_archived alone, no condition is added and both kinds come back.
  if (query.archived_only.value_or(false)) {
    conditions.emplace_back("n.archived_at IS NOT NULL");
  } else if (!query.include_archived.value_or(false)) {
    conditions.emplace_back("n.archived_at IS NULL");
  }
  if (auto project = trimmed(query.project_id)) {
    conditions.emplace_back("n.project_id = ?");
    params.push_back(*project);
  }
  if (auto kind = trimmed(query.source_kind)) {
    conditions.emplace_back("n.source_kind = ?");
    params.push_back(*kind);
  }
  // One pattern serves three columns, so it is pushed three times to match the three placeholders.
  // Searching for "50%" binds "%50\%%", where only the outer signs are wildcards.
  if (auto text = trimmed(query.query)) {
    const std::string pattern = "%" + escape_like_pattern(*text) + "%";
    conditions.emplace_back(
        "(n.title LIKE ? ESCAPE '\\' OR n.summary LIKE ? ESCAPE '\\' OR n.body LIKE ? ESCAPE "
        "'\\')");
    params.insert(params.end(), {pattern, pattern, pattern});
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  // Pinned notes come first, then the most recently updated. The json_valid guard is needed
  // because json_extract raises an error on malformed JSON, which would end the whole search.
  // COALESCE takes the first non-NULL value, so a false under "nuvra.pinned" decides even when the
  // older-style top-level "pinned" is true.
  sql +=
      " ORDER BY CASE WHEN json_valid(n.metadata_json) THEN COALESCE(json_extract(n.metadata_json, "
      "'$.nuvra.pinned'), json_extract(n.metadata_json, '$.pinned'), 0) ELSE 0 END DESC, "
      "n.updated_at DESC LIMIT ?";

  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  auto prepared = db.prepare(sql);
  if (!prepared) return fail(prefixed("准备 Nuvra Notes 查询失败: ", prepared.error()));
  Statement& s = *prepared;
  // SQLite numbers parameters from 1, hence the increment before each use. With a project and a
  // search text, the project takes 1, the patterns 2 to 4 and the limit 5; the limit comes last
  // because its placeholder ends the SQL.
  int index = 0;
  for (const std::string& p : params) {
    if (auto b = s.bind_text(++index, p); !b) {
      return fail(prefixed("准备 Nuvra Notes 查询失败: ", b.error()));
    }
  }
  if (auto b = s.bind_int64(++index, limit); !b) {
    return fail(prefixed("准备 Nuvra Notes 查询失败: ", b.error()));
  }
  std::vector<NuvraNote> notes;
  while (true) {
    auto step = s.step();
    if (!step) return fail(prefixed("查询 Nuvra Notes 失败: ", step.error()));
    if (*step != StepResult::kRow) break;
    notes.push_back(note_from_row(s));
  }
  return notes;
}

namespace {

// Steps of a note write inside the caller's immediate transaction.
Result<NuvraNote> write_note_locked(Connection& db, const NuvraNoteUpsertInput& input,
                                    const std::string& now) {
  // An absent or blank id makes this a new note with a generated id; a given id may name a stored
  // note or become the id of a new one.
  const std::string id = trimmed(input.id).value_or("note-" + new_uuid_v4());

  // Both times are read inside the transaction that also writes, so no other writer can change the
  // row between the conflict check and the upsert.
  std::optional<std::string> stored_created, stored_updated;
  {
    auto existing = db.prepare("SELECT created_at, updated_at FROM nuvra_notes WHERE id = ?1");
    if (!existing) return fail(prefixed("查询 Nuvra Note 现有记录失败: ", existing.error()));
    if (auto b = existing->bind_text(1, id); !b) {
      return fail(prefixed("查询 Nuvra Note 现有记录失败: ", b.error()));
    }
    auto step = existing->step();
    if (!step) return fail(prefixed("查询 Nuvra Note 现有记录失败: ", step.error()));
    if (*step == StepResult::kRow) {
      stored_created = existing->column_text(0);
      stored_updated = existing->column_text(1);
    }
  }
  const bool existed = stored_created.has_value();
  if (existed) {
    // The expected time is compared as exact text with the stored updated_at, and a difference
    // means the note changed since the caller read it. A blank or absent value skips the check,
    // and a note that does not exist yet has nothing to conflict with.
    auto expected = trimmed(input.expected_updated_at);
    if (expected && *expected != *stored_updated) return fail("nuvra_note_conflict");
  }
  const std::string created_at = stored_created.value_or(now);
  // The required fields are tested after the conflict check, so a stale edit reports the conflict
  // even when its title is blank too.
  const std::string title(trim(input.title));
  if (title.empty()) return fail("Nuvra Note title is required");
  const std::string source_kind(trim(input.source_kind));
  if (source_kind.empty()) return fail("Nuvra Note source kind is required");

  const std::string refs = json::write(normalize_source_refs(input.source_refs_json));
  const std::string tags = json::write(normalize_tags(input.tags_json));
  const std::string metadata = json::write(sanitize_metadata(input.metadata_json));

  {
    // The conflict branch leaves created_at, schema_version and archived_at alone, so editing an
    // archived note does not restore it. An INSERT OR REPLACE would delete the old row first,
    // losing archived_at and, where foreign keys are enforced, the note's collection links.
    auto upsert = db.prepare(
        "INSERT INTO nuvra_notes (id, schema_version, project_id, title, body, summary, "
        "source_kind, source_refs_json, tags_json, metadata_json, created_at, updated_at, "
        "archived_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL) "
        "ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, title = excluded.title, "
        "body = excluded.body, summary = excluded.summary, source_kind = excluded.source_kind, "
        "source_refs_json = excluded.source_refs_json, tags_json = excluded.tags_json, "
        "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at");
    if (!upsert) return fail(prefixed("写入 Nuvra Note 失败: ", upsert.error()));
    Statement& s = *upsert;
    // The lambda gives NUVRA_TRY a scope of its own to return from, so a failure in a bind or in
    // the run leaves through one place and gets the same prefix.
    Status bound = [&]() -> Status {
      NUVRA_TRY(s.bind_text(1, id));
      // The write replaces the whole record: an absent project becomes NULL, and an absent body or
      // summary becomes empty text, even if the stored note had one.
      NUVRA_TRY(bind_optional(s, 2, trimmed(input.project_id)));
      NUVRA_TRY(s.bind_text(3, title));
      NUVRA_TRY(s.bind_text(4, input.body.value_or("")));
      NUVRA_TRY(s.bind_text(5, input.summary.value_or("")));
      NUVRA_TRY(s.bind_text(6, source_kind));
      NUVRA_TRY(s.bind_text(7, refs));
      NUVRA_TRY(s.bind_text(8, tags));
      NUVRA_TRY(s.bind_text(9, metadata));
      NUVRA_TRY(s.bind_text(10, created_at));
      NUVRA_TRY(s.bind_text(11, now));
      return s.run();
    }();
    if (!bound) return fail(prefixed("写入 Nuvra Note 失败: ", bound.error()));
  }
  // An edit of a stored note counts as a use of its capture; the write that first creates the note
  // does not.
  if (existed) {
    if (auto marked = mark_receipts_if_any(db, id, now); !marked) {
      return fail(prefixed("更新采集使用记录失败: ", marked.error()));
    }
  }
  // An absent list leaves the links as they are, while a present one replaces them all, so an
  // empty list takes the note out of every collection.
  if (input.collection_ids) {
    auto cleared = [&]() -> Status {
      NUVRA_TRY_LET(Statement s,
                    db.prepare("DELETE FROM nuvra_note_collection_items WHERE note_id = ?1"));
      NUVRA_TRY(s.bind_text(1, id));
      return s.run();
    }();
    if (!cleared) return fail(prefixed("更新 Nuvra Note collection 关系失败: ", cleared.error()));
    for (const std::string& raw : *input.collection_ids) {
      std::string_view collection = trim(raw);
      if (collection.empty()) continue;
      auto added = [&]() -> Status {
        // OR IGNORE lets the same collection appear twice: "c1" and " c1 " trim to one key, and
        // the second insert does nothing. It does not hide a foreign key failure where those are
        // enforced.
        NUVRA_TRY_LET(Statement s, db.prepare("INSERT OR IGNORE INTO nuvra_note_collection_items "
                                              "(collection_id, note_id, created_at) VALUES "
                                              "(?1, ?2, ?3)"));
        NUVRA_TRY(s.bind_text(1, collection));
        NUVRA_TRY(s.bind_text(2, id));
        NUVRA_TRY(s.bind_text(3, now));
        return s.run();
      }();
      if (!added) return fail(prefixed("写入 Nuvra Note collection 关系失败: ", added.error()));
    }
  }
  // Reading the row back inside the transaction returns what was stored, with the trimmed and
  // filtered values, rather than an echo of the input.
  auto stored = read_note(db, id);
  if (!stored || !*stored) {
    // A read that succeeded but found no row has no error of its own, so one is made here; calling
    // stored.error() is right only when the read failed.
    return fail(prefixed("读取已写入 Nuvra Note 失败: ",
                         stored ? Error("note row is missing") : stored.error()));
  }
  return std::move(**stored);
}

}  // namespace

Result<NuvraNote> write_note(const NuvraNoteUpsertInput& input) {
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  auto tx = Transaction::immediate(db);
  if (!tx) return fail(prefixed("启动 Nuvra Note 写入事务失败: ", tx.error()));
  // One timestamp is passed down for the whole write, so a new note's created_at and updated_at,
  // its links and any receipts share the same value. The commit is reached only when every step
  // has succeeded.
  NUVRA_TRY_LET(NuvraNote stored, write_note_locked(db, input, format_rfc3339(nuvra::now())));
  if (auto committed = tx->commit(); !committed) {
    return fail(prefixed("提交 Nuvra Note 写入事务失败: ", committed.error()));
  }
  return stored;
}

Result<NoteOnce> write_note_once(const NuvraNoteUpsertInput& input) {
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  auto tx = Transaction::immediate(db);
  if (!tx) return fail(prefixed("启动 Nuvra Note 写入事务失败: ", tx.error()));
  // The lookup comes after the immediate transaction has begun, so two callers with the same id
  // cannot both find it missing and both write. Without an id there is nothing to look up and a
  // new note is written.
  if (input.id) {
    auto existing = read_note(db, trim(*input.id));
    if (!existing) return fail(prefixed("读取 Nuvra Note 失败: ", existing.error()));
    // A note already stored is returned untouched, with false for "not written now", and nothing
    // needs a commit. Its content is not compared with the input.
    if (*existing) return NoteOnce{std::move(**existing), false};
  }
  NUVRA_TRY_LET(NuvraNote stored, write_note_locked(db, input, format_rfc3339(nuvra::now())));
  if (auto committed = tx->commit(); !committed) {
    return fail(prefixed("提交 Nuvra Note 写入事务失败: ", committed.error()));
  }
  return NoteOnce{std::move(stored), true};
}

Result<NuvraNote> append_to_note(std::string_view raw_id, std::string_view text) {
  const std::string id(trim(raw_id));
  // Trimming serves only this test; the text is appended as given, with its own leading and
  // trailing white space.
  if (trim(text).empty()) return fail("Nuvra Note text is required");
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  auto tx = Transaction::immediate(db);
  if (!tx) return fail(prefixed("启动 Nuvra Note 追加事务失败: ", tx.error()));
  const std::string now = format_rfc3339(nuvra::now());
  // rtrim(body, char(10)) drops the trailing line feeds only.
  auto appended = [&]() -> Status {
    // Leaves exactly one blank line at the join: "a" followed by three line feeds, plus "b",
    // becomes "a", two line feeds, "b". An empty body takes the text alone, with no blank line
    // before it. The archived_at condition makes an archived note match no row.
    NUVRA_TRY_LET(Statement s, db.prepare("UPDATE nuvra_notes SET body = CASE WHEN body = '' "
                                          "THEN ?2 ELSE rtrim(body, char(10)) || char(10, 10) "
                                          "|| ?2 END, updated_at = ?3 WHERE id = ?1 AND "
                                          "archived_at IS NULL"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, text));
    NUVRA_TRY(s.bind_text(3, now));
    return s.run();
  }();
  if (!appended) return fail(prefixed("追加 Nuvra Note 失败: ", appended.error()));
  // The count belongs to the latest data change on this connection, so it must be read before the
  // receipts are updated.
  if (db.changes() == 0) {
    (void)tx->rollback();
    // The update matches nothing for an archived note and for an unknown id alike; this read tells
    // the two apart for the caller.
    auto note = read_note(db, id);
    if (!note) return fail(prefixed("读取 Nuvra Note 失败: ", note.error()));
    return fail(*note ? "nuvra_note_archived" : "nuvra_note_not_found");
  }
  if (auto marked = mark_receipts_if_any(db, id, now); !marked) {
    return fail(prefixed("更新采集使用记录失败: ", marked.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(prefixed("提交 Nuvra Note 追加事务失败: ", committed.error()));
  }
  // This read follows the commit, when the write lock is gone, so another connection may already
  // have deleted the note; hence the test for a missing row.
  auto note = read_note(db, id);
  if (!note) return fail(prefixed("读取 Nuvra Note 失败: ", note.error()));
  if (!*note) return fail("nuvra_note_not_found");
  return std::move(**note);
}

namespace {

// Shared by archiving and restoring. The condition on archived_at makes a repeated call change
// nothing, so archiving twice keeps the first archived_at and updated_at. It is one statement,
// which SQLite applies as a whole without an explicit transaction.
Result<std::optional<NuvraNote>> set_archived(std::string_view raw_id, bool archive) {
  const std::string id(trim(raw_id));
  const std::string now = format_rfc3339(nuvra::now());
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  auto changed = [&]() -> Status {
    NUVRA_TRY_LET(Statement s,
                  db.prepare(archive ? "UPDATE nuvra_notes SET archived_at = ?2, updated_at = ?2 "
                                       "WHERE id = ?1 AND archived_at IS NULL"
                                     : "UPDATE nuvra_notes SET archived_at = NULL, updated_at = "
                                       "?2 WHERE id = ?1 AND archived_at IS NOT NULL"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, now));
    return s.run();
  }();
  if (!changed) {
    return fail(
        prefixed(archive ? "归档 Nuvra Note 失败: " : "恢复 Nuvra Note 失败: ", changed.error()));
  }
  // The row count is not examined: a note already in the wanted state is returned as it stands,
  // and an unknown id gives an empty optional rather than an error.
  auto note = read_note(db, id);
  if (!note) return fail(prefixed("读取 Nuvra Note 失败: ", note.error()));
  return note;
}

}  // namespace

Result<std::optional<NuvraNote>> archive_note(std::string_view id) {
  return set_archived(id, true);
}

Result<std::optional<NuvraNote>> restore_note(std::string_view id) {
  return set_archived(id, false);
}

Result<NuvraNote> delete_archived_note(std::string_view raw_id) {
  const std::string id(trim(raw_id));
  // This copy is also the return value, as the row can no longer be read once it is deleted. Only
  // an archived note may be deleted, and an active one has its own error.
  NUVRA_TRY_LET(auto before, get_note(id));
  if (!before) return fail("nuvra_note_not_found");
  if (!before->archived_at) return fail("nuvra_note_not_archived");
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  // Immediate, so a writer in another process cannot turn this into "database is locked" at
  // the first delete.
  auto tx = Transaction::immediate(db);
  if (!tx) return fail(prefixed("启动 Nuvra Note 删除事务失败: ", tx.error()));
  auto items = [&]() -> Status {
    // The links are deleted explicitly and before the note, so the result does not hang on ON
    // DELETE CASCADE, which SQLite carries out only on connections with foreign keys switched on.
    NUVRA_TRY_LET(Statement s,
                  db.prepare("DELETE FROM nuvra_note_collection_items WHERE note_id = ?1"));
    NUVRA_TRY(s.bind_text(1, id));
    return s.run();
  }();
  if (!items) return fail(prefixed("删除 Nuvra Note collection 关系失败: ", items.error()));
  auto row = [&]() -> Status {
    NUVRA_TRY_LET(Statement s, db.prepare("DELETE FROM nuvra_notes WHERE id = ?1 AND archived_at "
                                          "IS NOT NULL"));
    NUVRA_TRY(s.bind_text(1, id));
    return s.run();
  }();
  if (!row) return fail(prefixed("删除 Nuvra Note 失败: ", row.error()));
  if (auto committed = tx->commit(); !committed) {
    return fail(prefixed("提交 Nuvra Note 删除事务失败: ", committed.error()));
  }
  return std::move(*before);
}

// Runs a caller's query on the caller's connection and collects column 0 of each row, in the
// query's order. One unsuitable value fails the whole list instead of being skipped.
Result<std::vector<std::string>> read_note_facet_values(Connection& db, std::string_view query) {
  auto values = [&]() -> Result<std::vector<std::string>> {
    NUVRA_TRY_LET(Statement s, db.prepare(query));
    // No values are bound here, and SQLite treats an unbound parameter as NULL, so such a query
    // could return too little without any error. It is refused before the first step.
    if (s.parameter_count() != 0) {
      return fail("the query takes {} parameters", s.parameter_count());
    }
    std::vector<std::string> out;
    for (;;) {
      NUVRA_TRY_LET(StepResult step, s.step());
      if (step != StepResult::kRow) break;
      // Bytes that are not text would reach the page as they stand.
      if (s.column_type(0) != storage::ColumnType::kText) return fail("column 0 is not text");
      std::string value = s.column_text(0);
      // SQLite does not check the encoding of stored text, so a column of type text may still hold
      // bytes that are not UTF-8.
      if (!is_valid_utf8(value)) return fail("column 0 is not UTF-8 text");
      out.push_back(std::move(value));
    }
    return out;
  }();
  if (!values) return fail(prefixed(kFacetsFailed, values.error()));
  return values;
}

Result<NuvraNoteFacets> note_facets() {
  auto opened = storage::open_app_database();
  if (!opened) return fail(prefixed(kFacetsFailed, opened.error()));
  Connection& db = *opened;
  NuvraNoteFacets f;
  Status counted = [&]() -> Status {
    // Each comparison yields 1 or 0, so the sums count rows: two active notes and one archived
    // give 2 and 1. SUM over an empty table is NULL, which COALESCE turns into 0.
    NUVRA_TRY_LET(Statement s,
                  db.prepare("SELECT COALESCE(SUM(archived_at IS NULL), 0), "
                             "COALESCE(SUM(archived_at IS NOT NULL), 0) FROM nuvra_notes"));
    NUVRA_TRY_LET(StepResult step, s.step());
    if (step == StepResult::kRow) {
      f.active_count = s.column_int64(0);
      f.archived_count = s.column_int64(1);
    }
    return ok();
  }();
  if (!counted) return fail(prefixed(kFacetsFailed, counted.error()));
  // The reader has already added the facets prefix to its errors, so they are passed on as they
  // are. NULL projects must be filtered out in the SQL, because the reader rejects a value that is
  // not text. Archived notes contribute their projects too.
  NUVRA_TRY_ASSIGN(f.project_ids,
                   read_note_facet_values(db,
                                          "SELECT DISTINCT project_id FROM nuvra_notes WHERE "
                                          "project_id IS NOT NULL ORDER BY 1"));
  // No NULL filter is needed here, as the schema declares source_kind NOT NULL.
  NUVRA_TRY_ASSIGN(
      f.source_kinds,
      read_note_facet_values(db, "SELECT DISTINCT source_kind FROM nuvra_notes ORDER BY 1"));
  return f;
}

Result<std::vector<NuvraNoteCollection>> list_note_collections(
    const NuvraNoteCollectionListQuery& query) {
  // The select list must match collection_from_row, as in read_collection. The LEFT JOIN again
  // lets a collection without notes appear with a count of 0.
  std::string sql =
      "SELECT c.id, c.schema_version, c.project_id, c.title, c.summary, COUNT(ci.note_id), "
      "c.metadata_json, c.created_at, c.updated_at, c.archived_at FROM nuvra_note_collections c "
      "LEFT JOIN nuvra_note_collection_items ci ON ci.collection_id = c.id";
  std::vector<std::string> conditions;
  if (!query.include_archived.value_or(false)) conditions.emplace_back("c.archived_at IS NULL");
  auto project = trimmed(query.project_id);
  // "?1" is in the SQL only when a project was given, and the bind below tests the same variable;
  // binding it without the placeholder would be a range error.
  if (project) conditions.emplace_back("c.project_id = ?1");
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  // Grouping by the primary key folds the joined item rows into one row per collection, and has to
  // follow the WHERE text built above.
  sql += " GROUP BY c.id ORDER BY c.updated_at DESC";
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  auto prepared = db.prepare(sql);
  if (!prepared) return fail(prefixed("准备 Nuvra Note collection 查询失败: ", prepared.error()));
  if (project) {
    if (auto b = prepared->bind_text(1, *project); !b) {
      return fail(prefixed("准备 Nuvra Note collection 查询失败: ", b.error()));
    }
  }
  std::vector<NuvraNoteCollection> out;
  while (true) {
    auto step = prepared->step();
    if (!step) return fail(prefixed("查询 Nuvra Note collections 失败: ", step.error()));
    if (*step != StepResult::kRow) break;
    out.push_back(collection_from_row(*prepared));
  }
  return out;
}

Result<NuvraNoteCollection> write_note_collection(const NuvraNoteCollectionUpsertInput& input) {
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  // Immediate for the same reason as the note delete.
  auto tx = Transaction::immediate(db);
  if (!tx) return fail(prefixed("启动 Nuvra Note collection 写入事务失败: ", tx.error()));
  const std::string now = format_rfc3339(nuvra::now());
  const std::string id = trimmed(input.id).value_or("note-collection-" + new_uuid_v4());
  // Starts as the time of this write and is replaced by the stored value for a known id. The
  // upsert's conflict branch does not touch created_at either, so an edit keeps the first one.
  std::string created_at = now;
  {
    auto existing = [&]() -> Result<std::optional<std::string>> {
      NUVRA_TRY_LET(Statement s,
                    db.prepare("SELECT created_at FROM nuvra_note_collections WHERE id = ?1"));
      NUVRA_TRY(s.bind_text(1, id));
      NUVRA_TRY_LET(StepResult step, s.step());
      if (step != StepResult::kRow) return std::optional<std::string>();
      return std::optional<std::string>(s.column_text(0));
    }();
    if (!existing) {
      return fail(prefixed("查询 Nuvra Note collection 现有记录失败: ", existing.error()));
    }
    if (*existing) created_at = **existing;
  }
  const std::string title(trim(input.title));
  if (title.empty()) return fail("Nuvra Note collection title is required");
  const std::string metadata = json::write(sanitize_metadata(input.metadata_json));
  auto written = [&]() -> Status {
    // Unlike the note upsert, the conflict branch clears archived_at, so writing to an archived
    // collection makes it active again.
    NUVRA_TRY_LET(
        Statement s,
        db.prepare("INSERT INTO nuvra_note_collections (id, schema_version, project_id, title, "
                   "summary, metadata_json, created_at, updated_at, archived_at) VALUES (?1, 1, "
                   "?2, ?3, ?4, ?5, ?6, ?7, NULL) ON CONFLICT(id) DO UPDATE SET project_id = "
                   "excluded.project_id, title = excluded.title, summary = excluded.summary, "
                   "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at, "
                   "archived_at = NULL"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(bind_optional(s, 2, trimmed(input.project_id)));
    NUVRA_TRY(s.bind_text(3, title));
    NUVRA_TRY(s.bind_text(4, input.summary.value_or("")));
    NUVRA_TRY(s.bind_text(5, metadata));
    NUVRA_TRY(s.bind_text(6, created_at));
    NUVRA_TRY(s.bind_text(7, now));
    return s.run();
  }();
  if (!written) return fail(prefixed("写入 Nuvra Note collection 失败: ", written.error()));
  // As with a note's collections, an absent list keeps the present members and an empty one
  // removes them all. The old links go first, so the list sent becomes the full membership.
  if (input.note_ids) {
    auto cleared = [&]() -> Status {
      NUVRA_TRY_LET(Statement s, db.prepare("DELETE FROM nuvra_note_collection_items WHERE "
                                            "collection_id = ?1"));
      NUVRA_TRY(s.bind_text(1, id));
      return s.run();
    }();
    if (!cleared) {
      return fail(prefixed("更新 Nuvra Note collection items 失败: ", cleared.error()));
    }
    for (const std::string& raw : *input.note_ids) {
      std::string_view note = trim(raw);
      if (note.empty()) continue;
      auto added = [&]() -> Status {
        // Repeated note ids collapse into one link through the primary key. All links written by
        // this call get the same created_at, also those that existed before.
        NUVRA_TRY_LET(Statement s, db.prepare("INSERT OR IGNORE INTO nuvra_note_collection_items "
                                              "(collection_id, note_id, created_at) VALUES "
                                              "(?1, ?2, ?3)"));
        NUVRA_TRY(s.bind_text(1, id));
        NUVRA_TRY(s.bind_text(2, note));
        NUVRA_TRY(s.bind_text(3, now));
        return s.run();
      }();
      if (!added) {
        return fail(prefixed("写入 Nuvra Note collection item 失败: ", added.error()));
      }
    }
  }
  // Read after the links are written, so note_count reflects the new membership, and before the
  // commit, so a failed read returns without committing the write.
  auto stored = read_collection(db, id);
  if (!stored || !*stored) {
    return fail(prefixed("读取已写入 Nuvra Note collection 失败: ",
                         stored ? Error("collection row is missing") : stored.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(prefixed("提交 Nuvra Note collection 写入事务失败: ", committed.error()));
  }
  return std::move(**stored);
}

Result<bool> note_attachment_referenced(std::string_view folder) {
  // Without escaping, a folder "a_b" would also match "axb", as "_" stands for any one character
  // in LIKE.
  const std::string e = escape_like_pattern(folder);
  auto found = [&]() -> Result<bool> {
    NUVRA_TRY_LET(Connection db, storage::open_app_database());
    NUVRA_TRY_LET(Statement s, db.prepare("SELECT EXISTS (SELECT 1 FROM nuvra_notes WHERE body "
                                          "LIKE ?1 ESCAPE '\\' OR body LIKE ?2 ESCAPE '\\')"));
    // A body may name the folder in either of two forms. The slash after the name ends it, so
    // "img1" is not found in a reference to "img12". Archived notes count as well, since their
    // bodies still point at the files.
    NUVRA_TRY(s.bind_text(1, "%nuvra-attachment://" + e + "/%"));
    NUVRA_TRY(s.bind_text(2, "%note-attachments/" + e + "/%"));
    NUVRA_TRY_LET(StepResult step, s.step());
    return step == StepResult::kRow && s.column_int64(0) != 0;
  }();
  if (!found) return fail(prefixed("查询 Nuvra Note 附件引用失败: ", found.error()));
  return found;
}

// Stamps the receipts without touching the note or its updated_at. It succeeds with nothing
// changed when the receipts table is missing, the note has no receipts, or all of them were used
// before.
Status mark_note_capture_used(std::string_view note_id) {
  NUVRA_TRY_LET(Connection db, storage::open_app_database());
  return mark_receipts_if_any(db, trim(note_id), format_rfc3339(nuvra::now()));
}

}  // namespace nuvra::domain::notes
