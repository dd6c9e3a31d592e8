// Parameter readers and shared records of capability nodes.
#include "domain/workflow_expressions/node_parameters.h"

#include <ctime>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "domain/workflow/node_predicates.h"
#include "domain/workflow/workflow_validation.h"
#include "domain/workflow_expressions/expression.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;
using workflow::WorkflowNode;

// The value under the key: the input's when it holds the key, else the metadata's.
const bj::value* input_or_metadata(const WorkflowNode& node, const bj::value& input,
                                   std::string_view key) {
  // Presence alone decides here, so a key the input holds hides the metadata even when its value
  // is null or of the wrong type. Callers then reject that value and go on to their next key, not
  // to the metadata value of the same key.
  if (const auto* object = input.if_object(); object != nullptr && object->contains(key)) {
    return object->if_contains(key);
  }
  const auto* metadata = node.metadata.if_object();
  return metadata != nullptr ? metadata->if_contains(key) : nullptr;
}

// Trimming comes before the comparison, so " a " and "a" are one reference. The list is scanned on
// each call, which keeps first-seen order without a second container.
void add_ref(std::vector<std::string>& refs, std::string_view text) {
  std::string trimmed(trim(text));
  if (trimmed.empty()) return;
  for (const auto& ref : refs) {
    if (ref == trimmed) return;
  }
  refs.push_back(std::move(trimmed));
}

// Folds an absent text and a blank one into nullopt, so callers can test or compare node fields
// without a separate blank check.
std::optional<std::string> optional_trimmed(const std::optional<std::string>& text) {
  return text ? non_blank(*text) : std::nullopt;
}

// Blank counts as absent, but other text comes back untrimmed. A padded projection value therefore
// equals only a record value with the same padding.
std::optional<std::string> projection_text(const bj::object& projection, std::string_view key) {
  const auto* v = projection.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::optional<std::string> metadata_string(const WorkflowNode& node,
                                           std::initializer_list<std::string_view> keys) {
  return json_object_first_string_of_keys(node.metadata, keys);
}

std::optional<std::uint32_t> node_input_u32(const WorkflowNode& node, const bj::value& input,
                                            std::initializer_list<std::string_view> keys) {
  // Earlier keys win, and an unusable value only ends the search for its own key. With input
  // {"limit":4294967296} and metadata "size" 7, the keys limit, size give 7.
  for (std::string_view key : keys) {
    const bj::value* v = input_or_metadata(node, input, key);
    if (v == nullptr) continue;
    // Boost.JSON parses integers into int64 and turns to uint64 only for larger ones, but values
    // built in code can hold small uint64 numbers, so both kinds are tested. Doubles match neither
    // branch, so 5.0 is not accepted.
    if (v->is_uint64() && v->get_uint64() <= 0xFFFFFFFFu) {
      return static_cast<std::uint32_t>(v->get_uint64());
    }
    // The lower bound must be tested before the cast, which would turn -1 into 4294967295.
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xFFFFFFFF) {
      return static_cast<std::uint32_t>(v->get_int64());
    }
  }
  return std::nullopt;
}

std::optional<bool> node_input_bool(const WorkflowNode& node, const bj::value& input,
                                    std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const bj::value* v = input_or_metadata(node, input, key);
    // Nothing is coerced: "yes" or 1 is passed over and the next key is tried. The optional keeps
    // a stored false apart from no answer.
    if (v != nullptr && v->is_bool()) return v->get_bool();
  }
  return std::nullopt;
}

std::optional<std::string> non_blank(std::optional<std::string_view> text) {
  return trimmed_non_blank_owned(text);
}

std::vector<std::string> collect_resource_refs(const WorkflowNode& node, const bj::value& input) {
  std::vector<std::string> refs;
  // The node's own references go in first, so one repeated by the input keeps its place from the
  // node.
  for (const auto& ref : node.resource_refs) add_ref(refs, ref);
  const auto* object = input.if_object();
  if (object == nullptr) return refs;
  const bj::value* listed = object->if_contains("resourceRefs");
  // The second spelling is tried only when the first is absent. A "resourceRefs" that is present
  // but no array, such as "c", ends the lookup below and leaves "resource_refs" unread.
  if (listed == nullptr) listed = object->if_contains("resource_refs");
  if (listed == nullptr || !listed->is_array()) return refs;
  for (const auto& entry : listed->get_array()) {
    if (entry.is_string()) add_ref(refs, entry.get_string());
  }
  return refs;
}

// The pointer leads into the node's own metadata, so it is valid only while that node lives and
// its metadata is not changed.
const bj::object* plugin_workflow_projection_of_node(const WorkflowNode& node) {
  const auto* metadata = node.metadata.if_object();
  const auto* projection =
      metadata != nullptr ? metadata->if_contains("pluginWorkflowProjection") : nullptr;
  return projection != nullptr && projection->is_object() ? &projection->get_object() : nullptr;
}

