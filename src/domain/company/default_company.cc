// Default company, owner role and default project.
#include "domain/company/default_company.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/company/company_schema.h"
#include "domain/company/default_workspace.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/project_manifest.h"
#include "domain/company/workspace_paths.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;

using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// Finds or creates a tenant's default company, its owner role and its default project, and repairs
// rows that are blank or carry legacy values. The company row is committed in a transaction of its
// own; the role and project then share a second one, which also covers the workspace manifest's
// publication record. Where a project is new or its root or mode changed, the publication is
// registered before the commit and finished on disk after it. An unfinished publication is picked
// up by a later call.
constexpr std::string_view kCompanySummary = "Default local organization for governance";
constexpr std::string_view kOwnerSummary =
    "Default owner role for the local workspace and unscoped work.";
constexpr std::string_view kOwnerMission =
    "Own the default Nuvra workspace and keep unscoped work organized.";
constexpr std::string_view kOwnerRules =
    "Keep default workspace outputs attached to the project context. Do not run autonomous "
    "work unless the user explicitly schedules or starts it.";
constexpr std::string_view kOwnerMetrics =
    "Default work has an owner, artifacts are easy to find, and memory stays scoped to the "
    "workspace.";

// Stored only when the owner role is inserted; repairing an existing role leaves its configuration
// as it is.
std::string owner_config_json() {
  boost::json::object config;
  config["defaultOwnerTemplateVersion"] = 1;
  config["defaultScope"] = "workspace";
  config["memoryScope"] = "project_role";
  config["systemDefault"] = true;
  return json::write(config);
}

// A statement with text binds in order ?1, ?2, ...; absent texts bind NULL.
Status run_bound(Connection& connection, std::string_view sql,
                 std::initializer_list<std::optional<std::string_view>> values) {
  NUVRA_TRY_LET(auto s, connection.prepare(sql));
  // SQLite numbers parameters from 1. A number that appears twice in the statement, such as ?9 for
  // both created_by and updated_by, takes one entry in the list.
  int n = 1;
  for (const auto& value : values) NUVRA_TRY(storage::bind_optional_text(s, n++, value));
  return s.run();
}

