// Cloud workspace link tables and the default workspace's link writer.
#include "domain/app_capsules/cloud_workspace_links.h"

#include <array>

#include "domain/company/company_service.h"
#include "domain/company/default_company.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::app_capsules {
namespace {

// Which cloud account and which cloud workspace the local default workspace is bound to, as the
// tables were first laid out; the membership columns came with a later step.
constexpr std::string_view kLinksV1 = R"sql(
CREATE TABLE IF NOT EXISTS cloud_account_links (
  id TEXT PRIMARY KEY,
  local_tenant_id TEXT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'linked',
  last_synced_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_cloud_account_links_tenant_account_device
  ON cloud_account_links(local_tenant_id, account_id, device_id);
CREATE INDEX IF NOT EXISTS idx_cloud_account_links_account_status
  ON cloud_account_links(account_id, status);
CREATE TABLE IF NOT EXISTS cloud_workspace_links (
  id TEXT PRIMARY KEY,
  local_tenant_id TEXT NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  local_company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  local_project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  cloud_organization_id TEXT NOT NULL,
  cloud_workspace_id TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'linked',
  last_synced_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_cloud_workspace_links_local_cloud
  ON cloud_workspace_links(local_tenant_id, local_project_id, cloud_workspace_id);
CREATE INDEX IF NOT EXISTS idx_cloud_workspace_links_account_status
  ON cloud_workspace_links(account_id, sync_status);
CREATE INDEX IF NOT EXISTS idx_cloud_workspace_links_cloud_workspace
  ON cloud_workspace_links(cloud_workspace_id, sync_status);
)sql";

// All four columns are nullable and have no default, so they can be added to a table that already
// holds rows; those rows read NULL until the next refresh of their link. SQLite has no "if not
// exists" for ADD COLUMN, so this text fails on a table that already has member_role. That is why
// add_membership_columns moves such a table out of the way before running it.
constexpr std::string_view kMembershipColumns = R"sql(
ALTER TABLE cloud_workspace_links ADD COLUMN member_role TEXT;
ALTER TABLE cloud_workspace_links ADD COLUMN membership_revision TEXT;
ALTER TABLE cloud_workspace_links ADD COLUMN membership_source TEXT;
ALTER TABLE cloud_workspace_links ADD COLUMN membership_updated_at TEXT;
)sql";

// Databases made while both tables were created in one piece (unnamed unique keys, the
// membership columns in the middle, a project index, no foreign keys) get them in their
// laid-out form, every row kept; a link without a sync time counts as synced when it was last
// written. The step runs with key enforcement off, so a link whose tenant, company or project is
// gone is kept as it is rather than lost or stopping the upgrade.
constexpr std::string_view kSetAsideOnePiece = R"sql(
DROP INDEX IF EXISTS idx_cloud_workspace_links_project;
ALTER TABLE cloud_account_links RENAME TO cloud_account_links_one_piece;
ALTER TABLE cloud_workspace_links RENAME TO cloud_workspace_links_one_piece;
)sql";

// Both copies name their columns on each side because the old tables order them differently. A
// NULL status becomes 'linked', and a row with no last_synced_at but an updated_at of T2 arrives
// with last_synced_at T2, which the NOT NULL columns of the new layout need. Ids and created_at
// are carried over unchanged. The drops come last, after both tables have been read.
constexpr std::string_view kCopyOnePiece = R"sql(
INSERT INTO cloud_account_links (id, local_tenant_id, account_id, device_id, status,
  last_synced_at, created_at, updated_at)
SELECT o.id, o.local_tenant_id, o.account_id, o.device_id, COALESCE(o.status, 'linked'),
  COALESCE(o.last_synced_at, o.updated_at), o.created_at, o.updated_at
FROM cloud_account_links_one_piece o;
INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, local_project_id,
  account_id, cloud_organization_id, cloud_workspace_id, sync_status, last_synced_at, created_at,
  updated_at, member_role, membership_revision, membership_source, membership_updated_at)
