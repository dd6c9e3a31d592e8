// Test support for the connection action runner: a fresh app.db with the ledger's tables, rows
// read back directly, and a route to run on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/usage_store.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::domain::connectors::service {

// Gives ledger tests a migrated database and a ready-made route. SetUp runs the base fixture
// first, then registers the ledger's migrations and opens the path again, keeping that connection
// for the row helpers. Tests add quota policies and read single values back, while test_route
// fills a route in memory with no rows behind it.
class LedgerTest : public storage::AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    ASSERT_TRUE(register_connector_usage_migrations());
    db_path_ = storage_plane::app_db_path();
    // Opened again: the new steps apply on the next open of the path.
    auto db = storage::open_opc_database(db_path_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  std::string text(std::string_view sql) { return storage::first_column_text(db_, sql); }

  // `warn` goes into the SQL without quotes, so the default gives a policy with no warning level
  // and "8" gives the number 8. The table wants it between 0 and `limit`, and a larger one makes
  // the insert fail. An empty `action` makes the policy cover the whole connector.
  void policy(std::string_view id, std::string_view action, std::uint64_t limit,
              std::string_view warn = "NULL", std::string_view status = "active",
              std::string_view connector = "c") {
    exec(
        "INSERT INTO connector_quota_policies (id, connector_id, action_id, unit_kind, "
        "limit_units, warn_at_units, status, created_at, updated_at) VALUES ('" +
        std::string(id) + "', '" + std::string(connector) + "', '" + std::string(action) +
        "', 'action_call', " + std::to_string(limit) + ", " + std::string(warn) + ", '" +
        std::string(status) + "', 't', 't')");
  }

  std::filesystem::path db_path_;
};

inline records::ResolvedConnectionRoute test_route(std::string capability = "message.read",
                                                   std::string connector = "c") {
  records::ResolvedConnectionRoute r;
  r.route_id = "route-" + connector + "-1";
  r.capability_id = std::move(capability);
  // Copied rather than moved, because the instance below needs the same text again.
  r.connector_id = connector;
  r.instance.id = "inst-1";
  r.instance.connector_id = connector;
  r.instance.source_kind = "provider-api";
  r.instance.config_summary = "host=example";
  r.instance.metadata_json = boost::json::object{{"k", "v"}};
  r.grant.id = "grant-1";
  r.grant.instance_id = "inst-1";
  r.detail_json = boost::json::object();
  return r;
}

}  // namespace nuvra::domain::connectors::service
