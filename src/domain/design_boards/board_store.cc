// The design board tables, the board record and the store's reads and first insert.
#include "domain/design_boards/board_store.h"

#include <cstdio>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/scene_bindings.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Keeps design boards in the application database: the table migrations, the checks on ids, the
// reads, and the insert of a board's first revision. A new board is validated and encoded before a
// single write transaction, and its projection under the workspace root is written only after the
// commit. A failed projection leaves the row in place and is reported through projection_stale.
// get_or_create_design_board returns the newest unarchived board and inserts the seed only if
// there is none. Saved revisions are only read here.
constexpr std::string_view kBoardsV1 = R"sql(
CREATE TABLE IF NOT EXISTS design_boards (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL UNIQUE,
  schema_version INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  document_json TEXT NOT NULL,
  document_sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// Rebuilds the table to drop the UNIQUE rule on project_id, which SQLite cannot remove in place,
// so that a project can have several boards. The old table must go before the rename, since it
// holds the name. Copied rows get the default title and no archive time. Running it a second time
// would reset titles and archive marks, because the copy leaves out those two columns.
constexpr std::string_view kBoardLibraryV1 = R"sql(
CREATE TABLE design_boards_library (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  document_json TEXT NOT NULL,
  document_sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT 'Untitled board',
  archived_at TEXT
);
INSERT INTO design_boards_library
  (id, project_id, schema_version, revision, document_json, document_sha256, created_at,
   updated_at)
SELECT id, project_id, schema_version, revision, document_json, document_sha256, created_at,
       updated_at FROM design_boards;
DROP TABLE design_boards;
ALTER TABLE design_boards_library RENAME TO design_boards;
CREATE INDEX IF NOT EXISTS idx_design_boards_project_updated
  ON design_boards(project_id, updated_at DESC);
)sql";

// The primary key allows one saved document per board and revision number; the index serves the
// newest-first listing.
constexpr std::string_view kBoardHistoryV1 = R"sql(
CREATE TABLE IF NOT EXISTS design_board_revisions (
  board_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  document_json TEXT NOT NULL,
  document_sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (board_id, revision)
);
CREATE INDEX IF NOT EXISTS idx_design_board_revisions_recent
  ON design_board_revisions(board_id, revision DESC);
)sql";

// The library step copies from the table the first step creates, so it has to come after it.
constexpr storage::Migration kMigrations[] = {
    {.position = 870, .id = "0087_design_boards_v1", .sql = kBoardsV1},
    {.position = 880, .id = "0088_design_board_library_v1", .sql = kBoardLibraryV1},
    {.position = 920, .id = "0092_design_board_history_v1", .sql = kBoardHistoryV1},
};

// The id breaks ties between equal update times, so repeated calls pick the same board. A project
// with only archived boards counts as having none. The column order is the one
// read_design_board_row expects.
constexpr std::string_view kNewestBoard =
    "SELECT id,project_id,revision,document_json FROM design_boards WHERE project_id=?1 AND "
    "archived_at IS NULL ORDER BY updated_at DESC,id LIMIT 1";

// Explicit ASCII ranges keep the result independent of the locale; bytes of non-ASCII letters and
// path separators are refused.
bool is_board_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// The stored record is projected; its failure only marks the record stale.
DesignBoardRecord with_projection(const fs::path& root, DesignBoardRecord record) {
  record.projection_stale = !write_design_board_projection(root, record).has_value();
  return record;
}

// A stored document is validated again on each open; one that could not be parsed arrives here as
// JSON null. The projection is also rewritten, which gives a copy that failed earlier another
// chance.
Result<DesignBoardRecord> checked_existing(const DesignBoardProject& project,
                                           DesignBoardRecord record) {
  NUVRA_TRY(validate_board_document(record.document, project.id));
  return with_projection(project.workspace_root, std::move(record));
}

}  // namespace

// The call must stay qualified: inside this namespace the plain name would find this overload
// again and recurse without end. The same goes for the next function.
bj::value to_json_value(const DesignBoardRecord& r) { return nuvra::to_json_value(r); }

bj::value to_json_value(const DesignBoardRevisionSummary& s) { return nuvra::to_json_value(s); }

Status register_design_board_migrations() { return storage::register_app_migrations(kMigrations); }

// Returns the trimmed id, so " p1 " becomes "p1". The limit of 256 counts bytes after trimming,
// not characters.
Result<std::string> check_design_board_project(std::string_view project_id) {
  const std::string_view t = trim(project_id);
  if (t.empty() || t.size() > 256) return fail("Invalid Design Board project");
  return std::string(t);
}

// Takes a JSON value so that a number or null is refused here too. "board:1" passes, while "a/b"
// fails on the slash.
Result<std::string> check_design_board_id(const bj::value& id) {
  if (!id.is_string()) return fail("Invalid Design Board id");
  const std::string_view t = trim(id.as_string());
  if (t.empty() || t.size() > 128) return fail("Invalid Design Board id");
  for (char c : t) {
    if (!is_board_id_char(c)) return fail("Invalid Design Board id");
  }
  return std::string(t);
}