// Returns the first column of the first row. No row is a success with an empty optional, so
// callers can tell "not there yet" from a failed read.
Result<std::optional<std::string>> select_id(Connection& connection, std::string_view sql,
                                             std::initializer_list<std::string_view> values) {
  NUVRA_TRY_LET(auto s, connection.prepare(sql));
  int n = 1;
  for (std::string_view value : values) NUVRA_TRY(s.bind_text(n++, value));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

// Reads a row back after it was found, written or repaired, so the caller gets what the table
// holds, including values chosen by CASE expressions. The caller names the row type; the mapping
// function's type is deduced.
template <class Row, class Map>
Result<Row> read_by_id(Connection& connection, std::string_view sql, std::string_view id, Map map) {
  NUVRA_TRY_LET(auto s, connection.prepare(sql));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY(storage::step_to_row(s));
  return map(s);
}

// Finds, repairs or inserts the owner role and returns it as stored. It opens no transaction of
// its own: the caller must hold one, so that the lookup and the insert are one step and the role
// is committed together with the project.
Result<CompanyRole> ensure_owner_role(Connection& connection, std::string_view tenant_id,
                                      std::string_view company_id, std::string_view actor,
                                      const std::string& now) {
  // When both slugs exist, the current one sorts as 0 and wins over the legacy one. Archived roles
  // are not filtered out, so an archived owner is found here too.
  auto found = select_id(connection,
                         "SELECT id FROM company_roles WHERE tenant_id = ?1 AND company_id = ?2 "
                         "AND slug IN (?3, ?4) ORDER BY CASE WHEN slug = ?3 THEN 0 ELSE 1 END "
                         "LIMIT 1",
                         {tenant_id, company_id, kOwnerRoleSlug, kLegacyOwnerRoleSlug});
  if (!found) return fail("Failed to read default owner role: {}", found.error());
  std::string role_id;
  if (*found) {
    role_id = **found;
    // Only blank or legacy texts are replaced: a title such as "Founder" stays, while "Workspace
    // Lead" becomes "Owner". Status and archived_at are set in every case, which brings an
    // archived owner role back into use.
    Status repaired = run_bound(
        connection,
        "UPDATE company_roles SET "
        "slug = CASE WHEN slug = 'workspace-lead' THEN 'owner' ELSE slug END, "
        "title = CASE WHEN trim(title) = '' OR title = 'Workspace Lead' THEN 'Owner' "
        "ELSE title END, "
        "summary = CASE WHEN summary IS NULL OR trim(summary) = '' THEN ?2 ELSE summary END, "
        "status = 'active', archived_at = NULL, updated_by = ?3, updated_at = ?4 WHERE id = ?1",
        {role_id, kOwnerSummary, actor, now});
    if (!repaired) return fail("Failed to repair default owner role: {}", repaired.error());
  } else {
    role_id = new_uuid_v4();
    const std::string config = owner_config_json();
    Status inserted = run_bound(
        connection,
        "INSERT INTO company_roles (id, tenant_id, company_id, reports_to_role_id, "
        "role_template_id, source_draft_id, slug, title, summary, mission_md, "
        "operating_rules_md, success_metrics_md, headcount_mode, status, config_json, "
        "created_by, updated_by, created_at, updated_at, archived_at) VALUES (?1, ?2, ?3, NULL, "
        "NULL, NULL, 'owner', 'Owner', ?4, ?5, ?6, ?7, 'single_agent', 'active', ?8, ?9, ?9, "
        "?10, ?10, NULL)",
        {role_id, tenant_id, company_id, kOwnerSummary, kOwnerMission, kOwnerRules, kOwnerMetrics,
         config, actor, now});
    if (!inserted) return fail("Failed to create default owner role: {}", inserted.error());
  }
  auto role = read_by_id<CompanyRole>(connection, "SELECT * FROM company_roles WHERE id = ?1",
                                      role_id, map_company_role_row);
  if (!role) return fail("Failed to read default owner role details: {}", role.error());
  return role;
}

// The folders come before the role files, and a failure there ends the step before any role file
// is attempted.
Status lay_out_workspace(const fs::path& workspace) {
  NUVRA_TRY(ensure_default_project_folders(workspace));
  return ensure_default_owner_role_files(workspace);
}

// Commit, then (unless read-only) the publication finish and the workspace layout.
Result<Project> finish_default_project(Connection& connection, Transaction& tx, Project project,
                                       const fs::path& workspace) {
  // The rows are committed before the files are finished. If a later step fails, the project stays
  // in the database, and a publication still registered is found as pending by the next
  // ensure_default_project.
  NUVRA_TRY(tx.commit());
  // In read-only mode the call still succeeds with the committed project, but the folder is left
  // alone.
  if (storage::system_mode_is_read_only()) return project;
  NUVRA_TRY(finish_manifest_publication(connection, project.id));
  NUVRA_TRY(lay_out_workspace(workspace));
  return project;
}

// An archived default project stays archived, but its claim on the default workspace folder
// passes to the new default project; otherwise every later call would find two owners of the
// folder. Its manifest in the folder is kept aside, as a previous install's would be.
Status release_archived_default_root(Connection& connection, std::string_view tenant_id,
                                     std::string_view company_id, const fs::path& workspace,
                                     const std::string& now) {
  const std::string workspace_text = workspace.string();
  std::vector<std::string> released;
  {
    // The ids are collected first and the statement ends with this block, so the updates below do
    // not change rows that a query is still walking through.
    Statement s;
    NUVRA_TRY_ASSIGN(s, connection.prepare("SELECT id, workspace_root FROM projects WHERE "
                                           "tenant_id = ?1 AND company_id = ?2 AND slug = ?3 AND "
                                           "archived_at IS NOT NULL AND workspace_root IS NOT "
                                           "NULL"));
    NUVRA_TRY(s.bind_text(1, tenant_id));
    NUVRA_TRY(s.bind_text(2, company_id));
    NUVRA_TRY(s.bind_text(3, kDefaultProjectSlug));
    while (true) {
      StepResult r = StepResult::kDone;
      NUVRA_TRY_ASSIGN(r, s.step());
      if (r != StepResult::kRow) break;
      const std::optional<std::string> root = s.column_text(1);
      // An archived project whose root points to another folder keeps it; only claims on this
      // workspace are given up.
      if (trim(*root) == workspace_text || workspace_root_matches(root, workspace_text)) {
        released.push_back(s.column_text(0));
      }
    }
  }
  for (const std::string& id : released) {
    NUVRA_TRY(run_bound(connection,
                        "UPDATE projects SET workspace_root = NULL, updated_at = ?2 WHERE id = ?1",
                        {id, now}));
  }
  // With no claim released, the manifest in the folder is not looked at.
  if (released.empty()) return ok();
  const fs::path manifest = workspace / kManifestFileName;
  auto bytes = read_regular_file_capped(manifest);
  // A manifest that is absent, unreadable or not a JSON object is no error here and stays where it
  // is.
  if (!bytes || !*bytes) return ok();
  auto parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return ok();
  const boost::json::value* owner = parsed->as_object().if_contains("projectId");
  // The manifest is moved only if its projectId is one of the projects just released; one that
  // names another project is left in place.
  if (owner == nullptr || !owner->is_string() ||
      std::find(released.begin(), released.end(), std::string_view(owner->as_string())) ==
          released.end()) {
    return ok();
  }
  std::error_code ec;
  // The rename stays within the workspace, and the fresh UUID keeps it from replacing a manifest
  // set aside earlier. It runs before the caller commits, so a failure here stops the new project
  // from being committed.
  fs::rename(manifest, workspace / (std::string(kPreviousManifestPrefix) + new_uuid_v4() + ".json"),
             ec);
  if (ec) return fail("Failed to keep the archived default project manifest: {}", ec.message());
  return ok();
}

// Also recognizes Windows roots on other systems, where the path library calls them relative:
// "C:\work" passes by its colon and "\\server\share" by its two backslashes. A bare "C:" is too
// short for the drive test.
bool is_absolute_root(const std::string& root) {
  return fs::path(root).is_absolute() || (root.size() > 2 && root[1] == ':') ||
         root.starts_with("\\\\");
}

}  // namespace

