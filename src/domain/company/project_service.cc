// Company projects: listing with recovery, creation, changes and deletion.
#include "domain/company/project_service.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_slug.h"
#include "domain/company/default_company.h"
#include "domain/company/default_workspace.h"
#include "domain/company/manifest_protocol.h"
#include "domain/company/project_manifest.h"
#include "domain/company/workspace_paths.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Log lines are filed under these names, which differ from the namespace of this code. Log filters
// that match on them stop working if they change.
constexpr std::string_view kServiceLogTarget = "nuvra::domain::opc::service";
constexpr std::string_view kRecoveryLogTarget = "nuvra::domain::opc::service::template_project";
constexpr std::size_t kProjectLookupLimit = 500;

// Gives the trimmed name, so the length rule applies to what is stored: "  Book  " counts as 4, a
// blank name as 0 and fails, and 80 is the last length that passes. delete_project relies on the
// stored name having no outer spaces.
Result<std::string> checked_project_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  const std::size_t n = char_count(trimmed);
  if (n < 1 || n > 80) return fail(std::string(kProjectNameRule));
  return std::string(trimmed);
}

// Blank is no owner; otherwise the role must be the tenant's and the company's.
Result<std::optional<std::string>> checked_owner_role(CompanyRepository& repository,
                                                      const std::optional<std::string>& owner,
                                                      std::string_view company_id) {
  std::optional<std::string> id = trimmed_non_blank_owned(owner);
  // No owner is a valid answer and is returned as a success before any lookup.
  if (!id) return id;
  NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, *id));
  // The role was read by its id alone, so its tenant and company must be compared here. Without
  // this a project could be given an owner from another company.
  if (role.tenant_id != repository.context.tenant_id || role.company_id != company_id) {
    return fail("项目负责人角色不属于当前组织");
  }
  return id;
}

// Looks the id up among the tenant's own projects, so the id of another tenant's project gives the
// same "not found" error as an unknown id.
Result<Project> find_tenant_project(CompanyRepository& repository, std::string_view project_id) {
  ProjectListQuery query;
  query.limit = kProjectLookupLimit;
  NUVRA_TRY_LET(std::vector<Project> projects,
                list_projects(repository.connection, repository.context.tenant_id, query));
  std::optional<Project> found = take_project_by_id(std::move(projects), project_id);
  if (!found) return fail("未找到项目");
  return std::move(*found);
}

// Slugs of archived projects are not read, so they do not count as taken. create_project calls
// this inside its transaction, so that the list still holds when the new row is inserted.
Result<std::vector<std::string>> tenant_project_slugs(storage::Connection& connection,
                                                      std::string_view tenant_id) {
  NUVRA_TRY_LET(auto s, connection.prepare("SELECT slug FROM projects WHERE tenant_id = ?1 AND "
                                           "archived_at IS NULL ORDER BY updated_at DESC "
                                           "LIMIT 500"));
  NUVRA_TRY(s.bind_text(1, tenant_id));
  std::vector<std::string> slugs;
  // Ends at the first step that gives no row. A failed step returns its error from the function,
  // so a partly read list is not passed on as complete.
  while (true) {
    NUVRA_TRY_LET(storage::StepResult r, s.step());
    if (r != storage::StepResult::kRow) break;
    slugs.push_back(s.column_text(0));
  }
  return slugs;
}

}  // namespace

