// The MCP catalog rows, from the registry document the context holds.
#include "domain/connectors/adapters/mcp_catalog/mcp_catalog.h"

#include <boost/json.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/catalog/google_resources.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "domain/mcp/mcp_records.h"
#include "utils/json_members.h"
#include "utils/record.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::mcp_catalog {
namespace {

namespace bj = boost::json;
using catalog::ConnectorCatalogContribution;

// Projects the MCP server registry into catalog rows: one connector definition, one registry
// instance, OAuth app instances and resources. The document is first read into a view that drops
// what does not parse and gives each server an id and label. A first pass over the view collects
// the totals that the definition and registry instance need, and a second pass writes the rows of
// each server. OAuth rows also draw on the connection auth registry for their state. Nothing is
// cached, so each call reflects the context it is given.
constexpr std::string_view kAdapterId = "mcp";
// Every resource row names this instance as its owner, so it must match the id of the first
// instance written below.
constexpr std::string_view kRegistryInstance = "mcp:registry";

// The id and label are trimmed and never empty. The projection beside them keeps the values as
// read, so row code should use these two and not server.id or server.name.
struct ServerRow {
  std::string id;
  std::string label;
  mcp::McpServerProjection server;
};

// The registry as read: a document that does not parse projects as an empty one, and a server
// entry that does not parse is left out (its position still counts for unnamed servers). With
// the document's text (given when it names a key twice) a record naming a key twice does not
// parse either: the reviewed descriptors are then left out as a whole, as when they do not read.
struct RegistryView {
  std::vector<ServerRow> servers;
  std::map<std::string, mcp::McpOAuthReviewedDescriptor> descriptors;
};

// Never fails. An empty text means there is no raw document to consult, and the lookups for
// repeated keys are then skipped.
RegistryView read_registry(const bj::value& document, std::string_view text) {
  RegistryView view;
  const bj::object* root = document.if_object();
  if (root == nullptr) return view;
  if (const bj::value* descriptors = root->if_contains("oauthDescriptors")) {
    using Descriptors = std::map<std::string, mcp::McpOAuthReviewedDescriptor>;
    const std::optional<std::string_view> doubled =
        text.empty() ? std::nullopt : json::doubled_member_text(text, "oauthDescriptors");
    // On failure the descriptor map stays empty, so no server gets an OAuth instance, but the
    // servers below are still read.
    if (auto parsed = from_json_value_or_doubled_text<Descriptors>(*descriptors, doubled)) {
      view.descriptors = std::move(*parsed);
    }
  }
  const bj::value* servers = root->if_contains("servers");
  if (servers == nullptr || !servers->is_array()) return view;
  const std::optional<std::string_view> servers_text =
      text.empty() ? std::nullopt : json::member_text(text, "servers");
  std::size_t position = 0;
  for (const bj::value& entry : servers->get_array()) {
    // Uses the zero-based position, before the increment, to find the raw text of the same entry.
    const std::optional<std::string_view> entry_text =
        json::element_text_at(servers_text, position);
    // Must come before the parse check so that a dropped entry still uses up its number. If the
    // first entry does not parse and the second has a blank id, the second becomes "server-2", and
    // its id does not shift when the first one is repaired.
    ++position;
    Result<mcp::McpServerProjection> server =
        from_json_value_or_doubled_text<mcp::McpServerProjection>(entry, entry_text);
    if (!server) continue;
    ServerRow row;
    row.id = std::string(trim(server->id));
    if (row.id.empty()) row.id = "server-" + std::to_string(position);
    row.label = std::string(trim(server->name));
    if (row.label.empty()) row.label = row.id;
    // The id and name are taken above, before the move empties them.
    row.server = std::move(*server);
    view.servers.push_back(std::move(row));
  }
  return view;
}

// The descriptor is looked up by the row id, so a generated id such as "server-2" can match too.
// Three things must hold: the server has a URL, the descriptor passes validation, and its resource
// URL equals the server's. A server whose URL changed after the review thus loses its OAuth
// instance.
bool reviewed_oauth_applies(const RegistryView& view, const ServerRow& row) {
  auto it = view.descriptors.find(row.id);
  if (it == view.descriptors.end() || !row.server.url) return false;
  return mcp_oauth::validate_mcp_oauth_descriptor(it->second) &&
         mcp_oauth::urls_equal(*row.server.url, it->second.resource_url);
}

// An instance with no entry in the auth registry counts as not connected, the same as one in
// another lifecycle state.
bool connected(const auth::ConnectionAuthRegistry& registry, const std::string& instance_id) {
  auto it = registry.connections.find(instance_id);
  return it != registry.connections.end() &&
         it->second.lifecycle_state == auth::ConnectionLifecycleState::kConnected;
}

// Keeps the key in the metadata with a null value, so readers see the same set of keys for each
// row.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// Holds no state and hands over to the free function, which can therefore also be called directly.
class McpAdapter final : public catalog::ConnectorAdapter {
 public:
  std::string_view id() const override { return kAdapterId; }
  ConnectorCatalogContribution catalog(const catalog::ProjectionContext& context) const override {
    return mcp_catalog(context);
  }
};

}  // namespace

