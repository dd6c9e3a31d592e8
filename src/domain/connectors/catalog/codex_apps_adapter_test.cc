// The Codex Apps rows in each state of the configuration block, and the per-item mappings.
#include "domain/connectors/catalog/codex_apps_adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
namespace ca = connection_actions;

// Runs the Codex Apps adapter on built catalogs and hand-written rows, then compares the records
// that come out. reviewed_catalog makes a catalog with the real builder, and config_with places a
// block where project_codex_apps_connector looks for it. The first two tests take that path from
// configuration to rows; the last two call the per-item mappings directly, and the final one also
// asks the adapter itself. Each test builds its own input, so none depends on another having run.
// Digests are hashes of short labels, so two different labels stand for two different contents.
std::string codex_digest(std::string_view s) { return "sha256:" + sha256_hex_of_bytes(s); }

// The parts agree with one another: one version on both sides, one app that is installed, and the
// same two tools as approved, as the app's and as MCP tools. Change them together, since the tests
// that use this catalog need the build to succeed.
ca::ForeignHostCatalogProjectionV1 reviewed_catalog() {
  auto tool = [](std::string name) {
    return ca::ForeignHostMcpTool{"srv",
                                  std::move(name),
                                  "A tool",
                                  bj::object{{"type", "object"}},
                                  bj::object{{"type", "object"}},
                                  nullptr};
  };
  ca::ForeignHostCatalogBuildInput in{
      .identity = {"0.149.1", codex_digest("e"), codex_digest("p"), codex_digest("m")},
      .package_digest = codex_digest("pkg"),
      .app_id = "calendar",
      .approved_tools = {{"srv", "b_tool", "read", "synchronous", "none"},
                         {"srv", "a_tool", "read", "synchronous", "none"}},
      .host_cli_version = "0.149.1",
      .installed_apps = {{"calendar", std::nullopt, true, true}},
      .app_tools = {{"calendar", {"a_tool", "b_tool"}}},
      .mcp_tools = {tool("a_tool"), tool("b_tool")}};
  auto built = ca::build_foreign_host_catalog_projection(in);
  EXPECT_TRUE(built);
  return *built;
}

// Takes any JSON value as the block, not just an object, so that a case can put an array there.
bj::value config_with(bj::value block) {
  return bj::object{
      {"appConnections", bj::object{{"foreignHosts", bj::object{{"codexAppServer", block}}}}}};
}

TEST(CodexAppsAdapter, TheBlockDecidesTheState) {
  const ca::ForeignHostCatalogProjectionV1 catalog = reviewed_catalog();
  // Altered after the build, so the copy keeps the shape of a catalog but is no longer what the
  // builder produced. The sixth case expects it to be refused.
  ca::ForeignHostCatalogProjectionV1 tampered = catalog;
  tampered.package_digest = codex_digest("other");
  struct Case {
    bj::value config;
    std::string status;  // empty: no rows at all
    std::string message;
  };
  const bj::value good = to_json_value(catalog);
  // A missing block gives no rows, while a block that is present but not switched on gives a
  // disconnected row; the string "true" and an array both count as not switched on. Once enabled,
  // a missing catalog, a blank session reference or the altered catalog gives an error row. In the
  // last case " s1 " passes despite its spaces, whereas "  " does not.
  const std::vector<Case> cases = {
      {bj::object{}, "", ""},
      {config_with(bj::object{{"enabled", "true"}, {"catalog", good}}), "disconnected",
       "Host-owned session disconnected"},
      {config_with(bj::array{}), "disconnected", "Host-owned session disconnected"},
      {config_with(bj::object{{"enabled", true}, {"opaqueHostSessionRef", "s"}}), "error",
       "Reviewed catalog unavailable"},
      {config_with(
           bj::object{{"enabled", true}, {"catalog", good}, {"opaqueHostSessionRef", "  "}}),
       "error", "Reviewed catalog unavailable"},
      {config_with(bj::object{
           {"enabled", true}, {"catalog", to_json_value(tampered)}, {"opaqueHostSessionRef", "s"}}),
       "error", "Reviewed catalog unavailable"},
      {config_with(
           bj::object{{"enabled", true}, {"catalog", good}, {"opaqueHostSessionRef", " s1 "}}),
       "configured", "Host-owned session connected"},
  };
  for (const Case& c : cases) {
    const ConnectorCatalogContribution p = project_codex_apps_connector(c.config);
    if (c.status.empty()) {
      EXPECT_TRUE(p.definitions.empty());
      EXPECT_TRUE(p.instances.empty());
      // Both lists are empty here, so the indexed reads below must not be reached.
      continue;
    }
    // Stops the test before index 0 of an empty list is read. The status is printed because
    // nothing else in the failure tells which case was running.
    ASSERT_EQ(p.definitions.size(), 1u) << c.status;
    ASSERT_EQ(p.instances.size(), 1u);
    EXPECT_EQ(p.definitions[0].id, "codex-apps");
    EXPECT_EQ(p.definitions[0].status, c.status);
    EXPECT_EQ(p.instances[0].id, "foreign-host:codex-app-server:default");
    EXPECT_EQ(p.instances[0].status, c.status);
    // The message is looked for on the connection only; the status must be on both the connector
    // and the connection.
    EXPECT_EQ(p.instances[0].config_summary, c.message);
  }
}

