/*
 * Keeps the rows that describe stored audio, subtitle and transcript files, and reads back the
 * text of a word-alignment transcript after checking it against its row. Three ordered migrations
 * shape the table: the first creates it, the second widens its kind check and the third ties each
 * row to a project. The insert and list functions use the project column, so the migrations must
 * have run on a connection before those functions do. The asset SELECTs here share one column
 * list, and one mapper turns each row into a record by position. Inserts look up existing content
 * and write under one transaction, then return the row as it was stored. The alignment reader
 * takes a record rather than a connection and goes from identity checks to path checks to the
 * bytes themselves.
 */
#include "domain/audio_assets/audio_asset_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::audio_assets {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// This is the table before projects: content is unique per (sha256, kind) across the whole
// database, and the 0065 step later widens that to (project_id, sha256, kind). The kind check
// already lists 'transcript', so on a table created from this text the 0053 step finds nothing to
// do. IF NOT EXISTS leaves an older audio_assets table as it is, and that is the case 0053
// handles.
constexpr std::string_view kVoicesAndAssetsV1 = R"sql(
CREATE TABLE IF NOT EXISTS audio_voices (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  connector_id TEXT NOT NULL,
  connection_id TEXT NOT NULL,
  provider_voice_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('ready', 'preparing', 'disabled', 'error')),
  language TEXT,
  gender_hint TEXT,
  provider_kind TEXT NOT NULL CHECK(provider_kind IN ('cloud', 'local-runtime')),
  supports_synthesis INTEGER NOT NULL DEFAULT 1,
  supports_clone_source INTEGER NOT NULL DEFAULT 0,
  supports_emotion_style INTEGER NOT NULL DEFAULT 0,
  preview_asset_ref TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (connection_id, provider_voice_id)
);
CREATE INDEX IF NOT EXISTS idx_audio_voices_connector ON audio_voices(connector_id);
CREATE INDEX IF NOT EXISTS idx_audio_voices_connection ON audio_voices(connection_id);
CREATE INDEX IF NOT EXISTS idx_audio_voices_language ON audio_voices(language);
CREATE INDEX IF NOT EXISTS idx_audio_voices_status ON audio_voices(status);
CREATE TABLE IF NOT EXISTS audio_assets (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL CHECK(kind IN ('audio', 'subtitle', 'transcript', 'voice-preview', 'voice-sample')),
  mime_type TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  sha256 TEXT NOT NULL,
  storage_kind TEXT NOT NULL DEFAULT 'managed-file',
  storage_path TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  UNIQUE (sha256, kind)
);
)sql";

// The listing's order and the content lookup each have their index.
Status index_scoped_assets(storage::Connection& c) {
  // IF NOT EXISTS lets both callers' paths run this, whether the table was just rebuilt or had its
  // project column already.
  return c.exec(
      "CREATE INDEX IF NOT EXISTS idx_audio_assets_project_created ON audio_assets(project_id, "
      "created_at DESC);"
      "CREATE INDEX IF NOT EXISTS idx_audio_assets_project_sha256 ON audio_assets(project_id, "
      "sha256);"
      "CREATE INDEX IF NOT EXISTS idx_audio_assets_kind ON audio_assets(kind)");
}