namespace {

Result<Company> ensure_default_company_row(Connection& connection, std::string_view tenant_id,
                                           std::string_view acting_user_id) {
  // An immediate transaction takes the write lock before the lookup, so two callers cannot both
  // find no company and both insert one.
  auto tx = Transaction::immediate(connection);
  if (!tx) return fail("Failed to start default company transaction: {}", tx.error());
  // Archived companies are found as well, so no second row with the same slug is inserted beside
  // one. The project step that follows reads the company only if archived_at is NULL.
  auto found = select_id(connection,
                         "SELECT id FROM companies WHERE tenant_id = ?1 AND "
                         "slug = 'local-company' LIMIT 1",
                         {tenant_id});
  if (!found) return fail("Failed to read default company: {}", found.error());
  std::string company_id;
  // The rename below tests the name in its WHERE clause, so a company with a name of its own keeps
  // both that name and its summary.
  if (*found) {
    company_id = **found;
    // Only the legacy default name is renamed; a failure here leaves the name as it was.
    (void)run_bound(connection,
                    "UPDATE companies SET name = 'Local Company', summary = ?2 "
                    "WHERE id = ?1 AND name = '本地公司'",
                    {company_id, kCompanySummary});
  } else {
    company_id = new_uuid_v4();
    Status inserted = run_bound(
        connection,
        "INSERT INTO companies (id, tenant_id, slug, name, summary, status, created_by, "
        "updated_by, created_at, updated_at, archived_at) VALUES (?1, ?2, 'local-company', "
        "'Local Company', ?3, 'active', ?4, ?4, ?5, ?5, NULL)",
        {company_id, tenant_id, kCompanySummary, acting_user_id, now_rfc3339()});
    if (!inserted) return fail("Failed to create default company: {}", inserted.error());
  }
  auto company = read_by_id<Company>(connection, "SELECT * FROM companies WHERE id = ?1",
                                     company_id, map_company_row);
  if (!company) return fail("Failed to read default company details: {}", company.error());
  if (Status s = tx->commit(); !s) {
    return fail("Failed to commit default company transaction: {}", s.error());
  }
  return company;
}

}  // namespace