// The returned id comes from the project record, not from the argument, so callers query with
// project.id from here on.
Result<DesignBoardProject> resolve_design_board_project(std::string_view project_id) {
  NUVRA_TRY_LET(auto entry, company::resolve_project_workspace_root(project_id));
  NUVRA_TRY_LET(auto project, company::get_active_project(entry.project_id));
  return DesignBoardProject{project.id, entry.workspace_root};
}

// The limit applies to the encoded UTF-8 text in bytes, the form that goes into the database.
Result<std::string> encode_design_board_document(const bj::value& document) {
  std::string text = json::write(document);
  if (text.size() > kDesignBoardTextLimit) return fail("Design Board is too large");
  return text;
}

// Hashes the same json::write output that encode_design_board_document returns, so the digest fits
// the stored text as long as the document is not changed between the two calls.
std::string design_board_document_digest(const bj::value& document) {
  return sha256_hex_of_bytes(json::write(document));
}

// Reads columns by position: id, project, revision, document. Text that does not parse yields a
// null document, not an error, so callers have to validate the record before using it.
DesignBoardRecord read_design_board_row(storage::Statement& row) {
  DesignBoardRecord r;
  r.id = row.column_text(0);
  r.project_id = row.column_text(1);
  r.revision = static_cast<std::uint64_t>(row.column_int64(2));
  auto parsed = json::parse(row.column_text(3));
  r.document = parsed ? std::move(*parsed) : bj::value(nullptr);
  return r;
}

Result<std::optional<DesignBoardRecord>> read_newest_design_board(storage::Connection& c,
                                                                  std::string_view project_id) {
  NUVRA_TRY_LET(auto s, c.prepare(kNewestBoard));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY_LET(auto step, s.step());
  std::optional<DesignBoardRecord> found;
  if (step == storage::StepResult::kRow) found = read_design_board_row(s);
  // The record has been filled by now; the reset ends the read, so the statement does not stay
  // active while the caller commits or rolls back on this connection.
  NUVRA_TRY(s.reset());
  return found;
}

Result<DesignBoardRecord> insert_design_board(storage::Connection& c,
                                              const DesignBoardProject& project, bj::value seed,
                                              std::string_view title, ExistingBoard existing,
                                              std::optional<std::string_view> seed_text) {
  if (!seed.is_object()) return fail("Invalid Design Board document");
  // Set before validation, digest and encoding, so all three see the revision that is stored; it
  // has to agree with the literal 0 in the INSERT.
  seed.as_object()["revision"] = 0;
  if (seed_text) NUVRA_TRY(check_board_record_texts(seed, *seed_text));
  NUVRA_TRY(validate_board_document(seed, project.id));
  const bj::value* id_value = seed.as_object().if_contains("id");
  NUVRA_TRY_LET(std::string id, check_design_board_id(id_value ? *id_value : bj::value("")));
  const std::string now = now_rfc3339();
  const std::string digest = design_board_document_digest(seed);
  NUVRA_TRY_LET(std::string text, encode_design_board_document(seed));
  const auto schema = board_integer(seed.as_object().if_contains("schemaVersion"));
  if (!schema) return fail("Unsupported Design Board schema");

  // An immediate transaction takes the write lock before the lookup below, so two callers cannot
  // both find no board and both insert one. Validation and encoding are already done, which keeps
  // the lock short.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  if (existing == ExistingBoard::kReturnNewest) {
    // Two first calls may both have found no board; the later one takes the earlier's board.
    NUVRA_TRY_LET(auto newest, read_newest_design_board(c, project.id));
    if (newest) {
      // The lock is released before the earlier board is validated and its projection written; the
      // record no longer depends on the transaction.
      NUVRA_TRY(tx.rollback());
      return checked_existing(project, std::move(*newest));
    }
  }
  // Runs under the write lock, so what it reads through this connection cannot be changed by
  // another writer before the insert.
  NUVRA_TRY(verify_board_scene_sources(c, project.id, project.workspace_root, seed));
  {
    // The inner block ends the statement's life before the commit. ?6 is used twice, so a new
    // board has equal creation and update times.
    NUVRA_TRY_LET(auto s, c.prepare("INSERT INTO design_boards (id,project_id,schema_version,"
                                    "revision,document_json,document_sha256,created_at,updated_at,"
                                    "title) VALUES (?1,?2,?3,0,?4,?5,?6,?6,?7)"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, project.id));
    NUVRA_TRY(s.bind_int64(3, *schema));
    NUVRA_TRY(s.bind_text(4, text));
    NUVRA_TRY(s.bind_text(5, digest));
    NUVRA_TRY(s.bind_text(6, now));
    NUVRA_TRY(s.bind_text(7, title));
    NUVRA_TRY(s.run());
  }
  // The projection follows the commit, so no file is written for a board whose row was not stored.
  NUVRA_TRY(tx.commit());
  DesignBoardRecord record{id, project.id, 0, std::move(seed), false};
  return with_projection(project.workspace_root, std::move(record));
}

