// Test support for provider bindings and the gate: an app.db with every store's steps, the
// connection rows written directly, and one installed plugin in the lockfile that declares a
// connector-served capability and a fixture capability under a granted plugin resource grant.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/provider_contract/provider_bindings.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::plugins {

// Puts 64 copies of one character after the prefix, the length of a SHA-256 digest in hex, so
// digest_of('a') is "sha256:" and 64 a's. Different characters give different digests, which lets
// a test stage a mismatch. Pass 0-9 or a-f to keep the result valid hex.
inline std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// Every test starts from the same linked state, split over two places: connection rows in the
// database and the plugin record in the lockfile. The input builders near the end refer to both by
// id, so an id changed in SetUp or install_plugin must change there too.
class ProviderFixture : public testing::TestEnvironment {
 public:
  static constexpr std::string_view kPlugin = "acme.tools";

  void SetUp() override {
    TestEnvironment::SetUp();
    // These resets act on state that outlives the fixture object, so they run here against
    // leftovers and again in TearDown.
    storage_plane::reset_caches_for_testing();
    storage::reset_app_migrations_for_testing();
    // Registration comes before the open, so that the tables the helpers insert into exist by
    // then.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    // Needs db_ to be set already. Rows go in parent first: the resource names inst-1, and the
    // grant names both.
    instance("inst-1", "docs", "configured", R"(["docs.search"])");
    instance("inst-host", "host", "configured", "[]");
    resource("res-docs", "inst-1", "[]");
    grant("grant-1", "inst-1", "docs.search", "res-docs");
    install_plugin({});
  }
  void TearDown() override {
    storage::reset_app_migrations_for_testing();
    storage_plane::reset_caches_for_testing();
  }

  void exec(std::string_view sql) {
    Status s = db_.exec(sql);
    // A fatal assertion returns from this helper only; the caller still runs its next statement,
    // with the test already marked as failed.
    ASSERT_TRUE(s) << s.error().text() << "\n" << sql;
  }
  void instance(std::string_view id, std::string_view connector, std::string_view status,
                std::string_view capabilities) {
    // Replacing on conflict lets a test call this again with the same id to change the status.
    // Arguments enter the SQL text as they are, so they must not contain a single quote. The id
    // doubles as display name, and the doubled braces print a literal {}.
    exec(fmt::format(
        "INSERT OR REPLACE INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES ('{0}', '{1}', 'app', 'provider-api', '{0}', '{2}', 'api-key', "
        "'{3}', '{{}}', 't', 't')",
        id, connector, status, capabilities));
  }
  void resource(std::string_view id, std::string_view instance_id, std::string_view capabilities,
                std::string_view status = "configured") {
    // The connector is fixed to docs, whatever instance is named. Placeholders are numbered
    // because status ({3}) comes before capabilities ({2}) in the column order.
    exec(fmt::format(
        "INSERT OR REPLACE INTO app_connection_resources (id, instance_id, connector_id, kind, "
        "display_name, status, capability_ids_json, created_at, updated_at) VALUES ('{0}', "
        "'{1}', 'docs', 'box', '{0}', '{3}', '{2}', 't', 't')",
        id, instance_id, capabilities, status));
  }
  void grant(std::string_view id, std::string_view instance_id, std::string_view capability,
             std::string_view resource_id, std::string_view status = "active",
             std::string_view scope_id = "p1") {
    // Supplies its own quotes, which is why two placeholders below are bare: "res-docs" becomes
    // 'res-docs', while an empty string becomes an unquoted NULL.
    const auto opt = [](std::string_view v) {
      return v.empty() ? std::string("NULL") : fmt::format("'{}'", v);
    };
    // Placeholders fill in column order, so the resource is passed before the capability, the
    // reverse of the parameter order.
    exec(fmt::format(
        "INSERT OR REPLACE INTO app_connection_grants (id, instance_id, resource_id, "
        "capability_id, scope_kind, scope_id, status, created_at, updated_at) VALUES ('{}', "
        "'{}', {}, {}, 'project', '{}', '{}', 't', 't')",
        id, instance_id, opt(resource_id), opt(capability), scope_id, status));
  }

