// The read-only views: the snapshot object, the status record and its secret presence check,
// the overview, a connection's stored authorization and the connections due for a refresh;
// and the vault maintenance bodies over the registry's references.
#include <gtest/gtest.h>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/auth/auth_test_support.h"
#include "domain/connectors/auth/vault_maintenance.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/state_layout.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::auth {
namespace {

using test_support::RegistryTest;
namespace sv = secret_vault;
namespace bj = boost::json;
using L = ConnectionLifecycleState;

TEST_F(RegistryTest, AnUnknownConnectionProjectsAsANewEntry) {
  bj::object o = connection_auth_snapshot_json(ConnectionAuthRegistry{}, "app:gmail", "google",
                                               "Gmail", "oauth");
  EXPECT_EQ(
      json::write(o),
      R"({"accountEmail":null,"accountLabel":null,"authKind":"oauth","baseUrl":null,)"
      R"("connectedAt":null,"connectorId":"google","displayName":"Gmail","expiresAt":null,)"
      R"("generation":0,"hasSecretRef":false,"instanceId":"app:gmail","lastError":null,)"
      R"("lifecycleState":"disconnected","openId":null,"outcome":"needs_login",)"
      R"("reauthorizationPending":false,"refreshAvailable":null,"refreshExhausted":false,)"
      R"("refreshExpiresAt":null,"scopes":[],"secretRefId":null,"tokenType":null,"unionId":null,)"
      R"("updatedAt":null})");
}

TEST_F(RegistryTest, SnapshotsCarryOutcomesExhaustionAndReauthorization) {
  ConnectionAuthRegistry registry;
  ConnectionAuthState refreshing = entry("a", L::kRefreshing, 3);
  refreshing.connector_id = "stored";
  refreshing.auth.emplace();
  refreshing.auth->refresh_expires_at = "2026-03-01T09:00:00+00:00";
  refreshing.auth->secret_ref = sv::ConnectionSecretRef{"gone", "t"};
  registry.connections["a"] = refreshing;
  registry.connections["b"] = entry("b", L::kExchanging, 1);
  ConnectionAuthState retained = entry("c", L::kConnected, 2);
  retained.auth.emplace();
  retained.auth->refresh_available = true;
  registry.connections["c"] = retained;
  registry.pending_sessions.push_back(
      {"s", "c", "x", {}, "n", {}, {}, {}, 2, "t", "2026-03-01T10:05:00+00:00", true, true});
  bj::object a = connection_auth_snapshot_json(registry, "a", "given", "A", "oauth");
  EXPECT_EQ(a.at("connectorId"), "stored");
  EXPECT_EQ(a.at("outcome"), "connected");
  EXPECT_EQ(a.at("refreshExhausted"), true);
  EXPECT_EQ(a.at("hasSecretRef"), true);
  EXPECT_EQ(a.at("updatedAt"), "2026-03-01T09:00:00+00:00");
  EXPECT_EQ(connection_auth_snapshot_json(registry, "b", "x", "B", "oauth").at("outcome"),
            "pending");
  bj::object c = connection_auth_snapshot_json(registry, "c", "x", "C", "oauth");
  EXPECT_EQ(c.at("reauthorizationPending"), true);
  EXPECT_EQ(c.at("lifecycleState"), "connected");
  EXPECT_EQ(c.at("refreshAvailable"), true);
  EXPECT_EQ(c.at("refreshExhausted"), false);

  // The overview asks the vault: the missing secret shows no reference there.
  save(registry);
  auto overview = build_connection_auth_overview(location_);
  ASSERT_TRUE(overview) << overview.error().text();
  ASSERT_EQ(overview->connections.size(), 3u);
  EXPECT_EQ(overview->connections[0].instance_id, "a");
  EXPECT_FALSE(overview->connections[0].has_secret_ref);
  EXPECT_EQ(overview->connections[0].secret_ref_id, "gone");
  EXPECT_EQ(overview->connections[0].display_name, "a");
  EXPECT_EQ(overview->connections[2].instance_id, "c");
  EXPECT_TRUE(overview->pending_sessions.empty());  // consumed
  EXPECT_EQ(overview->generated_at, "2026-03-01T10:00:00+00:00");
  const std::string text = to_json_text(overview->connections[1]);
  EXPECT_TRUE(
      text.starts_with(R"({"instanceId":"b","connectorId":"c","displayName":"b",)"
                       R"("authKind":"oauth","lifecycleState":"exchanging","outcome":"pending")"))
      << text;
}

TEST_F(RegistryTest, AVaultFailureFailsTheStatusWithItsCode) {
  ConnectionAuthRegistry registry;
  ConnectionAuthState state = entry("a", L::kConnected, 1);
  state.auth.emplace();
  state.auth->secret_ref = sv::ConnectionSecretRef{"CON", "t"};
  registry.connections["a"] = state;
  save(registry);
  auto status = connection_auth_status(location_, "a", "c", "A", "oauth");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "connection_secret_vault_integrity_failed");
  EXPECT_EQ(build_connection_auth_overview(location_).error().text(),
            "connection_secret_vault_integrity_failed");
  auto unknown = connection_auth_status(location_, "new", "c", "New", "api-key");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->lifecycle_state, "disconnected");
  EXPECT_EQ(unknown->outcome, "needs_login");
  EXPECT_EQ(unknown->generation, 0u);
  EXPECT_FALSE(load().connections.contains("new"));
}