SELECT o.id, o.local_tenant_id, o.local_company_id, o.local_project_id, o.account_id,
  o.cloud_organization_id, o.cloud_workspace_id, o.sync_status,
  COALESCE(o.last_synced_at, o.updated_at), o.created_at, o.updated_at, o.member_role,
  o.membership_revision, o.membership_source, o.membership_updated_at
FROM cloud_workspace_links_one_piece o;
DROP TABLE cloud_account_links_one_piece;
DROP TABLE cloud_workspace_links_one_piece;
)sql";

// Handles three starting points. With no table, both tables are created and then widened. With the
// first layout, the CREATE statements do nothing and the columns are added. With the one-piece
// layout, the old tables are renamed, new ones are built the same way, and the rows are copied
// across.
Status add_membership_columns(storage::Connection& c) {
  NUVRA_TRY_LET(bool exists, storage::table_exists(c, "cloud_workspace_links"));
  // The column is looked for only when the table exists. Before this step has run, member_role can
  // only come from the one-piece layout, since kLinksV1 does not create it, so its presence is
  // what tells the two layouts apart.
  NUVRA_TRY_LET(bool one_piece,
                exists ? storage::has_column(c, "cloud_workspace_links", "member_role") : false);
  // The rename has to come before kLinksV1. Otherwise CREATE TABLE IF NOT EXISTS would find the
  // old tables under the same names and leave them in place.
  if (one_piece) NUVRA_TRY(c.exec(kSetAsideOnePiece));
  NUVRA_TRY(c.exec(kLinksV1));
  // Runs before the copy, because kCopyOnePiece inserts into these four columns by name.
  NUVRA_TRY(c.exec(kMembershipColumns));
  if (one_piece) NUVRA_TRY(c.exec(kCopyOnePiece));
  return ok();
}

// The first step is plain SQL. The second has an empty SQL text and a function instead, because it
// must look at the existing table before it can tell which statements apply.
constexpr std::array kMigrations = {
    storage::Migration{610, "0061_cloud_workspace_links_v1", kLinksV1},
    storage::Migration{
        760, "0076_cloud_workspace_membership_projection_v1", {}, add_membership_columns, true},
};

// Treats a missing text and a blank one alike, so callers have a single test for "not given". "
// acct-1 " becomes "acct-1" and "   " becomes nothing.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Ids taken from one joined row, so the company belongs to the tenant and the project to both.
struct DefaultTarget {
  std::string tenant, company, project;
};

// The local workspace's default company and project, made first when a fresh installation
// has none yet (as the company listing makes them), so a first sign-in can bind them.
Result<DefaultTarget> default_target(storage::Connection& db) {
  // The steps sit in a lambda so that a failure in any of them comes out through one place, where
  // the common error prefix is added.
  auto find = [&]() -> Result<DefaultTarget> {
    NUVRA_TRY_LET(company::LocalTenantContext tenant, company::resolve_local_tenant_context());
    // Runs before the query, which would find no row on a fresh installation where the default
    // company and project have not been made yet.
    NUVRA_TRY(company::ensure_default_company(db, tenant.tenant_id, tenant.owner_user_id));
    NUVRA_TRY_LET(auto st,
                  db.prepare("SELECT t.id, c.id, p.id FROM tenants t JOIN companies c ON "
                             "c.tenant_id = t.id JOIN projects p ON p.tenant_id = t.id AND "
                             "p.company_id = c.id WHERE t.slug = 'local-default' AND c.slug = "
                             "'local-company' AND p.slug = 'default-workspace' LIMIT 1"));
    NUVRA_TRY_LET(auto step, st.step());
    // A missing row is turned into an error instead of a target with empty ids, because the link
    // rows need real tenant, company and project ids for their foreign keys.
    if (step != storage::StepResult::kRow) return fail("{}", storage::kNoRows);
    return DefaultTarget{st.column_text(0), st.column_text(1), st.column_text(2)};
  };
  auto found = find();
  if (!found)
    return fail("Failed to resolve default local workspace link target: {}", found.error().text());
  return found;
}

}  // namespace