// Assets belong to a project from here on. A row from before goes to the newest open default
// workspace project of its own tenant, else of any tenant, else to the fixed local project id.
Status rebuild_assets_with_project(storage::Connection& c) {
  // A project_id column means the rebuild is already done, so a second run goes straight to the
  // indexes and leaves the rows alone.
  NUVRA_TRY_LET(bool has_project, storage::has_column(c, "audio_assets", "project_id"));
  if (has_project) return index_scoped_assets(c);
  NUVRA_TRY_LET(bool has_tenant, storage::has_column(c, "audio_assets", "tenant_id"));
  NUVRA_TRY_LET(bool projects, storage::table_exists(c, "projects"));
  // The default project lookup names archived_at, tenant_id and updated_at, and SQLite rejects a
  // statement that names an unknown column. The lookup is therefore used only if the projects
  // table exists with all three; otherwise every row gets the fixed id.
  bool project_columns = false;
  if (projects) {
    NUVRA_TRY_LET(bool archived, storage::has_column(c, "projects", "archived_at"));
    NUVRA_TRY_LET(bool tenant, storage::has_column(c, "projects", "tenant_id"));
    NUVRA_TRY_LET(bool updated, storage::has_column(c, "projects", "updated_at"));
    project_columns = archived && tenant && updated;
  }
  // Callers append their own tenant condition, ORDER BY and LIMIT, so this text has to end inside
  // its WHERE clause.
  constexpr std::string_view kDefaultWorkspace =
      "SELECT p.id FROM projects p WHERE p.slug = 'default-workspace' AND p.archived_at IS NULL";
  // This is an SQL expression, not a bare value: the inner quotes belong to it because it is
  // pasted into the SELECT list below.
  std::string default_project = "'local-default-project'";
  if (project_columns) {
    // The inner query refers to a.tenant_id, so the INSERT below must keep the alias a for
    // audio_assets. A row whose tenant is NULL matches no project here, since a comparison with
    // NULL is not true, and falls through to the next choice.
    const std::string own_tenant =
        has_tenant ? fmt::format(
                         "({} AND p.tenant_id = a.tenant_id ORDER BY p.updated_at DESC "
                         "LIMIT 1), ",
                         kDefaultWorkspace)
                   : std::string();
    // COALESCE takes the first choice that is not NULL, and a subquery without rows yields NULL.
    // With tenants the choices are own tenant, any tenant, fixed id. Without them the first drops
    // out and two remain, which is still enough for COALESCE.
    default_project =
        fmt::format("COALESCE({}({} ORDER BY p.updated_at DESC LIMIT 1), 'local-default-project')",
                    own_tenant, kDefaultWorkspace);
  }
  // SQLite cannot change a table's UNIQUE constraint in place, so the rows move to a new table
  // that then takes the old name. This text must stay out of fmt::format, which would read the
  // '{}' default as a placeholder.
  NUVRA_TRY(c.exec(R"sql(
CREATE TABLE audio_assets_migration_0065 (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  project_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('audio', 'subtitle', 'transcript', 'voice-preview', 'voice-sample')),
  mime_type TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  sha256 TEXT NOT NULL,
  storage_kind TEXT NOT NULL DEFAULT 'managed-file',
  storage_path TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  tenant_id TEXT,
  UNIQUE (project_id, sha256, kind)
))sql"));
  // The copy cannot break the new UNIQUE rule when the old table was already unique on (sha256,
  // kind), because adding project_id only makes the key finer. Ids and creation times carry over
  // unchanged, so ids held elsewhere still find their rows.
  NUVRA_TRY(c.exec(fmt::format(
      "INSERT INTO audio_assets_migration_0065 (id, schema_version, project_id, kind, mime_type, "
      "bytes, duration_ms, sha256, storage_kind, storage_path, metadata_json, created_at, "
      "tenant_id) SELECT a.id, a.schema_version, {}, a.kind, a.mime_type, a.bytes, a.duration_ms, "
      "a.sha256, a.storage_kind, a.storage_path, a.metadata_json, a.created_at, {} "
      "FROM audio_assets a",
      default_project, has_tenant ? "a.tenant_id" : "NULL")));
  // The drop has to come before the rename, which needs the name free, and after the copy. It also
  // removes the old table's indexes, so the new ones are created last, under names that are free
  // again.
  NUVRA_TRY(c.exec("DROP TABLE audio_assets"));
  NUVRA_TRY(c.exec("ALTER TABLE audio_assets_migration_0065 RENAME TO audio_assets"));
  NUVRA_TRY(
      c.exec("CREATE INDEX IF NOT EXISTS idx_audio_assets_tenant ON audio_assets(tenant_id)"));
  return index_scoped_assets(c);
}