TEST(CodexAppsAdapter, AConfiguredHostProjectsItsCatalog) {
  const ca::ForeignHostCatalogProjectionV1 catalog = reviewed_catalog();
  const ConnectorCatalogContribution p = project_codex_apps_connector(config_with(bj::object{
      {"enabled", true}, {"catalog", to_json_value(catalog)}, {"opaqueHostSessionRef", " s1 "}}));
  const ConnectorDefinition& d = p.definitions[0];
  // Compared with the catalog's own count, so adding a tool to reviewed_catalog needs no change
  // here.
  ASSERT_EQ(d.capabilities.size(), catalog.capabilities.size());
  // The connector id is put before the capability id, so "x" in the catalog would become
  // "codex-apps:x" in the definition.
  EXPECT_EQ(d.capabilities[0].id, "codex-apps:" + catalog.capabilities[0].capability_id);
  EXPECT_EQ(d.capabilities[0].execution_mode, "foreign_host");
  // Counts apps and not tools: calendar is one resource although it has two tools.
  EXPECT_EQ(d.resources[0].count, 1u);
  EXPECT_TRUE(d.metadata_json.at("foreignHostCatalog").is_object());
  EXPECT_EQ(d.metadata_json.at("foreignHostCapabilityContracts").as_array().size(),
            catalog.capabilities.size());
  const ConnectionInstance& app = p.instances[0];
  EXPECT_EQ(app.resource_count, 1u);
  // The reference went in as " s1 " and must be stored trimmed.
  EXPECT_EQ(app.metadata_json.at("opaqueHostSessionRef"), "s1");
  EXPECT_EQ(app.metadata_json.at("adapterId"), "codex-app-server");
  EXPECT_EQ(app.metadata_json.at("credentialCustody"), "host_owned_session");
  ASSERT_EQ(p.resources.size(), 1u);
  EXPECT_EQ(p.resources[0].display_name, "calendar");
  // The two approved tools become two capabilities, both gathered on the single calendar resource.
  EXPECT_EQ(p.resources[0].capability_ids.size(), 2u);
}