ConnectorCatalogContribution mcp_catalog(const catalog::ProjectionContext& context) {
  const RegistryView view = read_registry(context.mcp_servers, context.mcp_servers_text);
  const auto server_count = static_cast<std::uint32_t>(view.servers.size());
  std::uint32_t enabled = 0;
  std::uint32_t tool_total = 0;
  std::optional<std::string> latest;
  for (const ServerRow& row : view.servers) {
    if (row.server.enabled) ++enabled;
    if (row.server.last_test_result) {
      // Disabled servers count towards the tool total, because their tools get rows as well. One
      // disabled server with three tools gives enabled 0 and a tool total of 3.
      tool_total += static_cast<std::uint32_t>(row.server.last_test_result->tools.size());
    }
    // Compares the times as text, which follows time order only while they share one format and
    // offset. A server with a test time but no stored result still takes part.
    if (row.server.last_tested_at && (!latest || *row.server.last_tested_at > *latest)) {
      latest = row.server.last_tested_at;
    }
  }

  const std::vector<catalog::ConnectorSurfaceRef> surfaces{
      catalog::new_app_connections_group("page", "MCP", "mcp")};
  const std::vector<catalog::ConnectorLink> links{catalog::new_surface_link("Open MCP", "mcp")};
  // One server is enough, even a disabled one. Entries that did not parse are not counted.
  const bool configured = server_count > 0;
  const std::string_view status = configured ? "configured" : "not-configured";
  // The literal 2 in the stats is the capability count and does not follow from the action list,
  // so adding or removing an action means changing it too.
  catalog::ConnectorDefinition definition = catalog::new_provider_catalog_record(
      "mcp", "MCP Servers",
      "Tool and resource server projection from Nuvra's existing MCP registry.", "tooling", "mcp",
      status, "mcp-server",
      {catalog::new_action_descriptor("mcp.tool-invoke", "tool.invoke", "Invoke tool", "sync",
                                      "json", "json", true),
       catalog::new_action_descriptor("mcp.resource-read", "resource.read", "Read resource", "sync",
                                      "resource", "document", true)},
      {catalog::new_resource_kind("server", "MCP server", server_count),
       catalog::new_resource_kind("tool", "Discovered tool", tool_total)},
      surfaces, links, catalog::ConnectorDefinitionStats{server_count, enabled, 2, latest},
      {"mcp", "tooling"}, {});
  // Taken from the definition while it is still whole, since it is moved into the result at the
  // end. The two actions give "tool.invoke" and "resource.read".
  const std::vector<std::string> capability_ids =
      catalog::collect_distinct_action_values(definition.capabilities);

  ConnectorCatalogContribution out;
  // The registry instance is written even with no servers, and it comes first, before any OAuth
  // instance.
  out.instances.push_back(catalog::new_connector_app_entry(
      kRegistryInstance, "mcp", "mcp", "mcp", "MCP Registry", status, "mcp-server",
      configured ? "Existing MCP server registry" : "No MCP servers configured", server_count,
      capability_ids, surfaces, links,
      bj::object{{"adapterId", kAdapterId},
                 {"enabledResources", enabled},
                 {"projectionManaged", true},
                 {"source", "mcp-registry"}}));

  for (const ServerRow& row : view.servers) {
    const mcp::McpServerProjection& server = row.server;
    // The slug appears only in resource ids. Source references and serverId keep the row id, so
    // "Files Srv" has the slug "files-srv" but the reference "Files Srv/tools/...".
    const std::string slug = catalog::slugify_identifier(row.id);
    const std::string_view resource_status = server.enabled ? "configured" : "disabled";
    if (reviewed_oauth_applies(view, row)) {
      // This is the key under which the auth registry holds the connection. A different prefix
      // here would make every OAuth instance read as not connected.
      const std::string instance_id = "mcp." + row.id;
      // The at() lookup cannot throw because reviewed_oauth_applies has just found this id. The
      // auth snapshot gives the id of a secret reference but not the secret, in line with
      // rawCredentialsIncluded being false.
      bj::object metadata{{"adapterId", kAdapterId},
                          {"metadataDigest", view.descriptors.at(row.id).metadata_digest},
                          {"oauth", auth::connection_auth_snapshot_json(
                                        context.registry, instance_id, "mcp", row.label, "oauth")},
                          {"projectionManaged", true},
                          {"rawCredentialsIncluded", false},
                          {"serverId", row.id}};
      // The status follows the auth connection alone and not the server's enabled flag, so a
      // disabled server can still show a configured OAuth instance.
      out.instances.push_back(catalog::new_connector_app_entry(
          instance_id, "mcp", "app", "mcp_oauth", row.label,
          connected(context.registry, instance_id) ? "configured" : "not-configured", "oauth",
          "Reviewed MCP OAuth descriptor", 1, capability_ids, surfaces, links,
          bj::value(std::move(metadata))));
    }
    const std::optional<mcp::McpTestResultProjection>& tested = server.last_test_result;
    bj::object server_metadata{
        {"adapterId", kAdapterId},
        {"description", server.description},
        {"lastTestedAt", optional_text(server.last_tested_at)},
        {"projectionManaged", true},
        {"promptsCount", tested ? tested->prompts_count : 0},
        {"resourceCount", tested ? tested->resources_count : 0},
        // A stored test result without its outcome has none to tell.
        {"success", tested && tested->success ? bj::value(*tested->success) : bj::value(nullptr)},
        {"toolCount", tested ? tested->tools.size() : 0}};
    out.resources.push_back(catalog::new_connector_resource_entry(
        "mcp:registry:server:" + slug, kRegistryInstance, "mcp", "server", row.label,
        resource_status, capability_ids, row.id, bj::value(std::move(server_metadata))));
    // An untested server keeps the server row written above but has no tools or resources to list.
    if (!tested) continue;
    for (const mcp::McpToolProjection& tool : tested->tools) {
      // Tool rows take the server's status, so all tools of a disabled server read as disabled.
      // The id is built from slugs, while the source reference keeps the names as stored.
      out.resources.push_back(catalog::new_connector_resource_entry(
          "mcp:registry:tool:" + slug + ":" + catalog::slugify_identifier(tool.name),
          kRegistryInstance, "mcp", "tool", tool.name, resource_status, {"tool.invoke"},
          row.id + "/tools/" + tool.name,
          bj::object{{"adapterId", kAdapterId},
                     {"description", optional_text(tool.description)},
                     {"projectionManaged", true},
                     {"serverId", row.id}}));
    }
    // The test result holds only a count, so the whole collection gets one row. A count of 2 gives
    // one row with count 2, and 0 gives none.
    if (tested->resources_count > 0) {
      out.resources.push_back(catalog::new_connector_resource_entry(
          "mcp:registry:resources:" + slug, kRegistryInstance, "mcp", "resource",
          row.label + " resources", resource_status, {"resource.read"}, row.id + "/resources",
          bj::object{{"adapterId", kAdapterId},
                     {"count", tested->resources_count},
                     {"projectionManaged", true},
                     {"serverId", row.id}}));
    }
  }
  out.definitions.push_back(std::move(definition));
  return out;
}

std::unique_ptr<catalog::ConnectorAdapter> make_mcp_adapter() {
  return std::make_unique<McpAdapter>();
}

}  // namespace nuvra::domain::connectors::adapters::mcp_catalog
