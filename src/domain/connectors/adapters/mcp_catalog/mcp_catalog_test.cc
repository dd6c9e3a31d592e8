// The MCP rows: totals, ids of unnamed servers, disabled servers, the latest test time and the
// reviewed OAuth instance, from registry documents written as the registry writes them.
#include "domain/connectors/adapters/mcp_catalog/mcp_catalog.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/mcp/mcp_records.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::adapters::mcp_catalog {
namespace {

namespace bj = boost::json;

// Checks the MCP catalog projection by building typed registry records, turning them into JSON and
// reading the rows that come back. The fixture holds the config, the registry document and the
// auth registry, and makes a context from their current values for each call. Small builders
// supply valid records, and each test then changes only the fields it is about. Resources and
// instances are checked by position, so the order in which the catalog writes its rows is part of
// what is tested.
struct McpFixture {
  bj::value config = bj::object{};
  bj::value servers = bj::object{};
  auth::ConnectionAuthRegistry registry;
  catalog::ProjectionContext context() const { return {config, servers, registry}; }
  void use(const mcp::McpRegistry& document) { servers = to_json_value(document); }
};

// Leaves enabled at its default, which the tests below count on to be true.
mcp::McpServer server(std::string id, std::string name) {
  mcp::McpServer s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.added_at = "2026-01-01T00:00:00Z";
  return s;
}

// Only the first tool has a description, so one result covers both the text and the null case. The
// prompt count is fixed at 4 to differ from the tool and resource counts used here.
mcp::McpTestResult tested(std::size_t tools, std::uint64_t resources, std::string at) {
  mcp::McpTestResult r;
  r.success = true;
  for (std::size_t i = 0; i < tools; ++i) {
    mcp::McpToolInfo t;
    t.name = "Tool " + std::to_string(i + 1);
    if (i == 0) t.description = "first";
    r.tools.push_back(t);
  }
  r.resources_count = resources;
  r.prompts_count = 4;
  r.tested_at = std::move(at);
  return r;
}

// Builds a descriptor that passes validation as it stands. A test that needs a rejected one
// changes a single field afterwards, so the reason for the rejection is clear.
mcp::McpOAuthReviewedDescriptor descriptor(std::string resource_url) {
  mcp::McpOAuthReviewedDescriptor d;
  d.resource_url = std::move(resource_url);
  d.authorization_endpoint = "https://auth.example.com/authorize";
  d.token_endpoint = "https://auth.example.com/token";
  d.code_challenge_methods_supported = {"S256"};
  d.metadata_digest = "sha256:" + std::string(64, 'a');
  return d;
}

// Keeps the row order, so comparing the result with a list checks the order as well as the ids.
std::vector<std::string> ids(const std::vector<records::ResourceHandle>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(McpCatalog, AnEmptyRegistryHasOnlyItsInstance) {
  McpFixture f;
  // The two documents take different paths: the object has no servers member, and the string is
  // not an object and ends the read at once. Both must give the same rows.
  for (const bj::value& document : {bj::value(bj::object{}), bj::value("not a registry")}) {
    f.servers = document;
    const catalog::ConnectorCatalogContribution c = mcp_catalog(f.context());
    ASSERT_EQ(c.definitions.size(), 1u);
    const catalog::ConnectorDefinition& d = c.definitions[0];
    EXPECT_EQ(d.status, "not-configured");
    EXPECT_EQ(d.stats.configured_resources, 0u);
    EXPECT_EQ(d.stats.enabled_resources, 0u);
    // The connector offers its two actions whether or not a server exists.
    EXPECT_EQ(d.stats.capability_count, 2u);
    EXPECT_FALSE(d.stats.last_seen_at);
    ASSERT_EQ(c.instances.size(), 1u);
    EXPECT_EQ(c.instances[0].id, "mcp:registry");
    EXPECT_EQ(c.instances[0].config_summary, "No MCP servers configured");
    EXPECT_EQ(c.instances[0].resource_count, 0u);
    EXPECT_TRUE(c.resources.empty());
  }
}

TEST(McpCatalog, ServersToolsAndCollections) {
  McpFixture f;
  mcp::McpRegistry doc;
  // A blank id and an empty name exercise both fallbacks: the id becomes "server-1" from its
  // position, and the label then takes the id.
  mcp::McpServer unnamed = server("  ", "");
  // This server has a test time but no result, so it takes part in the latest time while adding no
  // tools.
  unnamed.last_tested_at = "2026-01-02T10:00:00Z";
  mcp::McpServer off = server("Files Srv", "Files");
  off.enabled = false;
  off.description = "local files";
  off.last_tested_at = "2026-01-03T09:00:00Z";
  off.last_test_result = tested(3, 2, "2026-01-03T09:00:00Z");
  doc.servers = {unnamed, off};
  f.use(doc);
  const catalog::ConnectorCatalogContribution c = mcp_catalog(f.context());
  const catalog::ConnectorDefinition& d = c.definitions[0];
  EXPECT_EQ(d.status, "configured");
  // The disabled server has the later day but the earlier hour, so this shows that the whole time
  // is compared and that disabled servers take part.
  EXPECT_EQ(d.stats.last_seen_at, "2026-01-03T09:00:00Z");
  EXPECT_EQ(d.stats.configured_resources, 2u);
  EXPECT_EQ(d.stats.enabled_resources, 1u);
  // Index 1 is the tool kind. All three tools belong to the disabled server, so this also shows
  // that they are counted.
  EXPECT_EQ(d.resources[1].count, 3u);
  EXPECT_EQ(c.instances[0].metadata_json.at("enabledResources"), 1);
  EXPECT_EQ(c.instances[0].config_summary, "Existing MCP server registry");
  // Servers keep the document order, and each one is followed by its tools and then its resource
  // collection. The first server was never tested and has only its own row.
  EXPECT_EQ(ids(c.resources),
            (std::vector<std::string>{
                "mcp:registry:server:server-1", "mcp:registry:server:files-srv",
                "mcp:registry:tool:files-srv:tool-1", "mcp:registry:tool:files-srv:tool-2",
                "mcp:registry:tool:files-srv:tool-3", "mcp:registry:resources:files-srv"}));
  const records::ResourceHandle& first = c.resources[0];
  EXPECT_EQ(first.display_name, "server-1");
  EXPECT_EQ(first.source_ref, "server-1");
  EXPECT_EQ(first.status, "configured");
  EXPECT_TRUE(first.metadata_json.at("success").is_null());
  EXPECT_EQ(first.metadata_json.at("toolCount"), 0);
  // From index 1 on, each row belongs to the disabled server, so its status must reach the tools
  // and the collection too.
  for (std::size_t i = 1; i < c.resources.size(); ++i) {
    EXPECT_EQ(c.resources[i].status, "disabled") << c.resources[i].id;
  }
  EXPECT_EQ(c.resources[1].metadata_json.at("promptsCount"), 4);
  EXPECT_EQ(c.resources[1].metadata_json.at("success"), true);
  // The reference keeps the id and tool name as stored, unlike the slugged id checked above.
  EXPECT_EQ(c.resources[2].source_ref, "Files Srv/tools/Tool 1");
  EXPECT_EQ(c.resources[2].metadata_json.at("description"), "first");
  EXPECT_TRUE(c.resources[3].metadata_json.at("description").is_null());
  // The collection is titled from the server's label "Files", not from its id "Files Srv".
  EXPECT_EQ(c.resources[5].display_name, "Files resources");
  EXPECT_EQ(c.resources[5].metadata_json.at("count"), 2);
  EXPECT_EQ(c.resources[5].capability_ids, (std::vector<std::string>{"resource.read"}));
}

TEST(McpCatalog, AReviewedDescriptorMustStillMatchTheServer) {
  McpFixture f;
  mcp::McpRegistry doc;
  mcp::McpServer matching = server("remote", "Remote");
  matching.transport = mcp::McpTransport::kStreamableHttp;
  // Differs from the reviewed URL in the case of the scheme and in the explicit default port, and
  // must still count as equal.
  matching.url = "HTTPS://mcp.example.com:443/mcp";
  mcp::McpServer moved = server("moved", "Moved");
  moved.url = "https://other.example.com/mcp";
  mcp::McpServer weak = server("weak", "Weak");
  weak.url = "https://weak.example.com/mcp";
  doc.servers = {matching, moved, weak};
  doc.oauth_descriptors["remote"] = descriptor("https://mcp.example.com/mcp");
  // The descriptor is valid but names another host than the server's URL, so only the URL
  // comparison can reject it.
  doc.oauth_descriptors["moved"] = descriptor("https://mcp.example.com/mcp");
  mcp::McpOAuthReviewedDescriptor no_pkce = descriptor("https://weak.example.com/mcp");
  // Here the URL matches and only the challenge method is changed, so the rejection must come from
  // the descriptor's validation.
  no_pkce.code_challenge_methods_supported = {"plain"};
  doc.oauth_descriptors["weak"] = no_pkce;
  f.use(doc);
  catalog::ConnectorCatalogContribution c = mcp_catalog(f.context());
  // The registry instance and the one for "remote"; "moved" and "weak" add none.
  ASSERT_EQ(c.instances.size(), 2u);
  const records::ConnectionInstance& app = c.instances[1];
  EXPECT_EQ(app.id, "mcp.remote");
  EXPECT_EQ(app.source_kind, "mcp_oauth");
  // The auth registry is still empty at this point, so the instance exists but is not connected.
  EXPECT_EQ(app.status, "not-configured");
  EXPECT_EQ(app.config_summary, "Reviewed MCP OAuth descriptor");
  EXPECT_EQ(app.metadata_json.at("metadataDigest").as_string(), "sha256:" + std::string(64, 'a'));
  EXPECT_EQ(app.metadata_json.at("rawCredentialsIncluded"), false);

  auth::ConnectionAuthState state;
  state.instance_id = "mcp.remote";
  state.connector_id = "mcp";
  state.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
  // The map key must be "mcp." plus the server id, because the catalog looks the connection up by
  // that key.
  f.registry.connections["mcp.remote"] = state;
  // Only the auth registry changed, so the new status must come from there.
  c = mcp_catalog(f.context());
  EXPECT_EQ(c.instances[1].status, "configured");
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::mcp_catalog