// Records the folder of an external project as owned by the user. A failure is logged and not
// returned, because create_project calls this after its commit and the project already exists.
void bind_external_project_root(storage::Connection& connection, const Project& project) {
  // Managed projects, and external ones without a root, have nothing to record.
  if (project.workspace_mode != "external" || !project.workspace_root ||
      is_blank(*project.workspace_root)) {
    return;
  }
  execution_ledger::RunWorkspaceBindingRequest request;
  // Derived from the project id alone, so repeated calls for one project name the same binding and
  // do not build a new id each time.
  request.run_id = "project-root:" + project.id;
  request.project_id = project.id;
  request.workspace_kind = execution_ledger::RunWorkspaceKind::kProjectRoot;
  request.path = std::string(trim(*project.workspace_root));
  request.storage_mode = execution_ledger::RunWorkspaceStorageMode::kUserOwned;
  // Together with the storage mode above this marks the folder as the user's own, which cleanup
  // must leave in place.
  request.cleanup_policy = execution_ledger::RunWorkspaceCleanupPolicy::kUserOwnedDoNotDelete;
  request.created_by = "opc_project_create";
  auto bound = execution_ledger::ensure_run_workspace_binding(connection, request, std::nullopt);
  if (!bound) {
    log::log(log::Level::kWarn, kServiceLogTarget,
             "[RunWorkspaceBinding] failed to record project root for {}: {}", project.id,
             bound.error());
  }
}

// Only the exact word "external", after trimming, selects that mode. An absent value, an empty one
// or "External" with a capital all give "managed".
std::string normalize_workspace_mode(const std::optional<std::string>& mode) {
  return mode && trim(*mode) == "external" ? "external" : "managed";
}

// A blank root is not an error but comes back as no root, and the caller then decides by the mode
// whether to fill in a default. A relative path is refused, since its meaning would depend on the
// current directory of the process.
Result<std::optional<std::string>> parse_workspace_root_input(
    const std::optional<std::string>& root) {
  std::optional<std::string> text = trimmed_non_blank_owned(root);
  if (!text) return text;
  if (!fs::path(*text).is_absolute()) return fail("项目工作目录必须是绝对路径");
  // Checked on the trimmed text: 2000 characters pass and 2001 fail.
  if (char_count(*text) > 2000) return fail("项目工作目录路径过长");
  return text;
}

// Projects and roles share unique_slug and differ only in the word passed last.
std::string unique_project_slug(std::string_view name, std::vector<std::string> taken) {
  return unique_slug(name, std::move(taken), "project");
}

std::string unique_role_slug(std::string_view title, std::vector<std::string> taken) {
  return unique_slug(title, std::move(taken), "company-role");
}

