// Project lookups over the projects table.
#include "domain/company/project_lookups.h"

#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/company/writable_project.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::domain::company {

// A missing or blank id stands for the default project of the local tenant, which is ensured
// first, so this lookup can do more than read. A given id is looked up as it is, and the tenant
// comes from its row.
Result<ProjectTenant> get_project_tenant_id(std::optional<std::string_view> project_id) {
  if (!project_id || is_blank(*project_id)) {
    NUVRA_TRY_LET(LocalTenantContext context, resolve_local_tenant_context());
    NUVRA_TRY_LET(Project project,
                  ensure_default_company_project(context.tenant_id, context.owner_user_id));
    return ProjectTenant{context.tenant_id, project.id};
  }
  // The trimmed id is used for the query and also returned, so " p1 " comes back as "p1".
  const std::string id(trim(*project_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(storage::Statement s,
                c.prepare("SELECT tenant_id FROM projects WHERE id=?1 AND archived_at IS NULL"));
  NUVRA_TRY(s.bind_text(1, id));
  NUVRA_TRY_LET(storage::StepResult row, s.step());
  // Archived rows are filtered out by the query, so an archived project and an unknown one end in
  // the same error.
  if (row != storage::StepResult::kRow) return fail("unknown or archived project {}", id);
  NUVRA_TRY_LET(std::string tenant, storage::RowReader(s).text("tenant_id"));
  return ProjectTenant{std::move(tenant), id};
}

// Without an id this picks the project with the slug "default-workspace". It only reads, and
// finding nothing is an empty optional, not an error.
Result<std::optional<WorkspaceProjectRow>> find_project_row_or_default(
    storage::Connection& connection, std::optional<std::string_view> project_id) {
  // The single parameter serves both branches: a bound id selects by id, a bound null selects by
  // slug. Should several rows carry the default slug, the oldest wins, with the id deciding
  // between equal creation times.
  NUVRA_TRY_LET(
      storage::Statement s,
      connection.prepare("SELECT id,name,workspace_root,workspace_mode,slug FROM projects WHERE "
                         "archived_at IS NULL AND ((?1 IS NOT NULL AND id=?1) OR (?1 IS NULL AND "
                         "slug='default-workspace')) ORDER BY created_at,id LIMIT 1"));
  // Only an absent id means the default here. A blank one is bound as it stands and is compared
  // with the ids.
  if (project_id) {
    NUVRA_TRY(s.bind_text(1, *project_id));
  } else {
    NUVRA_TRY(s.bind_null(1));
  }
  NUVRA_TRY_LET(storage::StepResult step, s.step());
  if (step != storage::StepResult::kRow) return std::optional<WorkspaceProjectRow>();
  storage::RowReader row(s);
  WorkspaceProjectRow out;
  NUVRA_TRY_ASSIGN(out.id, row.text("id"));
  NUVRA_TRY_ASSIGN(out.name, row.text("name"));
  NUVRA_TRY_ASSIGN(out.workspace_root, row.optional_text("workspace_root"));
  NUVRA_TRY_ASSIGN(out.workspace_mode, row.optional_text("workspace_mode"));
  NUVRA_TRY_ASSIGN(out.slug, row.optional_text("slug"));
  return std::optional<WorkspaceProjectRow>(std::move(out));
}

// Adds the folder to the row found: a stored root wins, and a managed project without one gets the
// default folder derived from its slug.
Result<std::optional<ProjectWorkspace>> find_project_or_default(
    storage::Connection& connection, std::optional<std::string_view> project_id) {
  NUVRA_TRY_LET(std::optional<WorkspaceProjectRow> row,
                find_project_row_or_default(connection, project_id));
  if (!row) return std::optional<ProjectWorkspace>();
  ProjectWorkspace out{row->id, row->name, {}};
  if (row->workspace_root && !is_blank(*row->workspace_root)) {
    out.workspace_dir = *row->workspace_root;
  } else if (row->workspace_mode == "managed") {
    out.workspace_dir = default_project_workspace_dir(row->slug.value_or(""));
  } else {
    // The project exists but has no folder to give, which is an error so that it is not mistaken
    // for a project that was not found.
    return fail("Project has no workspace directory");
  }
  return std::optional<ProjectWorkspace>(std::move(out));
}

// Each failure, from preparing the query to reading the name, gives an empty result, so the caller
// learns only that there is no name. Archived projects are still named, as the query does not
// filter them.
std::optional<NamedProjectCountEntry> attach_project_name(storage::Connection& connection,
                                                          ProjectCountEntry entry) {
  auto s = connection.prepare("SELECT name FROM projects WHERE id = ?1");
  if (!s || !s->bind_text(1, entry.project_id)) return std::nullopt;
  auto step = s->step();
  if (!step || *step != storage::StepResult::kRow) return std::nullopt;
  auto name = storage::RowReader(*s).text("name");
  if (!name) return std::nullopt;
  // The entry is moved only here, after its project id has served the query.
  return NamedProjectCountEntry{std::move(entry), std::move(*name)};
}

// Collects the folders of projects that are not archived, by the same preference for a stored root
// over the default folder. A project with neither is skipped, where the lookup of a single project
// would fail.
Result<std::vector<std::filesystem::path>> live_project_workspace_folders(
    storage::Connection& connection) {
  NUVRA_TRY_LET(storage::Statement s,
                connection.prepare("SELECT workspace_root,workspace_mode,slug FROM projects WHERE "
                                   "archived_at IS NULL"));
  std::vector<std::filesystem::path> out;
  while (true) {
    // An error while stepping or reading a column ends the whole call, so a partly filled list is
    // not returned.
    NUVRA_TRY_LET(storage::StepResult step, s.step());
    if (step != storage::StepResult::kRow) break;
    storage::RowReader row(s);
    NUVRA_TRY_LET(std::optional<std::string> root, row.optional_text("workspace_root"));
    NUVRA_TRY_LET(std::optional<std::string> mode, row.optional_text("workspace_mode"));
    NUVRA_TRY_LET(std::optional<std::string> slug, row.optional_text("slug"));
    if (root && !is_blank(*root)) {
      out.emplace_back(std::string(trim(*root)));
    } else if (mode == "managed" && storage_plane::resolve_work_root()) {
      // The default folder lies under the work root; without one there is none.
      out.push_back(default_project_workspace_dir(slug.value_or("")));
    }
  }
  return out;
}

// Opens its own read-only connection for the question. True needs a successful lookup that says
// yes; a database that cannot be opened or a failed lookup both answer false.
bool path_in_project_image_materials(const std::filesystem::path& path) {
  auto c = storage::Connection::open(storage_plane::app_db_path(), /*read_only=*/true);
  if (!c) return false;
  auto inside = path_in_project_material_images(*c, path);
  return inside && *inside;
}

}  // namespace nuvra::domain::company
