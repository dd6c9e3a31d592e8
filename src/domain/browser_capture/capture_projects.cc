/*
 * Reads the app database for what a capture needs to be filed: the live projects, and one
 * project's notes, tags and image sets as a JSON object. The entry points open their own
 * connection, apart from the capture_project_name overload that borrows the caller's.
 * read_capture_context uses that overload to check the project first, then runs its other queries
 * on the same connection. Nothing is written, and a database error ends the call instead of giving
 * a partial answer.
 */
#include "domain/browser_capture/capture_projects.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/company/default_company.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace bj = boost::json;

// Asks SQLite's own catalogue, so an absent table is an ordinary false and only a failed query is
// an error.
Result<bool> table_exists(storage::Connection& db, std::string_view table) {
  NUVRA_TRY_LET(auto statement,
                db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  NUVRA_TRY(statement.bind_text(1, table));
  NUVRA_TRY_LET(auto step, statement.step());
  return step == storage::StepResult::kRow;
}

// A LIKE pattern that matches the query's text literally.
std::string like_pattern(std::string_view query) {
  // Wildcards on both ends let the text sit anywhere; an empty query gives "%%", which matches any
  // text.
  std::string out = "%";
  for (char c : query) {
    // The backslash needs escaping as well, because it is the ESCAPE character of the query using
    // the pattern: 50%_a becomes %50\%\_a%.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

Result<std::vector<CaptureProject>> list_capture_projects() {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // Both archive marks must be clear. A NULL status drops out too, since the comparison is then
  // not true. The id settles equal update times, which keeps the order stable.
  NUVRA_TRY_LET(auto statement,
                db.prepare("SELECT id, name, slug FROM projects WHERE archived_at IS NULL AND "
                           "status <> 'archived' ORDER BY updated_at DESC, id LIMIT ?1"));
  NUVRA_TRY(statement.bind_int64(1, 200));
  std::vector<CaptureProject> projects;
  while (true) {
    NUVRA_TRY_LET(auto step, statement.step());
    if (step == storage::StepResult::kDone) break;
    projects.push_back({statement.column_text(0), statement.column_text(1),
                        statement.column_text(2) == company::kDefaultProjectSlug});
  }
  return projects;
}

Result<std::optional<std::string>> capture_project_name(storage::Connection& db,
                                                        std::string_view project_id) {
  NUVRA_TRY_LET(auto statement,
                db.prepare("SELECT name FROM projects WHERE id = ?1 AND archived_at IS NULL AND "
                           "status <> 'archived'"));
  NUVRA_TRY(statement.bind_text(1, project_id));
  NUVRA_TRY_LET(auto step, statement.step());
  // An unknown id and an archived project look the same here, and neither is an error.
  if (step == storage::StepResult::kDone) return std::optional<std::string>{};
  return std::optional<std::string>(statement.column_text(0));
}

Result<std::optional<std::string>> capture_project_name(std::string_view project_id) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  return capture_project_name(db, project_id);
}

// The query narrows the notes alone; tags and sets are those of the project whatever was typed.
Result<std::optional<bj::object>> read_capture_context(std::string_view project_id,
                                                       const std::optional<std::string>& query) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(auto name, capture_project_name(db, project_id));
  if (!name) return std::optional<bj::object>{};

  // The notes list: live notes of the project, most recently changed first.
  bj::array notes;
  {
    std::string sql =
        "SELECT id, title, updated_at FROM nuvra_notes WHERE project_id = ?1 AND archived_at IS "
        "NULL";
    // One bound value serves both columns, so a note matches on its title or its body.
    if (query) sql += " AND (title LIKE ?2 ESCAPE '\\' OR body LIKE ?2 ESCAPE '\\')";
    sql += " ORDER BY updated_at DESC, id LIMIT 30";
    NUVRA_TRY_LET(auto statement, db.prepare(sql));
    NUVRA_TRY(statement.bind_text(1, project_id));
    // Bound only when the clause was added: without it the statement has no ?2, and SQLite refuses
    // an index that is not there.
    if (query) NUVRA_TRY(statement.bind_text(2, like_pattern(*query)));
    while (true) {
      NUVRA_TRY_LET(auto step, statement.step());
      if (step == storage::StepResult::kDone) break;
      notes.push_back(bj::object{{"id", statement.column_text(0)},
                                 {"title", statement.column_text(1)},
                                 {"updatedAt", statement.column_text(2)}});
    }
  }
  // The set drops repeated tags and sorts them by bytes. They come from the 200 most recently
  // changed notes, not just the 30 listed above.
  std::set<std::string> tag_set;
  {
    NUVRA_TRY_LET(auto statement,
                  db.prepare("SELECT tags_json FROM nuvra_notes WHERE project_id = ?1 AND "
                             "archived_at IS NULL ORDER BY updated_at DESC, id LIMIT 200"));
    NUVRA_TRY(statement.bind_text(1, project_id));
    while (true) {
      NUVRA_TRY_LET(auto step, statement.step());
      if (step == storage::StepResult::kDone) break;
      auto parsed = json::parse(statement.column_text(0));
      // A note whose tags do not parse as an array is passed over, so one bad row does not cost
      // the whole context.
      if (!parsed || !parsed->is_array()) continue;
      for (const bj::value& tag : parsed->as_array()) {
        if (tag.is_string()) tag_set.insert(std::string(tag.as_string()));
      }
    }
  }
  bj::array tags;
  for (const std::string& tag : tag_set) {
    // The cut follows the sorted order: with 130 distinct tags the first 100 by bytes stay,
    // however recent the others are.
    if (tags.size() == 100) break;
    tags.emplace_back(tag);
  }
  // Image material sets belong to the image library; a database without its tables has none.
  bj::array sets;
  // Preparing a query on a missing table would fail the whole call, so the table is looked up
  // first and the set list stays empty without it.
  NUVRA_TRY_LET(bool has_sets, table_exists(db, "image_material_set_summaries"));
  if (has_sets) {
    NUVRA_TRY_LET(
        auto statement,
        db.prepare("SELECT s.set_id, s.title, s.image_count FROM image_material_set_summaries s "
                   "JOIN image_material_sets m ON m.id = s.set_id WHERE s.project_id = ?1 AND "
                   "m.archived_at IS NULL ORDER BY s.title, s.set_id LIMIT 48"));
    NUVRA_TRY(statement.bind_text(1, project_id));
    while (true) {
      NUVRA_TRY_LET(auto step, statement.step());
      if (step == storage::StepResult::kDone) break;
      const std::int64_t count = statement.column_int64(2);
      // A set counts as full from 20 pictures on: 19 gives false, 20 gives true.
      sets.push_back(bj::object{{"id", statement.column_text(0)},
                                {"title", statement.column_text(1)},
                                {"kind", "material"},
                                {"imageCount", count},
                                {"full", count >= 20}});
    }
  }
  return std::optional<bj::object>(bj::object{{"materialSets", std::move(sets)},
                                              {"notes", std::move(notes)},
                                              {"projectId", project_id},
                                              {"tags", std::move(tags)}});
}

}  // namespace nuvra::domain::browser_capture
