// The knowledge base store over app.db.
#include "domain/knowledge/knowledge_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
using storage::column;
using storage::json_or_empty_object;

// The base's metadata column, read and written as json_or_empty_object does; its text is kept
// as well when it names a key twice (KnowledgeBaseRecord::metadata_text).
storage::ColumnSpec<KnowledgeBaseRecord> base_metadata_column() {
  // Starting from the shared spec keeps its name and its binding; the read step alone is replaced.
  storage::ColumnSpec<KnowledgeBaseRecord> spec =
      json_or_empty_object<&KnowledgeBaseRecord::metadata_json>("metadata_json");
  spec.read = [](const storage::Statement& s, int i, std::string_view name,
                 KnowledgeBaseRecord& row) -> Status {
    // The standard reader still does the parsing, so a column that fails there fails here with the
    // same error, before any text is kept.
    NUVRA_TRY(
        json_or_empty_object<&KnowledgeBaseRecord::metadata_json>(name).read(s, i, name, row));
    std::string text = s.column_text(i);
    // A parsed JSON object holds one value per key, so {"a":1,"a":2} cannot be rebuilt from
    // metadata_json. For such rows the text is the one full copy; for others metadata_text keeps
    // its default.
    if (json::names_a_key_twice(text)) row.metadata_text = std::move(text);
    return ok();
  };
  return spec;
}

// The order of this list fixes the parameter numbers of insert_sql(). metadata_json is the 19th
// entry, and upsert_knowledge_base binds its text to position 19, so adding or moving a column
// above it means changing that number too.
const storage::RowTable<KnowledgeBaseRecord> kBaseRows(
    "knowledge_bases",
    {
        column<&KnowledgeBaseRecord::schema_version>("schema_version"),
        column<&KnowledgeBaseRecord::id>("id"),
        column<&KnowledgeBaseRecord::title>("title"),
        column<&KnowledgeBaseRecord::summary>("summary"),
        column<&KnowledgeBaseRecord::lifecycle_status>("lifecycle_status"),
        column<&KnowledgeBaseRecord::readiness_status>("readiness_status"),
        column<&KnowledgeBaseRecord::index_id>("index_id"),
        column<&KnowledgeBaseRecord::backend>("backend"),
        column<&KnowledgeBaseRecord::scope_kind>("scope_kind"),
        column<&KnowledgeBaseRecord::scope_id>("scope_id"),
        column<&KnowledgeBaseRecord::source_count>("source_count"),
        column<&KnowledgeBaseRecord::chunk_count>("chunk_count"),
        column<&KnowledgeBaseRecord::binding_count>("binding_count"),
        column<&KnowledgeBaseRecord::last_test_status>("last_test_status"),
        column<&KnowledgeBaseRecord::last_test_run_id>("last_test_run_id"),
        column<&KnowledgeBaseRecord::last_refreshed_at>("last_refreshed_at"),
        column<&KnowledgeBaseRecord::last_published_at>("last_published_at"),
        column<&KnowledgeBaseRecord::last_error>("last_error"),
        base_metadata_column(),
        column<&KnowledgeBaseRecord::created_at>("created_at"),
        column<&KnowledgeBaseRecord::updated_at>("updated_at"),
        column<&KnowledgeBaseRecord::archived_at>("archived_at"),
        column<&KnowledgeBaseRecord::revoked_at>("revoked_at"),
    });

// policy_json and metadata_json are entries 9 and 10, the positions upsert_knowledge_binding
// overwrites after the record has been bound.
const storage::RowTable<KnowledgeBindingRecord> kBindingRows(
    "knowledge_base_bindings",
    {
        column<&KnowledgeBindingRecord::schema_version>("schema_version"),
        column<&KnowledgeBindingRecord::id>("id"),
        column<&KnowledgeBindingRecord::knowledge_base_id>("knowledge_base_id"),
        column<&KnowledgeBindingRecord::consumer_kind>("consumer_kind"),
        column<&KnowledgeBindingRecord::consumer_id>("consumer_id"),
        column<&KnowledgeBindingRecord::scope_kind>("scope_kind"),
        column<&KnowledgeBindingRecord::scope_id>("scope_id"),
        column<&KnowledgeBindingRecord::status>("status"),
        json_or_empty_object<&KnowledgeBindingRecord::policy_json>("policy_json"),
        json_or_empty_object<&KnowledgeBindingRecord::metadata_json>("metadata_json"),
        column<&KnowledgeBindingRecord::created_at>("created_at"),
        column<&KnowledgeBindingRecord::updated_at>("updated_at"),
        column<&KnowledgeBindingRecord::archived_at>("archived_at"),
    });

// The three JSON columns are entries 9, 10 and 11, in the order citations, provenance,
// diagnostics. insert_knowledge_test_run binds them by these numbers.
const storage::RowTable<KnowledgeTestRunRecord> kTestRunRows(
    "knowledge_test_runs",
    {
        column<&KnowledgeTestRunRecord::schema_version>("schema_version"),
        column<&KnowledgeTestRunRecord::id>("id"),
        column<&KnowledgeTestRunRecord::knowledge_base_id>("knowledge_base_id"),
        column<&KnowledgeTestRunRecord::index_id>("index_id"),
        column<&KnowledgeTestRunRecord::query>("query"),
        column<&KnowledgeTestRunRecord::status>("status"),
        column<&KnowledgeTestRunRecord::answer>("answer"),
        column<&KnowledgeTestRunRecord::citation_count>("citation_count"),
        json_or_empty_object<&KnowledgeTestRunRecord::citations_json>("citations_json"),
        json_or_empty_object<&KnowledgeTestRunRecord::provenance_json>("provenance_json"),
        json_or_empty_object<&KnowledgeTestRunRecord::diagnostics_json>("diagnostics_json"),
        column<&KnowledgeTestRunRecord::created_at>("created_at"),
    });

// metadata_json is entry 12, bound by that number in store_knowledge_index.
const storage::RowTable<KnowledgeIndexRecord> kIndexRows(
    "knowledge_indexes",
    {
        column<&KnowledgeIndexRecord::schema_version>("schema_version"),
        column<&KnowledgeIndexRecord::id>("id"),
        column<&KnowledgeIndexRecord::title>("title"),
        column<&KnowledgeIndexRecord::status>("status"),
        column<&KnowledgeIndexRecord::backend>("backend"),
        column<&KnowledgeIndexRecord::scope_kind>("scope_kind"),
        column<&KnowledgeIndexRecord::scope_id>("scope_id"),
        column<&KnowledgeIndexRecord::source_count>("source_count"),
        column<&KnowledgeIndexRecord::chunk_count>("chunk_count"),
        column<&KnowledgeIndexRecord::last_refreshed_at>("last_refreshed_at"),
        column<&KnowledgeIndexRecord::last_error>("last_error"),
        json_or_empty_object<&KnowledgeIndexRecord::metadata_json>("metadata_json"),
        column<&KnowledgeIndexRecord::created_at>("created_at"),
        column<&KnowledgeIndexRecord::updated_at>("updated_at"),
    });