std::optional<std::string> node_plugin_id(const WorkflowNode& node) {
  // Goes from the most direct field to the least: three node fields, then metadata keys, then
  // resource references. A blank field falls through, so target " " with binding " bind " gives
  // "bind". Taking addresses avoids copying the optionals into the list.
  for (const auto* pin : {&node.target_id, &node.execution_target_id, &node.binding_id}) {
    if (auto text = optional_trimmed(*pin)) return text;
  }
  if (auto text =
          metadata_string(node, {"targetInstanceId", "target_instance_id", "connectionInstanceId",
                                 "connection_instance_id", "connectorId", "connector_id"})) {
    return text;
  }
  // Last resort: a resource reference becomes the plugin id only when the local echo predicate
  // accepts it. Other references leave the result empty.
  for (const auto& ref : node.resource_refs) {
    if (workflow::is_local_echo_reference_plugin(ref)) return std::string(trim(ref));
  }
  return std::nullopt;
}

// Three sides have to agree: the projection stored in the node's metadata, the record, and what
// the node now invokes and targets. A difference in one field is enough for false.
bool projection_matches_node(const WorkflowNode& node,
                             std::optional<std::string_view> capability_id,
                             const PluginCapabilityProjection& record) {
  const bj::object* projection = plugin_workflow_projection_of_node(node);
  // The record's digest is trimmed before use and is required, so a record with an absent or blank
  // digest matches no node.
  auto digest = record.manifest_digest ? non_blank(*record.manifest_digest) : std::nullopt;
  if (projection == nullptr || !digest) return false;
  // Compares optionals, so two absent values are equal while an absent one differs from a present
  // one.
  auto equals = [&](std::string_view key, const std::optional<std::string>& expected) {
    return projection_text(*projection, key) == expected;
  };
  if (!projection_text(*projection, "projectionId") || !projection_text(*projection, "pluginId") ||
      !projection_text(*projection, "pluginVersion") ||
      !projection_text(*projection, "manifestDigest") ||
      !projection_text(*projection, "sourceCapabilityId")) {
    return false;
  }
  if (!equals("projectionId", record.projection_id) || !equals("pluginId", record.plugin_id) ||
      !equals("pluginVersion", record.plugin_version) || !equals("manifestDigest", digest) ||
      !equals("sourceCapabilityId", record.source_capability_id)) {
    return false;
  }
  // These three may be missing, but only on both sides at once: a record with a route does not
  // match a projection without one, nor the reverse.
  if (!equals("mappedCapabilityId", record.mapped_capability_id) ||
      !equals("targetId", record.target_id) || !equals("workflowRoute", record.workflow_route)) {
    return false;
  }
  // The projection agreeing with the record is not enough, as the node may have been pointed
  // elsewhere since. The invoked id, the target and the route are therefore held against the
  // record too, the last two after trimming the node's text.
  std::optional<std::string> invoked =
      capability_id ? std::optional<std::string>(std::string(*capability_id)) : std::nullopt;
  return invoked == record.mapped_capability_id &&
         optional_trimmed(node.target_id) == record.target_id &&
         optional_trimmed(node.route_id) == record.workflow_route;
}

std::optional<std::string> check_database_query_sql(const WorkflowNode& node) {
  // The rule applies in two ways: the node's own capability id is exactly "database.query", or its
  // connection projection names that id as its source. The second is compared trimmed, so "
  // database.query " counts.
  bool applies = node.capability_id && *node.capability_id == "database.query";
  if (!applies) {
    const auto* metadata = node.metadata.if_object();
    const auto* projection =
        metadata != nullptr ? metadata->if_contains("connectionWorkflowProjection") : nullptr;
    if (projection != nullptr && projection->is_object()) {
      const auto* source = projection->get_object().if_contains("sourceCapabilityId");
      applies = source != nullptr && source->is_string() &&
                trim(source->get_string()) == "database.query";
    }
  }
  // An empty answer has two meanings, a node the rule does not concern and SQL without a problem,
  // and callers cannot tell them apart.
  if (!applies) return std::nullopt;
  return workflow::database_step_sql_problem(node);
}

DocumentSection build_document_section(const bj::value& section, std::size_t position) {
  DocumentSection built;
  built.title = json_object_first_string_of_keys(section, {"title", "heading"})
                    .value_or("Section " + std::to_string(position));
  const bj::value* items = nullptr;
  if (const auto* e = section.if_object()) {
    // Presence decides, not content: an empty or non-array "bullets" still hides "paragraphs", and
    // the section ends up without items.
    items = e->contains("bullets") ? e->if_contains("bullets") : e->if_contains("paragraphs");
  }
  if (items != nullptr && items->is_array()) {
    for (const auto& item : items->get_array()) {
      // The cap counts kept paragraphs, so blank items use up no room: one blank followed by 70
      // texts keeps texts 1 to 64.
      if (built.paragraphs.size() >= 64) break;
      std::string text = value_text_for_items(item);
      if (!is_blank(text)) built.paragraphs.push_back(std::move(text));
    }
  }
  return built;
}

