// Small routines several features call: the deployment report's Railway line, the Notion
// adapter's pending child errors, sketch number bounds, the managed OAuth contract check,
// visible folder entries, recent pending markers, knowledge evaluation cases, id collection,
// the inbox due test and triage escalation, project note records, and Gmail message ids of items.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/managed_oauth/managed_oauth.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

// " Railway: " and the value.
std::optional<std::string> format_railway_deployment_line(const std::optional<std::string>& value);

Status pending_presentation_child_query_error(Status status);
Status pending_presentation_child_decode_error(Status status);

// A JSON number within [low, high]; else "Sketch number outside its bounds".
Status check_sketch_number_bounds(const boost::json::value& value, double low, double high);

// The managed OAuth contract check lives with the managed OAuth modes.
using connectors::managed_oauth::managed_oauth_contract_error;
using connectors::managed_oauth::ManagedOAuthContract;

// The next entry name that is a folder (or, for files, neither a folder nor a link), not a
// link, valid UTF-8 and not starting with "."; unreadable entries are skipped.
std::optional<std::string> next_visible_subdirectory(std::filesystem::directory_iterator& it);
std::optional<std::string> next_visible_file(std::filesystem::directory_iterator& it);

struct PendingMarker {
  std::string id;
  std::chrono::nanoseconds age{0};
};
// Files "<id>.pending.json" (id of 1 to 64 hexadecimal digits or "-") changed at most 60
// seconds ago; an unknown age counts as zero. A missing folder gives none.
std::vector<PendingMarker> recent_pending_markers(const std::filesystem::path& folder);

struct KnowledgeEvalCaseInput {
  std::optional<std::string> id;
  std::string query;
  std::optional<std::string> expected_source_id;
  std::optional<std::string> expected_answer_contains;
  friend bool operator==(const KnowledgeEvalCaseInput&, const KnowledgeEvalCaseInput&) = default;
};
NUVRA_RECORD(KnowledgeEvalCaseInput, "KnowledgeEvalCaseInput", field("id", &T::id),
             field("query", &T::query), field("expectedSourceId", &T::expected_source_id),
             field("expectedAnswerContains", &T::expected_answer_contains))
// The values that read as a case with a non-blank query; the others are dropped.
std::vector<KnowledgeEvalCaseInput> parse_knowledge_eval_cases(
    const std::vector<boost::json::value>& values);

// The Gmail message id in an item's "url": https on the Gmail web host, path exactly "/mail/",
// and a fragment whose last "/" segment, trimmed, is 1 to 128 hexadecimal digits.
std::optional<std::string> gmail_message_id_of_item(const boost::json::value& item);

enum class MltGraphRefs { kFraming, kComposition };
// The elements of the JSON arrays held by the document's `property` elements named
// "nuvra_framing_graph_refs" or "nuvra_composition_graph_refs"; other texts are passed over,
// as is a document that is not XML.
std::vector<boost::json::value> mlt_graph_refs(std::string_view mlt_document, MltGraphRefs which);

// The `id` of every accepted item (null without one), in order.
std::vector<boost::json::value> collect_matching_ids(
    std::span<const boost::json::value> items,
    const std::function<bool(const boost::json::value&)>& accept);

// Due when skipped, without a time, with an unreadable time, or at or before the reference.
bool inbox_item_is_due(const std::optional<std::string>& decision_time, bool skip,
                       std::chrono::system_clock::time_point reference);

// A triage decision of an inbox item as the inbox reads it: its action, status and optional
// time, with the whole decision record.
struct InboxTriageDecision {
  std::string action;
  std::string status;
  std::optional<std::string> time;
  boost::json::value record;
};
// The inbox's reading of a model's stored triage answer for an item; none when it does not apply.
using InboxTriageDecisionReader = std::function<std::optional<InboxTriageDecision>(
    const boost::json::value& item, const boost::json::value& answer)>;

// The item's trigger-triage decision id ("/payload/decision/id"), else its own id; empty when it
// has neither.
std::string inbox_item_decision_id(const boost::json::value& item);

// Over the items in order, the first decision made from the answer stored under the item's
// decision id that escalates or notifies, is not yet accepted or dismissed (unless settled ones
// are included) and is due at the reference time. Items without an answer are passed over.
std::optional<InboxTriageDecision> next_inbox_triage_escalation(
    const std::vector<boost::json::value>& items,
    const std::function<const boost::json::value*(std::string_view decision_id)>& answer_of,
    bool include_settled, std::chrono::system_clock::time_point reference,
    const InboxTriageDecisionReader& apply);

struct NoteSource {
  std::string id;
  std::string source_kind;
};
// "internal_projection" for a source kind "external" (trimmed), else "nuvra_managed".
std::string note_trust_surface_kind(const NoteSource& source);

struct ProjectNoteRecord {
  std::string id;
  std::string trust_surface_kind;
  std::string path;
  std::string title;
  std::optional<std::filesystem::file_time_type> modified_at;
  bool exists = false;
};
// "读取项目笔记失败: " and the cause when an existing file cannot be read.
Result<ProjectNoteRecord> build_project_note_record(const NoteSource& source,
                                                    const std::filesystem::path& root,
                                                    std::string_view relative_path);

}  // namespace nuvra::domain::shared_helpers