// metadata_json and provenance_json are entries 11 and 12. The source's text has no column here;
// what remains of it is content_hash, and the text itself is kept in the chunks.
const storage::RowTable<KnowledgeIndexSourceRecord> kSourceRows(
    "knowledge_index_sources",
    {
        column<&KnowledgeIndexSourceRecord::schema_version>("schema_version"),
        column<&KnowledgeIndexSourceRecord::id>("id"),
        column<&KnowledgeIndexSourceRecord::index_id>("index_id"),
        column<&KnowledgeIndexSourceRecord::source_kind>("source_kind"),
        column<&KnowledgeIndexSourceRecord::title>("title"),
        column<&KnowledgeIndexSourceRecord::uri>("uri"),
        column<&KnowledgeIndexSourceRecord::connector_id>("connector_id"),
        column<&KnowledgeIndexSourceRecord::resource_id>("resource_id"),
        column<&KnowledgeIndexSourceRecord::source_ref>("source_ref"),
        column<&KnowledgeIndexSourceRecord::content_hash>("content_hash"),
        json_or_empty_object<&KnowledgeIndexSourceRecord::metadata_json>("metadata_json"),
        json_or_empty_object<&KnowledgeIndexSourceRecord::provenance_json>("provenance_json"),
        column<&KnowledgeIndexSourceRecord::created_at>("created_at"),
        column<&KnowledgeIndexSourceRecord::updated_at>("updated_at"),
    });

// Here id comes before schema_version, unlike in the other tables. The two JSON columns are not
// neighbours: the vector is entry 13 and the provenance entry 16, with the connector and resource
// ids between them.
const storage::RowTable<KnowledgeIndexChunkRecord> kChunkRows(
    "knowledge_index_chunks",
    {
        column<&KnowledgeIndexChunkRecord::id>("id"),
        column<&KnowledgeIndexChunkRecord::schema_version>("schema_version"),
        column<&KnowledgeIndexChunkRecord::index_id>("index_id"),
        column<&KnowledgeIndexChunkRecord::source_id>("source_id"),
        column<&KnowledgeIndexChunkRecord::chunk_index>("chunk_index"),
        column<&KnowledgeIndexChunkRecord::title>("title"),
        column<&KnowledgeIndexChunkRecord::uri>("uri"),
        column<&KnowledgeIndexChunkRecord::text>("text"),
        column<&KnowledgeIndexChunkRecord::token_count>("token_count"),
        column<&KnowledgeIndexChunkRecord::embedding_provider>("embedding_provider"),
        column<&KnowledgeIndexChunkRecord::embedding_model>("embedding_model"),
        column<&KnowledgeIndexChunkRecord::embedding_dim>("embedding_dim"),
        json_or_empty_object<&KnowledgeIndexChunkRecord::embedding_vector_json>(
            "embedding_vector_json"),
        column<&KnowledgeIndexChunkRecord::connector_id>("connector_id"),
        column<&KnowledgeIndexChunkRecord::resource_id>("resource_id"),
        json_or_empty_object<&KnowledgeIndexChunkRecord::provenance_json>("provenance_json"),
        column<&KnowledgeIndexChunkRecord::created_at>("created_at"),
    });

// summary_json is entry 10, the position store_knowledge_index fills with the run summary.
const storage::RowTable<KnowledgeRefreshRunRecord> kRunRows(
    "knowledge_refresh_runs",
    {
        column<&KnowledgeRefreshRunRecord::schema_version>("schema_version"),
        column<&KnowledgeRefreshRunRecord::id>("id"),
        column<&KnowledgeRefreshRunRecord::index_id>("index_id"),
        column<&KnowledgeRefreshRunRecord::status>("status"),
        column<&KnowledgeRefreshRunRecord::source_count>("source_count"),
        column<&KnowledgeRefreshRunRecord::chunk_count>("chunk_count"),
        column<&KnowledgeRefreshRunRecord::error_message>("error_message"),
        column<&KnowledgeRefreshRunRecord::started_at>("started_at"),
        column<&KnowledgeRefreshRunRecord::finished_at>("finished_at"),
        json_or_empty_object<&KnowledgeRefreshRunRecord::summary_json>("summary_json"),
    });

// Runs `body` in one immediate transaction, or inside the caller's when one is open.
template <class Fn>
auto in_write(storage::Connection& c, std::string_view begin_error, std::string_view commit_error,
              Fn body) -> decltype(body()) {
  // Inside an open transaction the body neither begins nor commits anything. A failure is handed
  // back as it is, and undoing the work done so far is up to whoever opened the transaction.
  if (c.in_transaction()) return body();
  // An immediate transaction takes SQLite's write lock at the start, so what the body reads cannot
  // be changed by another writer before the body writes.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("{}{}", begin_error, tx.error());
  auto result = body();
  // A failed body leaves before the commit, so an error found late, such as a row missing on
  // read-back, also keeps the earlier statements from being committed.
  if (!result) return result;
  if (Status s = tx->commit(); !s) return fail("{}{}", commit_error, s.error());
  return result;
}
// These prefixes serve the writes that go through in_write; store_knowledge_index opens its
// transaction itself and has its own texts.
constexpr std::string_view kBeginError = "启动 Knowledge 事务失败: ";
constexpr std::string_view kCommitError = "提交 Knowledge 事务失败: ";

// One row by key, or none; every failure reads "<error><cause>".
template <class Row>
Result<std::optional<Row>> one_row(storage::Connection& c, const storage::RowTable<Row>& rows,
                                   std::string_view where, std::string_view key,
                                   std::string_view error) {
  // The steps run in a lambda called on the spot, so that a failure in preparing, binding,
  // stepping or mapping leaves through one place and gets the caller's prefix once.
  auto read = [&]() -> Result<std::optional<Row>> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare(fmt::format("SELECT {} FROM {} WHERE {}", rows.select_list(),
                                        rows.table(), where)));
    // The key is the sole parameter bound, so `where` has to use ?1 and no other. It may also
    // carry an ORDER BY and LIMIT, as the lookup of the latest refresh run does.
    NUVRA_TRY(st.bind_text(1, key));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    // No row is a success with an empty optional; callers decide whether that is an error.
    if (step != storage::StepResult::kRow) return std::optional<Row>();
    NUVRA_TRY_LET(Row row, rows.read(st));
    return std::optional<Row>(std::move(row));
  }();
  if (!read) return fail("{}{}", error, read.error());
  return read;
}

// Binds `params` by position from 1, steps once and maps the row; the statement is reset, so
// later rows are never read. No row gives none; errors are the database's own.
template <class Value, class Map>
Result<std::optional<Value>> single_row(storage::Connection& c, std::string_view sql,
                                        std::initializer_list<std::string_view> params, Map map) {
  NUVRA_TRY_LET(storage::Statement st, c.prepare(sql));
  // SQLite treats an unbound parameter as NULL, so a missing value would quietly match nothing.
  // Comparing the counts first turns that slip into an error.
  if (st.parameter_count() != static_cast<int>(params.size())) {
    return fail("Invalid parameter count: statement takes {}, {} given", st.parameter_count(),
                params.size());
  }
  int i = 1;
  for (std::string_view p : params) NUVRA_TRY(st.bind_text(i++, p));
  // The step's result is checked by hand rather than with the macro, because the statement has to
  // be reset before the error is returned.
  auto step = st.step();
  if (!step) {
    (void)st.reset();
    return fail(step.error());
  }
  std::optional<Value> out;
  if (*step == storage::StepResult::kRow) {
    // The mapping must run before the reset, since column values can be read only while the
    // statement stands on the row.
    auto mapped = map(st);
    if (!mapped) {
      (void)st.reset();
      return fail(mapped.error());
    }
    out = std::move(*mapped);
  }
  (void)st.reset();
  return out;
}