// Wraps the rebuild so that an error from any of its statements carries the same prefix naming
// this step.
Status scope_assets_by_project(storage::Connection& c) {
  Status scoped = rebuild_assets_with_project(c);
  if (!scoped) return fail(scoped.error().with_prefix("升级 audio_assets project scope 失败: "));
  return ok();
}

// Tables made before transcripts were a kind get the five-kind check.
Status allow_transcript_kind(storage::Connection& c) {
  // The decision rests on the CREATE text that SQLite keeps in sqlite_master, where the kind check
  // can be read. The text is copied out because the statement ends with the inner block, before
  // the rebuild: SQLite refuses to drop a table that an open statement is still reading.
  std::string sql;
  {
    auto st =
        c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'audio_assets'");
    if (!st) return fail(st.error().with_prefix("读取 audio_assets schema 失败: "));
    auto row = st->step();
    if (!row) return fail(row.error().with_prefix("读取 audio_assets schema 失败: "));
    // No such table means there is nothing to widen, which counts as success.
    if (*row != storage::StepResult::kRow) return ok();
    sql = st->column_text(0);
  }
  // The quotes are part of the search, so the word must appear as an SQL literal. This return also
  // keeps a table that already has project_id from being copied into the narrower layout below,
  // because the 0065 definition lists 'transcript' too.
  if (sql.find("'transcript'") != std::string::npos) return ok();
  // Create, copy, drop and rename must stay in this order, with the indexes last because the drop
  // takes the old ones along. A row whose kind is outside the five fails the copy, and with it the
  // migration.
  Status rebuilt = c.exec(R"sql(
CREATE TABLE audio_assets_migration_0053 (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  kind TEXT NOT NULL CHECK(kind IN ('audio', 'subtitle', 'transcript', 'voice-preview', 'voice-sample')),
  mime_type TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  sha256 TEXT NOT NULL,
  storage_kind TEXT NOT NULL DEFAULT 'managed-file',
  storage_path TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  UNIQUE (sha256, kind)
);
INSERT INTO audio_assets_migration_0053 (id, schema_version, kind, mime_type, bytes, duration_ms,
  sha256, storage_kind, storage_path, metadata_json, created_at)
  SELECT id, schema_version, kind, mime_type, bytes, duration_ms, sha256, storage_kind,
  storage_path, metadata_json, created_at FROM audio_assets;
DROP TABLE audio_assets;
ALTER TABLE audio_assets_migration_0053 RENAME TO audio_assets;
CREATE INDEX IF NOT EXISTS idx_audio_assets_sha256 ON audio_assets(sha256);
CREATE INDEX IF NOT EXISTS idx_audio_assets_kind ON audio_assets(kind);
CREATE INDEX IF NOT EXISTS idx_audio_assets_created ON audio_assets(created_at DESC);
)sql");
  if (!rebuilt)
    return fail(rebuilt.error().with_prefix("升级 audio_assets transcript kind 失败: "));
  return ok();
}

// Each entry gives either SQL text or a function, with the text left empty for the latter. The
// order matters: 0053 copies rows into a table without project_id, and 0065 then adds that column.
// The number is ten times the one in the name, so 0053 has position 530.
constexpr std::array kMigrations = {
    storage::Migration{310, "0031_audio_voices_and_assets_v1", kVoicesAndAssetsV1},
    storage::Migration{530, "0053_audio_assets_transcript_kind", {}, allow_transcript_kind},
    storage::Migration{650, "0065_audio_assets_project_scope_v1", {}, scope_assets_by_project},
};

}  // namespace

// The key names and their order come from the record's field list in the header, so changing that
// list changes both this output and what the reader below accepts.
bj::value audio_asset_to_json(const AudioAssetRecord& r) { return to_json_value(r); }

Result<AudioAssetRecord> audio_asset_from_json(const bj::value& value) {
  return from_json_value<AudioAssetRecord>(value);
}