std::vector<DocumentSection> document_sections_from_input(const bj::value& input) {
  std::vector<DocumentSection> sections;
  const auto* object = input.if_object();
  const auto* listed = object != nullptr ? object->if_contains("sections") : nullptr;
  if (listed != nullptr && listed->is_array()) {
    for (const auto& element : listed->get_array()) {
      if (sections.size() >= 48) break;
      // Each element yields a section, even one that is no object, so the number in a default
      // title is the element's place in the list.
      sections.push_back(build_document_section(element, sections.size() + 1));
    }
  }
  // An empty list and a missing one both fall through to the single section built from the body
  // text.
  if (!sections.empty()) return sections;
  DocumentSection section;
  std::string body = json_object_first_string_of_keys(input, {"body", "content", "markdown"})
                         .value_or("Generated by Nuvra Workflow.");
  section.title = json_object_first_string_of_keys(input, {"title"}).value_or("Document");
  std::size_t start = 0;
  // After a trailing newline start equals body.size(). That is still a valid substr position and
  // yields an empty line, which is dropped.
  while (start <= body.size() && section.paragraphs.size() < 96) {
    std::size_t at = body.find('\n', start);
    // With no newline left, npos serves as the length and takes the rest. "a\n\n b " gives "a", an
    // empty line and "b", of which two are kept.
    std::string_view line =
        trim(std::string_view(body).substr(start, at == std::string::npos ? at : at - start));
    if (!line.empty()) section.paragraphs.emplace_back(truncate_chars(line, 1200));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  sections.push_back(std::move(section));
  return sections;
}

std::optional<PersonalBriefLocale> parse_personal_brief_locale(
    std::optional<std::string_view> locale) {
  if (!locale || *locale == "zh-CN") return PersonalBriefLocale::kZhCn;
  if (*locale == "en") return PersonalBriefLocale::kEn;
  return std::nullopt;
}

std::string command_policy_denied_error(std::optional<std::string_view> reason) {
  if (reason) return "Nuvra command policy denied execution: " + std::string(*reason) + ".";
  return "nuvra_command_run only accepts computer.command.run.";
}

bj::value failure_stage_context(std::string_view stage) {
  return bj::object{{"failureStage", stage}};
}

bj::value evidence_ref_objects(std::span<const EvidenceRef> refs) {
  bj::array out;
  for (const auto& ref : refs) {
    out.push_back(
        bj::object{{"evidenceId", ref.evidence_id}, {"kind", ref.kind}, {"storage", ref.storage}});
  }
  return out;
}

bool date_is_before_today(std::optional<std::string_view> due_at) {
  if (!due_at) return false;
  // Completes the date to a full RFC 3339 instant. Text that is no date, such as "soon", fails to
  // parse and counts as not past.
  auto instant = parse_rfc3339(std::string(*due_at) + "T00:00:00+00:00");
  if (!instant) return false;
  auto local_date = [](std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // Packs the date into one integer whose order is date order: 15 June 2026 gives 2026 * 10000 +
    // 6 * 100 + 15 = 20260615. tm_year counts from 1900 and tm_mon from 0.
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  };
  std::time_t due =
      std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch()).count();
  std::time_t today =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return local_date(due) < local_date(today);
}

Result<VisionOcrExtractInput> parse_vision_ocr_input(const bj::value& input) {
  const auto* object = input.if_object();
  // The mere presence of "sources" selects the strict reader, so a malformed value there is
  // reported and does not fall back to the path keys.
  if (object != nullptr && object->contains("sources")) {
    auto read = from_json_value<VisionOcrExtractInput>(input);
    if (!read) return fail("vision.ocr.extract input is invalid: {}", read.error().text());
    return read;
  }
  VisionOcrExtractInput out;
  // Keys are tried in this order and blank ones are skipped. When none holds text, the source list
  // stays empty and the call still succeeds.
  if (auto ref = json_object_first_string_of_keys(
          input, {"sourcePath", "imagePath", "artifactPath", "sourceRef"})) {
    out.sources.push_back(
        {"file", *ref, std::nullopt, json_object_first_string_of_keys(input, {"mimeType"})});
  }
  if (object != nullptr) {
    if (const auto* languages = object->if_contains("languages");
        languages != nullptr && languages->is_array()) {
      std::vector<std::string> texts;
      for (const auto& l : languages->get_array())
        if (l.is_string()) texts.emplace_back(l.get_string());
      // Entries that are not strings are dropped, yet an array always sets the field, if only to
      // an empty list. A bare string such as "en" leaves it unset.
      out.languages = std::move(texts);
    }
    if (const auto* max = object->if_contains("maxRegions"); max != nullptr) {
      // This form is lenient: a negative, fractional or too large number leaves the limit unset
      // and raises no error.
      if (max->is_int64() && max->get_int64() >= 0 && max->get_int64() <= 4294967295LL)
        out.max_regions = static_cast<std::uint32_t>(max->get_int64());
      else if (max->is_uint64() && max->get_uint64() <= 4294967295ULL)
        out.max_regions = static_cast<std::uint32_t>(max->get_uint64());
    }
  }
  out.purpose = json_object_first_string_of_keys(input, {"purpose"});
  return out;
}

}  // namespace nuvra::domain::workflow_expressions