// Lists the rows selected by `tail`, which follows the table name and brings its own WHERE and
// ORDER BY. The three prefixes tell apart failures in preparing or binding, in running the query
// and in reading a row.
template <class Row>
Result<std::vector<Row>> all_rows(storage::Connection& c, const storage::RowTable<Row>& rows,
                                  std::string_view tail, std::string_view key,
                                  std::string_view prepare_error, std::string_view query_error,
                                  std::string_view read_error) {
  auto st = c.prepare(fmt::format("SELECT {} FROM {} {}", rows.select_list(), rows.table(), tail));
  if (!st) return fail("{}{}", prepare_error, st.error());
  // An empty key means there is nothing to bind, as in the list of bases. If the tail does use ?1,
  // SQLite sees NULL there and `index_id = NULL` matches no row, so an empty index id gives an
  // empty list.
  if (!key.empty()) {
    if (Status s = st->bind_text(1, key); !s) return fail("{}{}", prepare_error, s.error());
  }
  return storage::collect_rows(
      *st, [&](storage::Statement& s) { return rows.read(s); }, query_error, read_error);
}

// Runs one statement that returns no rows. Texts are bound by position from 1 and an empty
// optional becomes NULL. The number of changed rows is not reported: an UPDATE that finds no row
// succeeds, which is why the setters below read the base back.
Status run_statement(storage::Connection& c, std::string_view sql,
                     std::initializer_list<std::optional<std::string_view>> texts,
                     std::string_view error) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement st, c.prepare(sql));
    int i = 1;
    for (const auto& t : texts) {
      if (t) {
        NUVRA_TRY(st.bind_text(i, *t));
      } else {
        NUVRA_TRY(st.bind_null(i));
      }
      // The position advances for NULLs too, so a skipped value does not shift the ones after it.
      ++i;
    }
    return st.run();
  };
  if (Status s = run(); !s) return fail("{}{}", error, s.error());
  return ok();
}

Result<std::string> json_text(const bj::value& value) { return knowledge_json_text(value); }

// Counts the bindings afresh instead of adding or subtracting one, so running it twice gives the
// same count. Archived bindings are left out. ?1 appears twice in the SQL but is bound once.
Status refresh_count(storage::Connection& c, std::string_view base_id, const std::string& now) {
  return run_statement(
      c,
      "UPDATE knowledge_bases SET binding_count = (SELECT COUNT(*) FROM knowledge_base_bindings "
      "WHERE knowledge_base_id = ?1 AND archived_at IS NULL), updated_at = ?2 WHERE id = ?1",
      {base_id, now}, "更新 Knowledge Base binding 计数失败: ");
}

// Relies on the stored binding_count, so refresh_count has to run first whenever bindings changed.
// A base with count 0, or one archived or revoked, is not touched at all. Of the others, "tested"
// becomes "bound", while a state outside the list, such as "draft", stays and just gets a new
// updated_at.
Status mark_bound(storage::Connection& c, std::string_view base_id, const std::string& now) {
  return run_statement(
      c,
      "UPDATE knowledge_bases SET lifecycle_status = CASE WHEN lifecycle_status IN "
      "('published','tested','indexed','connected') THEN 'bound' ELSE lifecycle_status END, "
      "updated_at = ?2 WHERE id = ?1 AND binding_count > 0 AND lifecycle_status NOT IN "
      "('archived','revoked')",
      {base_id, now}, "更新 Knowledge Base bound 状态失败: ");
}

// Padding to 16 digits keeps the suffix at one length: a hash of 0xab would read 00000000000000ab.
std::string fnv_hex(std::string_view text) { return fmt::format("{:016x}", fnv1a64(text)); }

}  // namespace

// For callers that run their own SELECT: the statement must stand on a row that offers this
// table's columns as select_list() names them. The six functions below work the same way on their
// own tables.
Result<KnowledgeBaseRecord> knowledge_base_from_row(const storage::Statement& row) {
  return kBaseRows.read(row);
}
Result<KnowledgeIndexRecord> knowledge_index_from_row(const storage::Statement& row) {
  return kIndexRows.read(row);
}
Result<KnowledgeIndexSourceRecord> knowledge_source_from_row(const storage::Statement& row) {
  return kSourceRows.read(row);
}
Result<KnowledgeIndexChunkRecord> knowledge_chunk_from_row(const storage::Statement& row) {
  return kChunkRows.read(row);
}
Result<KnowledgeRefreshRunRecord> knowledge_refresh_run_from_row(const storage::Statement& row) {
  return kRunRows.read(row);
}
Result<KnowledgeBindingRecord> knowledge_binding_from_row(const storage::Statement& row) {
  return kBindingRows.read(row);
}
Result<KnowledgeTestRunRecord> knowledge_test_run_from_row(const storage::Statement& row) {
  return kTestRunRows.read(row);
}

namespace {
// The mapper for lookups that select a single text column; it reads column 0 whatever its name.
Result<std::string> first_text(const storage::Statement& st) { return st.column_text(0); }
}  // namespace

// Returns none for an index that does not exist yet, which store_knowledge_index takes as a sign
// to use the current time.
Result<std::optional<std::string>> lookup_index_created_at(storage::Connection& c,
                                                           std::string_view index_id) {
  return single_row<std::string>(c, "SELECT created_at FROM knowledge_indexes WHERE id = ?1",
                                 {index_id}, first_text);
}

// Archived bindings are found as well, since the query has no filter on archived_at. Archiving the
// same binding again therefore still reaches its base.
Result<std::optional<std::string>> lookup_binding_base_id(storage::Connection& c,
                                                          std::string_view binding_id) {
  return single_row<std::string>(
      c, "SELECT knowledge_base_id FROM knowledge_base_bindings WHERE id = ?1", {binding_id},
      first_text);
}

// Reads just the two states, without mapping the full row or parsing its metadata. Archived and
// revoked bases are returned too, so the caller has to judge the state itself.
Result<std::optional<KnowledgeBaseStatus>> lookup_base_status(storage::Connection& c,
                                                              std::string_view base_id) {
  return single_row<KnowledgeBaseStatus>(
      c, "SELECT lifecycle_status, readiness_status FROM knowledge_bases WHERE id = ?1", {base_id},
      [](const storage::Statement& st) -> Result<KnowledgeBaseStatus> {
        // Column order in the SELECT and field order in the struct have to agree: lifecycle first,
        // readiness second. Both are texts, so a swap would still compile.
        return KnowledgeBaseStatus{st.column_text(0), st.column_text(1)};
      });
}

Result<std::optional<KnowledgeRefreshRunRecord>> read_knowledge_refresh_run(storage::Connection& c,
                                                                            std::string_view id) {
  return one_row(c, kRunRows, "id = ?1", id, "读取 Knowledge refresh run 失败: ");
}

// Opens the app database for this one read. A failure to open comes back without the read prefix,
// which the overload above adds to its own errors.
Result<std::optional<KnowledgeRefreshRunRecord>> read_knowledge_refresh_run(std::string_view id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return read_knowledge_refresh_run(c, id);
}