TEST(CodexAppsAdapter, ResourcesCollectTheirContracts) {
  auto contract = [](std::string capability, std::string resource) {
    ca::ForeignHostCapabilityContractV1 c;
    c.capability_id = std::move(capability);
    c.resource_id = std::move(resource);
    c.title = "T";
    return c;
  };
  // The contracts of r1 stand on either side of one for r2, so the mapping has to search the whole
  // list and not just a neighbouring run. No resource is given for r2, and r3 has no contract.
  const std::vector<ca::ForeignHostCapabilityContractV1> contracts{
      contract("cap.b", "r1"), contract("cap.x", "r2"), contract("cap.a", "r1")};
  const std::vector<ca::ForeignHostResourceV1> resources{{"r1", "mail", "external_app"},
                                                         {"r3", "notes", "external_app"}};
  const std::vector<ResourceHandle> rows =
      codex_apps_resource_entries(resources, contracts, "sha256:d");
  // Rows follow the resources, not the contracts: r1 and r3 get one each, and cap.x of r2 appears
  // nowhere.
  ASSERT_EQ(rows.size(), 2u);
  // The ids keep the order of the contracts; sorting them would put cap.a first and fail here.
  EXPECT_EQ(rows[0].capability_ids, (std::vector<std::string>{"cap.b", "cap.a"}));
  EXPECT_TRUE(rows[1].capability_ids.empty());
  EXPECT_EQ(rows[0].metadata_json.at("catalogDigest"), "sha256:d");
  EXPECT_EQ(rows[0].instance_id, "foreign-host:codex-app-server:default");
}

TEST(CodexAppsAdapter, CapabilityCandidatesFollowTheInstanceAndTheFilters) {
  using Ids = std::vector<std::string>;
  // Keeps order and repeats, so the comparisons below notice a mapping that sorts or drops ids.
  auto ids_of = [](const std::vector<PermissionScopeMapping>& m) {
    Ids out;
    for (const auto& c : m) out.push_back(c.capability_id);
    return out;
  };
  const Ids stored{"A", "B", "A"};
  // Without a filter the stored ids come back as they are, the second "A" included.
  EXPECT_EQ(ids_of(codex_app_capability_candidates(stored, std::nullopt)), (Ids{"A", "B", "A"}));
  EXPECT_EQ(ids_of(codex_app_capability_candidates(stored, "B")), Ids{"B"});
  // The filter is an exact match: "b" differs in case and " B" is not trimmed, so neither finds
  // "B".
  EXPECT_TRUE(codex_app_capability_candidates(stored, "b").empty());
  EXPECT_TRUE(codex_app_capability_candidates(stored, " B").empty());
  EXPECT_TRUE(codex_app_capability_candidates(stored, "C").empty());

  const auto one = codex_app_capability_candidates({"calendar.read"}, std::nullopt);
  ASSERT_EQ(one.size(), 1u);
  // The title equals the id, as the id is the only thing passed in. Comparing the text rather than
  // a parsed value also fixes the order of the members.
  EXPECT_EQ(
      to_json_text(one[0]),
      R"({"connectorId":"codex-apps","resourceKind":"external_app","capabilityId":"calendar.read",)"
      R"("capabilityTitle":"calendar.read","grantScopeKinds":["organization","role","project",)"
      R"("capability"],"providerOauthScopes":[],"identityRequired":"host_owned_session",)"
      R"("riskLevel":"low","writeOperation":false,"approvalRequired":false})");

  // Through the adapter as the resource picker asks it.
  const auto adapter = make_codex_apps_adapter();
  // The configuration is empty, so the answers below can only come from the instance's own
  // capability ids.
  const bj::value config = bj::object{};
  const bj::value servers = bj::object{};
  const auth::ConnectionAuthRegistry registry{};
  const ProjectionContext context{config, servers, registry};
  records::ConnectionInstance instance;
  instance.connector_id = "codex-apps";
  instance.capability_ids = {"A", "B"};
  EXPECT_EQ(ids_of(*adapter->permission_scope_mappings(context, instance, {})), (Ids{"A", "B"}));
  EXPECT_EQ(ids_of(*adapter->permission_scope_mappings(context, instance, {"external_app", "A"})),
            Ids{"A"});
  // Another resource kind still gets an answer, an empty list, because the instance does belong to
  // this connector.
  EXPECT_TRUE(
      adapter->permission_scope_mappings(context, instance, {"document", std::nullopt})->empty());
  // Only the connector id changes and the capability ids stay, so the id alone must turn the
  // answer into none.
  instance.connector_id = "slack";
  EXPECT_FALSE(adapter->permission_scope_mappings(context, instance, {}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
