// Element steps that other features run inside their own list passes: compact UUIDs, video
// delivery producer evidence, de-duplicated chat export artifacts, single-field picks, the
// notes' summary projection, redacted text excerpts and rows with a JSON column. Strict steps give
// a value or the pass's error; the rest never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// Trimmed, "-" removed, ASCII lower-cased; accepted only as exactly 32 hexadecimal digits.
std::optional<std::string> compact_uuid(std::string_view text);
// Every element a string with an accepted compact UUID; nothing when any element is not.
std::optional<std::vector<std::string>> collect_compact_uuids(const boost::json::array& items);

// 1 to 240 bytes, an ASCII letter or digit first, then letters, digits, "-", ".", ":", "_".
bool is_delivery_evidence_id(std::string_view id);

// Each fails with "video_project_asr_producer_invalid" whatever the reason.
// A {status, scriptMatchRate, verificationMode, id} object; gives the beat id after
// "postflight-asr:".
Result<std::string> check_asr_beat_evidence(const boost::json::value& item);
// An evidence id among the known narration beats.
Result<std::string> check_narration_beat_ids(const boost::json::value& item,
                                             const std::set<std::string, std::less<>>& known);
// An evidence id beginning with "audio-synthesis:" or "audio-transcription:".
Result<std::string> check_alignment_refs(const boost::json::value& item);

// The first artifact of each key (artifactId, else manifestPath, else previewPath, else
// "unknown") stays, in order.
std::vector<boost::json::value> dedupe_chat_export_artifacts(const boost::json::array& items);

// An object's string member `id`, `text` or `label`; nothing for anything else.
std::optional<std::string> json_id_field(const boost::json::value& item);
std::optional<std::string> json_text_field(const boost::json::value& item);
std::optional<std::string> json_label_field(const boost::json::value& item);
// A copy of an object's string member "dedupeKey"; nothing for anything else.
std::optional<std::string> json_dedupe_key(const boost::json::value& item);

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

// A copy in which every string holding a secret assignment is "[redacted]", arrays walked
// element by element; other values are copied as they are.
boost::json::value redact_json_value_secrets(const boost::json::value& value);
// Each element through that redaction.
boost::json::array redact_json_array(const boost::json::array& items);

// At most `limit` elements: strings only, trimmed, empty ones dropped; a secret assignment
// becomes "[redacted]", any other text its first 260 characters.
std::vector<std::string> redacted_text_excerpts(const boost::json::array& items, std::size_t limit);

}  // namespace nuvra::domain::shared_helpers