// This is 64-bit FNV-1a: xor a byte in, then multiply, with unsigned overflow wrapping as
// intended. Empty input returns the starting value. For "a", 0x61 turns the last byte 0x25 into
// 0x44, and the product is af63dc4c8601ec8c. Stored source ids contain these hashes, so a change
// to either constant would give the same source another id.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The bytes must be unsigned: where char is signed, a byte such as 0xC3 would be sign-extended
  // and flip the upper bits of the hash as well.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The texts for a row that was written but could not be read back. The switch has no default, so a
// compiler that checks enum switches can point out a new kind; the last return covers values
// outside the enum.
std::string_view unreadable_written_record_text(WrittenKnowledgeRecord kind) {
  switch (kind) {
    case WrittenKnowledgeRecord::kKnowledgeBase:
      return "Knowledge Base 写入后不可读取";
    case WrittenKnowledgeRecord::kKnowledgeTestRun:
      return "Knowledge test run 写入后不可读取";
    case WrittenKnowledgeRecord::kKnowledgeBinding:
      return "Knowledge binding 写入后不可读取";
  }
  return "Knowledge Base 写入后不可读取";
}

// Newest change first, with ties settled by creation time. Only archived_at hides a base here, so
// revoked bases stay in the list.
Result<std::vector<KnowledgeBaseRecord>> list_knowledge_bases(storage::Connection& c) {
  return all_rows(c, kBaseRows,
                  "WHERE archived_at IS NULL ORDER BY updated_at DESC, created_at DESC", {},
                  "准备 Knowledge Base 列表查询失败: ", "查询 Knowledge Base 列表失败: ",
                  "读取 Knowledge Base 列表失败: ");
}

// Finds archived and revoked bases too, unlike the list above; the upsert and the setters depend
// on that when they read a row back.
Result<std::optional<KnowledgeBaseRecord>> get_knowledge_base(storage::Connection& c,
                                                              std::string_view id) {
  return one_row(c, kBaseRows, "id = ?1", id, "读取 Knowledge Base 失败: ");
}

// Builds the request that saves a base again with other metadata. The last test, the last
// publication and the binding count have no place in it, because the upsert takes them from the
// stored row or counts them. An optional that is empty in `base` counts as not given, so the
// upsert keeps what is stored at that moment.
KnowledgeBaseUpsertRequest resave_request(const KnowledgeBaseRecord& base,
                                          boost::json::value metadata) {
  KnowledgeBaseUpsertRequest r;
  r.id = base.id;
  r.title = base.title;
  r.summary = base.summary;
  r.lifecycle_status = base.lifecycle_status;
  r.readiness_status = base.readiness_status;
  r.index_id = base.index_id;
  r.backend = base.backend;
  r.scope_kind = base.scope_kind;
  r.scope_id = base.scope_id;
  r.source_count = base.source_count;
  r.chunk_count = base.chunk_count;
  r.last_refreshed_at = base.last_refreshed_at;
  r.last_error = base.last_error;
  r.metadata = std::move(metadata);
  return r;
}

// Creates a base or updates the one with the same id. A field left out of the request keeps its
// stored value, or gets a default in a new base. Metadata is the exception: it comes from the
// request each time and replaces what was stored.
Result<KnowledgeBaseRecord> upsert_knowledge_base(storage::Connection& c,
                                                  const KnowledgeBaseUpsertRequest& request) {
  const std::string now = now_rfc3339();
  KnowledgeBaseRecord row;
  // A blank id counts as none, so "  " gets a generated id while " kb-1 " is used as "kb-1".
  row.id = request.id && !is_blank(*request.id) ? std::string(trim(*request.id))
                                                : new_knowledge_id("kb-");
  // The limit is in bytes and applies after trimming; an id of exactly 160 still passes.
  if (row.id.size() > 160) return fail("Knowledge Base id is too long");
  NUVRA_TRY_ASSIGN(row.title, normalize_knowledge_title(request.title));
  // Title and metadata are checked before the transaction starts, so bad input fails without
  // taking the write lock.
  NUVRA_TRY_LET(std::string metadata, json_text(request.metadata));
  return in_write(c, kBeginError, kCommitError, [&]() -> Result<KnowledgeBaseRecord> {
    // The old row is read inside the transaction, so the values merged below cannot go stale
    // before they are written back.
    NUVRA_TRY_LET(auto existing, get_knowledge_base(c, row.id));
    const KnowledgeBaseRecord old = existing.value_or(KnowledgeBaseRecord{});
    const bool had = existing.has_value();
    // The order is request, stored row, default. With no lifecycle in the request, a base stored
    // as "tested" stays "tested" and a new one becomes "draft". An empty string counts as given
    // and replaces the stored text.
    auto pick = [&](const std::optional<std::string>& given, const std::string& stored,
                    std::string_view otherwise) {
      if (given) return *given;
      return had ? stored : std::string(otherwise);
    };
    // An empty optional means "not given", so a stored index id, scope or error cannot be set back
    // to NULL through this request.
    auto pick_optional = [&](const std::optional<std::string>& given,
                             const std::optional<std::string>& stored) {
      if (given) return given;
      return had ? stored : std::nullopt;
    };
    row.summary = pick(request.summary, old.summary, "");
    // Normalizing comes after the choice, so a stored state is put through the same rules as one
    // from the request.
    row.lifecycle_status = normalize_kb_lifecycle_status(
        pick(request.lifecycle_status, old.lifecycle_status, "draft"));
    row.readiness_status = normalize_kb_readiness_status(
        pick(request.readiness_status, old.readiness_status, "not_configured"));
    row.index_id = pick_optional(request.index_id, old.index_id);
    row.backend = normalize_knowledge_backend(pick(request.backend, old.backend, "nuvra_local"));
    row.scope_kind = pick_optional(request.scope_kind, old.scope_kind);
    row.scope_id = pick_optional(request.scope_id, old.scope_id);
    row.source_count = request.source_count.value_or(had ? old.source_count : 0);
    row.chunk_count = request.chunk_count.value_or(had ? old.chunk_count : 0);
    row.last_refreshed_at = pick_optional(request.last_refreshed_at, old.last_refreshed_at);
    row.last_error = pick_optional(request.last_error, old.last_error);
    // These three come from the stored row, as a request cannot set them. They are also absent
    // from the conflict update below, so saving a base does not disturb its test or publication
    // history.
    row.last_test_status = old.last_test_status;
    row.last_test_run_id = old.last_test_run_id;
    row.last_published_at = old.last_published_at;
    row.created_at = had ? old.created_at : now;
    row.updated_at = now;
    row.schema_version = 1;
    auto write = [&]() -> Status {
      // The binding count is taken from the bindings table in the same transaction, not from the
      // old row, so a save also corrects a count that has drifted.
      NUVRA_TRY_LET(storage::Statement count,
                    c.prepare("SELECT COUNT(*) FROM knowledge_base_bindings WHERE "
                              "knowledge_base_id = ?1 AND archived_at IS NULL"));
      NUVRA_TRY(count.bind_text(1, row.id));
      NUVRA_TRY(storage::step_to_row(count));
      row.binding_count = count.column_int64(0);
      // created_at is left out of the update part, so an existing base keeps its own. Both end
      // stamps are cleared, which brings an archived base back into list_knowledge_bases once it
      // is saved.
      NUVRA_TRY_LET(
          storage::Statement st,
          c.prepare(kBaseRows.insert_sql(
              "ON CONFLICT(id) DO UPDATE SET title = excluded.title, summary = excluded.summary, "
              "lifecycle_status = excluded.lifecycle_status, readiness_status = "
              "excluded.readiness_status, index_id = excluded.index_id, backend = "
              "excluded.backend, scope_kind = excluded.scope_kind, scope_id = excluded.scope_id, "
              "source_count = excluded.source_count, chunk_count = excluded.chunk_count, "
              "binding_count = excluded.binding_count, last_refreshed_at = "
              "excluded.last_refreshed_at, last_error = excluded.last_error, metadata_json = "
              "excluded.metadata_json, updated_at = excluded.updated_at, archived_at = NULL, "
              "revoked_at = NULL")));
      NUVRA_TRY(kBaseRows.bind(st, row));
      // This has to follow bind(), which fills all positions from the record, and the record's
      // metadata_json was not set here. In the other order the record's default would overwrite
      // the request's metadata.
      NUVRA_TRY(st.bind_text(19, metadata));
      return st.run();
    };
    if (Status s = write(); !s) return fail("写入 Knowledge Base 失败: {}", s.error());
    // Reading back inside the transaction means that a row which cannot be read is an error before
    // the commit.
    NUVRA_TRY_LET(auto stored, get_knowledge_base(c, row.id));
    return require_written_record(WrittenKnowledgeRecord::kKnowledgeBase, std::move(stored));
  });
}

