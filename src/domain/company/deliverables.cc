// Deliverable tables, store and creation body.
#include "domain/company/deliverables.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace {

// Keeps deliverables and their source references in two SQLite tables, with at most one
// deliverable per tenant and idempotency key. A creation request runs from create_deliverable
// through the video step and validation into record_deliverable, which writes row and references
// in one transaction. Reads map the row first through read_deliverable_row, then attach references
// from the second table, one record at a time or in groups for lists. The installed video preparer
// is the one piece of shared mutable state and is reached under its mutex. Parameter numbers are
// shared between bind_fields and the SQL in record_deliverable, so they must change together.
constexpr std::string_view kDeliverablesV1 = R"sql(
CREATE TABLE IF NOT EXISTS deliverables (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  company_id TEXT REFERENCES companies(id) ON DELETE SET NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  role_id TEXT REFERENCES company_roles(id) ON DELETE SET NULL,
  role_title TEXT,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  status TEXT NOT NULL,
  source_path TEXT,
  approval_record_id TEXT,
  approval_business_kind TEXT,
  approval_business_title TEXT,
  approval_business_urgency TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  source_event TEXT,
  idempotency_key TEXT NOT NULL,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_deliverables_idempotency
  ON deliverables(tenant_id, idempotency_key);
CREATE INDEX IF NOT EXISTS idx_deliverables_scope
  ON deliverables(tenant_id, company_id, project_id, role_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS deliverable_source_refs (
  id TEXT PRIMARY KEY,
  deliverable_id TEXT NOT NULL REFERENCES deliverables(id) ON DELETE CASCADE,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  label TEXT,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_deliverable_source_refs_unique
  ON deliverable_source_refs(deliverable_id, source_kind, source_id);
CREATE INDEX IF NOT EXISTS idx_deliverable_source_refs_source
  ON deliverable_source_refs(source_kind, source_id);
)sql";

// The script creates its tables and indexes with IF NOT EXISTS, so running it where they already
// exist leaves them as they are. A column added to the script text alone would therefore not reach
// an existing table.
constexpr std::array<storage::Migration, 1> kMigrations{{
    {.position = 400, .id = "0040_persistent_deliverables_v1", .sql = kDeliverablesV1},
}};

// Shared by read_by_id, list_deliverables and find_project_deliverable. read_deliverable_row looks
// columns up by name, so their order is free, but each column it asks for must be listed here.
constexpr std::string_view kColumns =
    "id, schema_version, tenant_id, company_id, project_id, role_id, role_title, kind, title, "
    "summary, status, source_path, approval_record_id, approval_business_kind, "
    "approval_business_title, approval_business_urgency, details_json, source_event, "
    "idempotency_key, created_by, updated_by, created_at, updated_at, archived_at";

// The fields every write sets, bound from ?1 in this order.
Status bind_fields(storage::Statement& s, const Deliverable& d, const std::string& details) {
  // Numbers 1 to 15 must match both the UPDATE and the INSERT in record_deliverable, whose own
  // parameters start at 16. A field added here shifts those later numbers in both statements.
  NUVRA_TRY(storage::bind_optional_text(s, 1, d.company_id));
  NUVRA_TRY(storage::bind_optional_text(s, 2, d.project_id));
  NUVRA_TRY(storage::bind_optional_text(s, 3, d.role_id));
  NUVRA_TRY(storage::bind_optional_text(s, 4, d.role_title));
  NUVRA_TRY(s.bind_text(5, d.kind));
  NUVRA_TRY(s.bind_text(6, d.title));
  NUVRA_TRY(storage::bind_optional_text(s, 7, d.summary));
  NUVRA_TRY(s.bind_text(8, d.status));
  NUVRA_TRY(storage::bind_optional_text(s, 9, d.source_path));
  NUVRA_TRY(storage::bind_optional_text(s, 10, d.approval_record_id));
  NUVRA_TRY(storage::bind_optional_text(s, 11, d.approval_business_kind));
  NUVRA_TRY(storage::bind_optional_text(s, 12, d.approval_business_title));
  NUVRA_TRY(storage::bind_optional_text(s, 13, d.approval_business_urgency));
  NUVRA_TRY(s.bind_text(14, details));
  NUVRA_TRY(storage::bind_optional_text(s, 15, d.source_event));
  return ok();
}

// Looks up by id alone, without tenant or archive filter, which suits record_deliverable reading
// back the row it has just written. A missing row is an empty optional, not an error.
Result<std::optional<Deliverable>> read_by_id(storage::Connection& connection,
                                              std::string_view id) {
  NUVRA_TRY_LET(auto s, connection.prepare(
                            fmt::format("SELECT {} FROM deliverables WHERE id = ?1", kColumns)));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY_LET(auto step, s.step());
  if (step != storage::StepResult::kRow) return std::optional<Deliverable>();
  NUVRA_TRY_LET(Deliverable d, read_deliverable_row(s));
  return std::optional<Deliverable>(std::move(d));
}

// A function-local static is built on first use and exactly once even with several threads, so the
// lock is ready however early a preparer is installed.
std::mutex& preparer_mutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared slot, so the caller must hold preparer_mutex for as long as it
// uses that reference. The function is empty until one is installed.
VideoDeliverablePreparer& installed_preparer() {
  static VideoDeliverablePreparer preparer;
  return preparer;
}

}  // namespace

// The enum value is the array index, so the words must stay in declaration order: kApproved is 2
// and gives "approved". A new status needs its word at the same position here and a branch in
// deliverable_status_of_word, which would otherwise read it back as active.
std::string_view deliverable_status_text(DeliverableStatus status) {
  static constexpr std::array<std::string_view, 5> kNames{"active", "pending_approval", "approved",
                                                          "completed", "blocked"};
  return kNames[static_cast<std::size_t>(status)];
}

Status register_deliverable_migrations() { return storage::register_app_migrations(kMigrations); }

namespace {

// The references written by one record_deliverable call share one created_at, so rowid decides
// between them and keeps the order in which they were inserted.
constexpr std::string_view kSourceRefsSql =
    "SELECT source_kind, source_id, label FROM deliverable_source_refs WHERE deliverable_id = ?1 "
    "ORDER BY created_at ASC, rowid ASC";

// Replaces the record's references with the stored ones, on a prepared kSourceRefsSql.
Status read_source_refs(storage::Statement& s, Deliverable& record) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // lets one prepared statement serve several records.
  NUVRA_TRY(s.reset());
  NUVRA_TRY(s.bind_text(1, record.id));
  // Collected apart and moved into the record at the end, so a failure halfway leaves the record's
  // earlier list untouched.
  std::vector<DeliverableSourceRef> refs;
  while (true) {
    auto step = s.step();
    if (!step) return fail("Failed to query deliverable source refs: {}", step.error());
    if (*step != storage::StepResult::kRow) break;
    auto ref = read_deliverable_source_ref_row(s);
    if (!ref) return fail("Failed to read deliverable source ref: {}", ref.error());
    refs.push_back(std::move(*ref));
  }
  record.source_refs = std::move(refs);
  return ok();
}

// The references of listed deliverables: one statement with one parameter per id for each
// group of 200, ordered by deliverable, then creation.
Status read_source_ref_batch(storage::Connection& connection, std::vector<Deliverable>& rows) {
  // Bounds the number of parameters in one statement: 450 rows run as 0 to 199, 200 to 399 and 400
  // to 449, three statements in all. With no rows the loop is skipped and nothing is prepared.
  constexpr std::size_t kGroup = 200;
  std::map<std::string, std::vector<DeliverableSourceRef>> found;
  for (std::size_t start = 0; start < rows.size(); start += kGroup) {
    const std::size_t end = std::min(rows.size(), start + kGroup);
    std::string marks;
    for (std::size_t i = start; i < end; ++i) {
      // Numbering restarts in each group: in the second one, row 200 gives "?1" and row 201 gives
      // ", ?2". The bind loop below uses the same i - start + 1, so mark and id stay paired.
      marks += fmt::format("{}?{}", i == start ? "" : ", ", i - start + 1);
    }
    auto s = connection.prepare(fmt::format(
        "SELECT deliverable_id, source_kind, source_id, label FROM deliverable_source_refs WHERE "
        "deliverable_id IN ({}) ORDER BY deliverable_id ASC, created_at ASC, rowid ASC",
        marks));
    if (!s) return fail("Failed to prepare deliverable source refs batch: {}", s.error());
    for (std::size_t i = start; i < end; ++i) {
      NUVRA_TRY(s->bind_text(static_cast<int>(i - start + 1), rows[i].id));
    }
    while (true) {
      auto step = s->step();
      if (!step) return fail("Failed to query deliverable source refs batch: {}", step.error());
      if (*step != storage::StepResult::kRow) break;
      auto row = read_deliverable_source_ref_batch_row(*s);
      if (!row) return fail("Failed to read deliverable source ref: {}", row.error());
      // Appending keeps the query's order within each deliverable, and an id falls in a single
      // group, so its references arrive from one statement.
      found[row->first].push_back(std::move(row->second));
    }
  }
  // Each row's list is assigned, so a deliverable without references gets an empty one. The lists
  // are moved out of the map, which relies on ids being unique among the rows, as the primary key
  // ensures.
  for (Deliverable& row : rows) {
    auto refs = found.find(row.id);
    row.source_refs =
        refs == found.end() ? std::vector<DeliverableSourceRef>{} : std::move(refs->second);
  }
  return ok();
}

}  // namespace