// The status answers what the expiry sweep left: an expired token reads as token_expired at
// once, and a registry with nothing expired is not rewritten.
TEST_F(RegistryTest, TheStatusReadsTheRegistryTheSweepLeft) {
  ConnectionAuthRegistry registry;
  ConnectionAuthState expired = entry("a", L::kConnected, 4);
  expired.auth.emplace();
  expired.auth->expires_at = "2026-03-01T09:59:59+00:00";
  registry.connections["a"] = expired;
  ConnectionAuthState fresh = entry("b", L::kConnected, 2);
  fresh.auth.emplace();
  fresh.auth->expires_at = "2026-03-01T11:00:00+00:00";
  registry.connections["b"] = fresh;
  save(registry);
  auto status = connection_auth_status(location_, "a", "c", "A", "oauth");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->lifecycle_state, "token_expired");
  EXPECT_EQ(status->last_error, "connection access token expired");
  EXPECT_EQ(status->generation, 4u);
  EXPECT_EQ(load().connections.at("a").lifecycle_state, L::kTokenExpired);
  const std::string swept = file_text();
  const ino_t written = inode();
  auto other = connection_auth_status(location_, "b", "c", "B", "oauth");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->lifecycle_state, "connected");
  EXPECT_EQ(file_text(), swept);
  EXPECT_EQ(inode(), written);
}

TEST_F(RegistryTest, OnlyConnectionsWithARefreshTokenAreDueAndInOrder) {
  ConnectionAuthRegistry registry;
  auto due = [&](std::string id, std::optional<std::string> refresh_token) {
    sv::ConnectionSecretValue value;
    value.access_token = "at";
    value.refresh_token = std::move(refresh_token);
    auto ref = store_connection_secret(id, 1, value);
    ASSERT_TRUE(ref);
    ConnectionAuthState state = entry(id, L::kConnected, 1);
    state.auth.emplace();
    state.auth->secret_ref = *ref;
    state.auth->expires_at = "2026-03-01T10:00:30+00:00";
    registry.connections[id] = state;
  };
  due("b", "rt");
  due("a", "rt");
  due("blank", "  ");
  due("none", std::nullopt);
  save(registry);
  auto list = list_connections_due_for_refresh(location_);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  auto material = find_connection_auth_snapshot(location_, "a");
  ASSERT_TRUE(material && *material);
  EXPECT_EQ((*material)->secret.refresh_token, "rt");
  EXPECT_EQ((*material)->generation, 1u);
  ASSERT_TRUE(sv::delete_connection_secret(sv::open_connection_secret_vault(),
                                           (*material)->snapshot.secret_ref->id));
  EXPECT_EQ(find_connection_auth_snapshot(location_, "a").error().text(),
            "connection a 的 secret 已缺失");
  EXPECT_FALSE(*find_connection_auth_snapshot(location_, "unknown"));
}

TEST_F(RegistryTest, TheLegacyMigrationBindsTheRegistrysReferences) {
  // Nothing to migrate.
  auto none = migrate_legacy_connection_secrets();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0u);
  ConnectionAuthRegistry registry;
  ConnectionAuthState state = entry("app:db", L::kConnected, 4, "api-key");
  state.auth.emplace();
  state.auth->secret_ref = sv::ConnectionSecretRef{"db-secret", "t"};
  registry.connections["app:db"] = state;
  registry.connections["app:plain"] = entry("app:plain", L::kDisconnected, 2);
  save(registry);
  nuvra::testing::write_file(storage_plane::connection_auth_secrets_dir() / "db-secret.json",
                             R"({"credentialValues":{"password":"p"}})");
  auto status = get_connection_secret_vault_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->legacy_secret_count, 1u);
  auto migrated = migrate_legacy_connection_secrets();
  ASSERT_TRUE(migrated) << migrated.error().text();
  EXPECT_EQ(*migrated, 1u);
  auto read = read_connection_secret("app:db", 4, sv::ConnectionSecretRef{"db-secret", "t"});
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->credential_values.at("password"), "p");
  EXPECT_EQ(get_connection_secret_vault_status()->encrypted_secret_count, 1u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::auth