// Moves a base to another state without checking which state it comes from. Without a readiness
// the stored one stays.
Result<KnowledgeBaseRecord> set_knowledge_base_lifecycle(
    storage::Connection& c, std::string_view id, std::string_view lifecycle,
    std::optional<std::string_view> readiness) {
  const std::string now = now_rfc3339();
  const std::string life = normalize_kb_lifecycle_status(lifecycle);
  // This string has to outlive the statement below, which receives a view into it.
  std::optional<std::string> ready;
  if (readiness) ready = normalize_kb_readiness_status(*readiness);
  return in_write(c, kBeginError, kCommitError, [&]() -> Result<KnowledgeBaseRecord> {
    // Each of the three stamps is set by its own state and otherwise keeps its value. Publishing
    // at time T sets last_published_at and updated_at to T and leaves archived_at and revoked_at
    // alone. A NULL in ?3 makes COALESCE fall back to the stored readiness.
    NUVRA_TRY(run_statement(
        c,
        "UPDATE knowledge_bases SET lifecycle_status = ?2, readiness_status = "
        "COALESCE(?3, readiness_status), last_published_at = CASE WHEN ?2 = 'published' THEN ?4 "
        "ELSE last_published_at END, updated_at = ?4, archived_at = CASE WHEN ?2 = 'archived' "
        "THEN ?4 ELSE archived_at END, revoked_at = CASE WHEN ?2 = 'revoked' THEN ?4 ELSE "
        "revoked_at END WHERE id = ?1",
        {id, life, ready ? std::optional<std::string_view>(*ready) : std::nullopt, now},
        "更新 Knowledge Base 生命周期失败: "));
    NUVRA_TRY_LET(auto stored, get_knowledge_base(c, id));
    // The UPDATE succeeds even when no row has this id, so the missing base is noticed here.
    if (!stored) return fail("Knowledge Base 不存在");
    return std::move(*stored);
  });
}

// Replaces the whole metadata, with no merging of keys, and touches nothing else but updated_at.
// The end stamps stay too, unlike in an upsert.
Result<KnowledgeBaseRecord> set_knowledge_base_metadata(storage::Connection& c, std::string_view id,
                                                        const bj::value& metadata) {
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(std::string text, json_text(metadata));
  return in_write(c, kBeginError, kCommitError, [&]() -> Result<KnowledgeBaseRecord> {
    NUVRA_TRY(run_statement(
        c, "UPDATE knowledge_bases SET metadata_json = ?2, updated_at = ?3 WHERE id = ?1",
        {id, text, now}, "写入 Knowledge Base 失败: "));
    NUVRA_TRY_LET(auto stored, get_knowledge_base(c, id));
    // As in the lifecycle setter, an unknown id shows up as a missing row and not as a failed
    // UPDATE.
    if (!stored) return fail("Knowledge Base 不存在");
    return std::move(*stored);
  });
}

// A filter that is not given is bound as NULL, and its `IS NULL OR` part then lets all rows
// through, so one statement serves every combination. Archived bindings are left out. Sorting by
// id last gives a fixed order to rows with equal times.
Result<std::vector<KnowledgeBindingRecord>> list_knowledge_bindings(
    storage::Connection& c, const std::optional<std::string>& knowledge_base_id,
    const std::optional<std::string>& consumer_kind,
    const std::optional<std::string>& consumer_id) {
  auto st = c.prepare(fmt::format(
      "SELECT {} FROM knowledge_base_bindings WHERE archived_at IS NULL AND (?1 IS NULL OR "
      "knowledge_base_id = ?1) AND (?2 IS NULL OR consumer_kind = ?2) AND (?3 IS NULL OR "
      "consumer_id = ?3) ORDER BY updated_at DESC, created_at DESC, id",
      kBindingRows.select_list()));
  if (!st) return fail("准备 Knowledge binding 查询失败: {}", st.error());
  // The order here must follow ?1, ?2 and ?3 in the SQL. All three are optional texts, so a mix-up
  // would compile and filter on the wrong columns.
  const std::optional<std::string>* filters[] = {&knowledge_base_id, &consumer_kind, &consumer_id};
  for (int i = 0; i < 3; ++i) {
    if (Status s = storage::bind_optional_text(*st, i + 1, *filters[i]); !s) {
      return fail("准备 Knowledge binding 查询失败: {}", s.error());
    }
  }
  return storage::collect_rows(
      *st, [](storage::Statement& s) { return kBindingRows.read(s); },
      "查询 Knowledge binding 失败: ", "读取 Knowledge binding 失败: ");
}

// Runs one query per consumer and joins the results, so the order follows consumer_ids first and
// time only within a consumer. An empty list gives no bindings, not all of them. For {"a", " a ",
// "", "b"} the second query adds nothing, the blank is skipped and b's rows follow a's.
Result<std::vector<KnowledgeBindingRecord>> list_knowledge_bindings_for_consumers(
    storage::Connection& c, const std::optional<std::string>& knowledge_base_id,
    const std::optional<std::string>& consumer_kind, const std::vector<std::string>& consumer_ids) {
  std::vector<KnowledgeBindingRecord> out;
  std::set<std::string> seen;
  for (const std::string& consumer : consumer_ids) {
    std::string_view id = trim(consumer);
    if (id.empty()) continue;
    NUVRA_TRY_LET(auto rows,
                  list_knowledge_bindings(c, knowledge_base_id, consumer_kind, std::string(id)));
    for (auto& row : rows) {
      // insert() copies the id before the row is moved into the result, and it reports false for a
      // binding already listed.
      if (seen.insert(row.id).second) out.push_back(std::move(row));
    }
  }
  return out;
}

