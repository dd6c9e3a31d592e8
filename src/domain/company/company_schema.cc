// The company spine's migrations.
#include "domain/company/company_schema.h"

#include <array>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "domain/company/budget_policies.h"
#include "domain/company/company_profile.h"
#include "domain/company/company_setup_drafts.h"
#include "domain/company/deliverables.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/opc_drafts.h"
#include "domain/company/role_templates.h"
#include "domain/company/template_imports.h"
#include "domain/company/work_pack_assignments.h"
#include "domain/company/work_pack_instances.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/neighbour_lookups.h"
#include "storage/rows.h"
#include "storage/sqlite.h"

namespace nuvra::domain::company {
namespace {

using storage::Connection;
using storage::has_column;
using storage::Migration;
using storage::Statement;
using storage::StepResult;
using storage::table_exists;

// The SQL texts and functions below build and later reshape the tables for tenants, users,
// companies, roles, projects and manifest publications. Plain steps are SQL strings; steps that
// must first look at the database are functions that test for tables or columns and then run SQL.
// Both kinds are listed in kCompanyMigrations, where the position, not the order of the text here,
// places a step among those of other stores. Later steps rely on earlier ones: the workspace mode
// step reads the column added by 0023, and the role key rebuild copies columns added by 0014 and
// 0022.
constexpr std::string_view kTenantsUsers = R"sql(
CREATE TABLE IF NOT EXISTS tenants (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  mode TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  email TEXT,
  display_name TEXT NOT NULL,
  role_kind TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (tenant_id) REFERENCES tenants(id)
);
CREATE INDEX IF NOT EXISTS idx_users_tenant_id ON users(tenant_id);
)sql";

// role_templates and opc_drafts, which a role's template and draft refer to, are made by the
// steps before this one (0003, 0006).
constexpr std::string_view kCompaniesRoles = R"sql(
CREATE TABLE IF NOT EXISTS companies (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (tenant_id, slug),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (created_by) REFERENCES users(id),
  FOREIGN KEY (updated_by) REFERENCES users(id)
);
CREATE INDEX IF NOT EXISTS idx_companies_tenant_status
  ON companies(tenant_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS company_roles (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  company_id TEXT NOT NULL,
  role_template_id TEXT,
  source_draft_id TEXT,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  mission_md TEXT NOT NULL DEFAULT '',
  operating_rules_md TEXT NOT NULL DEFAULT '',
  success_metrics_md TEXT NOT NULL DEFAULT '',
  headcount_mode TEXT NOT NULL,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (company_id, slug),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (company_id) REFERENCES companies(id),
  FOREIGN KEY (role_template_id) REFERENCES role_templates(id),
  FOREIGN KEY (source_draft_id) REFERENCES opc_drafts(id),
  FOREIGN KEY (created_by) REFERENCES users(id),
  FOREIGN KEY (updated_by) REFERENCES users(id)
);
CREATE INDEX IF NOT EXISTS idx_company_roles_company_status
  ON company_roles(company_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_company_roles_template
  ON company_roles(tenant_id, role_template_id, updated_at DESC);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so running this text a second time fails on a
// duplicate column; it counts on being applied once. Existing roles get NULL. The column has no
// REFERENCES clause, so the database itself does not check that the id names a role.
constexpr std::string_view kRoleReporting = R"sql(
ALTER TABLE company_roles ADD COLUMN reports_to_role_id TEXT;
CREATE INDEX IF NOT EXISTS idx_company_roles_reports_to
  ON company_roles(company_id, reports_to_role_id, updated_at DESC);
)sql";

// The slug index is partial, so it compares only projects whose archived_at is NULL: an archived
// project with slug 'site' does not stop a new 'site' in the same company. Companies and roles
// differ, because their UNIQUE clauses count archived rows too. Where foreign keys are enforced,
// deleting a company deletes its projects, while deleting an owner role only clears owner_role_id.
constexpr std::string_view kProjects = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  owner_role_id TEXT NULL REFERENCES company_roles(id) ON DELETE SET NULL,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT NULL
);
CREATE INDEX IF NOT EXISTS idx_projects_tenant_updated ON projects(tenant_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_projects_company_updated ON projects(company_id, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_company_slug
  ON projects(company_id, slug) WHERE archived_at IS NULL;
)sql";

// Existing projects get NULL here, which project_workspace_mode later reads as a managed
// workspace. It therefore has to come before 0033, and like any bare ADD COLUMN it cannot be run
// twice.
constexpr std::string_view kProjectWorkspaceRoot =
    "ALTER TABLE projects ADD COLUMN workspace_root TEXT;";

// The index holds only companies that are not archived, so SQLite can use it only for queries
// whose own WHERE clause implies archived_at IS NULL. A listing that includes archived companies
// needs a different index.
constexpr std::string_view kHotListIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_companies_tenant_updated_active
  ON companies(tenant_id, updated_at DESC) WHERE archived_at IS NULL;
)sql";

// The media job list indexes belong to this step as well. media_jobs exists since 0028 in the
// full list; a list of fewer stores (tests) may not have it. Databases that applied this step
// before it carried them get them from the media job store's 0114 step.
constexpr std::string_view kMediaJobListIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_media_jobs_created ON media_jobs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_jobs_kind_created ON media_jobs(kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_jobs_status_created ON media_jobs(status, created_at DESC);
)sql";

// Used both in the migration list and in the failure message, so the id reported is the id
// registered.
constexpr std::string_view kHotListId = "0066_hot_list_query_indexes_v1";

// The companies index is made unconditionally because 0007 has already made that table, while the
// media job indexes wait on a lookup. CREATE INDEX IF NOT EXISTS forgives an existing index but
// not a missing table, so without the lookup a list lacking the media job store would fail here.
Status hot_list_query_indexes(Connection& connection) {
  // The work sits in a lambda so that each early return from the macros lands in one place, where
  // the migration id is put in front of the error.
  auto run = [&]() -> Status {
    NUVRA_TRY(connection.exec(kHotListIndexes));
    NUVRA_TRY_LET(bool media_jobs, table_exists(connection, "media_jobs"));
    if (media_jobs) {
      NUVRA_TRY(connection.exec(kMediaJobListIndexes));
    }
    return ok();
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kHotListId, s.error());
  return ok();
}

// Nullable and without a default, so projects made before this step simply have no icon. A second
// run would fail on the duplicate column.
constexpr std::string_view kProjectIconUrl = "ALTER TABLE projects ADD COLUMN icon_url TEXT;";

// With project_id as the primary key, a project has at most one publication row, and a second
// plain INSERT for it is refused. The row goes with its project through ON DELETE CASCADE when
// foreign keys are enforced. A row inserted without a phase starts as 'publication_pending',
// whereas previously_managed has no default and must be given.
constexpr std::string_view kManifestPublications = R"sql(
CREATE TABLE IF NOT EXISTS project_manifest_publications (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  original_root TEXT,
  target_root TEXT,
  previously_managed INTEGER NOT NULL,
  phase TEXT NOT NULL DEFAULT 'publication_pending'
);
)sql";