std::string audio_asset_id(std::string_view project_id, std::string_view kind,
                           std::string_view sha256) {
  // The hash covers the kind as written, with its hyphens; only the visible prefix has them
  // replaced. For "voice-preview" the id is "asset_voice_preview_" plus 24 hex characters, 44 in
  // all. The two extra reserved bytes are for the NUL separators.
  std::string material;
  material.reserve(project_id.size() + kind.size() + sha256.size() + 2);
  material.append(project_id).push_back('\0');
  material.append(kind).push_back('\0');
  material.append(sha256);
  std::string prefix(kind);
  std::replace(prefix.begin(), prefix.end(), '-', '_');
  return "asset_" + prefix + "_" + sha256_hex_bytes(material).substr(0, 24);
}

Status register_audio_asset_migrations() { return storage::register_app_migrations(kMigrations); }

namespace {

// The order is a contract with map_audio_asset_row, which reads by index from 0 for id to 11 for
// project_id. A new column goes at the end, or the indexes there must move with it.
constexpr std::string_view kAssetColumns =
    "SELECT id, schema_version, kind, mime_type, bytes, duration_ms, sha256, storage_kind, "
    "storage_path, metadata_json, created_at, project_id FROM audio_assets";

// SQLite integers are signed, and a plain cast would turn -1 into the largest 64-bit value; a
// negative count becomes 0 instead.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

Result<AudioAssetRecord> map_audio_asset_row(const storage::Statement& st) {
  using storage::row_detail::read_int64;
  using storage::row_detail::read_text;
  // Each read passes the column's index and its name, and the name goes into the error when the
  // type is wrong. The first failed read returns at once, so no half-filled record leaves this
  // function.
  AudioAssetRecord r;
  NUVRA_TRY_ASSIGN(r.id, read_text(st, 0, "id"));
  NUVRA_TRY_LET(std::int64_t version, read_int64(st, 1, "schema_version"));
  r.schema_version = static_cast<std::uint32_t>(version);
  NUVRA_TRY_ASSIGN(r.kind, read_text(st, 2, "kind"));
  NUVRA_TRY_ASSIGN(r.mime_type, read_text(st, 3, "mime_type"));
  NUVRA_TRY_LET(std::int64_t bytes, read_int64(st, 4, "bytes"));
  r.bytes = non_negative(bytes);
  // NULL and a negative duration both leave the field unset, unlike bytes, where a negative value
  // becomes 0. A stored 0 is kept as a real duration.
  if (!st.column_is_null(5)) {
    NUVRA_TRY_LET(std::int64_t duration, read_int64(st, 5, "duration_ms"));
    if (duration >= 0) r.duration_ms = static_cast<std::uint64_t>(duration);
  }
  NUVRA_TRY_ASSIGN(r.sha256, read_text(st, 6, "sha256"));
  NUVRA_TRY_ASSIGN(r.storage_kind, read_text(st, 7, "storage_kind"));
  NUVRA_TRY_ASSIGN(r.storage_path, read_text(st, 8, "storage_path"));
  // Metadata that does not parse reads as an empty object, so one bad row never hides the rest.
  NUVRA_TRY_ASSIGN(r.metadata,
                   storage::row_detail::read_json_or_empty_object(st, 9, "metadata_json"));
  NUVRA_TRY_ASSIGN(r.created_at, read_text(st, 10, "created_at"));
  NUVRA_TRY_ASSIGN(r.project_id, read_text(st, 11, "project_id"));
  return r;
}

Result<std::optional<AudioAssetRecord>> load_audio_asset(storage::Connection& db,
                                                         std::string_view id) {
  // There are three outcomes: a database or type error, an empty optional when no row has the id,
  // or the record. One step is enough because id is the primary key.
  auto st = db.prepare(std::string(kAssetColumns) + " WHERE id = ?1");
  if (!st) return fail(st.error().with_prefix("读取 audio asset 失败: "));
  NUVRA_TRY(st->bind_text(1, id));
  auto step = st->step();
  if (!step) return fail(step.error().with_prefix("读取 audio asset 失败: "));
  if (*step != storage::StepResult::kRow) return std::optional<AudioAssetRecord>();
  auto mapped = map_audio_asset_row(*st);
  if (!mapped) return fail(mapped.error().with_prefix("读取 audio asset 失败: "));
  return std::optional<AudioAssetRecord>(std::move(*mapped));
}

Result<std::vector<AudioAssetRecord>> list_audio_assets(storage::Connection& db,
                                                        const AudioAssetListQuery& query) {
  // Each filter is bound, never spliced into the text; an unset one matches every row.
  auto st = db.prepare(std::string(kAssetColumns) +
                       " WHERE (?1 IS NULL OR project_id = ?1) AND (?2 IS NULL OR kind = ?2) AND "
                       "(?3 IS NULL OR sha256 = ?3) ORDER BY created_at DESC, id LIMIT ?4");
  if (!st) return fail(st.error().with_prefix("准备 audio assets 列表查询失败: "));
  // The array order must match ?1 to ?3 in the query, since parameter i + 1 takes entry i. An
  // unset filter has to be bound as NULL, which makes its "IS NULL" branch true for every row.
  const std::optional<std::string>* filters[] = {&query.project_id, &query.kind, &query.sha256};
  for (int i = 0; i < 3; ++i) {
    if (*filters[i]) {
      NUVRA_TRY(st->bind_text(i + 1, **filters[i]));
    } else {
      NUVRA_TRY(st->bind_null(i + 1));
    }
  }
  // SQLite treats a negative LIMIT as no limit, so -1 stands for an unset one. A limit of 0 is
  // passed on as it is and yields no rows.
  NUVRA_TRY(st->bind_int64(4, query.limit ? static_cast<std::int64_t>(*query.limit) : -1));
  std::vector<AudioAssetRecord> out;
  while (true) {
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("执行 audio assets 列表查询失败: "));
    if (*step != storage::StepResult::kRow) break;
    // One row that cannot be mapped fails the whole list rather than being left out, so a caller
    // never takes a shortened list for a complete one.
    auto mapped = map_audio_asset_row(*st);
    if (!mapped) return fail(mapped.error().with_prefix("解析 audio assets 行失败: "));
    out.push_back(std::move(*mapped));
  }
  return out;
}