// The company's transaction is over before the project's begins, since SQLite does not nest them.
// If the project step fails, the error is returned but the company row remains, and the next call
// continues from it.
Result<Company> ensure_default_company(storage::Connection& connection, std::string_view tenant_id,
                                       std::string_view acting_user_id) {
  NUVRA_TRY_LET(Company company, ensure_default_company_row(connection, tenant_id, acting_user_id));
  NUVRA_TRY(ensure_default_project(connection, tenant_id, company.id, acting_user_id));
  return company;
}

// Only looks: it creates and repairs nothing. An archived default company counts as none here,
// unlike in the lookup that ensures the row.
Result<std::optional<Company>> find_default_company(storage::Connection& connection,
                                                    std::string_view tenant_id) {
  auto found = select_id(connection,
                         "SELECT id FROM companies WHERE tenant_id = ?1 AND "
                         "slug = 'local-company' AND archived_at IS NULL LIMIT 1",
                         {tenant_id});
  if (!found) return fail("Failed to read default company: {}", found.error());
  if (!*found) return std::optional<Company>();
  auto company = read_by_id<Company>(connection, "SELECT * FROM companies WHERE id = ?1", **found,
                                     map_company_row);
  if (!company) return fail("Failed to read default company details: {}", company.error());
  return std::optional<Company>(std::move(*company));
}

// Takes the same two steps as ensure_default_company, but hands back the project instead of the
// company.
Result<Project> ensure_default_company_project(storage::Connection& connection,
                                               std::string_view tenant_id,
                                               std::string_view acting_user_id) {
  NUVRA_TRY_LET(Company company, ensure_default_company_row(connection, tenant_id, acting_user_id));
  return ensure_default_project(connection, tenant_id, company.id, acting_user_id);
}