// Table and column names here are compile-time constants of this file, never outside input.
Status add_column_if_missing(Connection& connection, std::string_view table,
                             std::string_view column, std::string_view definition) {
  // Looking first makes the call repeatable, which ALTER TABLE alone is not. An existing column is
  // accepted by name only; its type and default are not compared with the definition. The
  // definition is pasted in after the name, so a NOT NULL column for a table with rows must bring
  // a non-null default, as settings_json does with '{}'.
  NUVRA_TRY_LET(bool present, has_column(connection, table, column));
  if (present) return ok();
  return connection.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

// Shared by the migration list and the error text of the function below.
constexpr std::string_view kSaasId = "0022_saas_compliance_departments";

// Tables of later stores may not exist yet on this schema; each is widened only when present.
Status saas_compliance_departments(Connection& connection) {
  // Three stages that depend on their order: add the missing columns, fill empty owners from the
  // oldest user, then fill empty tenants on inbox tasks. Filling before adding would pass over the
  // very columns this step introduces. Each stage touches only absent columns or NULL values, so a
  // repeat leaves filled data alone.
  auto run = [&]() -> Status {
    // No table_exists check is needed for companies and company_roles, since 0007 stands at
    // position 70 and this step at 220.
    NUVRA_TRY(add_column_if_missing(connection, "companies", "legal_name", "TEXT"));
    NUVRA_TRY(add_column_if_missing(connection, "companies", "timezone", "TEXT"));
    NUVRA_TRY(add_column_if_missing(connection, "companies", "base_currency", "TEXT"));
    NUVRA_TRY(add_column_if_missing(connection, "companies", "settings_json",
                                    "TEXT NOT NULL DEFAULT '{}'"));
    NUVRA_TRY(add_column_if_missing(connection, "company_roles", "department_id", "TEXT"));
    // The stamp columns are added as nullable TEXT because existing rows have no value for them
    // yet; created_by and updated_by are filled further down, and archived_at stays NULL, meaning
    // not archived.
    constexpr std::array<std::string_view, 3> kStamped = {"company_profiles", "role_skill_bindings",
                                                          "role_workflow_bindings"};
    for (std::string_view table : kStamped) {
      NUVRA_TRY_LET(bool exists, table_exists(connection, table));
      if (!exists) continue;
      NUVRA_TRY(add_column_if_missing(connection, table, "created_by", "TEXT"));
      NUVRA_TRY(add_column_if_missing(connection, table, "updated_by", "TEXT"));
      NUVRA_TRY(add_column_if_missing(connection, table, "archived_at", "TEXT"));
    }
    // Picks one user across all tenants. created_at is text, so the order is a string comparison.
    // With no users the subquery yields NULL, and the update leaves the owner columns empty
    // instead of failing.
    constexpr std::string_view kOldestUser =
        "(SELECT id FROM users ORDER BY created_at ASC LIMIT 1)";
    // inbox_tasks is filled here but is not in kStamped, so it may lack these columns; that is why
    // each column is looked up again before the update.
    constexpr std::array<std::string_view, 4> kOwned = {"company_profiles", "role_skill_bindings",
                                                        "role_workflow_bindings", "inbox_tasks"};
    for (std::string_view table : kOwned) {
      NUVRA_TRY_LET(bool exists, table_exists(connection, table));
      if (!exists) continue;
      for (std::string_view column : {"created_by", "updated_by"}) {
        NUVRA_TRY_LET(bool present, has_column(connection, table, column));
        if (!present) continue;
        // The numbered placeholders let the column appear twice. For role_skill_bindings and
        // created_by this gives UPDATE role_skill_bindings SET created_by = (SELECT ...) WHERE
        // created_by IS NULL, so an owner already recorded is never replaced.
        NUVRA_TRY(connection.exec(
            fmt::format("UPDATE {0} SET {1} = {2} WHERE {1} IS NULL", table, column, kOldestUser)));
      }
    }
    NUVRA_TRY_LET(bool inbox, table_exists(connection, "inbox_tasks"));
    if (inbox) {
      // The table may exist without a tenant column, and preparing the update would then fail, so
      // the column is checked before the statement is built.
      NUVRA_TRY_LET(bool tenant_column, has_column(connection, "inbox_tasks", "tenant_id"));
      if (tenant_column) {
        NUVRA_TRY_LET(std::optional<std::string> oldest, storage::oldest_tenant_id(connection));
        NUVRA_TRY_LET(auto s, connection.prepare(
                                  "UPDATE inbox_tasks SET tenant_id = ?1 WHERE tenant_id IS NULL"));
        NUVRA_TRY(storage::bind_optional_text(s, 1, oldest));
        NUVRA_TRY(s.run());
      }
    }
    return ok();
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kSaasId, s.error());
  return ok();
}

// Shared by the migration list and the error text of the function below.
constexpr std::string_view kWorkspaceModeId = "0033_project_workspace_mode";

// Rows older than the column all get classified; later rows only when their mode is unusable.
Status project_workspace_mode(Connection& connection) {
  auto run = [&]() -> Status {
    // Has to be read before the ALTER. Afterwards every old row holds the default 'managed', which
    // looks like a valid choice, and nothing would show that those rows were never classified.
    NUVRA_TRY_LET(bool present, has_column(connection, "projects", "workspace_mode"));
    if (!present) {
      NUVRA_TRY(connection.exec(
          "ALTER TABLE projects ADD COLUMN workspace_mode TEXT NOT NULL DEFAULT 'managed'"));
    }
    // The first matching WHEN wins, so the default-workspace slug is managed whatever its root is.
    // For other slugs a missing or blank root is managed, and so is one under the app's own
    // folder: '/home/u/.Nuvra/companies/c1/projects/p1' gives 'managed', '/srv/code/app' gives
    // 'external'. The WHERE clause limits which rows are judged at all: with ?1 = 0, a row already
    // marked 'external' keeps its mode even if its root would now match a managed pattern.
    NUVRA_TRY_LET(auto s,
                  connection.prepare(
                      "UPDATE projects SET workspace_mode = CASE "
                      "WHEN slug = 'default-workspace' THEN 'managed' "
                      "WHEN workspace_root IS NULL OR trim(workspace_root) = '' THEN 'managed' "
                      "WHEN workspace_root LIKE '~/.Nuvra/companies/%/projects/%' THEN 'managed' "
                      "WHEN workspace_root LIKE '%/.Nuvra/companies/%/projects/%' THEN 'managed' "
                      "ELSE 'external' END "
                      "WHERE ?1 = 1 OR workspace_mode IS NULL OR trim(workspace_mode) = '' "
                      "OR workspace_mode NOT IN ('managed', 'external')"));
    // 1 opens the update to all projects because the column was added just now; 0 limits it to
    // rows whose mode is NULL, blank or not one of the two known words.
    NUVRA_TRY(s.bind_int64(1, present ? 0 : 1));
    return s.run();
  };
  if (Status s = run(); !s) {
    return fail("app.db migration {} failed: {}", kWorkspaceModeId, s.error());
  }
  return ok();
}

// Shared by the migration list and the error text of the function below. The temporary table name
// in the rebuild carries the same number.
constexpr std::string_view kRoleKeysId = "0134_company_role_template_and_draft_keys";

// company_roles as the steps above leave it in a new database, filled from an earlier table
// whose role's template and draft had no keys. A link that names no row (a template or draft
// that never was one, or is gone) is cleared, as ON DELETE SET NULL would have left it: the
// role stays, with every other column, and the key can hold.
constexpr std::string_view kRoleKeysRebuild = R"sql(
CREATE TABLE company_roles_migration_0134 (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  company_id TEXT NOT NULL,
  role_template_id TEXT,
  source_draft_id TEXT,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  mission_md TEXT NOT NULL DEFAULT '',
  operating_rules_md TEXT NOT NULL DEFAULT '',
  success_metrics_md TEXT NOT NULL DEFAULT '',
  headcount_mode TEXT NOT NULL,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL,
  updated_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  reports_to_role_id TEXT,
  department_id TEXT,
  UNIQUE (company_id, slug),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (company_id) REFERENCES companies(id),
  FOREIGN KEY (role_template_id) REFERENCES role_templates(id),
  FOREIGN KEY (source_draft_id) REFERENCES opc_drafts(id),
  FOREIGN KEY (created_by) REFERENCES users(id),
  FOREIGN KEY (updated_by) REFERENCES users(id)
);
INSERT INTO company_roles_migration_0134 (id, tenant_id, company_id, role_template_id,
  source_draft_id, slug, title, summary, mission_md, operating_rules_md, success_metrics_md,
  headcount_mode, status, config_json, created_by, updated_by, created_at, updated_at,
  archived_at, reports_to_role_id, department_id)
SELECT r.id, r.tenant_id, r.company_id,
  CASE WHEN EXISTS (SELECT 1 FROM role_templates t WHERE t.id = r.role_template_id)
    THEN r.role_template_id END,
  CASE WHEN EXISTS (SELECT 1 FROM opc_drafts d WHERE d.id = r.source_draft_id)
    THEN r.source_draft_id END,
  r.slug, r.title, r.summary, r.mission_md, r.operating_rules_md, r.success_metrics_md,
  r.headcount_mode, r.status, r.config_json, r.created_by, r.updated_by, r.created_at,
  r.updated_at, r.archived_at, r.reports_to_role_id, r.department_id
FROM company_roles r;
DROP TABLE company_roles;
ALTER TABLE company_roles_migration_0134 RENAME TO company_roles;
CREATE INDEX IF NOT EXISTS idx_company_roles_company_status
  ON company_roles(company_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_company_roles_template
  ON company_roles(tenant_id, role_template_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_company_roles_reports_to
  ON company_roles(company_id, reports_to_role_id, updated_at DESC);
)sql";

// A table that already has both keys (every one made by 0007 since they were added) is kept.
// Runs with foreign keys off (see Migration): the roles' own children (projects, goals,
// bindings, work pack rows) keep their rows and their references while the table is replaced.
Status company_role_template_and_draft_keys(Connection& connection) {
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement keys,
        connection.prepare("SELECT count(*) FROM pragma_foreign_key_list('company_roles') "
                           "WHERE (\"from\" = 'role_template_id' AND \"table\" = "
                           "'role_templates') OR (\"from\" = 'source_draft_id' AND "
                           "\"table\" = 'opc_drafts')"));
    NUVRA_TRY_LET(StepResult step, keys.step());
    // Anything but 2 leads to the rebuild: a table with only the template key counts 1 and is
    // rebuilt, gaining the draft key while keeping the other.
    const bool present = step == StepResult::kRow && keys.column_int64(0) == 2;
    // The count query has returned a row but has not run to its end, so it is still active.
    // Resetting it ends the read; SQLite can refuse to drop a table while a statement on the
    // connection is unfinished.
    NUVRA_TRY(keys.reset());
    if (present) return ok();
    // SQLite cannot add a foreign key to an existing table, hence the copy, drop and rename. With
    // foreign keys on, DROP TABLE would first delete the rows, and projects.owner_role_id would be
    // set to NULL by its ON DELETE rule. The old indexes disappear with the old table, so the text
    // makes them again. A column later added to company_roles before this position must also be
    // added to the copy, or its data is lost.
    return connection.exec(kRoleKeysRebuild);
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kRoleKeysId, s.error());
  return ok();
}

