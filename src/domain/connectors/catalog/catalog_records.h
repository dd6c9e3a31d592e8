// The records of the connector catalog: what can be connected (a connector definition with its
// actions, resource kinds, surfaces and counts), and the constructors every adapter builds its
// contribution with. Connection instances and resources are the connection records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::catalog {

using records::ConnectionInstance;
using records::ConnectorLink;
using records::ConnectorSurfaceRef;
using records::ResourceHandle;

// One action a connector offers.
struct ConnectorActionDescriptor {
  std::string id;
  std::string capability_id;  // the short action
  std::string title;
  std::string execution_mode;    // the executor kind
  std::string input_kind;        // the target kind
  std::string output_kind;       // the result kind
  bool route_candidate = false;  // the system can run it
  friend bool operator==(const ConnectorActionDescriptor&,
                         const ConnectorActionDescriptor&) = default;
};
NUVRA_RECORD(ConnectorActionDescriptor, "ConnectorActionDescriptor", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("title", &T::title),
             field("executionMode", &T::execution_mode), field("inputKind", &T::input_kind),
             field("outputKind", &T::output_kind), field("routeCandidate", &T::route_candidate))

struct ConnectorResourceKind {
  std::string kind;
  std::string title;
  std::uint32_t count = 0;
  friend bool operator==(const ConnectorResourceKind&, const ConnectorResourceKind&) = default;
};
NUVRA_RECORD(ConnectorResourceKind, "ConnectorResourceKind", field("kind", &T::kind),
             field("title", &T::title), field("count", &T::count))

struct ConnectorDefinitionStats {
  std::uint32_t configured_resources = 0;
  std::uint32_t enabled_resources = 0;
  std::uint32_t capability_count = 0;
  std::optional<std::string> last_seen_at;
  friend bool operator==(const ConnectorDefinitionStats&,
                         const ConnectorDefinitionStats&) = default;
};
NUVRA_RECORD(ConnectorDefinitionStats, "ConnectorDefinitionStats",
             field("configuredResources", &T::configured_resources),
             field("enabledResources", &T::enabled_resources),
             field("capabilityCount", &T::capability_count), field("lastSeenAt", &T::last_seen_at))

// One connectable thing (a provider record of the catalog).
struct ConnectorDefinition {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string display_name;
  std::string summary;
  std::string category;
  std::string source_kind;
  std::string status;
  std::string auth_type;
  std::vector<ConnectorActionDescriptor> capabilities;
  std::vector<ConnectorResourceKind> resources;
  std::vector<ConnectorSurfaceRef> surfaces;
  std::vector<ConnectorLink> links;
  ConnectorDefinitionStats stats;
  std::vector<std::string> tags;
  std::vector<std::string> notes;
  boost::json::value metadata_json;  // the manifest; an empty object unless a builder fills it
  friend bool operator==(const ConnectorDefinition&, const ConnectorDefinition&) = default;
};
NUVRA_RECORD(ConnectorDefinition, "ConnectorDefinition", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("displayName", &T::display_name),
             field("summary", &T::summary), field("category", &T::category),
             field("sourceKind", &T::source_kind), field("status", &T::status),
             field("authType", &T::auth_type), field("capabilities", &T::capabilities),
             field("resources", &T::resources), field("surfaces", &T::surfaces),
             field("links", &T::links), field("stats", &T::stats), field("tags", &T::tags),
             field("notes", &T::notes), field("metadataJson", &T::metadata_json))

// What one adapter (or the whole catalog) contributes, in its own order.
struct ConnectorCatalogContribution {
  std::vector<ConnectorDefinition> definitions;
  std::vector<ConnectionInstance> instances;
  std::vector<ResourceHandle> resources;
};

// Moves the piece's lists onto the end of the target's.
void merge_catalog_contribution(ConnectorCatalogContribution& target,
                                ConnectorCatalogContribution piece);

ConnectorActionDescriptor new_action_descriptor(std::string_view action_id,
                                                std::string_view short_action,
                                                std::string_view label,
                                                std::string_view executor_kind,
                                                std::string_view target_kind,
                                                std::string_view result_kind, bool executable);
ConnectorResourceKind new_resource_kind(std::string_view kind, std::string_view label,
                                        std::uint32_t count);
// A page surface group: {kind: id, label, pageId: surface}.
ConnectorSurfaceRef new_app_connections_group(std::string_view kind, std::string_view label,
                                              std::optional<std::string_view> surface);
ConnectorLink new_surface_link(std::string_view label, std::optional<std::string_view> surface);
ConnectorDefinition new_provider_catalog_record(
    std::string_view id, std::string_view display_name, std::string_view description,
    std::string_view category, std::string_view source, std::string_view status,
    std::string_view auth_kind, std::vector<ConnectorActionDescriptor> actions,
    std::vector<ConnectorResourceKind> resource_kinds, std::vector<ConnectorSurfaceRef> groups,
    std::vector<ConnectorLink> links, ConnectorDefinitionStats counts,
    std::vector<std::string> tags, std::vector<std::string> notes);
// An instance with schemaVersion 1, no grants, empty times and no test result.
ConnectionInstance new_connector_app_entry(
    std::string_view id, std::string_view connector_id, std::string_view kind,
    std::string_view source_kind, std::string_view display_name, std::string_view status,
    std::string_view auth_kind, std::string_view config_summary, std::uint32_t resource_count,
    std::vector<std::string> capability_ids, std::vector<ConnectorSurfaceRef> surfaces,
    std::vector<ConnectorLink> links, boost::json::value metadata_json);
ResourceHandle new_connector_resource_entry(std::string_view id, std::string_view instance_id,
                                            std::string_view connector_id, std::string_view kind,
                                            std::string_view display_name, std::string_view status,
                                            std::vector<std::string> capability_ids,
                                            std::optional<std::string> source_ref,
                                            boost::json::value metadata_json);
// The short actions, each once, in first-seen order.
std::vector<std::string> collect_distinct_action_values(
    const std::vector<ConnectorActionDescriptor>& actions);

// The number n of a "<prefix><n>" connection id: decimal, one leading "+" allowed, 32 bits.
std::optional<std::uint32_t> parse_connection_number(std::string_view id, std::string_view prefix);
// A code point below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text);
// One field of a connect form.
boost::json::object connect_form_field(std::string_view key, std::string_view type,
                                       std::string_view title, std::string_view placeholder,
                                       bool optional, int order, bool secret);

}  // namespace nuvra::domain::connectors::catalog