// Has three outcomes that callers must keep apart: an empty optional when there is no manifest,
// the object when it is valid, and an error when it exists but cannot be read, parsed or accepted.
Result<std::optional<bj::object>> read_directory_manifest(const fs::path& folder) {
  auto bytes = read_regular_file_capped(folder / kManifestFileName);
  if (!bytes) return fail("workspace_project_manifest_invalid");
  // The outer result says whether the read worked and the inner one whether there was content,
  // hence the two separate checks.
  if (!*bytes) return std::optional<bj::object>();
  bj::error_code ec;
  bj::value doc = bj::parse(**bytes, ec);
  if (ec || !doc.is_object()) return fail("workspace_project_manifest_invalid");
  const bj::object& o = doc.as_object();
  // A missing member and one that is not a string both read as empty text, so the checks below
  // need no separate type tests. The views point into `doc` and must not outlive it.
  auto text_member = [&](std::string_view key) -> std::string_view {
    const bj::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  const bj::value* version = o.if_contains("schemaVersion");
  // is_number comes first because to_number throws for other kinds of value. Converting to double
  // accepts both 1 and 1.0 as the schema version.
  const bool valid = version && version->is_number() && version->to_number<double>() == 1 &&
                     text_member("product") == "Nuvra" && text_member("kind") == "project" &&
                     !text_member("projectId").empty() && !text_member("companyId").empty();
  if (!valid) return fail("workspace_project_manifest_invalid");
  // Returns a copy, because `o` refers into the parsed document, which ends with this function.
  return std::optional<bj::object>(o);
}

// Stricter than the check in read_directory_manifest, which only asks that an id is not empty:
// text made of spaces alone is refused here, and the result is trimmed.
Result<std::string> required_manifest_text(const bj::object& manifest, std::string_view key) {
  const bj::value* v = manifest.if_contains(key);
  if (v == nullptr || !v->is_string()) return fail("workspace_project_manifest_invalid");
  const std::string_view text = trim(std::string_view(v->get_string()));
  if (text.empty()) return fail("workspace_project_manifest_invalid");
  return std::string(text);
}

// Passes only for a folder without a manifest. A valid manifest means the folder already belongs
// to a project and gives the conflict error, while a damaged one passes on its own error, so
// neither gets overwritten.
Status check_workspace_manifest_free(const fs::path& folder) {
  NUVRA_TRY_LET(std::optional<bj::object> manifest, read_directory_manifest(folder));
  if (manifest) return fail("workspace_project_manifest_conflict");
  return ok();
}

// Folders that already exist are not an error, so the function can be run again on a half-made
// tree. It stops at the first failure and leaves what it has made until then.
Status create_managed_project_folders(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("创建项目工作目录失败({}): {}", root.string(), ec.message());
  for (std::string_view folder : kDefaultWorkspaceFolders) {
    const fs::path path = root / folder;
    fs::create_directories(path, ec);
    if (ec) return fail("创建项目派生目录失败({}): {}", path.string(), ec.message());
  }
  for (std::string_view folder : {"staging", "live"}) {
    const fs::path path = root / "Artifacts" / folder;
    fs::create_directories(path, ec);
    if (ec) return fail("创建项目产物目录失败({}): {}", path.string(), ec.message());
  }
  return ok();
}

// Turns a failed removal into text for the user, and no error into no warning. The project is
// archived in both cases.
std::optional<std::string> workspace_delete_failure_warning(const std::error_code& error,
                                                            const fs::path& path) {
  if (!error) return std::nullopt;
  return fmt::format("删除项目工作目录失败（{}）：{}", path.string(), error.message());
}

// The result has three meanings for delete_project. An error stops the whole deletion, a text
// means that the project is archived without its folder being fully removed, and an empty optional
// means that the folder is gone.
Result<std::optional<std::string>> delete_project_workspace_dir(
    const std::optional<std::string>& root) {
  std::optional<std::string> text = trimmed_non_blank_owned(root);
  if (!text) return std::optional<std::string>("项目未配置工作目录，已仅从项目列表删除。");
  const fs::path path(*text);
  if (!path.is_absolute()) return fail("项目工作目录不是绝对路径，Nuvra 不会执行文件删除。");
  std::error_code ec;
  // Links are followed: a link whose target is gone is a missing folder.
  if (!fs::exists(fs::status(path, ec))) {
    return std::optional<std::string>("项目工作目录不存在，已仅从项目列表删除：" + *text);
  }
  // Resolves links first, so that the checks below and the removal all work on the real folder and
  // not on a link that leads to it.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("无法确认项目工作目录，已停止删除文件：{}", ec.message());
  if (!fs::is_directory(canonical, ec)) {
    return fail("项目工作目录不是文件夹，Nuvra 不会执行文件删除。");
  }
  // The root counts as one part of the path. "/home" has two parts and is refused, while
  // "/home/book" has three and goes on to the next check.
  if (std::distance(canonical.begin(), canonical.end()) <= 2) {
    return fail("项目工作目录路径过短，Nuvra 不会执行高风险删除。");
  }
  std::vector<fs::path> protected_folders = {canonical.root_path(), storage_plane::data_dir(),
                                             storage_plane::data_dir() / "workspace"};
  // HOME may be unset or empty, and then there is no home folder to add.
  if (const char* home = std::getenv("HOME"); home && *home) protected_folders.emplace_back(home);
  for (const fs::path& guarded : protected_folders) {
    // The folder itself, or one that holds it: removing either would take it away.
    const fs::path resolved = fs::canonical(guarded, ec);
    if (ec) continue;
    // Compares whole path parts, not characters, and stops at the end of the shorter path. With
    // the data folder at /srv/app/data, deleting /srv/app uses up its own path first and is
    // refused. Deleting /srv/app/data/workspace/book stops at "book", which is not its end, and is
    // allowed.
    auto [end, _] = std::mismatch(canonical.begin(), canonical.end(), resolved.begin(),
                                  resolved.end());
    if (end == canonical.end()) {
      return fail("项目工作目录指向受保护目录，Nuvra 不会删除：{}", canonical.string());
    }
  }
  // Some files may already be gone when this fails. The failure therefore becomes a warning, so
  // that the project is still archived and the user learns which folder is left.
  fs::remove_all(canonical, ec);
  return workspace_delete_failure_warning(ec, canonical);
}

// Takes the list by value so that the match can be moved out of it. A caller that still needs its
// list must pass a copy.
std::optional<Project> take_project_by_id(std::vector<Project> projects, std::string_view id) {
  for (Project& project : projects) {
    if (project.id == id) return std::move(project);
  }
  return std::nullopt;
}

std::optional<Project> take_project_by_trimmed_id(std::vector<Project> projects,
                                                  std::string_view id) {
  return take_project_by_id(std::move(projects), trim(id));
}

// A company of another tenant gives the error text for a company that does not exist, so the
// answer does not reveal that the id is in use.
Result<Company> get_tenant_company(CompanyRepository& repository, std::string_view company_id) {
  NUVRA_TRY_LET(Company company, get_active_company(repository.connection, company_id));
  if (company.tenant_id != repository.context.tenant_id) return fail("组织不存在");
  return company;
}

// Checks for a live row before the full read, so that a missing company, an archived one and one
// of another tenant all end in the same error text.
Result<Company> require_tenant_company(CompanyRepository& repository, std::string_view company_id) {
  NUVRA_TRY_LET(auto s, repository.connection.prepare(
                           "SELECT 1 FROM companies WHERE id = ?1 AND archived_at IS NULL"));
  NUVRA_TRY(s.bind_text(1, company_id));
  NUVRA_TRY_LET(storage::StepResult live, s.step());
  if (live != storage::StepResult::kRow) return fail("组织不存在");
  return get_tenant_company(repository, company_id);
}

// Returns the tenant's projects and, on the way, finishes manifest publications that were cut
// short. Recovery is a side effect: a project that cannot be repaired is logged and does not make
// the listing fail.
Result<std::vector<Project>> recover_project_manifests(
    const std::optional<ProjectListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  // Comes before the listing, so that the default company is in place when the projects are read.
  NUVRA_TRY(
      ensure_default_company(repository.connection, context.tenant_id, context.owner_user_id));
  NUVRA_TRY_LET(std::vector<Project> listed, list_projects(repository.connection, context.tenant_id,
                                                           query.value_or(ProjectListQuery{})));
  // Repair writes to the store and to the project folders, so in read-only mode the plain listing
  // is returned.
  if (storage::system_mode_is_read_only()) return listed;

  std::vector<std::string> repair;
  // A project can be found by both searches below, and this keeps it from being repaired twice.
  auto add = [&](const std::string& id) {
    if (std::find(repair.begin(), repair.end(), id) == repair.end()) repair.push_back(id);
  };
  // The first search covers only the projects that the query returned, and looks for a torn
  // manifest in the folder itself.
  for (const Project& project : listed) {
    if (project.workspace_mode == "managed" && project.workspace_root &&
        workspace_manifest_is_torn(fs::path(*project.workspace_root))) {
      add(project.id);
    }
  }
  // The second search covers the tenant's managed projects whether the query listed them or not,
  // and looks for recovery state left under the publication root.
  NUVRA_TRY_LET(std::vector<std::string> managed,
                list_managed_project_ids(repository.connection, context.tenant_id));
  for (const std::string& id : managed) {
    // A project that cannot be read here is skipped without an error; it is not a reason to hold
    // back the listing.
    auto project = get_active_project(repository.connection, id);
    if (project && project->workspace_root &&
        has_unfinished_recovery(project_manifest_publication_root(), id)) {
      add(id);
    }
  }
  // Gives the repairs a fixed order that does not depend on the query or on which search found a
  // project.
  std::sort(repair.begin(), repair.end());
  for (const std::string& id : repair) {
    Status checked = ensure_project_manifest_publication(repository.connection, context.tenant_id,
                                                         id, kPublishStartupRecovery);
    if (!checked) {
      log::log(log::Level::kDebug, kRecoveryLogTarget,
               "Project manifest recovery deferred for {}: {}", id, checked.error());
    }
  }
  return listed;
}

// Validates the input, then stores the row and registers its manifest publication in one
// transaction, and publishes the manifest after the commit. Errors before the commit are returned;
// what fails after it is only logged, because the project exists by then.
Result<Project> create_project(const OpcProjectCreateInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(Company company, get_tenant_company(repository, input.company_id));
  NUVRA_TRY_LET(std::string name, checked_project_name(input.name));
  NUVRA_TRY_LET(std::optional<std::string> owner,
                checked_owner_role(repository, input.owner_role_id, company.id));
  const std::string summary = trimmed_owned_string(input.summary).value_or("");
  const std::string mode = normalize_workspace_mode(input.workspace_mode);

  storage::Connection& connection = repository.connection;
  // Declared outside the block because the steps after the commit still need it.
  Project created;
  {
    // Two writers choosing a slug at once would both pass a check made outside the insert.
    NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(connection));
    // Read under the write lock taken above, so no other writer can add the chosen slug before
    // this row is inserted.
    NUVRA_TRY_LET(std::vector<std::string> slugs,
                  tenant_project_slugs(connection, context.tenant_id));
    const std::string slug = unique_project_slug(name, std::move(slugs));
    NUVRA_TRY_LET(std::optional<std::string> root,
                  parse_workspace_root_input(input.workspace_root));
    // The default folder is named after the slug, which is why the slug is chosen first. An
    // external project without a root stays without one.
    if (!root && mode == "managed") root = default_project_workspace_dir(slug).string();
    if (root) {
      // Comes before any folder or row is made, so that a folder belonging to another project is
      // refused untouched. Folders are made only in managed mode; an external one is left as the
      // user has it.
      NUVRA_TRY(check_workspace_manifest_free(fs::path(*root)));
      if (mode == "managed") NUVRA_TRY(create_managed_project_folders(fs::path(*root)));
    }
    NewProject row;
    row.tenant_id = context.tenant_id;
    row.company_id = company.id;
    row.owner_role_id = owner;
    row.workspace_root = root;
    row.workspace_mode = mode;
    row.icon_url = trimmed_non_blank_owned(input.icon_url);
    row.slug = slug;
    row.name = name;
    row.summary = summary;
    row.status = "active";
    row.created_by = row.updated_by = context.owner_user_id;
    // Calls the overload that takes a connection and a row, not this function again.
    NUVRA_TRY_ASSIGN(created, company::create_project(connection, row));
    if (created.workspace_root) {
      // Registered in the same transaction as the row, so a stored project with a root also has
      // its publication on record. That record is what a later recovery works from.
      NUVRA_TRY(register_manifest_publication(connection, created, std::nullopt, false));
    }
    NUVRA_TRY(tx.commit());
  }
  bind_external_project_root(connection, created);
  // The row is stored: a failed publication stays pending and the next listing finishes it,
  // so a retry of the create never makes a second project.
  if (Status published = finish_manifest_publication(connection, created.id); !published) {
    log::log(log::Level::kWarn, kServiceLogTarget,
             "Project manifest publication deferred for {}: {}", created.id, published.error());
  }
  return created;
}

