// Element steps that other features run inside their own list passes: de-duplicated chat export
// artifacts, the notes' summary projection and rows with a JSON column; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"

namespace nuvra::domain::shared_helpers {

// The first artifact of each key (artifactId, else manifestPath, else previewPath, else
// "unknown") stays, in order.
std::vector<boost::json::value> dedupe_chat_export_artifacts(const boost::json::array& items);

// Objects only: the summary keys that are present, and `rawContentIncluded` false.
std::optional<boost::json::object> note_summary_projection(const boost::json::value& item);

// Projections for display and prompts, one output per element, none failing. String values are
// taken as stored; a non-object has no members.

// "## <subject>\nFrom: <from>\n<snippet>"; the subject "Email" when there is no string subject.
std::string mail_summary_line(const boost::json::value& message);

struct SheetPreviewSummary {
  std::string name;
  std::uint64_t rows = 0;
  // The `columns` array's length when there is one (empty included), else the longest row.
  std::uint64_t columns = 0;
  friend bool operator==(const SheetPreviewSummary&, const SheetPreviewSummary&) = default;
};
SheetPreviewSummary sheet_preview_summary(const boost::json::value& sheet);

// The `label` string, else empty.
std::string item_label(const boost::json::value& item);

// "<key>=<kind>": null, bool, number, string, array or object; "missing" when the key is absent
// or `object` is no object.
std::string json_key_shape(const boost::json::value& object, std::string_view key);

struct ResidentRoleEntry {
  std::string role_id;
  std::string name;
  std::string kind;
  std::string color;
  std::string state;
  std::string last_activity_at;
  std::optional<std::string> headline;  // its first 120 characters
  friend bool operator==(const ResidentRoleEntry&, const ResidentRoleEntry&) = default;
};
// Nothing without a role id or a name (displayName, else title); the caller skips it.
std::optional<ResidentRoleEntry> resident_role_entry(const boost::json::value& element);

// The rows of a query reading (text, JSON text): the text with the parsed value, null when the
// JSON does not parse. A row whose first column is no text is passed over; the pass ends at the
// first row the database cannot give.
std::vector<std::pair<std::string, boost::json::value>> rows_with_json_value(
    storage::Statement& statement);

}  // namespace nuvra::domain::shared_helpers