bool has_deliverable_source(const std::vector<DeliverableSourceRef>& refs, std::string_view kind,
                            std::string_view id) {
  return std::any_of(refs.begin(), refs.end(), [&](const DeliverableSourceRef& ref) {
    return ref.source_kind == kind && ref.source_id == id;
  });
}

bool has_workflow_run_source(const std::vector<DeliverableSourceRef>& refs,
                             std::string_view workflow_run_id) {
  return has_deliverable_source(refs, "workflow_run", workflow_run_id);
}

std::optional<PathMetadata> path_metadata_if_present(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  // The error_code overloads report failures here instead of throwing, so an unreadable path
  // becomes an empty result.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(*path, ec);
  // A path that does not exist is reported through the file type, so the type is tested as well as
  // the error code.
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  PathMetadata out;
  out.type = status.type();
  // The size is asked for regular files alone, because the result for a directory or other type
  // depends on the platform. Those keep a size of 0.
  if (out.type == std::filesystem::file_type::regular) {
    out.size = std::filesystem::file_size(*path, ec);
    if (ec) return std::nullopt;
  }
  out.modified = std::filesystem::last_write_time(*path, ec);
  // The file can disappear between the status call and this one. The whole result is then dropped
  // rather than returned half filled.
  if (ec) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> canonical_path_if_present(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  // Resolves links and dot segments to an absolute path, taking a relative one from the current
  // directory. The path has to exist, so a missing file ends in the error branch.
  std::filesystem::path canonical = std::filesystem::canonical(*path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

DeliverableStatus deliverable_status_of_word(std::string_view word) {
  if (word == "pending_approval") return DeliverableStatus::kPendingApproval;
  if (word == "approved") return DeliverableStatus::kApproved;
  if (word == "completed") return DeliverableStatus::kCompleted;
  if (word == "blocked") return DeliverableStatus::kBlocked;
  return DeliverableStatus::kActive;
}

Result<Deliverable> read_deliverable_row(const storage::Statement& statement) {
  // Columns are found by name, so the statement must select all those read below, as the ones
  // built from kColumns do.
  storage::RowReader r(statement);
  Deliverable d;
  // Lenient like every company row: one unreadable details text must not hide the list.
  NUVRA_TRY_ASSIGN(d.details_json, r.json_or_empty_object("details_json"));
  NUVRA_TRY_LET(std::string status, r.text("status"));
  // Passing the word through the enum and back leaves one of the five known words in the record: a
  // stored "done" comes out as "active". The row in the table is not changed.
  d.status = std::string(deliverable_status_text(deliverable_status_of_word(status)));
  NUVRA_TRY_ASSIGN(d.id, r.text("id"));
  NUVRA_TRY_ASSIGN(d.kind, r.text("kind"));
  NUVRA_TRY_ASSIGN(d.company_id, r.optional_text("company_id"));
  NUVRA_TRY_ASSIGN(d.project_id, r.optional_text("project_id"));
  NUVRA_TRY_ASSIGN(d.role_id, r.optional_text("role_id"));
  NUVRA_TRY_ASSIGN(d.role_title, r.optional_text("role_title"));
  NUVRA_TRY_ASSIGN(d.title, r.text("title"));
  NUVRA_TRY_ASSIGN(d.summary, r.optional_text("summary"));
  NUVRA_TRY_ASSIGN(d.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(d.source_path, r.optional_text("source_path"));
  NUVRA_TRY_ASSIGN(d.approval_record_id, r.optional_text("approval_record_id"));
  NUVRA_TRY_ASSIGN(d.approval_business_kind, r.optional_text("approval_business_kind"));
  NUVRA_TRY_ASSIGN(d.approval_business_title, r.optional_text("approval_business_title"));
  NUVRA_TRY_ASSIGN(d.approval_business_urgency, r.optional_text("approval_business_urgency"));
  NUVRA_TRY_ASSIGN(d.source_event, r.optional_text("source_event"));
  // Stored beside the record; the rows of the store's own statements carry them.
  NUVRA_TRY_ASSIGN(d.tenant_id, r.text("tenant_id"));
  NUVRA_TRY_ASSIGN(d.idempotency_key, r.text("idempotency_key"));
  NUVRA_TRY_ASSIGN(d.created_by, r.text("created_by"));
  NUVRA_TRY_ASSIGN(d.updated_by, r.text("updated_by"));
  NUVRA_TRY_ASSIGN(d.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(d.archived_at, r.optional_text("archived_at"));
  return d;
}

Result<DeliverableSourceRef> read_deliverable_source_ref_row(const storage::Statement& statement) {
  storage::RowReader r(statement);
  DeliverableSourceRef ref;
  NUVRA_TRY_ASSIGN(ref.source_kind, r.text("source_kind"));
  NUVRA_TRY_ASSIGN(ref.source_id, r.text("source_id"));
  NUVRA_TRY_ASSIGN(ref.label, r.optional_text("label"));
  return ref;
}

Result<std::pair<std::string, DeliverableSourceRef>> read_deliverable_source_ref_batch_row(
    const storage::Statement& statement) {
  storage::RowReader r(statement);
  NUVRA_TRY_LET(std::string deliverable_id, r.text("deliverable_id"));
  // Reads by name from the same row, so the extra deliverable_id column does not disturb the
  // shared reader.
  NUVRA_TRY_LET(DeliverableSourceRef ref, read_deliverable_source_ref_row(statement));
  return std::pair(std::move(deliverable_id), std::move(ref));
}

Result<Deliverable> record_deliverable(storage::Connection& connection, std::string_view tenant_id,
                                       std::string_view actor_user_id, const Deliverable& fields,
                                       std::string_view idempotency_key,
                                       const std::optional<std::string>& preferred_id) {
  // Takes SQLite's write lock before the key lookup, so no other connection can insert the same
  // key between the SELECT and the INSERT. Each failure up to the commit returns with the
  // transaction uncommitted.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return fail("Failed to open deliverable transaction: {}", tx.error());
  // One timestamp serves the row and its references, so a new deliverable starts with equal
  // creation and update times.
  const std::string now = now_rfc3339();
  const std::string details = json::write(fields.details_json);

  // The lookup does not filter on archived_at, so a repeated key also finds an archived
  // deliverable and the update revives it. The unique index on tenant and key allows one match at
  // most.
  std::optional<std::string> existing_id;
  {
    // Inside the lambda the macros return from the lookup alone, so its failures get one common
    // prefix below, and the statement is gone before the write begins.
    auto found = [&]() -> Result<std::optional<std::string>> {
      NUVRA_TRY_LET(auto s, connection.prepare("SELECT id FROM deliverables WHERE tenant_id = ?1 "
                                               "AND idempotency_key = ?2"));
      NUVRA_TRY(s.bind_text(1, tenant_id));
      NUVRA_TRY(s.bind_text(2, idempotency_key));
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) return std::optional<std::string>();
      return std::optional<std::string>(s.column_text(0));
    }();
    if (!found) return fail("Failed to query existing deliverable: {}", found.error());
    existing_id = std::move(*found);
  }

  // Set by the write step in either branch, then used for the references and the read-back, so
  // write must run first.
  std::string id;
  auto write = [&]() -> Status {
    if (existing_id) {
      // The stored id wins here, so preferred_id has no effect when the key is already taken.
      id = *existing_id;
      // This replaces and does not merge: if the first call gave a summary and the second leaves
      // it out, the stored summary is cleared. Tenant, key, creator and creation time are not in
      // the SET list and so survive.
      NUVRA_TRY_LET(auto s, connection.prepare(
                                "UPDATE deliverables SET company_id = ?1, project_id = ?2, "
                                "role_id = ?3, role_title = ?4, kind = ?5, title = ?6, "
                                "summary = ?7, status = ?8, source_path = ?9, "
                                "approval_record_id = ?10, approval_business_kind = ?11, "
                                "approval_business_title = ?12, approval_business_urgency = ?13, "
                                "details_json = ?14, source_event = ?15, updated_by = ?16, "
                                "updated_at = ?17, archived_at = NULL WHERE id = ?18"));
      NUVRA_TRY(bind_fields(s, fields, details));
      NUVRA_TRY(s.bind_text(16, actor_user_id));
      NUVRA_TRY(s.bind_text(17, now));
      NUVRA_TRY(s.bind_text(18, id));
      return s.run();
    }
    id = preferred_id ? *preferred_id : "deliverable-" + new_uuid_v4();
    // ?19 and ?20 each appear twice, making creator and last editor equal and both times equal on
    // a new row. The schema version is the literal 1, and archived_at is left out, so it starts as
    // NULL.
    NUVRA_TRY_LET(auto s, connection.prepare(
                              "INSERT INTO deliverables (company_id, project_id, role_id, "
                              "role_title, kind, title, summary, status, source_path, "
                              "approval_record_id, approval_business_kind, "
                              "approval_business_title, approval_business_urgency, details_json, "
                              "source_event, id, schema_version, tenant_id, idempotency_key, "
                              "created_by, updated_by, created_at, updated_at) VALUES (?1, ?2, "
                              "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 1, "
                              "?17, ?18, ?19, ?19, ?20, ?20)"));
    NUVRA_TRY(bind_fields(s, fields, details));
    NUVRA_TRY(s.bind_text(16, id));
    NUVRA_TRY(s.bind_text(17, tenant_id));
    NUVRA_TRY(s.bind_text(18, idempotency_key));
    NUVRA_TRY(s.bind_text(19, actor_user_id));
    NUVRA_TRY(s.bind_text(20, now));
    return s.run();
  };
  if (Status written = write(); !written) {
    return fail("Failed to upsert deliverable: {}", written.error());
  }

  {
    // Old references go first, because inserting an unchanged one again would violate the unique
    // index on deliverable, kind and source id. An empty list in the fields therefore leaves the
    // deliverable with no references.
    auto cleared = [&]() -> Status {
      NUVRA_TRY_LET(auto s, connection.prepare(
                                "DELETE FROM deliverable_source_refs WHERE deliverable_id = ?1"));
      NUVRA_TRY(s.bind_text(1, id));
      return s.run();
    }();
    if (!cleared) return fail("Failed to clear deliverable source refs: {}", cleared.error());
  }
  // A repeat of an earlier (kind, id) pair in the same list is dropped; its first label wins.
  std::vector<std::pair<std::string_view, std::string_view>> written_refs;
  for (const DeliverableSourceRef& ref : fields.source_refs) {
    // The views point into fields.source_refs, which outlives this loop and is not changed by it.
    const std::pair<std::string_view, std::string_view> pair{ref.source_kind, ref.source_id};
    // Without this skip the second insert of a pair would hit the unique index and fail the whole
    // call, the deliverable's own write included.
    if (std::find(written_refs.begin(), written_refs.end(), pair) != written_refs.end()) continue;
    written_refs.push_back(pair);
    auto inserted = [&]() -> Status {
      NUVRA_TRY_LET(auto s, connection.prepare(
                                "INSERT INTO deliverable_source_refs (id, deliverable_id, "
                                "source_kind, source_id, label, created_at) VALUES (?1, ?2, ?3, "
                                "?4, ?5, ?6)"));
      NUVRA_TRY(s.bind_text(1, "deliverable-source-ref-" + new_uuid_v4()));
      NUVRA_TRY(s.bind_text(2, id));
      NUVRA_TRY(s.bind_text(3, ref.source_kind));
      NUVRA_TRY(s.bind_text(4, ref.source_id));
      NUVRA_TRY(storage::bind_optional_text(s, 5, ref.label));
      NUVRA_TRY(s.bind_text(6, now));
      return s.run();
    }();
    if (!inserted) return fail("Failed to insert deliverable source ref: {}", inserted.error());
  }

  // Read back before the commit, while the write lock is still held, so the answer shows what this
  // call wrote and not a later writer's change.
  auto stored = read_by_id(connection, id);
  if (!stored) return fail("Failed to query deliverable: {}", stored.error());
  if (!*stored) return fail("Failed to query deliverable: deliverable {} vanished", id);
  if (Status committed = tx->commit(); !committed) {
    return fail("Failed to commit deliverable transaction: {}", committed.error());
  }
  // The references are read after the commit: a failure here reports an error although the
  // deliverable itself is stored.
  return list_deliverable_source_refs(connection, std::move(**stored));
}

Result<std::vector<Deliverable>> list_deliverables(storage::Connection& connection,
                                                   std::string_view tenant_id,
                                                   const DeliverableListFilter& filter) {
  // One read transaction for the rows and all their references: the references match the
  // rows they are read for, and the file is locked once rather than once per deliverable.
  std::optional<storage::Transaction> read;
  // A caller that already holds a transaction keeps control of it: none is begun here, and the
  // commit at the end is skipped.
  if (!connection.in_transaction()) {
    auto begun = storage::Transaction::begin(connection);
    if (!begun) return fail("Failed to query deliverables: {}", begun.error());
    read.emplace(std::move(*begun));
  }
  std::string sql = fmt::format("SELECT {} FROM deliverables WHERE tenant_id = ?1", kColumns);
  std::vector<std::string> binds;
  // ?1 is the tenant, so the first added value has size 1 and takes ?2. With project and status
  // filters the text gains " AND project_id = ?2 AND status = ?3". Column names come from literals
  // in this function; values go in as bound parameters.
  const auto add = [&](std::string_view clause, std::string value) {
    binds.push_back(std::move(value));
    sql += fmt::format(" AND {} = ?{}", clause, binds.size() + 1);
  };
  // Pairs each column with a pointer into the filter, so no text is copied until it is used. In
  // the body *value is the optional and **value its text.
  for (const auto& [column, value] :
       {std::pair<std::string_view, const std::optional<std::string>*>{"company_id",
                                                                       &filter.company_id},
        {"project_id", &filter.project_id},
        {"role_id", &filter.role_id},
        {"kind", &filter.kind}}) {
    if (*value && !is_blank(**value)) add(column, std::string(trim(**value)));
  }
  if (filter.status) add("status", std::string(deliverable_status_text(*filter.status)));
  if (!filter.include_archived) sql += " AND archived_at IS NULL";
  // The limit follows the filters: two filters occupy ?2 and ?3, so it is ?4. Sorting by id as
  // well keeps rows with the same update time in a fixed order, which also settles which of them
  // fall inside the limit.
  sql += fmt::format(" ORDER BY updated_at DESC, id ASC LIMIT ?{}", binds.size() + 2);
  auto s = connection.prepare(sql);
  if (!s) return fail("Failed to prepare deliverable list: {}", s.error());
  NUVRA_TRY(s->bind_text(1, tenant_id));
  for (std::size_t i = 0; i < binds.size(); ++i) {
    NUVRA_TRY(s->bind_text(static_cast<int>(i + 2), binds[i]));
  }
  // A limit of 0 becomes 1 and 5000 becomes 1000.
  const std::uint32_t limit = std::clamp<std::uint32_t>(filter.limit.value_or(500), 1, 1000);
  NUVRA_TRY(s->bind_int64(static_cast<int>(binds.size() + 2), limit));
  NUVRA_TRY_LET(auto rows, storage::collect_rows(
                               *s, [](storage::Statement& st) { return read_deliverable_row(st); },
                               "Failed to query deliverables: ", "Failed to read deliverable: "));
  // Runs before the commit so that it sees the same snapshot as the row query.
  NUVRA_TRY(read_source_ref_batch(connection, rows));
  if (read) NUVRA_TRY(read->commit());
  return rows;
}

Result<std::optional<Deliverable>> find_project_deliverable(storage::Connection& connection,
                                                            std::string_view tenant_id,
                                                            std::string_view company_id,
                                                            std::string_view project_id,
                                                            std::string_view deliverable_id) {
  auto found = [&]() -> Result<std::optional<Deliverable>> {
    NUVRA_TRY_LET(auto s, connection.prepare(
                              fmt::format("SELECT {} FROM deliverables WHERE tenant_id = ?1 AND "
                                          "company_id = ?2 AND project_id = ?3 AND id = ?4 AND "
                                          "archived_at IS NULL",
                                          kColumns)));
    NUVRA_TRY(storage::bind_parameters(s, {tenant_id, company_id, project_id, deliverable_id}));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) return std::optional<Deliverable>();
    NUVRA_TRY_LET(Deliverable d, read_deliverable_row(s));
    return std::optional<Deliverable>(std::move(d));
  }();
  if (!found) return fail("Failed to query exact project deliverable: {}", found.error());
  // Missing, archived or belonging to another tenant, company or project all give the same empty
  // result, so a caller cannot tell them apart. None of them is an error.
  if (!*found) return std::optional<Deliverable>();
  NUVRA_TRY_LET(Deliverable full, list_deliverable_source_refs(connection, std::move(**found)));
  return std::optional<Deliverable>(std::move(full));
}

Result<Deliverable> list_deliverable_source_refs(storage::Connection& connection,
                                                 Deliverable record) {
  auto s = connection.prepare(kSourceRefsSql);
  if (!s) return fail("Failed to prepare deliverable source refs: {}", s.error());
  NUVRA_TRY(read_source_refs(*s, record));
  return record;
}

// Replaces whatever was installed before. An empty function removes the preparer and is not noted
// as an installed hook.
void install_video_deliverable_preparer(VideoDeliverablePreparer preparer) {
  std::lock_guard lock(preparer_mutex());
  if (preparer) note_hook_installed("video_deliverable_preparer");
  installed_preparer() = std::move(preparer);
}

Result<OpcCreateDeliverableCommandInput> prepare_video_deliverable_input(
    OpcCreateDeliverableCommandInput input) {
  // Compared after trimming, as create_deliverable also stores the kind trimmed, so " video "
  // takes this path too. Other kinds pass through unchanged.
  if (trim(input.kind) != "video") return input;
  VideoDeliverablePreparer preparer;
  {
    // Copies the function under the lock and calls it after release. A slow preparer then does not
    // hold up other threads, and one that installs a preparer itself does not deadlock on this
    // mutex.
    std::lock_guard lock(preparer_mutex());
    preparer = installed_preparer();
  }
  if (preparer) return preparer(std::move(input));
  // The key's presence is what counts, not its value, so a null videoProjectId is refused as well.
  // Details that are absent or not an object name no project, and the input goes on as it is.
  const bool names_video_project = input.details_json && input.details_json->is_object() &&
                                   input.details_json->as_object().contains("videoProjectId");
  if (names_video_project) {
    return fail(
        "video_project_delivery_metadata_invalid: video project delivery evidence is not "
        "available");
  }
  return input;
}

Result<Deliverable> create_deliverable(OpcCreateDeliverableCommandInput input) {
  // Comes first, so a refused write neither runs the preparer nor opens the database.
  NUVRA_TRY(storage::guard_read_only_write("opc.deliverable.create"));
  // The preparer may return changed input, so the title and kind checks and the key below must
  // work on its result.
  NUVRA_TRY_ASSIGN(input, prepare_video_deliverable_input(std::move(input)));
  NUVRA_TRY_LET(LocalTenantContext tenant, resolve_local_tenant_context());
  const std::string title(trim(input.title));
  if (title.empty()) return fail("Deliverable title is required");
  const std::string kind(trim(input.kind));
  if (kind.empty()) return fail("Deliverable kind is required");
  // A given key is used as it stands, untrimmed. Otherwise kind "report", project "p1", no event
  // and title "Plan" give "manual:report:p1::Plan", so the same request repeated updates one
  // deliverable, while a new title makes another. Company and role are not part of the derived
  // key.
  const std::string key =
      input.idempotency_key ? *input.idempotency_key
                            : fmt::format("manual:{}:{}:{}:{}", kind, input.project_id.value_or(""),
                                          input.source_event.value_or(""), title);

  // Id, tenant, key, authors and times stay at their defaults here, because record_deliverable
  // takes or creates them itself.
  Deliverable fields;
  fields.company_id = input.company_id;
  fields.project_id = input.project_id;
  fields.role_id = input.role_id;
  fields.role_title = input.role_title;
  fields.kind = kind;
  fields.title = title;
  fields.summary = input.summary;
  fields.status =
      std::string(deliverable_status_text(input.status.value_or(DeliverableStatus::kActive)));
  fields.source_path = input.source_path;
  fields.approval_record_id = input.approval_record_id;
  fields.approval_business_kind = input.approval_business_kind;
  fields.approval_business_title = input.approval_business_title;
  fields.approval_business_urgency = input.approval_business_urgency;
  // Absent details keep the record's default empty object, and absent references an empty list.
  // When the key already exists, leaving them out therefore clears what was stored.
  if (input.details_json) fields.details_json = std::move(*input.details_json);
  if (input.source_refs) fields.source_refs = std::move(*input.source_refs);
  fields.source_event = input.source_event;

  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  // The local tenant's owner is the actor, recorded as creator of a new row and as last editor on
  // an update.
  return record_deliverable(connection, tenant.tenant_id, tenant.owner_user_id, fields, key);
}

std::string deliverable_display_artifact_id(const Deliverable& deliverable) {
  // The list's order decides when there are several chat artifacts; stored references are loaded
  // oldest first.
  for (const DeliverableSourceRef& ref : deliverable.source_refs) {
    if (ref.source_kind == "chat_artifact") return ref.source_id;
  }
  // Details may be any JSON value, so a non-object gives null here and the search falls through to
  // the deliverable's own id.
  const boost::json::object* details = deliverable.details_json.if_object();
  const boost::json::value* source = details ? details->if_contains("source") : nullptr;
  if (source && source->is_string() && source->as_string() == "chat_thin_path") {
    // A non-null source implies details is an object, so the pointer can be used. An artifactId
    // that is missing or not a string also falls back to the deliverable's id.
    const boost::json::value* id = details->if_contains("artifactId");
    if (id && id->is_string()) return std::string(id->as_string());
  }
  return deliverable.id;
}

}  // namespace nuvra::domain::company