  // The installed plugin with `changes` laid over the base record.
  void install_plugin(const boost::json::object& changes) {
    // The grant res-1 exists only in this record, not as a database row, unlike grant-1.
    boost::json::object r{
        {"schemaVersion", 1},
        {"pluginId", kPlugin},
        {"displayName", "Tools"},
        {"version", "1.0.0"},
        {"publisherId", "acme"},
        {"publisherDisplayName", "Acme"},
        {"source", "local"},
        {"manifestDigest", digest_of('a')},
        {"packageDigest", digest_of('b')},
        {"signatureStatus", "missing"},
        {"lifecycleState", "installed-disabled"},
        {"trustLevel", "community-unreviewed"},
        {"installedAt", "2026-01-01T00:00:00Z"},
        {"updatedAt", "2026-01-01T00:00:00Z"},
        {"runtimeCapabilities",
         boost::json::array{
             boost::json::object{{"capabilityId", "docs.search"},
                                 {"capabilityKind", "provider"},
                                 {"metadataJson", boost::json::object{{"connectorId", "docs"}}}},
             boost::json::object{{"capabilityId", "fixture.echo"},
                                 {"capabilityKind", "provider"}}}},
        {"resourceGrants",
         boost::json::array{boost::json::object{
             {"connectorId", "host"}, {"resourceGrantId", "res-1"}, {"granted", true}}}},
        {"review", boost::json::object{{"status", "approved"}}}};
    // The overlay works on top-level keys only: passing "review" replaces that whole object, and a
    // null is stored as null instead of removing the key.
    for (const auto& entry : changes) r[entry.key()] = entry.value();
    Status stored = update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) {
      // Overwrites the whole record, so edits from an earlier install or change_plugin call are
      // lost.
      lockfile.plugins[std::string(kPlugin)] = r;
      return ok();
    });
    ASSERT_TRUE(stored) << stored.error().text();
  }
  // Changes the stored record in place.
  void change_plugin(const std::function<void(boost::json::object&)>& change) {
    Status changed = update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) {
      // The record must already exist, since at() throws for a missing key. Unlike install_plugin,
      // this keeps earlier edits and can also erase keys or alter nested values.
      change(lockfile.plugins.at(std::string(kPlugin)));
      return ok();
    });
    ASSERT_TRUE(changed) << changed.error().text();
  }
  static boost::json::object stored_plugin() {
    auto lockfile = load_strict_plugin_lockfile();
    // A non-void function can't use ASSERT_TRUE, so a failed load is recorded here and an empty
    // object returned.
    EXPECT_TRUE(lockfile) << lockfile.error().text();
    return lockfile ? lockfile->plugins.at(std::string(kPlugin)) : boost::json::object();
  }

  // A connection-served binding with one read tool.
  static PluginProviderBindingUpsertInput connection_input() {
    PluginProviderBindingUpsertInput in;
    in.plugin_id = kPlugin;
    in.capability_id = "docs.search";
    in.provider_kind = "nuvra_connection";
    in.provider_id = "docs-provider";
    in.connector_id = "docs";
    in.connection_instance_id = "inst-1";
    in.resource_grant_id = "grant-1";
    in.catalog_digest = digest_of('c');
    // The schema digest and the policy for "search" both use digest_of('d'). A test that changes
    // one must change the other too, unless it wants them to disagree.
    in.tool_schema_digests = {{"search", digest_of('d')}};
    in.tool_policies = {{"search", policy(digest_of('d'), "read", "none", "none")}};
    return in;
  }
  // A fixture binding under the granted plugin resource grant.
  static PluginProviderBindingUpsertInput fixture_input() {
    // Starts from the connection binding, so provider id, catalog digest and the search tool carry
    // over. The connector "host" agrees with both inst-host and the res-1 grant in the lockfile.
    PluginProviderBindingUpsertInput in = connection_input();
    in.capability_id = "fixture.echo";
    in.provider_kind = "deterministic_fixture";
    in.connector_id = "host";
    in.connection_instance_id = "inst-host";
    in.resource_grant_id = "res-1";
    return in;
  }
  // All four parameters are strings, so swapped arguments still compile; note that approval comes
  // before idempotency.
  static PluginProviderToolPolicyInput policy(std::string digest, std::string effect,
                                              std::string approval, std::string idempotency) {
    PluginProviderToolPolicyInput p;
    p.schema_digest = std::move(digest);
    p.effect = std::move(effect);
    p.operation_mode = "synchronous";
    p.idempotency = std::move(idempotency);
    p.approval_policy = std::move(approval);
    return p;
  }

  storage::Connection db_;
};

}  // namespace nuvra::domain::plugins
