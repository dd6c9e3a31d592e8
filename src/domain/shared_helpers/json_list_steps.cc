#include "domain/shared_helpers/json_list_steps.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "domain/chat_store/json_compaction.h"
#include "domain/connectors/service/action_dispatch.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

constexpr std::string_view kAsrProducerInvalid = "video_project_asr_producer_invalid";

std::unexpected<Error> asr_invalid() { return fail(std::string(kAsrProducerInvalid)); }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<std::string> string_member(const bj::value& item, std::string_view key) {
  const bj::object* o = item.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::optional<std::string> compact_uuid(std::string_view text) {
  // The Notion adapter's block id rule is this one.
  return connectors::service::normalize_notion_block_id(text);
}

std::optional<std::vector<std::string>> collect_compact_uuids(const bj::array& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const bj::value& item : items) {
    if (!item.is_string()) return std::nullopt;
    auto id = compact_uuid(item.as_string());
    if (!id) return std::nullopt;
    out.push_back(std::move(*id));
  }
  return out;
}

bool is_delivery_evidence_id(std::string_view id) {
  if (id.empty() || id.size() > 240 || !is_ascii_alnum(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

Result<std::string> check_asr_beat_evidence(const bj::value& item) {
  const bj::object* o = item.if_object();
  if (!o || o->size() != 4) return asr_invalid();
  const bj::value* status = o->if_contains("status");
  const bj::value* rate = o->if_contains("scriptMatchRate");
  const bj::value* mode = o->if_contains("verificationMode");
  const bj::value* id = o->if_contains("id");
  if (!status || !rate || !mode || !id) return asr_invalid();
  if (!status->is_string() || status->as_string() != "pass") return asr_invalid();
  if (!rate->is_number()) return asr_invalid();
  const double r = rate->to_number<double>();
  if (!(r >= 0.0 && r <= 1.0)) return asr_invalid();
  if (!mode->is_string() ||
      (mode->as_string() != "bounded_context_retry" && mode->as_string() != "exact")) {
    return asr_invalid();
  }
  constexpr std::string_view kPrefix = "postflight-asr:";
  if (!id->is_string()) return asr_invalid();
  const std::string_view text = id->as_string();
  if (!text.starts_with(kPrefix)) return asr_invalid();
  const std::string_view beat = text.substr(kPrefix.size());
  if (!is_delivery_evidence_id(beat)) return asr_invalid();
  return std::string(beat);
}

Result<std::string> check_narration_beat_ids(const bj::value& item,
                                             const std::set<std::string, std::less<>>& known) {
  if (!item.is_string()) return asr_invalid();
  const std::string_view id = item.as_string();
  if (!is_delivery_evidence_id(id) || !known.contains(id)) return asr_invalid();
  return std::string(id);
}

Result<std::string> check_alignment_refs(const bj::value& item) {
  if (!item.is_string()) return asr_invalid();
  const std::string_view id = item.as_string();
  if (!is_delivery_evidence_id(id) ||
      !(id.starts_with("audio-synthesis:") || id.starts_with("audio-transcription:"))) {
    return asr_invalid();
  }
  return std::string(id);
}

std::vector<bj::value> dedupe_chat_export_artifacts(const bj::array& items) {
  std::set<std::string, std::less<>> seen;
  std::vector<bj::value> out;
  for (const bj::value& item : items) {
    std::string key = "unknown";
    for (std::string_view name : {"artifactId", "manifestPath", "previewPath"}) {
      if (auto v = string_member(item, name)) {
        key = std::move(*v);
        break;
      }
    }
    if (seen.insert(std::move(key)).second) out.push_back(item);
  }
  return out;
}

std::optional<std::string> json_id_field(const bj::value& item) {
  return string_member(item, "id");
}
std::optional<std::string> json_text_field(const bj::value& item) {
  return string_member(item, "text");
}
std::optional<std::string> json_label_field(const bj::value& item) {
  return string_member(item, "label");
}
std::optional<std::string> json_dedupe_key(const bj::value& item) {
  return string_member(item, "dedupeKey");
}

std::optional<bj::object> note_summary_projection(const bj::value& item) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "kind", "id",         "projectId", "path", "title", "summary", "trustSurfaceKind",
      "url",  "capturedAt", "sessionId"};
  const bj::object* o = item.if_object();
  if (!o) return std::nullopt;
  bj::object out;
  for (std::string_view key : kKeys) {
    if (const bj::value* v = o->if_contains(key)) out[key] = *v;
  }
  out["rawContentIncluded"] = false;
  return out;
}

bj::value redact_json_value_secrets(const bj::value& value) {
  if (value.is_string() && chat_store::contains_secret_assignment(value.get_string())) {
    return bj::value(chat_store::kRedacted);
  }
  if (value.is_array()) return redact_json_array(value.get_array());
  return value;
}

bj::array redact_json_array(const bj::array& items) {
  bj::array out;
  out.reserve(items.size());
  for (const bj::value& item : items) out.push_back(redact_json_value_secrets(item));
  return out;
}

std::vector<std::string> redacted_text_excerpts(const boost::json::array& items,
                                                std::size_t limit) {
  std::vector<std::string> out;
  for (const boost::json::value& item : items) {
    if (out.size() >= limit) break;
    if (!item.is_string()) continue;
    const std::string_view text = trim(item.get_string());
    if (text.empty()) continue;
    if (chat_store::contains_secret_assignment(text)) {
      out.emplace_back(chat_store::kRedacted);
    } else {
      out.emplace_back(truncate_chars(text, 260));
    }
  }
  return out;
}

std::vector<std::pair<std::string, bj::value>> rows_with_json_value(storage::Statement& statement) {
  std::vector<std::pair<std::string, bj::value>> rows;
  for (;;) {
    auto step = statement.step();
    if (!step || *step != storage::StepResult::kRow) break;
    if (statement.column_type(0) != storage::ColumnType::kText) continue;
    bj::value value = nullptr;
    if (statement.column_type(1) == storage::ColumnType::kText) {
      if (auto parsed = json::parse(statement.column_text(1))) value = std::move(*parsed);
    }
    rows.emplace_back(statement.column_text(0), std::move(value));
  }
  return rows;
}

namespace {

// The member's string as stored; nothing for a non-object or a member of another kind.
std::optional<std::string> string_value(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

}  // namespace

std::string mail_summary_line(const bj::value& message) {
  return "## " + string_value(message, "subject").value_or("Email") + "\nFrom: " +
         string_value(message, "from").value_or("") + "\n" +
         string_value(message, "snippet").value_or("");
}

SheetPreviewSummary sheet_preview_summary(const bj::value& sheet) {
  SheetPreviewSummary out;
  out.name = string_value(sheet, "name").value_or("");
  const bj::object* o = sheet.if_object();
  const bj::value* rows_value = o ? o->if_contains("rows") : nullptr;
  const bj::array* rows = rows_value ? rows_value->if_array() : nullptr;
  out.rows = rows ? rows->size() : 0;
  const bj::value* columns_value = o ? o->if_contains("columns") : nullptr;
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

std::string item_label(const bj::value& item) { return string_value(item, "label").value_or(""); }

std::string json_key_shape(const bj::value& object, std::string_view key) {
  const bj::object* o = object.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  std::string_view kind = "missing";
  if (v) {
    switch (v->kind()) {
      case bj::kind::null: kind = "null"; break;
      case bj::kind::bool_: kind = "bool"; break;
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
  if (!role_id || !name) return std::nullopt;
  ResidentRoleEntry e;
  e.role_id = std::move(*role_id);
  e.name = std::move(*name);
  e.kind = string_value(element, "kind").value_or("resident");
  e.color = string_value(element, "color").value_or("teal");
  e.state = string_value(element, "state").value_or("idle");
  e.last_activity_at = string_value(element, "lastActivityAt").value_or("");
  const bj::object* o = element.if_object();
  if (const bj::value* outcome = o->if_contains("lastOutcome")) {
    if (auto headline = json_object_trimmed_str(*outcome, "headline")) {
      e.headline = std::string(truncate_chars(*headline, 120));
    }
  }
  return e;
}

}  // namespace nuvra::domain::shared_helpers
