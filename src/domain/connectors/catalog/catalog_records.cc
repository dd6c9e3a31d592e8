// Constructors of the catalog records.
#include "domain/connectors/catalog/catalog_records.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {

// Turns loose arguments into catalog records and joins finished record lists. Text comes in as
// string views and is copied into owned strings, while vectors and JSON values come in by value
// and are moved, so a caller's views need to live only for the call. Merging appends without
// sorting or removing duplicates, so the order of the calls becomes the order of the rows and a
// repeated id stays repeated. The remaining helpers collect action names, read the number out of a
// connection id, look for control characters and build a form field.
void merge_catalog_contribution(ConnectorCatalogContribution& target,
                                ConnectorCatalogContribution piece) {
  // The source is a non-const reference because the move iterators empty its strings. That is
  // harmless to the caller, since the piece was itself taken by value.
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(target.definitions, piece.definitions);
  append(target.instances, piece.instances);
  append(target.resources, piece.resources);
}

ConnectorActionDescriptor new_action_descriptor(std::string_view action_id,
                                                std::string_view short_action,
                                                std::string_view label,
                                                std::string_view executor_kind,
                                                std::string_view target_kind,
                                                std::string_view result_kind, bool executable) {
  // Positional initialization: the values must stay in the field order of the struct. The first
  // six are strings, so swapping two of them would still compile.
  return {std::string(action_id),
          std::string(short_action),
          std::string(label),
          std::string(executor_kind),
          std::string(target_kind),
          std::string(result_kind),
          executable};
}

ConnectorResourceKind new_resource_kind(std::string_view kind, std::string_view label,
                                        std::uint32_t count) {
  return {std::string(kind), std::string(label), count};
}

ConnectorSurfaceRef new_app_connections_group(std::string_view kind, std::string_view label,
                                              std::optional<std::string_view> surface) {
  // The optional is converted by hand because a string view does not turn into a string
  // implicitly. A missing surface stays missing and does not become an empty string; the last
  // field is left unset.
  return {std::string(kind), std::string(label),
          surface ? std::optional<std::string>(*surface) : std::nullopt, std::nullopt};
}

ConnectorLink new_surface_link(std::string_view label, std::optional<std::string_view> surface) {
  return {std::string(label), surface ? std::optional<std::string>(*surface) : std::nullopt,
          std::nullopt};
}

// The counts are stored as given and are not derived from the actions or resource kinds, so the
// caller must keep them in step. The schema version keeps its default of 1.
ConnectorDefinition new_provider_catalog_record(
    std::string_view id, std::string_view display_name, std::string_view description,
    std::string_view category, std::string_view source, std::string_view status,
    std::string_view auth_kind, std::vector<ConnectorActionDescriptor> actions,
    std::vector<ConnectorResourceKind> resource_kinds, std::vector<ConnectorSurfaceRef> groups,
    std::vector<ConnectorLink> links, ConnectorDefinitionStats counts,
    std::vector<std::string> tags, std::vector<std::string> notes) {
  ConnectorDefinition d;
  d.id = std::string(id);
  d.display_name = std::string(display_name);
  d.summary = std::string(description);
  d.category = std::string(category);
  d.source_kind = std::string(source);
  d.status = std::string(status);
  d.auth_type = std::string(auth_kind);
  d.capabilities = std::move(actions);
  d.resources = std::move(resource_kinds);
  d.surfaces = std::move(groups);
  d.links = std::move(links);
  d.stats = std::move(counts);
  d.tags = std::move(tags);
  d.notes = std::move(notes);
  // A default JSON value is null, on which object access would fail; the empty object lets a
  // builder add keys directly.
  d.metadata_json = boost::json::object();
  return d;
}

ConnectionInstance new_connector_app_entry(
    std::string_view id, std::string_view connector_id, std::string_view kind,
    std::string_view source_kind, std::string_view display_name, std::string_view status,
    std::string_view auth_kind, std::string_view config_summary, std::uint32_t resource_count,
    std::vector<std::string> capability_ids, std::vector<ConnectorSurfaceRef> surfaces,
    std::vector<ConnectorLink> links, boost::json::value metadata_json) {
  ConnectionInstance i;
  i.schema_version = 1;
  i.id = std::string(id);
  i.connector_id = std::string(connector_id);
  i.kind = std::string(kind);
  i.source_kind = std::string(source_kind);
  i.display_name = std::string(display_name);
  i.status = std::string(status);
  i.auth_kind = std::string(auth_kind);
  i.config_summary = std::string(config_summary);
  i.resource_count = resource_count;
  i.capability_ids = std::move(capability_ids);
  i.surfaces = std::move(surfaces);
  i.links = std::move(links);
  i.metadata_json = std::move(metadata_json);
  return i;
}

// The first five parameters have the same type, so swapped ids compile without a warning.
ResourceHandle new_connector_resource_entry(std::string_view id, std::string_view instance_id,
                                            std::string_view connector_id, std::string_view kind,
                                            std::string_view display_name, std::string_view status,
                                            std::vector<std::string> capability_ids,
                                            std::optional<std::string> source_ref,
                                            boost::json::value metadata_json) {
  ResourceHandle r;
  r.schema_version = 1;
  r.id = std::string(id);
  r.instance_id = std::string(instance_id);
  r.connector_id = std::string(connector_id);
  r.kind = std::string(kind);
  r.display_name = std::string(display_name);
  r.status = std::string(status);
  r.capability_ids = std::move(capability_ids);
  r.source_ref = std::move(source_ref);
  r.metadata_json = std::move(metadata_json);
  return r;
}

// Compares the short action, not the descriptor id. The linear search keeps first-seen order,
// which a sorted set would lose: http.read, http.write, http.read gives http.read, http.write.
std::vector<std::string> collect_distinct_action_values(
    const std::vector<ConnectorActionDescriptor>& actions) {
  std::vector<std::string> out;
  for (const ConnectorActionDescriptor& a : actions) {
    if (std::find(out.begin(), out.end(), a.capability_id) == out.end()) {
      out.push_back(a.capability_id);
    }
  }
  return out;
}

// Different ids can give one number: with the prefix "app:custom-api:", both "7" and "+7" after it
// yield 7.
std::optional<std::uint32_t> parse_connection_number(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  std::string_view rest = id.substr(prefix.size());
  // Takes off a single plus; in "++7" the second one remains and fails the digit check.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  // The empty check is needed because all_of is true for an empty range, so a bare prefix would
  // otherwise pass.
  if (rest.empty() ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parse_decimal_u32(rest);
}

// Tests decoded code points, not bytes: "À" is stored as C3 80, and a byte test would take its
// second byte for a control character. Tab and newline count as control characters; empty text
// gives false.
bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The call moves i past the character it reads, which is what ends the loop.
    const char32_t c = next_utf8_scalar(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The views are copied into JSON strings. The order is stored as a plain number; nothing is sorted
// here.
boost::json::object connect_form_field(std::string_view key, std::string_view type,
                                       std::string_view title, std::string_view placeholder,
                                       bool optional, int order, bool secret) {
  return boost::json::object{
      {"key", key},           {"type", type},   {"title", title},  {"placeholder", placeholder},
      {"optional", optional}, {"order", order}, {"secret", secret}};
}

}  // namespace nuvra::domain::connectors::catalog