// Binds a consumer to a base or renews the binding they already have. The base is checked, the row
// written, the count refreshed and the state raised in one transaction, so a failure at a later
// step does not commit a binding without its count.
Result<KnowledgeBindingRecord> upsert_knowledge_binding(
    storage::Connection& c, const KnowledgeBindingUpsertRequest& request) {
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(std::string policy, json_text(request.policy));
  NUVRA_TRY_LET(std::string metadata, json_text(request.metadata));
  return in_write(c, kBeginError, kCommitError, [&]() -> Result<KnowledgeBindingRecord> {
    // The states are read inside the transaction, so the base cannot be archived by another writer
    // between this check and the insert.
    auto statuses = lookup_base_status(c, request.knowledge_base_id);
    if (!statuses) return fail("读取 Knowledge Base 失败: {}", statuses.error());
    if (!*statuses) return fail("Knowledge Base {} 不存在", request.knowledge_base_id);
    const std::string& lifecycle = (*statuses)->lifecycle_status;
    const std::string& readiness = (*statuses)->readiness_status;
    // A base must have got beyond draft and must not be at its end. The readiness test that
    // follows is separate: a published base that still needs a connection is refused as well.
    if (lifecycle == "draft" || lifecycle == "archived" || lifecycle == "revoked") {
      return fail("Knowledge Base 当前为 {}，请先发布或测试后再绑定", lifecycle);
    }
    if (readiness == "not_configured" || readiness == "needs_connection") {
      return fail("Knowledge Base readiness 当前为 {}，请先完成连接/配置再绑定", readiness);
    }
    KnowledgeBindingRecord row;
    // This id matters for a new binding alone. When the pair of base and consumer is already
    // bound, the conflict update leaves the stored id in place, even if the request names another.
    row.id = request.id && !is_blank(*request.id) ? std::string(trim(*request.id))
                                                  : new_knowledge_id("kb-bind-");
    row.knowledge_base_id = request.knowledge_base_id;
    row.consumer_kind = ascii_lowercase(trim(request.consumer_kind));
    // Dashes become underscores before the comparison, so " Role " passes as "role", while
    // "work-flow" becomes "work_flow" and is refused.
    std::replace(row.consumer_kind.begin(), row.consumer_kind.end(), '-', '_');
    if (row.consumer_kind != "role" && row.consumer_kind != "agent" &&
        row.consumer_kind != "project" && row.consumer_kind != "workflow") {
      return fail("Unsupported Knowledge binding consumer kind: {}", row.consumer_kind);
    }
    row.status = normalize_kb_binding_status(request.status.value_or("active"));
    row.consumer_id = std::string(trim(request.consumer_id));
    row.scope_kind = request.scope_kind;
    row.scope_id = request.scope_id;
    row.created_at = row.updated_at = now;
    auto write = [&]() -> Status {
      // The conflict key is base, consumer kind and consumer id, so the kind has to be in its
      // normalized form for a repeat to find the old row. Clearing archived_at revives a binding
      // that was archived earlier.
      NUVRA_TRY_LET(storage::Statement st,
                    c.prepare(kBindingRows.insert_sql(
                        "ON CONFLICT(knowledge_base_id, consumer_kind, consumer_id) DO UPDATE "
                        "SET scope_kind = excluded.scope_kind, scope_id = excluded.scope_id, "
                        "status = excluded.status, policy_json = excluded.policy_json, "
                        "metadata_json = excluded.metadata_json, updated_at = "
                        "excluded.updated_at, archived_at = NULL")));
      NUVRA_TRY(kBindingRows.bind(st, row));
      // Positions 9 and 10 follow the column list of kBindingRows and must be bound after the
      // record, which does not hold these two values.
      NUVRA_TRY(st.bind_text(9, policy));
      NUVRA_TRY(st.bind_text(10, metadata));
      return st.run();
    };
    if (Status s = write(); !s) return fail("写入 Knowledge binding 失败: {}", s.error());
    // The count has to come first, because mark_bound acts only on a base whose stored count is
    // above zero.
    NUVRA_TRY(refresh_count(c, row.knowledge_base_id, now));
    NUVRA_TRY(mark_bound(c, row.knowledge_base_id, now));
    // Looked up by base and consumer, not by row.id, since an existing binding keeps its older id.
    NUVRA_TRY_LET(auto listed, list_knowledge_bindings(c, row.knowledge_base_id, row.consumer_kind,
                                                       row.consumer_id));
    std::optional<KnowledgeBindingRecord> first;
    if (!listed.empty()) first = std::move(listed.front());
    return require_written_record(WrittenKnowledgeRecord::kKnowledgeBinding, std::move(first));
  });
}

// Archives a binding and lets its base fall back when that was the last one. With two bindings,
// the first call leaves count 1 and the base "bound"; the second leaves 0 and the base becomes
// "published". That holds for a base that was "tested" before it was bound too, as its earlier
// state is not recorded.
Status archive_knowledge_binding(storage::Connection& c, std::string_view binding_id) {
  const std::string now = now_rfc3339();
  return in_write(c, kBeginError, kCommitError, [&]() -> Status {
    auto base = lookup_binding_base_id(c, binding_id);
    if (!base) return fail("读取 Knowledge binding 失败: {}", base.error());
    NUVRA_TRY(run_statement(c,
                            "UPDATE knowledge_base_bindings SET status = 'archived', archived_at = "
                            "?2, updated_at = ?2 WHERE id = ?1",
                            {binding_id, now}, "归档 Knowledge binding 失败: "));
    // An unknown binding id is a success without effect: the UPDATE matched nothing and there is
    // no base to adjust.
    if (!*base) return ok();
    // The statement after this one tests binding_count = 0, so the count must be refreshed first.
    NUVRA_TRY(refresh_count(c, **base, now));
    return run_statement(c,
                         "UPDATE knowledge_bases SET lifecycle_status = 'published', updated_at = "
                         "?2 WHERE id = ?1 AND lifecycle_status = 'bound' AND binding_count = 0",
                         {**base, now}, "回退 Knowledge Base published 状态失败: ");
  });
}

// Recounts on its own or as part of the caller's transaction. It leaves the lifecycle state alone,
// even when the count drops to zero.
Status refresh_knowledge_binding_count(storage::Connection& c, std::string_view knowledge_base_id) {
  const std::string now = now_rfc3339();
  return in_write(c, kBeginError, kCommitError,
                  [&]() -> Status { return refresh_count(c, knowledge_base_id, now); });
}

// Goes by the count already stored, so call refresh_knowledge_binding_count before it if bindings
// have changed.
Status mark_knowledge_base_bound(storage::Connection& c, std::string_view knowledge_base_id) {
  const std::string now = now_rfc3339();
  return in_write(c, kBeginError, kCommitError,
                  [&]() -> Status { return mark_bound(c, knowledge_base_id, now); });
}

