// Catalog records as contributions: ids, readiness by status, and the sorted lists.
#include "domain/connectors/catalog/builtin_contribution.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::catalog {
namespace {

// Checks how a catalog record's status and lists come out in its contribution. The first test runs
// status words through the readiness mapping, including blank ones, padded ones and ones that pass
// through unchanged. The second converts two hand-made definitions, one without authentication and
// one with repeated resource kinds, and compares the resulting lists exactly.
TEST(BuiltinContribution, ReadinessFromStatus) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},
      {"  ", "unknown"},
      {"connected", "ready"},
      {" available ", "ready"},
      {"configured", "ready"},
      {"missing_config", "needs_connection"},
      {"not_configured", "needs_connection"},
      {"needs_connection", "needs_connection"},
      {"not-configured", "not-configured"},
      {"error", "error"},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(builtin_connector_readiness(status), expected) << status;
  }
}

TEST(BuiltinContribution, ListsAreSortedAndUnique) {
  ConnectorDefinition telegram;
  telegram.id = "telegram";
  telegram.status = "configured";
  telegram.auth_type = "none";
  // Both actions share one capability, which must be listed once. Only the first is a route
  // candidate, so telegram.send2 must not appear among the target constraints.
  telegram.capabilities = {
      new_action_descriptor("telegram.send", "message.send", "Send", "sync", "chat", "r", true),
      new_action_descriptor("telegram.send2", "message.send", "Send", "sync", "chat", "r", false)};
  plugins::NativeContributionRecord c = builtin_connector_contribution(telegram);
  EXPECT_EQ(c.contribution_id, "connector.telegram");
  EXPECT_EQ(c.plugin_id, "nuvra.builtin.connectors");
  EXPECT_EQ(c.plugin_version, "0.1.0");
  EXPECT_EQ(c.manifest_digest, "builtin:nuvra-connectors-manifest-v1");
  EXPECT_EQ(c.readiness_state, "ready");
  EXPECT_EQ(c.provided_capabilities, (std::vector<std::string>{"message.send"}));
  // An auth type of "none" and no resources leave nothing to require.
  EXPECT_TRUE(c.required_permissions.empty());
  EXPECT_EQ(c.target_constraints, (std::vector<std::string>{"telegram.send"}));
  EXPECT_TRUE(c.artifact_contracts.empty());
  EXPECT_TRUE(c.delivery_contracts.empty());

  // No status is set on this one, which is why its readiness is expected to be "unknown".
  ConnectorDefinition drive;
  drive.id = "google";
  drive.auth_type = " oauth ";
  // "folder" comes first and twice, so the expected permissions show both the sorting and the
  // removal of repeats.
  drive.resources = {new_resource_kind("folder", "Folders", 1),
                     new_resource_kind("document", "Docs", 2),
                     new_resource_kind("folder", "Folders again", 0)};
  drive.surfaces = {new_app_connections_group("page", "App Connections", "appConnections")};
  c = builtin_connector_contribution(drive);
  EXPECT_EQ(c.required_permissions,
            (std::vector<std::string>{"auth.oauth", "resource.document", "resource.folder"}));
  EXPECT_EQ(c.ui_surfaces, (std::vector<std::string>{"page"}));
  EXPECT_EQ(c.readiness_state, "unknown");
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