Result<DesignBoardRecord> get_or_create_design_board(std::string_view project_id,
                                                     const std::optional<bj::value>& seed,
                                                     std::optional<std::string_view> seed_text) {
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto newest, read_newest_design_board(c, project.id));
  // An existing board wins and the seed is ignored. Since this returns ahead of the guard below,
  // boards can still be opened in read-only mode.
  if (newest) return checked_existing(project, std::move(*newest));
  NUVRA_TRY(storage::guard_read_only_write("design_board.create"));
  if (!seed || seed->is_null()) return fail("Design Board needs a seed");
  // The lookup above ran outside a transaction, so another call may have created a board since;
  // kReturnNewest makes the insert look again under its lock.
  return insert_design_board(c, project, *seed, "Untitled board", ExistingBoard::kReturnNewest,
                             seed_text);
}

Result<std::vector<DesignBoardRevisionSummary>> list_design_board_revisions(
    std::string_view project_id, const bj::value& board_id) {
  NUVRA_TRY_LET(std::string project, check_design_board_project(project_id));
  NUVRA_TRY_LET(std::string board, check_design_board_id(board_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  {
    // Asked separately so that an unknown or archived board is an error, while a board without
    // saved revisions gives an empty list.
    NUVRA_TRY_LET(auto s, c.prepare("SELECT EXISTS(SELECT 1 FROM design_boards WHERE "
                                    "project_id=?1 AND id=?2 AND archived_at IS NULL)"));
    NUVRA_TRY(s.bind_text(1, project));
    NUVRA_TRY(s.bind_text(2, board));
    NUVRA_TRY_LET(auto step, s.step());
    const bool exists = step == storage::StepResult::kRow && s.column_int64(0) != 0;
    NUVRA_TRY(s.reset());
    if (!exists) return fail("Design Board not found or archived");
  }
  // Each document is parsed in full just to count its nodes, so the limit of 20 also bounds the
  // work.
  NUVRA_TRY_LET(auto s, c.prepare("SELECT revision,created_at,document_json FROM "
                                  "design_board_revisions WHERE project_id=?1 AND board_id=?2 "
                                  "ORDER BY revision DESC LIMIT 20"));
  NUVRA_TRY(s.bind_text(1, project));
  NUVRA_TRY(s.bind_text(2, board));
  std::vector<DesignBoardRevisionSummary> out;
  for (;;) {
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) break;
    // One revision that cannot be read fails the whole listing; no shortened list is returned.
    NUVRA_TRY_LET(bj::value doc, json::parse(s.column_text(2)));
    const auto* o = doc.if_object();
    const auto* nodes = o ? o->if_contains("nodes") : nullptr;
    if (nodes == nullptr || !nodes->is_array()) return fail("Invalid saved Board revision");
    DesignBoardRevisionSummary summary;
    summary.revision = static_cast<std::uint64_t>(s.column_int64(0));
    summary.created_at = s.column_text(1);
    // Counts each entry, whatever its shape, while result_count takes only objects whose type is
    // "result": five entries with two such objects give 5 and 2. An empty array is valid and gives
    // 0 for both.
    summary.node_count = nodes->as_array().size();
    for (const auto& n : nodes->as_array()) {
      const auto* no = n.if_object();
      const auto* type = no ? no->if_contains("type") : nullptr;
      if (type && type->is_string() && type->as_string() == "result") ++summary.result_count;
    }
    out.push_back(std::move(summary));
  }
  return out;
}

// No value means there is no such revision; an error means the query failed. The text and its
// digest are returned as stored, neither parsed nor compared here. Filtering by project as well
// keeps a board id from reaching another project's revisions.
Result<std::optional<SavedBoardRevision>> read_design_board_revision(storage::Connection& c,
                                                                     std::string_view project_id,
                                                                     std::string_view board_id,
                                                                     std::int64_t revision) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT document_json,document_sha256 FROM "
                                  "design_board_revisions WHERE project_id=?1 AND board_id=?2 "
                                  "AND revision=?3"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, board_id));
  NUVRA_TRY(s.bind_int64(3, revision));
  NUVRA_TRY_LET(auto step, s.step());
  std::optional<SavedBoardRevision> out;
  if (step == storage::StepResult::kRow)
    out = SavedBoardRevision{s.column_text(0), s.column_text(1)};
  NUVRA_TRY(s.reset());
  return out;
}

std::string projection_write_error(std::string_view cause) {
  return "Unable to write Design Board projection: " + std::string(cause);
}

// Besides building the message, this deletes the temporary file. A failure to delete is ignored,
// so the caller still reports the original cause.
std::string projection_publish_error(const fs::path& temporary, std::string_view cause) {
  std::error_code ignored;
  fs::remove(temporary, ignored);
  return "Unable to publish Design Board projection: " + std::string(cause);
}

}  // namespace nuvra::domain::design_boards
