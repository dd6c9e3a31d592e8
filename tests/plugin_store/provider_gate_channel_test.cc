// A plugin's provider tool through the permission gate in a running nuvra_desktop, over the
// outside channel: the plugin installed from a package whose contribution point declares an
// adapter capability, reviewed, bound to a connection grant and enabled; its tool refused
// without an approval, admitted with a ticket once approved, and refused again after the
// binding is revoked.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/plugins/package_validation.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;

class ProviderGateDesktopTest : public testing::DesktopChannelTest {
 protected:
  ProviderGateDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  // A package whose contribution point serves docs.search through an adapter under grant-1.
  std::filesystem::path package() {
    const std::filesystem::path folder = temp_path() / "pkg";
    const std::string manifest =
        R"({"schemaVersion":1,"id":"acme.docs","displayName":"Docs","version":"1.0.0",)"
        R"("publisher":{"id":"acme","displayName":"Acme"},)"
        R"("contributionPoints":[{"id":"search","kind":"adapter_executor",)"
        R"("capabilityIds":["docs.search"],"connectorId":"docs","resourceGrantId":"grant-1"}]})";
    testing::write_file(folder / "manifest.json", manifest);
    const std::vector<dp::BundleFile> files{{"manifest.json", manifest}};
    testing::write_file(
        folder / "install-envelope.json",
        bj::serialize(
            bj::object{{"schemaVersion", 1},
                       {"pluginId", "acme.docs"},
                       {"version", "1.0.0"},
                       {"publisherId", "acme"},
                       {"manifestDigest", "sha256:" + sha256_hex_of_bytes(manifest)},
                       {"packageDigest",
                        "sha256:" + sha256_hex_of_bytes(dp::package_canonical_bytes(files))}}));
    return folder;
  }
  static void exec(std::string_view sql) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    Status done = db->exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
};

std::string digest(char c) { return "sha256:" + std::string(64, c); }