// Works inside one immediate transaction: checks the company, ensures the owner role, looks up the
// project, then takes one of three ways out. A missing project is created, one with its root and
// mode unchanged is published again, and one whose root or mode was repaired is migrated. Each
// error return before the commit leaves the database changes uncommitted.
Result<Project> ensure_default_project(storage::Connection& connection, std::string_view tenant_id,
                                       std::string_view company_id,
                                       std::string_view acting_user_id) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return fail("Failed to start default project transaction: {}", tx.error());
  {
    Statement s;
    // The lambda gives the early returns of the macros one place to land, so a failure in any of
    // these steps gets the same message.
    auto read = [&]() -> Status {
      NUVRA_TRY_ASSIGN(s, connection.prepare("SELECT * FROM companies WHERE id = ?1 AND "
                                             "tenant_id = ?2 AND archived_at IS NULL"));
      NUVRA_TRY(s.bind_text(1, company_id));
      NUVRA_TRY(s.bind_text(2, tenant_id));
      return storage::step_to_row(s);
    };
    if (Status r = read(); !r) return fail("Failed to read default project company: {}", r.error());
  }

  const fs::path workspace = default_project_workspace_dir(kDefaultProjectSlug);
  const std::string workspace_text = workspace.string();
  // A true result means a problem was found, despite the name. The test comes before any row is
  // written and before the folder is touched.
  if (check_workspace_directory_safe(workspace, storage_plane::work_root())) {
    return fail("workspace_project_manifest_invalid");
  }
  // One stamp serves the role, the project and any released project, so rows written by one call
  // carry the same time.
  const std::string now = now_rfc3339();
  // The role comes before the project because its id goes into the project's owner_role_id.
  NUVRA_TRY_LET(CompanyRole owner,
                ensure_owner_role(connection, tenant_id, company_id, acting_user_id, now));

  // These keep the root and mode as they were before the repair; the comparison further down
  // decides by them whether the project has to be migrated.
  std::optional<std::string> project_id;
  std::optional<std::string> old_root;
  std::string old_mode;
  {
    Statement s;
    auto read = [&]() -> Status {
      // An archived default project is not matched, so a new one is created beside it. That is why
      // the creation path has to release the archived one's root.
      NUVRA_TRY_ASSIGN(
          s, connection.prepare("SELECT id, workspace_root, workspace_mode FROM projects WHERE "
                                "tenant_id = ?1 AND company_id = ?2 AND slug = ?3 AND "
                                "archived_at IS NULL LIMIT 1"));
      NUVRA_TRY(s.bind_text(1, tenant_id));
      NUVRA_TRY(s.bind_text(2, company_id));
      NUVRA_TRY(s.bind_text(3, kDefaultProjectSlug));
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r == StepResult::kRow) {
        project_id = s.column_text(0);
        old_root = storage::optional_text(s, 1);
        old_mode = s.column_text(2);
      }
      return ok();
    };
    if (Status r = read(); !r) return fail("Failed to read default project: {}", r.error());
  }

  if (!project_id) {
    const std::string id = new_uuid_v4();
    Status inserted = run_bound(
        connection,
        "INSERT INTO projects (id, tenant_id, company_id, owner_role_id, workspace_root, "
        "workspace_mode, icon_url, slug, name, summary, status, created_by, updated_by, "
        "created_at, updated_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5, 'managed', NULL, "
        "'default-workspace', 'Default Workspace', "
        "'Default project for chat, media, scheduled tasks, and artifacts.', 'active', ?6, ?6, "
        "?7, ?7, NULL)",
        {id, tenant_id, company_id, owner.id, workspace_text, acting_user_id, now});
    if (!inserted) return fail("Failed to create default project: {}", inserted.error());
    auto project = read_by_id<Project>(connection, "SELECT * FROM projects WHERE id = ?1", id,
                                       map_project_row);
    if (!project) return fail("Failed to read default project details: {}", project.error());
    // Asked before any manifest is moved or registered. The insert above is not committed yet, so
    // a refusal leaves neither a new project nor a changed folder.
    NUVRA_TRY(storage::guard_read_only_write("opc.project.default_create"));
    // The archived project's claim is dropped before the roots are verified, so that it does not
    // stand beside the new project's claim on the same folder.
    NUVRA_TRY(release_archived_default_root(connection, tenant_id, company_id, workspace, now));
    NUVRA_TRY(set_aside_previous_install_manifest(connection, *project));
    NUVRA_TRY(verify_project_workspace_roots(connection, *project, std::nullopt));
    // Registered in the same transaction as the project row, so both are committed or neither is.
    // The files themselves wait until after the commit.
    NUVRA_TRY(register_manifest_publication(connection, *project, std::nullopt, false));
    if (Status s = tx->commit(); !s) {
      return fail("Failed to commit default project transaction: {}", s.error());
    }
    // Needs no read-only test of its own, unlike finish_default_project, because the guard above
    // has already let the write through.
    NUVRA_TRY(finish_manifest_publication(connection, project->id));
    NUVRA_TRY(lay_out_workspace(workspace));
    return project;
  }

  // The leading percent sign matches any path that ends in the legacy suffix. The statement turns
  // backslashes, char(92), into slashes first, so paths in Windows form match too.
  const std::string legacy_like = fmt::format("%{}", kLegacyDefaultWorkspaceSuffix);
  // Each CASE changes a column only when it is blank or, for the root, legacy. An owner role
  // already chosen and a root outside the legacy locations stay as they are.
  Status repaired = run_bound(
      connection,
      "UPDATE projects SET "
      "owner_role_id = CASE WHEN owner_role_id IS NULL OR trim(owner_role_id) = '' THEN ?2 "
      "ELSE owner_role_id END, "
      "workspace_root = CASE WHEN workspace_root IS NULL OR trim(workspace_root) = '' "
      "OR workspace_root = ?4 OR replace(workspace_root, char(92), '/') LIKE ?5 THEN ?3 "
      "ELSE workspace_root END, "
      "workspace_mode = CASE WHEN workspace_mode IS NULL OR trim(workspace_mode) = '' "
      "THEN 'managed' ELSE workspace_mode END, "
      "status = CASE WHEN status = '' THEN 'active' ELSE status END, "
      // Every call stamps the project, so the default project comes first in a listing by
      // updated_at right after it.
      "updated_by = ?6, updated_at = ?7 WHERE id = ?1",
      {*project_id, owner.id, workspace_text, kLegacyDefaultWorkspaceRoot, legacy_like,
       acting_user_id, now});
  if (!repaired) return fail("Failed to repair default project: {}", repaired.error());
  auto project = read_by_id<Project>(connection, "SELECT * FROM projects WHERE id = ?1",
                                     *project_id, map_project_row);
  if (!project) return fail("Failed to read default project details: {}", project.error());
  // Looks at the root as stored after the update. If it still counts as needing repair, the call
  // stops before anything is published to it.
  if (needs_default_workspace_root_repair(project->workspace_root)) {
    return fail("Failed to repair default project workspace root");
  }
  // True only if the repair left the root alone and the mode was already "managed". A root that
  // was NULL or has just been moved gives false.
  const bool previously_managed = old_root && project->workspace_root &&
                                  *old_root == *project->workspace_root && old_mode == "managed";
  // Comparing optionals makes a NULL root differ from the text that replaced it. A new owner role,
  // status or time stamp does not count as a change.
  const bool changed = old_root != project->workspace_root || old_mode != project->workspace_mode;

  if (!changed) {
    NUVRA_TRY_LET(bool pending, has_manifest_publication(connection, project->id));
    // An earlier call committed the project but did not finish its publication. That one is
    // completed instead of starting another.
    if (pending) return finish_default_project(connection, *tx, std::move(*project), workspace);
    // Here the manifest and the folders come before the commit, so a failure in either returns an
    // error with the new stamps uncommitted.
    NUVRA_TRY(publish_project_workspace(connection, *project, previously_managed, kPublishOrdinary));
    if (!storage::system_mode_is_read_only()) NUVRA_TRY(lay_out_workspace(workspace));
    if (Status s = tx->commit(); !s) {
      return fail("Failed to commit default project transaction: {}", s.error());
    }
    return project;
  }

  // Checked before the new root is verified or registered. The repaired row is still uncommitted,
  // so a refusal keeps the old root and mode in the database.
  NUVRA_TRY(storage::guard_read_only_write("opc.project.default_migrate"));
  NUVRA_TRY(verify_project_workspace_roots(connection, *project, std::nullopt));
  std::optional<std::string> original;
  // The former root is passed on only if it is an absolute path. NULL, blank and relative roots
  // are registered as having no original location.
  if (old_root && !is_blank(*old_root) && is_absolute_root(*old_root)) original = old_root;
  NUVRA_TRY(register_manifest_publication(connection, *project, original, previously_managed));
  return finish_default_project(connection, *tx, std::move(*project), workspace);
}

}  // namespace nuvra::domain::company
