/*
 * Walks the flows of a work pack document and builds a JSON summary of the data-transform nodes in
 * their drafts. For each node, one helper decides whether it is a transform and returns its
 * settings, and another turns node and settings into an entry. The lookup helpers answer a missing
 * member or a wrong kind with a null pointer, so a malformed part ends up as a skipped flow or
 * node, or as a JSON null in the entry. No state is kept: the pointers handed between helpers
 * point into the caller's document.
 */
#include "commands/opc_templates/work_pack_flow_drafts.h"

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "commands/opc_templates/output_redaction.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;

// A member that is present but JSON null still gives a non-null pointer; only an absent key or a
// non-object container gives nullptr. kind_of relies on this to tell "null" from "missing".
const bj::value* member(const bj::value& value, std::string_view key) {
  return value.is_object() ? value.as_object().if_contains(key) : nullptr;
}

const bj::object* object_member(const bj::value& value, std::string_view key) {
  const bj::value* found = member(value, key);
  return found != nullptr && found->is_object() ? &found->as_object() : nullptr;
}

bool is_text(const bj::value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// The redacted text, or null for a value that is no text.
bj::value redacted_or_null(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  return bj::value(redact_output_text(value->as_string()));
}

bj::value copy_or_null(const bj::value* value) { return value != nullptr ? *value : nullptr; }

// The default branch takes the three numeric kinds of Boost.JSON (int64, uint64 and double), so 7
// and 7.5 are both "number".
std::string_view kind_of(const bj::value* value) {
  if (value == nullptr) return "missing";
  switch (value->kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    default: return "number";
  }
}

// A string capabilityId decides alone, and routeId counts only when capabilityId is absent or not
// a string. So a node with capabilityId "file.write" and routeId "data.transform" is no transform.
// The settings must be an object at config.transform; an empty object is enough, and the node
// still gets an entry.
const bj::object* data_transform_of(const bj::value& node) {
  if (!node.is_object()) return nullptr;
  const bj::value* capability = member(node, "capabilityId");
  const bool transform = capability != nullptr && capability->is_string()
                             ? capability->as_string() == "data.transform"
                             : is_text(member(node, "routeId"), "data.transform");
  if (!transform) return nullptr;
  const bj::object* config = object_member(node, "config");
  if (config == nullptr) return nullptr;
  const bj::value* spec = config->if_contains("transform");
  return spec != nullptr && spec->is_object() ? &spec->as_object() : nullptr;
}

bj::object transform_entry(std::string_view flow_id, const bj::value& node,
                           const bj::object& transform) {
  // member() takes a value rather than an object, so the settings are wrapped in one, at the price
  // of a copy.
  const bj::value spec(transform);
  const bj::object* metadata = object_member(node, "metadata");
  bj::object parameters;
  // All nine parameter keys are written for each entry, with null for those the node does not set,
  // so a reader can rely on a fixed shape. These four keep their JSON kind; the five after them
  // are kept only as redacted text.
  for (std::string_view key : {"chunkSize", "maxChars", "hasHeader", "strict"}) {
    parameters[key] = copy_or_null(transform.if_contains(key));
  }
  for (std::string_view key : {"chunkBy", "key", "direction", "format", "delimiter"}) {
    parameters[key] = redacted_or_null(transform.if_contains(key));
  }
  const bj::value* fields = transform.if_contains("fields");
  const bj::value* field_map = transform.if_contains("fieldMap");
  const bj::value* where = transform.if_contains("where");
  // Stays null unless "where" is an object. Of the compared value only its kind is kept: ["open"]
  // becomes "array", and a condition without a value becomes "missing".
  bj::value where_summary = nullptr;
  if (where != nullptr && where->is_object()) {
    where_summary = bj::object{{"field", redacted_or_null(member(*where, "field"))},
                               {"op", redacted_or_null(member(*where, "op"))},
                               {"valueType", kind_of(member(*where, "value"))}};
  }
  return bj::object{
      {"flowId", redact_output_text(flow_id)},
      {"nodeId", redacted_or_null(member(node, "id"))},
      {"nodeName", redacted_or_null(member(node, "name"))},
      {"artifactContractId",
       metadata != nullptr ? redacted_or_null(metadata->if_contains("artifactContractId"))
                           : bj::value(nullptr)},
      {"schemaVersion", redacted_or_null(member(spec, "schemaVersion"))},
      {"operation", redacted_or_null(member(spec, "operation"))},
      {"source", redacted_or_null(member(spec, "source"))},
      {"outputKey", redacted_or_null(member(spec, "outputKey"))},
      {"parameters", std::move(parameters)},
      {"fieldsCount", fields != nullptr && fields->is_array()
                          ? bj::value(fields->as_array().size())
                          : bj::value(nullptr)},
      {"fieldMapCount", field_map != nullptr && field_map->is_object()
                            ? bj::value(field_map->as_object().size())
                            : bj::value(nullptr)},
      {"where", std::move(where_summary)}};
}

}  // namespace

std::optional<bj::value> data_transform_reusable_summary(
    const domain::company::WorkPackInstance& instance,
    const domain::company::WorkPackInstanceRun& run, const bj::value& work_pack) {
  const bj::value* flows = member(work_pack, "flows");
  if (flows == nullptr || !flows->is_array()) return std::nullopt;
  bj::array transforms;
  for (const bj::value& flow : flows->as_array()) {
    if (!flow.is_object()) continue;
    // A flow without a string id is reported as "default", so several such flows share that flowId
    // in the entries.
    const bj::value* id = member(flow, "id");
    const std::string flow_id = id != nullptr && id->is_string() ? std::string(id->as_string())
                                                                 : std::string("default");
    const bj::object* draft = object_member(flow, "workflowDraft");
    const bj::value* nodes = draft != nullptr ? draft->if_contains("nodes") : nullptr;
    if (nodes == nullptr || !nodes->is_array()) continue;
    for (const bj::value& node : nodes->as_array()) {
      if (const bj::object* transform = data_transform_of(node)) {
        transforms.push_back(transform_entry(flow_id, node, *transform));
      }
    }
  }
  if (transforms.empty()) return std::nullopt;
  // Read before the array is moved into the result below.
  const std::size_t count = transforms.size();
  return bj::value(bj::object{{"schemaVersion", "nuvra.data_transform_reusable_summary.v1"},
                              {"sourceInstanceId", instance.id},
                              {"sourceRunId", run.id},
                              {"workflowRunId", run.workflow_run_id},
                              {"workPackId", instance.work_pack_id},
                              {"transformCount", count},
                              {"transforms", std::move(transforms)},
                              {"redaction", "summary_only"}});
}

}  // namespace nuvra::commands::opc_templates