// Replaces the editable details with the input. The slug is not among them, so renaming a project
// keeps its slug.
Result<Project> update_project_details(const OpcProjectUpdateInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(Project project, find_tenant_project(repository, input.id));
  NUVRA_TRY_LET(std::string name, checked_project_name(input.name));
  // Checked against the company of the stored project, so an update cannot bring in an owner from
  // another company.
  NUVRA_TRY_LET(std::optional<std::string> owner,
                checked_owner_role(repository, input.owner_role_id, project.company_id));
  // Derived from the input alone: when it names no mode the project becomes managed, whatever mode
  // is stored.
  const std::string mode = normalize_workspace_mode(input.workspace_mode);
  NUVRA_TRY_LET(std::optional<std::string> root, parse_workspace_root_input(input.workspace_root));
  // A managed project must have a folder. Without one in the input it keeps the stored root, and
  // only if that is blank too does it get the default for its slug. An external project is left
  // without a root.
  if (!root && mode == "managed") {
    root = project.workspace_root && !is_blank(*project.workspace_root)
               ? project.workspace_root
               : std::optional<std::string>(default_project_workspace_dir(project.slug).string());
  }
  ProjectUpdate update;
  update.id = project.id;
  update.owner_role_id = owner;
  update.workspace_root = root;
  update.workspace_mode = mode;
  update.icon_url = trimmed_non_blank_owned(input.icon_url);
  update.name = name;
  update.summary = trimmed_owned_string(input.summary).value_or("");
  update.updated_by = context.owner_user_id;
  NUVRA_TRY_LET(Project updated, company::update_project(repository.connection, update));
  // An audit failure is returned to the caller in place of the updated project.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "project.updated",
                .scope_kind = "project",
                .scope_id = updated.id,
                .company_id = updated.company_id,
                .project_id = updated.id,
                .details = bj::object{{"companyId", updated.company_id},
                                      {"ownerRoleId", text_or_null(updated.owner_role_id)},
                                      {"name", updated.name}}}));
  return updated;
}