// Only hands the two steps to the shared registry; no table is created here. The writer and the
// binding test below both expect the steps to have been applied to the database they use.
Status register_cloud_workspace_link_migrations() {
  return storage::register_app_migrations(kMigrations);
}

// Without an existing binding there is nothing to conflict with. Otherwise one differing text is
// enough: bound to acct-1 and ws-1, a request for acct-1 and ws-2 conflicts. Nothing is trimmed
// here, so callers must pass texts in the form in which they were stored.
bool binding_rebind_conflicts(const std::optional<WorkspaceBindingIdentity>& existing,
                              std::string_view account_id, std::string_view cloud_workspace_id) {
  return existing &&
         (existing->account_id != account_id || existing->cloud_workspace_id != cloud_workspace_id);
}

// Runs in a fixed order: check the identity, find or make the default project, read its present
// binding, refuse a move, then write the account link and the workspace link. Calling it again
// with the same identity refreshes both rows in place.
Status link_default_workspace_to_cloud(const CloudAccountSettings& settings) {
  const auto account = trimmed(settings.account_id);
  const auto device = trimmed(settings.device_id);
  const auto organization = trimmed(settings.organization_id);
  const auto workspace = trimmed(settings.workspace_id);
  // An incomplete identity is a normal state and gives success. Returning before the database is
  // opened also means that no default company or project is created for it.
  if (!account || !device || !organization || !workspace) return ok();
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // Taken once, so the sync and update times written to the two tables by one call are equal.
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(DefaultTarget target, default_target(db));

  // Searches by project alone. Adding the cloud workspace to the condition would hide a link to a
  // different workspace, which is exactly the case the conflict test has to see.
  auto inspect = [&]() -> Result<std::optional<WorkspaceBindingIdentity>> {
    NUVRA_TRY_LET(auto st, db.prepare("SELECT account_id, cloud_workspace_id FROM "
                                      "cloud_workspace_links WHERE local_project_id = ?1 LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, target.project));
    NUVRA_TRY_LET(auto step, st.step());
    // An empty optional inside a successful result means "not bound yet", which the caller keeps
    // apart from a failed query.
    if (step != storage::StepResult::kRow) return std::optional<WorkspaceBindingIdentity>();
    return std::optional(WorkspaceBindingIdentity{st.column_text(0), st.column_text(1)});
  };
  auto binding = inspect();
  if (!binding)
    return fail("Failed to inspect cloud workspace binding: {}", binding.error().text());
  // Must stand before both writes, as the database would not stop a move by itself. The unique key
  // includes the cloud workspace, so ws-2 would be inserted as a second row beside ws-1, while
  // another account with the same workspace would overwrite account_id in the existing row.
  if (binding_rebind_conflicts(*binding, *account, *workspace))
    return fail("cloud_workspace_rebind_requires_explicit_project");

  // One row per tenant, account and device. On a repeat, the status goes back to 'linked' and the
  // two times move on, while id and created_at keep their first values.
  auto account_link = [&]() -> Status {
    NUVRA_TRY_LET(auto st,
                  db.prepare("INSERT INTO cloud_account_links (id, local_tenant_id, account_id, "
                             "device_id, status, last_synced_at, created_at, updated_at) VALUES "
                             "(?1, ?2, ?3, ?4, 'linked', ?5, ?5, ?5) ON CONFLICT "
                             "(local_tenant_id, account_id, device_id) DO UPDATE SET status = "
                             "'linked', last_synced_at = excluded.last_synced_at, updated_at = "
                             "excluded.updated_at"));
    // Used only when a row is inserted. On a conflict the new id is dropped and the stored one
    // stays.
    NUVRA_TRY(st.bind_text(1, new_uuid_v4()));
    NUVRA_TRY(st.bind_text(2, target.tenant));
    NUVRA_TRY(st.bind_text(3, *account));
    NUVRA_TRY(st.bind_text(4, *device));
    NUVRA_TRY(st.bind_text(5, now));
    return st.run();
  };
  if (Status s = account_link(); !s)
    return fail("Failed to upsert cloud account link: {}", s.error().text());

  // One row per tenant, project and cloud workspace. A repeat replaces the company, organization,
  // membership and sync fields with the current settings but leaves id and created_at alone, so
  // references to the link id stay valid. Parameter 13 supplies all three times of a new row.
  auto workspace_link = [&]() -> Status {
    NUVRA_TRY_LET(
        auto st,
        db.prepare("INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
                   "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, "
                   "member_role, membership_revision, membership_source, membership_updated_at, "
                   "sync_status, last_synced_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                   "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?13) ON CONFLICT "
                   "(local_tenant_id, local_project_id, cloud_workspace_id) DO UPDATE SET "
                   "local_company_id = excluded.local_company_id, account_id = "
                   "excluded.account_id, cloud_organization_id = excluded.cloud_organization_id, "
                   "member_role = excluded.member_role, membership_revision = "
                   "excluded.membership_revision, membership_source = excluded.membership_source, "
                   "membership_updated_at = excluded.membership_updated_at, sync_status = "
                   "excluded.sync_status, last_synced_at = excluded.last_synced_at, updated_at = "
                   "excluded.updated_at"));
    NUVRA_TRY(st.bind_text(1, new_uuid_v4()));
    NUVRA_TRY(st.bind_text(2, target.tenant));
    NUVRA_TRY(st.bind_text(3, target.company));
    NUVRA_TRY(st.bind_text(4, target.project));
    NUVRA_TRY(st.bind_text(5, *account));
    NUVRA_TRY(st.bind_text(6, *organization));
    NUVRA_TRY(st.bind_text(7, *workspace));
    // The membership texts are passed on as the settings hold them, without trimming. The update
    // takes these new values without merging in the stored ones, so the row describes the
    // membership of the latest call.
    NUVRA_TRY(storage::bind_optional_text(st, 8, settings.member_role));
    NUVRA_TRY(storage::bind_optional_text(st, 9, settings.membership_revision));
    NUVRA_TRY(storage::bind_optional_text(st, 10, settings.membership_source));
    NUVRA_TRY(storage::bind_optional_text(st, 11, settings.membership_updated_at));
    // The settings' own word; a settings file without one still records a binding.
    NUVRA_TRY(st.bind_text(12, settings.workspace_sync_status.value_or("linked")));
    NUVRA_TRY(st.bind_text(13, now));
    return st.run();
  };
  if (Status s = workspace_link(); !s)
    return fail("Failed to upsert cloud workspace link: {}", s.error().text());
  return ok();
}

// Any link row of the project counts, whatever its account or sync_status. The id is compared
// exactly, so one with a leading space does not match.
Result<bool> project_has_cloud_workspace_link(storage::Connection& connection,
                                              std::string_view project_id) {
  auto query = [&]() -> Result<bool> {
    NUVRA_TRY_LET(auto st, connection.prepare("SELECT EXISTS(SELECT 1 FROM cloud_workspace_links "
                                              "WHERE local_project_id = ?1)"));
    NUVRA_TRY(st.bind_text(1, project_id));
    NUVRA_TRY_LET(auto step, st.step());
    // EXISTS returns one row holding 0 or 1, so "not linked" shows as a zero in the column and not
    // as a missing row.
    return step == storage::StepResult::kRow && st.column_int64(0) != 0;
  };
  auto r = query();
  if (!r) return fail("resolve cloud workspace binding failed: {}", r.error().text());
  return r;
}

}  // namespace nuvra::domain::app_capsules
