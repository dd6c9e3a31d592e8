// Workspace entries over the projects table and the default company.
#include "domain/company/project_workspace.h"

#include "domain/company/companies_projects.h"
#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/company/manifest_publication.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage_plane/state_layout.h"
#include "utils/text.h"

namespace nuvra::domain::company {

// Turns projects into workspace folders by two routes. A loaded Project record goes through
// project_workspace_root, which takes the stored root or derives the managed path; the resolve and
// list functions build on it. A project id goes straight to the projects table over the caller's
// connection, where a blank root gives none and mode "external" swaps the folder for one under the
// Projects folder. The run lookup opens its own database, uses the second route and then swaps the
// external root back in. The remaining readers answer single questions about a project row.
Result<ProjectWorkspaceEntry> project_workspace_root(const Project& project) {
  if (project.workspace_root && !is_blank(*project.workspace_root)) {
    return ProjectWorkspaceEntry{
        project.id, std::filesystem::path(std::string(trim(*project.workspace_root))), false};
  }
  if (project.workspace_mode == "managed") {
    return ProjectWorkspaceEntry{project.id, default_project_workspace_dir(project.slug), true};
  }
  return fail("project {} has no workspace root", project.id);
}

// An id that cannot be read ends the call with that error; only an absent or blank id leads to the
// default project.
Result<ProjectWorkspaceEntry> resolve_project_workspace_root(
    std::optional<std::string_view> project_id) {
  if (project_id && !is_blank(*project_id)) {
    NUVRA_TRY_LET(Project project, get_active_project(trim(*project_id)));
    return project_workspace_root(project);
  }
  // The tenant context comes first because its tenant and owner ids are what the default project
  // is looked up or created under.
  NUVRA_TRY_LET(LocalTenantContext tenant, resolve_local_tenant_context());
  NUVRA_TRY_LET(Project project,
                ensure_default_company_project(tenant.tenant_id, tenant.owner_user_id));
  return project_workspace_root(project);
}

// Works in the order trim, replace, strip, cut, strip, so the slug part is plain ASCII of at most
// 96 bytes before the id part is added.
std::string external_project_folder_name(std::string_view slug, std::string_view project_id) {
  const std::string_view trimmed = trim(slug);
  std::string name;
  // One hyphen per character: a non-ASCII letter stands for one character of the name.
  for (std::size_t i = 0; i < trimmed.size();) {
    // The call moves i past the character it reads; the loop has no step of its own.
    const char32_t ch = next_utf8_scalar(trimmed, i);
    const bool keep = (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z') ||
                      (ch >= U'0' && ch <= U'9') || ch == U'_';
    // The cast loses nothing, since keep is true only for ASCII values.
    name.push_back(keep ? static_cast<char>(ch) : '-');
  }
  const auto strip = [](std::string& text) {
    const std::size_t first = text.find_first_not_of('-');
    // Text made only of hyphens, or empty, is cleared here, because substr with npos as its start
    // would throw.
    if (first == std::string::npos) {
      text.clear();
      return;
    }
    text = text.substr(first, text.find_last_not_of('-') - first + 1);
  };
  strip(name);
  // Cutting by bytes cannot split a character, as only ASCII is left in the name.
  if (name.size() > 96) name.resize(96);
  // The cut can expose a hyphen at the end: 95 letters, two hyphens and "tail" make 101
  // characters, the cut leaves 95 letters and one hyphen, and this strip leaves the 95 letters.
  strip(name);
  // Must follow both strips: "!!!" becomes "---", then nothing, then "project".
  if (name.empty()) name = "project";
  // substr stops at the end of a shorter id, so "p1" adds "-p1".
  if (!project_id.empty()) name += "-" + std::string(project_id.substr(0, 8));
  return name;
}

Result<std::optional<ProjectWorkspaceEntry>> read_project_workspace_info(
    storage::Connection& connection, std::string_view project_id) {
  struct Row {
    std::optional<std::string> root, mode, slug;
  };
  // The read is wrapped in a lambda so that a failed prepare, bind or step comes out at one place
  // and gets the same prefix below.
  auto read = [&]() -> Result<std::optional<Row>> {
    NUVRA_TRY_LET(auto st, connection.prepare("SELECT workspace_root, workspace_mode, slug FROM "
                                              "projects WHERE id = ?1 AND archived_at IS NULL "
                                              "LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, project_id));
    NUVRA_TRY_LET(auto step, st.step());
    // A missing row is a successful read with no value, kept apart from a database error.
    if (step != storage::StepResult::kRow) return std::optional<Row>();
    return std::optional<Row>(Row{storage::optional_text(st, 0), storage::optional_text(st, 1),
                                  storage::optional_text(st, 2)});
  };
  auto row = read();
  if (!row) return fail("读取项目工作目录失败: {}", row.error());
  // The order matters: row, then root, then its text, each tested before the next is dereferenced.
  if (!*row || !(*row)->root || is_blank(*(*row)->root)) {
    return std::optional<ProjectWorkspaceEntry>();
  }
  const std::string root(trim(*(*row)->root));
  ProjectWorkspaceEntry entry{std::string(project_id), std::filesystem::path(root)};
  // Compared exactly after trimming, so "External" takes the other branch and keeps its stored
  // root as the folder. A NULL slug counts as empty, which gives a folder name starting with
  // "project".
  if ((*row)->mode && trim(*(*row)->mode) == "external") {
    entry.workspace_root = storage_plane::projects_dir() /
                           external_project_folder_name((*row)->slug.value_or(""), project_id);
    entry.external_root = std::filesystem::path(root);
  } else {
    entry.managed = (*row)->mode && trim(*(*row)->mode) == "managed";
  }
  return std::optional<ProjectWorkspaceEntry>(std::move(entry));
}

std::optional<std::filesystem::path> read_project_workspace_dir(storage::Connection& connection,
                                                                std::string_view project_id) {
  auto info = read_project_workspace_info(connection, project_id);
  if (!info || !*info) return std::nullopt;
  return (*info)->workspace_root;
}

Result<std::string> find_default_project_id(storage::Connection& connection,
                                            std::optional<std::string_view> explicit_id) {
  // No check that the project exists; a caller that needs one must look it up itself.
  if (explicit_id && !is_blank(*explicit_id)) return std::string(trim(*explicit_id));
  auto read = [&]() -> Result<std::string> {
    NUVRA_TRY_LET(auto st, connection.prepare(
                               "SELECT p.id FROM projects p JOIN tenants t ON t.id = p.tenant_id "
                               "WHERE p.slug = 'default-workspace' AND t.slug = 'local-default' "
                               "AND p.archived_at IS NULL ORDER BY p.updated_at DESC LIMIT 1"));
    // Unlike a plain step, this reports an empty result as an error, so a missing default project
    // also gets the prefix below.
    NUVRA_TRY(storage::step_to_row(st));
    return st.column_text(0);
  };
  auto id = read();
  if (!id) return fail("audio asset 缺少 project_id 且默认项目不可用: {}", id.error());
  return id;
}

Result<std::optional<std::string>> read_project_workspace_root(storage::Connection& connection,
                                                               std::string_view project_id) {
  NUVRA_TRY_LET(auto st, connection.prepare("SELECT workspace_root FROM projects WHERE id = ?1 "
                                            "AND archived_at IS NULL"));
  NUVRA_TRY(st.bind_text(1, project_id));
  NUVRA_TRY(storage::step_to_row(st));
  // The text is returned as stored, surrounding spaces included; read_project_workspace_info is
  // the one that trims.
  return storage::optional_text(st, 0);
}

Result<ChatProjectScope> read_project_chat_scope(storage::Connection& connection,
                                                 std::optional<std::string_view> project_id) {
  // Only an absent id means no project; a blank one is still looked up.
  if (!project_id) return ChatProjectScope{};
  auto read = [&]() -> Result<ChatProjectScope> {
    NUVRA_TRY_LET(auto st, connection.prepare("SELECT tenant_id, company_id FROM projects WHERE "
                                              "id = ?1 LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, *project_id));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) {
      return ChatProjectScope{ChatProjectScope::Kind::kProjectNotFound, {}, {}};
    }
    return ChatProjectScope{ChatProjectScope::Kind::kScoped, st.column_text(0), st.column_text(1)};
  };
  auto scope = read();
  if (!scope) return fail("读取 Chat project scope 失败: {}", scope.error());
  return scope;
}

// Both marks of archiving are tested, so either one alone makes the project inactive.
Result<bool> is_project_active(storage::Connection& connection, std::string_view project_id) {
  NUVRA_TRY_LET(auto st, connection.prepare("SELECT 1 FROM projects WHERE id = ?1 AND "
                                            "archived_at IS NULL AND status <> 'archived'"));
  NUVRA_TRY(st.bind_text(1, project_id));
  NUVRA_TRY_LET(auto step, st.step());
  return step == storage::StepResult::kRow;
}

Result<std::vector<ProjectWorkspaceEntry>> list_active_projects() {
  NUVRA_TRY_LET(LocalTenantContext tenant, resolve_local_tenant_context());
  ProjectListQuery query;
  query.limit = 500;
  NUVRA_TRY_LET(std::vector<Project> projects, list_projects(tenant.tenant_id, query));
  std::vector<ProjectWorkspaceEntry> out;
  out.reserve(projects.size());
  for (const Project& p : projects) {
    // The first project without a usable root ends the whole call, and the entries gathered so far
    // are dropped.
    NUVRA_TRY_LET(ProjectWorkspaceEntry entry, project_workspace_root(p));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::optional<ProjectWorkspaceEntry>> execution_run_project_workspace(
    std::string_view run_id, std::optional<std::string_view> fallback_project_id) {
  auto c = storage::open_app_database();
  if (!c) return fail("Open database failed: {}", c.error());
  std::optional<std::string> project;
  // Called on the spot, so stored holds either an error or the run's project id, with none for an
  // unknown run or a NULL column.
  auto stored = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto s,
                  c->prepare("SELECT project_id FROM execution_runs WHERE id = ?1 LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, run_id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow || s.column_is_null(0))
      return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  }();
  // The fallback serves a failed read as well as an unknown run or a run without a project.
  if (stored && *stored) {
    project = **stored;
  } else if (fallback_project_id) {
    project = std::string(*fallback_project_id);
  }
  if (!project || is_blank(*project)) return std::optional<ProjectWorkspaceEntry>();
  // The id is settled by now: if it names an archived or missing project the result is none, and
  // the fallback is not tried in its place.
  NUVRA_TRY_LET(std::optional<ProjectWorkspaceEntry> entry,
                read_project_workspace_info(*c, trim(*project)));
  // A run's files go to the user's own folder of an external project.
  if (entry && entry->external_root) entry->workspace_root = *entry->external_root;
  return entry;
}

}  // namespace nuvra::domain::company