bool is_audio_asset_kind(std::string_view kind) {
  // These are the same five values as in the table's kind check. A new kind needs both: this list
  // to get past the insert's own test, and a migration to get past the database's.
  static constexpr std::string_view kKinds[] = {"audio", "subtitle", "transcript", "voice-preview",
                                                "voice-sample"};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

Result<AudioAssetRecord> insert_audio_asset(storage::Connection& db, const AudioAssetInput& input) {
  // Input is refused before a transaction is opened, so a bad call takes no write lock. Unknown
  // kinds are caught here with a message naming the kind, ahead of the table's own check.
  if (is_blank(input.sha256)) return fail("audio asset 必须提供 sha256");
  if (!is_audio_asset_kind(input.kind)) return fail("不支持的 audio asset kind: {}", input.kind);
  if (is_blank(input.storage_path)) return fail("audio asset 必须提供 storage_path");
  // Missing metadata is stored as an empty object, which satisfies the NOT NULL column.
  const std::string metadata =
      nuvra::json::write(input.metadata ? *input.metadata : bj::value(bj::object()));
  // Immediate mode takes SQLite's write lock before the lookup. Two savers of the same new file
  // therefore run one after the other, and the second sees the row the first committed.
  auto tx = db.begin(storage::TransactionMode::kImmediate);
  if (!tx) return fail(tx.error().with_prefix("写入 audio asset 失败: "));
  std::string id;
  {
    auto existing = db.prepare(
        "SELECT id FROM audio_assets WHERE project_id = ?1 AND sha256 = ?2 AND kind = ?3");
    if (!existing) return fail(existing.error().with_prefix("查询 audio asset 失败: "));
    NUVRA_TRY(existing->bind_text(1, input.project_id));
    NUVRA_TRY(existing->bind_text(2, input.sha256));
    NUVRA_TRY(existing->bind_text(3, input.kind));
    auto row = existing->step();
    if (!row) return fail(row.error().with_prefix("查询 audio asset 失败: "));
    if (*row == storage::StepResult::kRow) id = existing->column_text(0);
  }
  // An id already stored for this content wins, then a caller's id that is not blank, then the
  // derived one. The row is loaded by this id at the end, so it has to be the one the table really
  // holds.
  if (id.empty()) {
    id = input.id && !is_blank(*input.id)
             ? *input.id
             : audio_asset_id(input.project_id, input.kind, input.sha256);
  }
  // The conflict clause covers only the (project_id, sha256, kind) key. A caller's id already used
  // by a row with other content still fails on the primary key. On an update, id, schema_version
  // and created_at are left out of the SET list and so keep their first values.
  auto st = db.prepare(
      "INSERT INTO audio_assets (id, schema_version, project_id, kind, mime_type, bytes, "
      "duration_ms, sha256, storage_kind, storage_path, metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(project_id, sha256, kind) DO UPDATE SET mime_type = excluded.mime_type, "
      "bytes = excluded.bytes, duration_ms = excluded.duration_ms, "
      "storage_kind = excluded.storage_kind, storage_path = excluded.storage_path, "
      "metadata_json = excluded.metadata_json");
  if (!st) return fail(st.error().with_prefix("写入 audio asset 失败: "));
  NUVRA_TRY(st->bind_text(1, id));
  NUVRA_TRY(st->bind_int64(2, 1));
  NUVRA_TRY(st->bind_text(3, input.project_id));
  NUVRA_TRY(st->bind_text(4, input.kind));
  NUVRA_TRY(st->bind_text(5, input.mime_type));
  NUVRA_TRY(st->bind_int64(6, static_cast<std::int64_t>(input.bytes)));
  if (input.duration_ms) {
    NUVRA_TRY(st->bind_int64(7, static_cast<std::int64_t>(*input.duration_ms)));
  } else {
    NUVRA_TRY(st->bind_null(7));
  }
  NUVRA_TRY(st->bind_text(8, input.sha256));
  NUVRA_TRY(st->bind_text(9, input.storage_kind.value_or("managed-file")));
  NUVRA_TRY(st->bind_text(10, input.storage_path));
  NUVRA_TRY(st->bind_text(11, metadata));
  NUVRA_TRY(st->bind_text(12, now_rfc3339()));
  if (auto done = st->step(); !done)
    return fail(done.error().with_prefix("写入 audio asset 失败: "));
  if (auto committed = tx->commit(); !committed) {
    return fail(committed.error().with_prefix("写入 audio asset 失败: "));
  }
  // The answer is read back rather than built from the input, because after an update the stored
  // created_at is the older one, not the time bound above.
  auto stored = load_audio_asset(db, id);
  if (!stored) return fail(stored.error().with_prefix("audio asset 写入后无法读取: "));
  if (!*stored) return fail("audio asset 写入后无法读取: {}", storage::kNoRows);
  return std::move(**stored);
}

Status update_audio_asset_metadata(storage::Connection& db, std::string_view asset_id,
                                   const bj::value& metadata) {
  // The metadata is replaced whole, not merged, so a caller changing one key must pass the others
  // too. An id that matches no row also ends in ok, since the number of changed rows is not looked
  // at.
  auto st = db.prepare("UPDATE audio_assets SET metadata_json = ?1 WHERE id = ?2");
  if (!st) return fail(st.error().with_prefix("更新 audio asset metadata 失败: "));
  NUVRA_TRY(st->bind_text(1, nuvra::json::write(metadata)));
  NUVRA_TRY(st->bind_text(2, asset_id));
  if (auto done = st->step(); !done) {
    return fail(done.error().with_prefix("更新 audio asset metadata 失败: "));
  }
  return ok();
}

Result<bool> delete_audio_asset(storage::Connection& db, std::string_view asset_id) {
  auto st = db.prepare("DELETE FROM audio_assets WHERE id = ?1");
  if (!st) return fail(st.error().with_prefix("删除 audio asset 失败: "));
  NUVRA_TRY(st->bind_text(1, asset_id));
  if (auto done = st->step(); !done)
    return fail(done.error().with_prefix("删除 audio asset 失败: "));
  // changes() counts the rows of the latest statement on this connection, so it must be read
  // before another write. The id is the primary key, which makes the count 0 or 1. The file at
  // storage_path is not touched.
  return db.changes() > 0;
}

Result<std::vector<AudioAssetRecord>> audio_asset_list_with_defaults(
    storage::Connection& db, const std::optional<AudioAssetListQuery>& query,
    const std::function<Result<std::string>()>& default_project) {
  // Works on a copy of the query. The default project is asked for first, and its error is
  // returned before the asset table is read.
  AudioAssetListQuery effective = query.value_or(AudioAssetListQuery{});
  if (!effective.project_id) NUVRA_TRY_ASSIGN(effective.project_id, default_project());
  for (std::optional<std::string>* filter : {&effective.kind, &effective.sha256}) {
    if (*filter && is_blank(**filter)) filter->reset();
  }
  // An unset limit becomes 50, then the range applies: 0 becomes 1, 7 stays 7 and 201 becomes 200.
  effective.limit = std::clamp<std::uint32_t>(effective.limit.value_or(50), 1, 200);
  return list_audio_assets(db, effective);
}

Result<std::string> read_word_alignment_text(const AudioAssetRecord& asset,
                                             std::string_view project_id,
                                             std::string_view expected_sha256,
                                             const fs::path& project_root) {
  // Metadata that is not an object gives a null pointer here, which carries on as "no format" and
  // ends in the same identity error as a wrong format.
  const bj::object* metadata = asset.metadata.if_object();
  const bj::value* format = metadata ? metadata->if_contains("format") : nullptr;
  const bool alignment_format =
      format && format->is_string() && format->get_string() == "word_alignment_v1";
  // These checks use only the record and the arguments, so a mismatch is answered without touching
  // the file system. A recorded size of exactly 262144 passes and 262145 does not.
  if (asset.project_id != project_id || asset.kind != "transcript" ||
      asset.sha256 != expected_sha256 || !alignment_format ||
      asset.bytes > kMaxWordAlignmentBytes) {
    return fail("audio_alignment_identity_invalid");
  }
  std::error_code ec;
  // canonical() resolves links and requires the path to exist, so the containment test below
  // compares real locations. The order root, audio folder, file decides which error is returned
  // when several are missing.
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) return fail("audio_alignment_project_missing");
  const fs::path audio = fs::canonical(root / "Artifacts" / "Audio", ec);
  if (ec) return fail("audio_alignment_root_missing");
  const fs::path file = fs::canonical(fs::path(asset.storage_path), ec);
  if (ec) return fail("audio_alignment_file_missing");
  // The audio folder is tested as well as the file because it may itself be a link leading out of
  // the project. The last condition refuses a storage_path that names the folder instead of
  // something in it.
  if (!path_is_under(root, audio) || !path_is_under(audio, file) || file == audio) {
    return fail("audio_alignment_path_outside_project");
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}", std::strerror(errno));
  // The buffer is one byte larger than the limit. A file that has grown past the limit then gives
  // a count of 262145, which cannot equal a recorded size accepted above, and reading stops there
  // however long the file is.
  std::string bytes(kMaxWordAlignmentBytes + 1, '\0');
  std::size_t read_total = 0;
  int read_errno = 0;
  // A read may return fewer bytes than asked for, so it repeats until end of file, an error or a
  // full buffer. An interrupted call is tried again. errno is saved at once because close() may
  // overwrite it.
  while (read_total < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + read_total, bytes.size() - read_total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    read_total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_errno != 0) return fail("{}", std::strerror(read_errno));
  bytes.resize(read_total);
  // The cheap size comparison runs first and spares the hash when it already differs. The digest
  // is taken over the very bytes that are returned, not over a second read of the file.
  if (read_total != asset.bytes || sha256_hex_bytes(bytes) != expected_sha256) {
    return fail("audio_alignment_file_changed");
  }
  if (!is_valid_utf8(bytes)) return fail("audio_alignment_utf8_invalid");
  return bytes;
}

}  // namespace nuvra::domain::audio_assets