// Positions are the id's number times ten; 0080 is shared with an execution-ledger step, so
// this one sits just after it, and 0134 with the scheduled task store's.
constexpr std::array<Migration, 11> kCompanyMigrations = {{
    {20, "0002_tenants_users", kTenantsUsers, nullptr},
    {70, "0007_companies_roles", kCompaniesRoles, nullptr},
    {140, "0014_company_role_reporting", kRoleReporting, nullptr},
    {150, "0015_projects", kProjects, nullptr},
    {220, kSaasId, {}, &saas_compliance_departments},
    {230, "0023_project_workspace_root", kProjectWorkspaceRoot, nullptr},
    {330, kWorkspaceModeId, {}, &project_workspace_mode},
    {660, kHotListId, {}, &hot_list_query_indexes},
    {670, "0067_project_icon_url", kProjectIconUrl, nullptr},
    {805, "0080_project_manifest_publications_v1", kManifestPublications, nullptr},
    {1347, kRoleKeysId, {}, &company_role_template_and_draft_keys, true},
}};

}  // namespace

// Registering only fills the list. The order of calls is not the order of application: 0007 refers
// to tables made by 0003 and 0006, which are not in the array registered first, and the positions
// sort that out. The first failure is returned at once and the remaining stores are not
// registered.
Status register_company_migrations() {
  NUVRA_TRY(storage::register_app_migrations(kCompanyMigrations));
  NUVRA_TRY(register_company_profile_migrations());
  NUVRA_TRY(register_goal_migrations());
  NUVRA_TRY(register_budget_policy_migrations());
  NUVRA_TRY(register_execution_policy_migrations());
  NUVRA_TRY(register_opc_draft_migrations());
  NUVRA_TRY(register_company_setup_draft_migrations());
  NUVRA_TRY(register_role_template_migrations());
  NUVRA_TRY(register_template_import_migrations());
  NUVRA_TRY(register_work_pack_migrations());
  NUVRA_TRY(register_work_pack_assignment_migrations());
  return register_deliverable_migrations();
}

}  // namespace nuvra::domain::company