Result<KnowledgeTestRunRecord> insert_knowledge_test_run(storage::Connection& c,
                                                         const KnowledgeTestRunRequest& request) {
  const std::string now = now_rfc3339();
  KnowledgeTestRunRecord row;
  // A test run's id keeps its UUID hyphenated, unlike the other knowledge ids.
  row.id = "kb-test-" + new_uuid_v4();
  row.knowledge_base_id = request.knowledge_base_id;
  row.index_id = request.index_id;
  row.query = request.query;
  row.status = request.status;
  row.answer = request.answer;
  // The count is derived from the citations themselves; a value that is not an array counts as 0
  // but is stored all the same.
  row.citation_count = request.citations.is_array()
                           ? static_cast<std::int64_t>(request.citations.as_array().size())
                           : 0;
  row.created_at = now;
  // All three are turned into text before the transaction starts, so a value that cannot be
  // written fails before anything is inserted.
  NUVRA_TRY_LET(std::string citations, json_text(request.citations));
  NUVRA_TRY_LET(std::string provenance, json_text(request.provenance));
  NUVRA_TRY_LET(std::string diagnostics, json_text(request.diagnostics));
  // One transaction: a run the base does not point to would be a test nobody sees.
  return in_write(c, kBeginError, kCommitError, [&]() -> Result<KnowledgeTestRunRecord> {
    auto write = [&]() -> Status {
      NUVRA_TRY_LET(storage::Statement st, c.prepare(kTestRunRows.insert_sql()));
      NUVRA_TRY(kTestRunRows.bind(st, row));
      // The numbers follow kTestRunRows, and these calls come after bind() so that they replace
      // the record's unset JSON fields.
      NUVRA_TRY(st.bind_text(9, citations));
      NUVRA_TRY(st.bind_text(10, provenance));
      NUVRA_TRY(st.bind_text(11, diagnostics));
      return st.run();
    };
    if (Status s = write(); !s) return fail("写入 Knowledge test run 失败: {}", s.error());
    // A run may belong to no base; then it is stored alone and no base changes.
    if (row.knowledge_base_id) {
      // A test lifts early states to "tested" but does not pull back a base that is published,
      // bound, archived or revoked. An "indexed" base with result "no_match" becomes "tested" and
      // "ready", since finding nothing still counts as a working search. Any other result leaves
      // the readiness as it was.
      NUVRA_TRY(run_statement(
          c,
          "UPDATE knowledge_bases SET lifecycle_status = CASE WHEN lifecycle_status IN "
          "('published','bound','archived','revoked') THEN lifecycle_status ELSE 'tested' END, "
          "readiness_status = CASE WHEN ?2 IN ('answered','no_match') THEN 'ready' ELSE "
          "readiness_status END, last_test_status = ?2, last_test_run_id = ?3, updated_at = ?4 "
          "WHERE id = ?1",
          {*row.knowledge_base_id, row.status, row.id, now},
          "更新 Knowledge Base test 状态失败: "));
    }
    NUVRA_TRY_LET(auto stored, get_knowledge_test_run(c, row.id));
    return require_written_record(WrittenKnowledgeRecord::kKnowledgeTestRun, std::move(stored));
  });
}

Result<std::optional<KnowledgeTestRunRecord>> get_knowledge_test_run(storage::Connection& c,
                                                                     std::string_view id) {
  return one_row(c, kTestRunRows, "id = ?1", id, "读取 Knowledge test run 失败: ");
}

Result<std::optional<KnowledgeIndexRecord>> get_knowledge_index(storage::Connection& c,
                                                                std::string_view id) {
  return one_row(c, kIndexRows, "id = ?1", id, "读取 Knowledge Index 失败: ");
}

Result<std::vector<KnowledgeIndexSourceRecord>> list_knowledge_index_sources(
    storage::Connection& c, std::string_view index_id) {
  return all_rows(c, kSourceRows, "WHERE index_id = ?1 ORDER BY id ASC", index_id,
                  "准备 Knowledge sources 查询失败: ", "查询 Knowledge sources 失败: ",
                  "读取 Knowledge sources 失败: ");
}

// Keeps the chunks of one source together and in their order within it, so a source can be read
// from start to end.
Result<std::vector<KnowledgeIndexChunkRecord>> list_knowledge_index_chunks(
    storage::Connection& c, std::string_view index_id) {
  return all_rows(c, kChunkRows, "WHERE index_id = ?1 ORDER BY source_id ASC, chunk_index ASC",
                  index_id, "准备 Knowledge chunks 查询失败: ", "查询 Knowledge chunks 失败: ",
                  "读取 Knowledge chunks 失败: ");
}

// Two runs may carry the same started_at; the higher rowid, normally the later insert, then wins.
Result<std::optional<KnowledgeRefreshRunRecord>> latest_knowledge_refresh_run(
    storage::Connection& c, std::string_view index_id) {
  return one_row(c, kRunRows, "index_id = ?1 ORDER BY started_at DESC, rowid DESC LIMIT 1",
                 index_id, "读取最新 Knowledge refresh run 失败: ");
}

