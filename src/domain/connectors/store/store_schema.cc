// The connection store's migrations.
#include "domain/connectors/store/store_schema.h"

#include <array>

#include <fmt/core.h>

#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"

namespace nuvra::domain::connectors::store {
namespace {

using storage::Connection;
using storage::Migration;

// Creates the tables for connection instances, their resources and the grants on them, and in a
// later step gives them a tenant. The registration call hands both steps to the app.db migration
// list, one as plain SQL and one as a function that looks at the database first. With foreign keys
// enforced, deleting an instance removes its resources and grants, and deleting a resource removes
// the grants that name it. The unique grant index folds NULL to '' because SQLite counts NULLs as
// distinct there, which would let the same grant in twice.
constexpr std::string_view kConnectionTables = R"sql(
CREATE TABLE IF NOT EXISTS app_connection_instances (
  id TEXT PRIMARY KEY,
  connector_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL,
  auth_kind TEXT NOT NULL,
  config_summary TEXT NOT NULL DEFAULT '',
  resource_count INTEGER NOT NULL DEFAULT 0,
  capability_ids_json TEXT NOT NULL DEFAULT '[]',
  surfaces_json TEXT NOT NULL DEFAULT '[]',
  links_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  projection_managed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_tested_at TEXT,
  last_test_result_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_app_connection_instances_connector
  ON app_connection_instances (connector_id, status);
CREATE INDEX IF NOT EXISTS idx_app_connection_instances_kind
  ON app_connection_instances (kind, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS app_connection_resources (
  id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  connector_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL,
  capability_ids_json TEXT NOT NULL DEFAULT '[]',
  source_ref TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  projection_managed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (instance_id) REFERENCES app_connection_instances(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_app_connection_resources_instance
  ON app_connection_resources (instance_id, kind);
CREATE INDEX IF NOT EXISTS idx_app_connection_resources_connector
  ON app_connection_resources (connector_id, kind, status);
CREATE TABLE IF NOT EXISTS app_connection_grants (
  id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  resource_id TEXT,
  capability_id TEXT,
  scope_kind TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  grantee_label TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (instance_id) REFERENCES app_connection_instances(id) ON DELETE CASCADE,
  FOREIGN KEY (resource_id) REFERENCES app_connection_resources(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_app_connection_grants_scope
  ON app_connection_grants (scope_kind, scope_id, status);
CREATE INDEX IF NOT EXISTS idx_app_connection_grants_instance
  ON app_connection_grants (instance_id, status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_app_connection_grants_unique_active
  ON app_connection_grants (instance_id, IFNULL(resource_id, ''), IFNULL(capability_id, ''),
                            scope_kind, scope_id);
)sql";

// The tables of other stores that this step also covers, when they exist by now.
constexpr std::string_view kScopedTables[] = {"app_connection_instances",
                                              "app_connection_resources",
                                              "app_connection_grants",
                                              "app_connection_sync_states",
                                              "audio_voices",
                                              "audio_assets"};

// Goes table by table: add the column if missing, fill blank values, index it. The first error
// ends the step with the remaining tables not visited.
Status add_local_scope_columns(Connection& c) {
  // The tenants table comes from an earlier step; a database without it has no tenant to set.
  NUVRA_TRY_LET(bool tenants, storage::table_exists(c, "tenants"));
  for (std::string_view table : kScopedTables) {
    NUVRA_TRY_LET(bool exists, storage::table_exists(c, table));
    // The list names tables of other stores, and altering one that was not created would fail the
    // whole step.
    if (!exists) continue;
    NUVRA_TRY_LET(bool has, storage::has_column(c, table, "tenant_id"));
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so the has_column check stands in for it. The
    // new column is nullable, and existing rows start with NULL.
    if (!has) NUVRA_TRY(c.exec(fmt::format("ALTER TABLE {} ADD COLUMN tenant_id TEXT", table)));
    if (tenants) {
      // Rows with a tenant keep it; NULL or spaces-only ones get the local-default tenant's id. If
      // no tenant has that slug, the subquery gives NULL and they stay without one.
      NUVRA_TRY(c.exec(fmt::format(
          "UPDATE {} SET tenant_id = (SELECT id FROM tenants WHERE slug = 'local-default' LIMIT 1) "
          "WHERE tenant_id IS NULL OR trim(tenant_id) = ''",
          table)));
    }
    // Has to follow the ALTER, since the index needs the column. For audio_voices the name becomes
    // idx_audio_voices_tenant.
    NUVRA_TRY(
        c.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_tenant ON {0} (tenant_id)", table)));
  }
  return ok();
}

// The tables must exist before columns are added to them, hence 290 before 600. Sync states come
// in between, at 350 in sync_states.cc, so the later step covers them; content checkpoints,
// created at 790, get their tenant column from a step of their own.
constexpr std::array kMigrations = {
    Migration{290, "0029_app_connection_instances_v1", kConnectionTables},
    Migration{600, "0060_durable_local_scope_columns_v1", {}, add_local_scope_columns},
};

}  // namespace

Status register_connection_store_migrations() {
  return storage::register_app_migrations(kMigrations);
}

}  // namespace nuvra::domain::connectors::store
