/*
 * Stores names for artifacts in artifact_display_names and decides which title a listed record
 * shows. The table holds one row per artifact id with a source beside the title, so a user's name
 * overwrites a model's row, and clearing it later does not bring the model's name back. For a
 * list, apply_artifact_display_titles reads the user names once into a map; a record found there
 * takes that name, and of the rest only those whose own title is a placeholder are looked up one
 * by one.
 */
#include "domain/live_artifacts/display_titles.h"

#include "domain/live_artifacts/placeholder_titles.h"

#include <vector>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {

Result<std::map<std::string, std::string, std::less<>>> list_user_artifact_display_names(
    storage::Connection& c) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT artifact_id, title FROM artifact_display_names WHERE "
                                   "source = 'user'"));
  std::map<std::string, std::string, std::less<>> out;
  for (;;) {
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) break;
    out.emplace(st.column_text(0), st.column_text(1));
  }
  return out;
}

Result<std::optional<std::string>> set_user_artifact_display_name(storage::Connection& c,
                                                                  std::string_view artifact_id,
                                                                  std::string_view title) {
  const std::string_view id = trim(artifact_id);
  // The length is in bytes, whereas the title's limit below counts characters.
  if (id.empty() || id.size() > 512) return fail("invalid_artifact_name_request");
  std::string folded;
  bool gap = false;
  for (std::size_t i = 0; i < title.size();) {
    const std::size_t start = i;
    // next_utf8_scalar moves i past the character it reads, so start and i bound its bytes and the
    // loop needs no step of its own.
    if (is_unicode_white_space(next_utf8_scalar(title, i))) {
      // A gap is noted only after some text and written only before the next character: "  a   b "
      // becomes "a b", with nothing at either end.
      gap = !folded.empty();
      continue;
    }
    if (gap) folded += ' ';
    gap = false;
    folded.append(title.substr(start, i - start));
  }
  if (folded.empty()) {
    NUVRA_TRY_LET(auto st, c.prepare("DELETE FROM artifact_display_names WHERE artifact_id=?1 AND "
                                     "source='user'"));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY(st.run());
    return std::optional<std::string>();
  }
  // Measured after folding, so dropped white space does not count.
  if (char_count(folded) > 120) return fail("artifact_name_too_long");
  NUVRA_TRY_LET(auto st, c.prepare("INSERT INTO artifact_display_names(artifact_id,title,source) "
                                   "VALUES(?1,?2,'user') ON CONFLICT(artifact_id) DO UPDATE SET "
                                   "title=excluded.title, source='user'"));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY(st.bind_text(2, folded));
  NUVRA_TRY(st.run());
  return std::optional<std::string>(std::move(folded));
}

Result<std::map<std::string, std::string, std::less<>>> user_artifact_names() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return list_user_artifact_display_names(c);
}

Result<std::optional<std::string>> rename_artifact(std::string_view artifact_id,
                                                   std::string_view title) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return set_user_artifact_display_name(c, artifact_id, title);
}

namespace {

// The text without an extension of one to five characters, when it has one.
std::string_view without_short_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // "report.html" gives "report"; ".env", "notes." and "a.markdown" stay whole, for a leading dot,
  // an empty extension and one of eight characters.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 > 5 ||
      dot + 1 == name.size()) {
    return name;
  }
  return name.substr(0, dot);
}

}  // namespace

bool is_placeholder_title(std::string_view title, std::string_view artifact_id) {
  const std::string_view t = trim(title);
  if (t.empty()) return true;
  const std::string_view id = trim(artifact_id);
  if (!id.empty() && (t == id || placeholder_title_stem(t) == id)) return true;
  std::string_view name = id;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // For the id "work/report.html" the titles "report.html" and "report" both count; for the id
  // "work/report" the title "report.html" does too.
  if (!name.empty() &&
      (t == name || t == without_short_extension(name) || without_short_extension(t) == name)) {
    return true;
  }
  return is_listed_placeholder_title(t);
}

Result<std::optional<std::string>> query_artifact_display_title(storage::Statement& statement,
                                                                std::string_view artifact_id) {
  // The statement is reused from record to record, and SQLite refuses a bind on a stepped
  // statement that has not been reset.
  NUVRA_TRY(statement.reset());
  NUVRA_TRY(statement.bind_text(1, artifact_id));
  NUVRA_TRY_LET(auto step, statement.step());
  if (step != storage::StepResult::kRow) return std::optional<std::string>();
  return std::optional<std::string>(statement.column_text(0));
}

Status apply_artifact_display_titles(std::span<const TitledArtifact> records) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto user_titles, list_user_artifact_display_names(c));
  NUVRA_TRY_LET(auto st,
                c.prepare("SELECT title FROM artifact_display_names WHERE artifact_id=?1"));
  // Decided in full first, so a failure leaves every title as it was.
  std::vector<std::optional<std::string>> next(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The title is read and written through the pointer, so it must not be null.
    const TitledArtifact& r = records[i];
    if (auto user = user_titles.find(r.artifact_id); user != user_titles.end()) {
      next[i] = user->second;
    } else if (is_placeholder_title(*r.title, r.artifact_id)) {
      NUVRA_TRY_ASSIGN(next[i], query_artifact_display_title(st, r.artifact_id));
    }
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    // An empty entry means the record keeps its own title, either because it is no placeholder or
    // because no row is stored.
    if (next[i]) *records[i].title = std::move(*next[i]);
  }
  return ok();
}

}  // namespace nuvra::domain::live_artifacts
