/*
 * Turns loosely shaped JSON elements and query rows into shorter lists, projections and display
 * text. A member that is missing or of the wrong type leads to a fallback, a null or an empty
 * result, not to an error, so one odd element does not end a caller's pass. The functions keep no
 * state between calls, though reading rows advances the statement it is given.
 */
#include "domain/shared_helpers/json_list_steps.h"

#include <algorithm>
#include <array>
#include <set>

#include <boost/json.hpp>

#include "utils/json_helpers.h"
#include "utils/json_list_steps.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// Gives nothing alike for a non-object, an absent key and a value that is no string, so callers
// can go on to their next key.
std::optional<std::string> string_member(const bj::value& item, std::string_view key) {
  const bj::object* o = item.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::vector<bj::value> dedupe_chat_export_artifacts(const bj::array& items) {
  std::set<std::string, std::less<>> seen;
  std::vector<bj::value> out;
  for (const bj::value& item : items) {
    // Elements without a usable key all share this one, so only the first of them stays, whatever
    // else they hold.
    std::string key = "unknown";
    for (std::string_view name : {"artifactId", "manifestPath", "previewPath"}) {
      // An empty string also counts as a key and ends the search.
      if (auto v = string_member(item, name)) {
        key = std::move(*v);
        break;
      }
    }
    // The set does not record which member a key came from: an artifactId "a/m.json" is a repeat
    // of an earlier manifestPath "a/m.json".
    if (seen.insert(std::move(key)).second) out.push_back(item);
  }
  return out;
}

std::optional<bj::object> note_summary_projection(const bj::value& item) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "kind", "id",         "projectId", "path", "title", "summary", "trustSurfaceKind",
      "url",  "capturedAt", "sessionId"};
  const bj::object* o = item.if_object();
  if (!o) return std::nullopt;
  bj::object out;
  for (std::string_view key : kKeys) {
    // A member that is present with null is copied as null; an absent one is left out.
    if (const bj::value* v = o->if_contains(key)) out[key] = *v;
  }
  // The flag is not among the copied keys, so a value the item itself has for it never gets
  // through.
  out["rawContentIncluded"] = false;
  return out;
}

std::vector<std::pair<std::string, bj::value>> rows_with_json_value(storage::Statement& statement) {
  std::vector<std::pair<std::string, bj::value>> rows;
  for (;;) {
    auto step = statement.step();
    // The end of the rows and a failed step both stop the loop, and the rows read so far are
    // returned; the caller cannot tell the two apart.
    if (!step || *step != storage::StepResult::kRow) break;
    if (statement.column_type(0) != storage::ColumnType::kText) continue;
    // Stays null when the second column is not text or does not parse; the row is kept either way.
    bj::value value = nullptr;
    if (statement.column_type(1) == storage::ColumnType::kText) {
      if (auto parsed = json::parse(statement.column_text(1))) value = std::move(*parsed);
    }
    rows.emplace_back(statement.column_text(0), std::move(value));
  }
  return rows;
}

std::string mail_summary_line(const bj::value& message) {
  return "## " + json_string_field(message, "subject").value_or("Email") +
         "\nFrom: " + json_string_field(message, "from").value_or("") + "\n" +
         json_string_field(message, "snippet").value_or("");
}

SheetPreviewSummary sheet_preview_summary(const bj::value& sheet) {
  SheetPreviewSummary out;
  out.name = json_string_field(sheet, "name").value_or("");
  const bj::object* o = sheet.if_object();
  const bj::value* rows_value = o ? o->if_contains("rows") : nullptr;
  const bj::array* rows = rows_value ? rows_value->if_array() : nullptr;
  // Counts every element of `rows`, also those that are not arrays themselves.
  out.rows = rows ? rows->size() : 0;
  const bj::value* columns_value = o ? o->if_contains("columns") : nullptr;
  // A `columns` array decides even when empty, so the row widths are measured only without one.
  // Rows of 3 and 7 cells then give 7.
  if (const bj::array* columns = columns_value ? columns_value->if_array() : nullptr) {
    out.columns = columns->size();
  } else if (rows) {
    for (const bj::value& row : *rows) {
      if (const bj::array* cells = row.if_array()) {
        out.columns = std::max<std::uint64_t>(out.columns, cells->size());
      }
    }
  }
  return out;
}

std::string item_label(const bj::value& item) { return json_label_field(item).value_or(""); }

std::string json_key_shape(const bj::value& object, std::string_view key) {
  const bj::object* o = object.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  std::string_view kind = "missing";
  if (v) {
    switch (v->kind()) {
      case bj::kind::null: kind = "null"; break;
      case bj::kind::bool_: kind = "bool"; break;
      // The three number kinds of the library are reported as one.
      case bj::kind::int64:
      case bj::kind::uint64:
      case bj::kind::double_: kind = "number"; break;
      case bj::kind::string: kind = "string"; break;
      case bj::kind::array: kind = "array"; break;
      case bj::kind::object: kind = "object"; break;
    }
  }
  return std::string(key) + "=" + std::string(kind);
}

std::optional<ResidentRoleEntry> resident_role_entry(const bj::value& element) {
  auto role_id = json_object_trimmed_string(element, "roleId");
  auto name = json_object_first_string_of_keys(element, {"displayName", "title"});
  // Both are needed; the fields below have defaults and cannot cause a skip.
  if (!role_id || !name) return std::nullopt;
  ResidentRoleEntry e;
  e.role_id = std::move(*role_id);
  e.name = std::move(*name);
  e.kind = json_string_field(element, "kind").value_or("resident");
  e.color = json_string_field(element, "color").value_or("teal");
  e.state = json_string_field(element, "state").value_or("idle");
  e.last_activity_at = json_string_field(element, "lastActivityAt").value_or("");
  const bj::object* o = element.if_object();
  // A role id was read from the element above, so it is an object and `o` is not null.
  if (const bj::value* outcome = o->if_contains("lastOutcome")) {
    if (auto headline = json_object_trimmed_str(*outcome, "headline")) {
      // Cut by characters, not bytes, so multi-byte text stays whole.
      e.headline = std::string(truncate_chars(*headline, 120));
    }
  }
  return e;
}

}  // namespace nuvra::domain::shared_helpers