Result<Project> change_project_status(std::string_view project_id, std::string_view status) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // An unknown status is refused before the project is looked up or changed.
  NUVRA_TRY(validate_governance_status(status));
  NUVRA_TRY_LET(Project project, find_tenant_project(repository, project_id));
  NUVRA_TRY_LET(Project updated, set_project_status(repository.connection, project.id, status,
                                                    repository.context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "project.status_changed",
       .scope_kind = "project",
       .scope_id = updated.id,
       .company_id = updated.company_id,
       .project_id = updated.id,
       .details = bj::object{{"projectId", updated.id}, {"status", updated.status}}}));
  return updated;
}

// Removes the folder first, if asked to, and archives the project after that. In this order a
// refused folder deletion leaves the project in the list, where the user can still see it and try
// again.
Result<ProjectDeleteResult> delete_project(std::string_view project_id, bool delete_files,
                                           std::string_view confirmation) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(Project project, find_tenant_project(repository, project_id));
  // Recognised by its slug, so the rule also holds after the project has been renamed.
  if (project.slug == kDefaultWorkspaceSlug) {
    return fail("Default Workspace 是系统承接项目，不能删除。");
  }
  // Only the outer spaces of the confirmation are ignored; letter case and inner spaces must
  // match. For "Book", " Book " passes and "book" fails.
  if (trim(confirmation) != project.name) return fail("请完整输入项目名称后再删除。");
  std::optional<std::string> warning;
  bool deleted_files = false;
  if (delete_files) {
    // An error returns from here, before the project is archived. A warning is kept and the
    // deletion goes on.
    NUVRA_TRY_ASSIGN(warning, delete_project_workspace_dir(project.workspace_root));
    // Any warning counts as not deleted, also when the folder was already missing or none was
    // configured.
    deleted_files = !warning;
  }
  NUVRA_TRY(archive_project(repository.connection, project.id, repository.context.owner_user_id));
  ProjectDeleteResult result{.project_id = project.id,
                             .archived = true,
                             .deleted_files = deleted_files,
                             .workspace_root = project.workspace_root,
                             .warning = warning};
  // Records what was asked for and what happened as two values: deleteFiles true with deletedFiles
  // false means that the folder was not fully removed, and the warning says why.
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "project.deleted",
       .scope_kind = "project",
       .scope_id = project.id,
       .company_id = project.company_id,
       .project_id = project.id,
       .details = bj::object{{"companyId", project.company_id},
                             {"projectName", project.name},
                             {"deleteFiles", delete_files},
                             {"deletedFiles", deleted_files},
                             {"workspaceRoot", text_or_null(project.workspace_root)},
                             {"warning", text_or_null(warning)}}}));
  return result;
}

}  // namespace nuvra::domain::company