// Replaces the whole content of an index: the index row is written, old chunks and sources are
// deleted, the new ones are inserted and a refresh run is recorded. All of it happens in one
// transaction, so readers on other connections do not see a half-filled index.
Result<StoredKnowledgeIndex> store_knowledge_index(storage::Connection& c,
                                                   const KnowledgeIndexWriteRequest& request) {
  const std::string now = now_rfc3339();
  const std::string index_id = request.index_id && !is_blank(*request.index_id)
                                   ? std::string(trim(*request.index_id))
                                   : new_knowledge_id("kb-");
  if (index_id.size() > 160) return fail("Knowledge Index id is too long");
  NUVRA_TRY_LET(std::string title, normalize_knowledge_title(request.title));
  const std::string backend = normalize_knowledge_backend(request.backend);
  // Chunks decide the state, not sources: three sources that gave no chunk still make an "empty"
  // index. The refresh run gets the same state.
  const std::string status = request.chunks.empty() ? "empty" : "ready";
  NUVRA_TRY_LET(std::string index_metadata, json_text(request.index_metadata));
  bj::value summary = request.run_summary ? *request.run_summary
                                          : bj::value(bj::object{
                                                {"backend", backend},
                                                {"sourceCount", request.sources.size()},
                                                {"chunkCount", request.chunks.size()},
                                            });
  NUVRA_TRY_LET(std::string summary_text, json_text(summary));
  const std::string run_id = new_knowledge_id("kb-refresh-");

  // Inside the caller's transaction when one is open (the ingest writes its base with it).
  std::optional<storage::Transaction> tx;
  // When the caller has a transaction open, tx stays empty and neither begin nor commit happens
  // here. After an error the caller must then not commit, or part of the rewrite would stay.
  if (!c.in_transaction()) {
    auto begun = storage::Transaction::immediate(c);
    if (!begun) return fail("启动 Knowledge Index 事务失败: {}", begun.error());
    tx.emplace(std::move(*begun));
  }

  auto created = lookup_index_created_at(c, index_id);
  if (!created) return fail("读取 Knowledge Index 创建时间失败: {}", created.error());

  KnowledgeIndexRecord index;
  index.id = index_id;
  index.title = title;
  index.status = status;
  index.backend = backend;
  index.scope_kind = request.scope_kind;
  index.scope_id = request.scope_id;
  index.source_count = static_cast<std::int64_t>(request.sources.size());
  index.chunk_count = static_cast<std::int64_t>(request.chunks.size());
  index.last_refreshed_at = now;
  // A refresh keeps the first creation time; a new index takes the current one.
  index.created_at = created->value_or(now);
  index.updated_at = now;
  auto write_index = [&]() -> Status {
    NUVRA_TRY_LET(
        storage::Statement st,
        c.prepare(kIndexRows.insert_sql(
            "ON CONFLICT(id) DO UPDATE SET title = excluded.title, status = excluded.status, "
            "backend = excluded.backend, scope_kind = excluded.scope_kind, "
            "scope_id = excluded.scope_id, source_count = excluded.source_count, chunk_count = "
            "excluded.chunk_count, last_refreshed_at = excluded.last_refreshed_at, last_error = "
            "NULL, metadata_json = excluded.metadata_json, updated_at = excluded.updated_at")));
    NUVRA_TRY(kIndexRows.bind(st, index));
    // Position 12 is metadata_json in kIndexRows; it is bound after the record, which does not
    // carry the metadata.
    NUVRA_TRY(st.bind_text(12, index_metadata));
    return st.run();
  };
  if (Status s = write_index(); !s) return fail("写入 Knowledge Index 失败: {}", s.error());
  // Chunks go before the sources they name. Both deletions must come before the loop below:
  // otherwise a refresh would find its own old source ids still taken and give its sources a
  // suffix they do not need.
  NUVRA_TRY(run_statement(c, "DELETE FROM knowledge_index_chunks WHERE index_id = ?1", {index_id},
                          "清理 Knowledge chunks 失败: "));
  NUVRA_TRY(run_statement(c, "DELETE FROM knowledge_index_sources WHERE index_id = ?1", {index_id},
                          "清理 Knowledge sources 失败: "));

  // Source ids are unique across indexes; one held by another index gets this index's suffix.
  std::map<std::string, std::string> stored_ids;
  for (const KnowledgeSourceWriteRecord& source : request.sources) {
    // A note promoted twice in one set repeats its source id too, so a repeat within this
    // write takes the suffix as well.
    auto holder = single_row<std::string>(
        c, "SELECT index_id FROM knowledge_index_sources WHERE id = ?1", {source.id}, first_text);
    if (!holder) return fail("写入 Knowledge source 失败: {}", holder.error());
    std::string id = source.id;
    // The suffix is a hash of the index id, so it is the same at the next refresh. A source "s"
    // held by another index is stored as "s-" and 16 hex digits.
    if (*holder) id = fmt::format("{}-{}", source.id, fnv_hex(trim(index_id)));
    // Remembers under which id a source was stored, for the chunks below. emplace keeps the first
    // entry, so when an id repeats in one request the chunks naming it go to the first of its
    // rows.
    stored_ids.emplace(source.id, id);
    KnowledgeIndexSourceRecord row;
    row.id = id;
    row.index_id = index_id;
    row.source_kind = source.source_kind;
    row.title = source.title;
    row.uri = source.uri;
    row.connector_id = source.connector_id;
    row.resource_id = source.resource_id;
    row.source_ref = source.source_ref;
    row.content_hash = knowledge_content_hash(source.text);
    row.created_at = row.updated_at = now;
    auto write = [&]() -> Status {
      // The JSON is converted inside the lambda so that its errors get the same prefix as those of
      // the insert.
      NUVRA_TRY_LET(std::string metadata, json_text(source.metadata));
      NUVRA_TRY_LET(std::string provenance, json_text(source.provenance));
      NUVRA_TRY_LET(storage::Statement st, c.prepare(kSourceRows.insert_sql()));
      NUVRA_TRY(kSourceRows.bind(st, row));
      NUVRA_TRY(st.bind_text(11, metadata));
      NUVRA_TRY(st.bind_text(12, provenance));
      return st.run();
    };
    if (Status s = write(); !s) return fail("写入 Knowledge source 失败: {}", s.error());
  }
  for (const KnowledgeChunkWriteRecord& chunk : request.chunks) {
    KnowledgeIndexChunkRecord row;
    // Chunks get new ids at each store, so a chunk id kept elsewhere does not survive a refresh.
    row.id = new_knowledge_id("kb-chunk-");
    row.index_id = index_id;
    // Chunks name the source by the id from the request, which may have been changed above. An id
    // that is not among the sources is stored as it came.
    auto mapped = stored_ids.find(chunk.source_id);
    row.source_id = mapped == stored_ids.end() ? chunk.source_id : mapped->second;
    row.chunk_index = chunk.chunk_index;
    row.title = chunk.title;
    row.uri = chunk.uri;
    row.text = chunk.text;
    row.token_count = chunk.token_count;
    row.embedding_provider = chunk.embedding_provider;
    row.embedding_model = chunk.embedding_model;
    // The dimension is taken from the vector's length, so the two cannot disagree; a chunk without
    // a vector array gets 0.
    row.embedding_dim = chunk.embedding_vector.is_array()
                            ? static_cast<std::int64_t>(chunk.embedding_vector.as_array().size())
                            : 0;
    row.connector_id = chunk.connector_id;
    row.resource_id = chunk.resource_id;
    row.created_at = now;
    auto write = [&]() -> Status {
      NUVRA_TRY_LET(std::string vector, json_text(chunk.embedding_vector));
      NUVRA_TRY_LET(std::string provenance, json_text(chunk.provenance));
      NUVRA_TRY_LET(storage::Statement st, c.prepare(kChunkRows.insert_sql()));
      NUVRA_TRY(kChunkRows.bind(st, row));
      NUVRA_TRY(st.bind_text(13, vector));
      // The provenance is at 16, not 14, because connector_id and resource_id stand between the
      // two JSON columns.
      NUVRA_TRY(st.bind_text(16, provenance));
      return st.run();
    };
    if (Status s = write(); !s) return fail("写入 Knowledge chunk 失败: {}", s.error());
  }
  KnowledgeRefreshRunRecord run;
  run.id = run_id;
  run.index_id = index_id;
  run.status = status;
  run.source_count = index.source_count;
  run.chunk_count = index.chunk_count;
  // Start and end are both the time taken on entry, so a run shows no duration. It equals the
  // index's last_refreshed_at, which lets the two be matched.
  run.started_at = now;
  run.finished_at = now;
  auto write_run = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement st, c.prepare(kRunRows.insert_sql()));
    NUVRA_TRY(kRunRows.bind(st, run));
    NUVRA_TRY(st.bind_text(10, summary_text));
    return st.run();
  };
  if (Status s = write_run(); !s) return fail("写入 Knowledge refresh run 失败: {}", s.error());
  // Commits only a transaction begun here; within the caller's, the rows wait for the caller's
  // commit.
  if (tx) {
    if (Status s = tx->commit(); !s) return fail("提交 Knowledge Index 事务失败: {}", s.error());
  }

  // Both rows are read through the same connection, which sees its own uncommitted writes, so this
  // works inside a caller's transaction as well. When the transaction was opened here it is
  // already committed, and an error from this point on does not undo the store.
  NUVRA_TRY_LET(auto stored_index, get_knowledge_index(c, index_id));
  if (!stored_index) return fail("Knowledge Index 写入后不可读取");
  NUVRA_TRY_LET(auto stored_run, read_knowledge_refresh_run(c, run_id));
  if (!stored_run) return fail("Knowledge refresh run 写入后不可读取");
  return StoredKnowledgeIndex{std::move(*stored_index), std::move(*stored_run)};
}

}  // namespace nuvra::domain::knowledge