TEST_F(ProviderGateDesktopTest, AToolRefusedUntilApprovedAndAgainOnceTheBindingIsRevoked) {
  start_desktop();
  ok("connection_list_instances", bj::object{});  // app.db migrated by the program
  exec(
      "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
      "status, auth_kind, capability_ids_json, created_at, updated_at) VALUES ('inst-1', 'docs', "
      "'app', 'provider-api', 'Docs', 'configured', 'api_key', '[\"docs.search\"]', 't', 't')");
  exec(
      "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, display_name, "
      "status, capability_ids_json, created_at, updated_at) VALUES ('res-docs', 'inst-1', "
      "'docs', 'box', 'Box', 'configured', '[]', 't', 't')");
  exec(
      "INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
      "scope_kind, scope_id, status, created_at, updated_at) VALUES ('grant-1', 'inst-1', "
      "'res-docs', 'docs.search', 'project', 'p1', 'active', 't', 't')");

  const bj::value record =
      ok("plugin_install", bj::object{{"input", bj::object{{"source", package().string()}}}})
          .at("record");
  ASSERT_EQ(record.at("runtimeCapabilities").at(0).at("capabilityId"), "docs.search");
  bj::object binding{
      {"pluginId", "acme.docs"},
      {"capabilityId", "docs.search"},
      {"providerKind", "adapter_executor"},
      {"providerId", "docs-adapter"},
      {"connectorId", "docs"},
      {"connectionInstanceId", "inst-1"},
      {"resourceGrantId", "grant-1"},
      {"catalogDigest", digest('c')},
      {"toolSchemaDigests", bj::object{{"search", digest('d')}}},
      {"toolPolicies", bj::object{{"search", bj::object{{"schemaDigest", digest('d')},
                                                        {"effect", "read"},
                                                        {"operationMode", "synchronous"},
                                                        {"idempotency", "none"},
                                                        {"approvalPolicy", "required"}}}}}};
  EXPECT_EQ(refused("plugin_provider_binding_upsert", bj::object{{"input", binding}}),
            "plugin_lifecycle_must_be_disabled");  // still waiting for its review
  ok("plugin_review",
     bj::object{{"input", bj::object{{"pluginId", "acme.docs"},
                                     {"expectedManifestDigest", record.at("manifestDigest")},
                                     {"expectedPackageDigest", record.at("packageDigest")},
                                     {"approved", true}}}});
  bj::object wrong_kind = binding;
  wrong_kind["providerKind"] = "nuvra_connection";
  EXPECT_EQ(refused("plugin_provider_binding_upsert", bj::object{{"input", wrong_kind}}),
            "plugin_capability_provider_mismatch");
  const bj::value bound = ok("plugin_provider_binding_upsert", bj::object{{"input", binding}});
  const bj::value& stored = bound.at("providerBindings").at(0);
  EXPECT_EQ(stored.at("availability"), "ready");
  EXPECT_EQ(stored.at("manifestDigest"), record.at("manifestDigest"));
  EXPECT_EQ(stored.at("connectionGrantScopeId"), "p1");
  const std::string binding_id(stored.at("bindingId").as_string());
  EXPECT_EQ(ok("plugin_enable", bj::object{{"input", bj::object{{"pluginId", "acme.docs"}}}})
                .at("lifecycleState"),
            "registered-enabled");

  const bj::object call{{"requestId", "req-1"},
                        {"runId", "run-1"},
                        {"pluginId", "acme.docs"},
                        {"pluginVersion", "1.0.0"},
                        {"packageDigest", record.at("packageDigest")},
                        {"capabilityId", "docs.search"},
                        {"bindingId", binding_id},
                        {"catalogDigest", digest('c')},
                        {"toolId", "search"},
                        {"toolSchemaDigest", digest('d')},
                        {"resourceGrantId", "grant-1"}};
  EXPECT_EQ(refused("plugin_provider_tool_preflight", bj::object{{"input", call}}),
            "approval_required");
  EXPECT_EQ(refused("plugin_provider_tool_approval_create",
                    bj::object{{"input", bj::object{{"preflight", call},
                                                    {"permissionId", "docs.search.read"},
                                                    {"confirmed", false}}}}),
            "approval_not_confirmed");
  const bj::value approval =
      ok("plugin_provider_tool_approval_create",
         bj::object{{"input", bj::object{{"preflight", call},
                                         {"permissionId", " docs.search.read "},
                                         {"confirmed", true}}}});
  ASSERT_TRUE(approval.is_object());
  EXPECT_EQ(approval.as_object().size(), 3u);
  EXPECT_EQ(approval.at("permissionId"), "docs.search.read");
  EXPECT_TRUE(approval.at("expiresAt").is_string());
  const bj::value approval_id = approval.at("approvalId");

  bj::object approved = call;
  approved["approvalId"] = approval_id;
  const bj::value ticket = ok("plugin_provider_tool_preflight", bj::object{{"input", approved}});
  ASSERT_TRUE(ticket.is_object());
  const bj::object expected{
      {"schemaVersion", 1},
      {"ticketId", "provider-ticket-" +
                       sha256_hex_of_bytes("req-1\nrun-1\n" + binding_id + "\n" +
                                           std::string(record.at("packageDigest").as_string()) +
                                           "\n" + digest('c') + "\nsearch\n" + digest('d') + "\n" +
                                           std::string(approval_id.as_string()) + "\n")},
      {"requestId", "req-1"},
      {"runId", "run-1"},
      {"pluginId", "acme.docs"},
      {"pluginVersion", "1.0.0"},
      {"manifestDigest", record.at("manifestDigest")},
      {"packageDigest", record.at("packageDigest")},
      {"capabilityId", "docs.search"},
      {"bindingId", binding_id},
      {"providerKind", "adapter_executor"},
      {"providerId", "docs-adapter"},
      {"connectorId", "docs"},
      {"connectionInstanceId", "inst-1"},
      {"resourceGrantId", "grant-1"},
      {"connectionGrantResourceId", "res-docs"},
      {"connectionGrantCapabilityId", "docs.search"},
      {"connectionGrantScopeKind", "project"},
      {"connectionGrantScopeId", "p1"},
      {"catalogDigest", digest('c')},
      {"toolId", "search"},
      {"toolSchemaDigest", digest('d')},
      {"effect", "read"},
      {"operationMode", "synchronous"},
      {"approvalId", approval_id},
      {"idempotencyKey", nullptr}};
  // The ticket's members in their written order.
  EXPECT_EQ(bj::serialize(ticket), bj::serialize(expected));
  // The same approval is not bound a second time.
  EXPECT_EQ(refused("plugin_provider_tool_approval_create",
                    bj::object{{"input", bj::object{{"preflight", approved},
                                                    {"permissionId", "p"},
                                                    {"confirmed", true}}}}),
            "approval_already_bound");

  const bj::value revoked =
      ok("plugin_provider_binding_revoke",
         bj::object{{"input", bj::object{{"pluginId", "acme.docs"}, {"bindingId", binding_id}}}});
  EXPECT_EQ(revoked.at("providerBindings").at(0).at("availability"), "revoked");
  EXPECT_EQ(revoked.at("lifecycleState"), "registered-enabled");
  EXPECT_EQ(refused("plugin_provider_tool_preflight", bj::object{{"input", approved}}),
            "provider_unavailable");
  EXPECT_EQ(refused("plugin_provider_binding_revoke",
                    bj::object{{"input", bj::object{{"pluginId", "acme.docs"},
                                                    {"bindingId", "provider-binding-none"}}}}),
            "provider_binding_not_found");
}

}  // namespace
}  // namespace nuvra
