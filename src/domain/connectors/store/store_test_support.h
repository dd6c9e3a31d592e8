// Test support for the connection store: an app.db with every store's steps, and rows written
// directly so each test states only what it is about.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::store {

// Gives each test a migrated app.db on one open connection, with helpers that insert rows by plain
// SQL and read single values back. Arguments are pasted between single quotes, so they must not
// contain one. Insert an instance before the resources and grants that refer to it, as the foreign
// keys expect.
class StoreTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Clears steps left registered by an earlier test, then registers the full list before the
    // database is opened.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // A failed ASSERT returns from this helper only, so the calling test goes on to its next line,
  // already marked as failed.
  void exec(std::string_view sql) {
    Status s = db_.exec(sql);
    ASSERT_TRUE(s) << s.error().text() << "\n" << sql;
  }
  // First column of the first row. Failures come back as marker texts, so a comparison in the test
  // shows what happened; a step error and an empty result both read "<no row>".
  std::string text(std::string_view sql) {
    auto s = db_.prepare(sql);
    if (!s) return "prepare failed: " + s.error().text();
    auto r = s->step();
    if (!r || *r != storage::StepResult::kRow) return "<no row>";
    return s->column_is_null(0) ? "<null>" : s->column_text(0);
  }

  void instance(std::string_view id, std::string_view status = "configured",
                std::string_view capabilities = R"(["mail.read","mail.send"])",
                std::string_view display = "", std::string_view metadata = "{}",
                std::string_view connector = "c") {
    exec(fmt::format(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
        "status, auth_kind, capability_ids_json, metadata_json, created_at, updated_at) VALUES "
        "('{}', '{}', 'app', 'provider-api', '{}', '{}', 'api-key', '{}', '{}', 't', 't')",
        id, connector, display.empty() ? id : display, status, capabilities, metadata));
  }
  // The connector is fixed to 'c', which matches the default of instance(). An empty source_ref is
  // stored as NULL.
  void resource(std::string_view id, std::string_view instance_id,
                std::string_view status = "configured", std::string_view capabilities = "[]",
                std::string_view source_ref = "", std::string_view display = "") {
    exec(fmt::format(
        "INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, display_name, "
        "status, capability_ids_json, source_ref, created_at, updated_at) VALUES ('{}', '{}', "
        "'c', 'box', '{}', '{}', '{}', {}, 't', 't')",
        id, instance_id, display.empty() ? id : display, status, capabilities,
        source_ref.empty() ? std::string("NULL") : fmt::format("'{}'", source_ref)));
  }
  void grant(std::string_view id, std::string_view instance_id, std::string_view scope_kind,
             std::string_view scope_id, std::string_view capability = "",
             std::string_view resource_id = "", std::string_view status = "active",
             std::string_view updated = "t") {
    // Adds the quotes itself, because NULL must stand unquoted: "" gives NULL and "r1" gives 'r1'.
    auto opt = [](std::string_view v) {
      return v.empty() ? std::string("NULL") : fmt::format("'{}'", v);
    };
    // Two grants that differ only in id or status break the unique index, which does not cover the
    // status.
    exec(fmt::format(
        "INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
        "scope_kind, scope_id, status, created_at, updated_at) VALUES ('{}', '{}', {}, {}, '{}', "
        "'{}', '{}', 't', '{}')",
        id, instance_id, opt(resource_id), opt(capability), scope_kind, scope_id, status, updated));
  }

  // The company tables reduced to what the store reads of them.
  void scope_tables() {
    // The migrations may already have made these tables, and CREATE TABLE would then fail, so they
    // are dropped first, rows included.
    exec(
        "DROP TABLE IF EXISTS company_roles; DROP TABLE IF EXISTS projects;"
        "CREATE TABLE company_roles (id TEXT PRIMARY KEY, company_id TEXT, status TEXT,"
        " archived_at TEXT);"
        "CREATE TABLE projects (id TEXT PRIMARY KEY, company_id TEXT, status TEXT,"
        " archived_at TEXT);");
  }

  storage::Connection db_;
};

}  // namespace nuvra::domain::connectors::store
