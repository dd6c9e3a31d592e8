// How capabilities read a node's parameters beyond a text lookup: integers and booleans key
// by key from the input and the metadata, resource references, the plugin a node targets and
// whether a plugin projection record matches it, the SQL rule of database queries, document
// sections, the brief locale, and a few shared texts and records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow_expressions {

std::optional<std::string> metadata_string(const workflow::WorkflowNode& node,
                                           std::initializer_list<std::string_view> keys);
// Key by key: the input's value when the input holds the key, else the metadata's.
std::optional<std::uint32_t> node_input_u32(const workflow::WorkflowNode& node,
                                            const boost::json::value& input,
                                            std::initializer_list<std::string_view> keys);
std::optional<bool> node_input_bool(const workflow::WorkflowNode& node,
                                    const boost::json::value& input,
                                    std::initializer_list<std::string_view> keys);
std::optional<std::string> non_blank(std::optional<std::string_view> text);
// The node's `resourceRefs`, then the input's "resourceRefs" (else "resource_refs") texts;
// trimmed, blank and repeated ones skipped.
std::vector<std::string> collect_resource_refs(const workflow::WorkflowNode& node,
                                               const boost::json::value& input);
const boost::json::object* plugin_workflow_projection_of_node(const workflow::WorkflowNode& node);
std::optional<std::string> node_plugin_id(const workflow::WorkflowNode& node);

struct PluginCapabilityProjection {
  std::string projection_id;
  std::string plugin_id;
  std::string plugin_version;
  std::optional<std::string> manifest_digest;
  std::string source_capability_id;
  std::optional<std::string> mapped_capability_id;
  std::optional<std::string> target_id;
  std::optional<std::string> workflow_route;
};
// `capability_id` is the id the node invokes.
bool projection_matches_node(const workflow::WorkflowNode& node,
                             std::optional<std::string_view> capability_id,
                             const PluginCapabilityProjection& record);

// Nothing, or one of the four refusal sentences.
std::optional<std::string> check_database_query_sql(const workflow::WorkflowNode& node);

struct VisionOcrSource {
  std::string kind;
  std::string ref;
  std::optional<std::uint32_t> page_index;
  std::optional<std::string> mime_type;
  friend bool operator==(const VisionOcrSource&, const VisionOcrSource&) = default;
};
NUVRA_RECORD(VisionOcrSource, "VisionOcrSource", field("kind", &T::kind), field("ref", &T::ref),
             field("pageIndex", &T::page_index), field("mimeType", &T::mime_type));

struct VisionOcrExtractInput {
  std::vector<VisionOcrSource> sources;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::uint32_t> max_regions;
  std::optional<std::string> purpose;
  friend bool operator==(const VisionOcrExtractInput&, const VisionOcrExtractInput&) = default;
};
NUVRA_RECORD(VisionOcrExtractInput, "VisionOcrExtractInput", field("sources", &T::sources),
             field("languages", &T::languages), field("maxRegions", &T::max_regions),
             field("purpose", &T::purpose));

// The structured form (an object with "sources") read whole, failing as "vision.ocr.extract
// input is invalid: {reason}"; otherwise one file source from the first path key, or none.
Result<VisionOcrExtractInput> parse_vision_ocr_input(const boost::json::value& input);

struct DocumentSection {
  std::string title;
  std::vector<std::string> paragraphs;
};
// One element of an input's "sections" at `position` (from 1): the first non-blank "title" or
// "heading", trimmed, else "Section {position}"; the non-blank texts of its "bullets", else of
// its "paragraphs" (the first of the two keys present decides), at most 64.
DocumentSection build_document_section(const boost::json::value& section, std::size_t position);
// At least one section.
std::vector<DocumentSection> document_sections_from_input(const boost::json::value& input);

enum class PersonalBriefLocale { kZhCn, kEn };
// Absent gives zh-CN; anything but exactly "en" or "zh-CN" fails with
// "personal_brief_invalid_locale".
std::optional<PersonalBriefLocale> parse_personal_brief_locale(
    std::optional<std::string_view> locale);

std::string command_policy_denied_error(std::optional<std::string_view> reason);
boost::json::value failure_stage_context(std::string_view stage);
struct EvidenceRef {
  std::string evidence_id;
  std::string kind;
  std::string storage;
};
boost::json::value evidence_ref_objects(std::span<const EvidenceRef> refs);
// A due date "YYYY-MM-DD" read at UTC midnight, compared as a local calendar date with today.
bool date_is_before_today(std::optional<std::string_view> due_at);

}  // namespace nuvra::domain::workflow_expressions
