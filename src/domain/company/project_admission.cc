// Folder admission and manifest recovery of projects.
#include "domain/company/project_admission.h"

#include <filesystem>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/project_manifest.h"
#include "domain/company/project_service.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The checked folder, or the outcome that ends the operation.
struct CheckedFolder {
  // Empty whenever outcome is set, so a caller has to test outcome before using it.
  fs::path canonical;
  std::optional<ProjectDirectoryAdmission> outcome;
};

// Ordinary folder problems come back as a successful Result whose outcome holds the status; a
// failed Result is left for a folder that passed the checks and still could not be resolved.
// Admission and recovery both start here, which keeps their folder statuses the same.
Result<CheckedFolder> check_folder(std::string_view directory_path) {
  const fs::path path{std::string(trim(directory_path))};
  auto ends = [](std::string status) {
    return CheckedFolder{{}, ProjectDirectoryAdmission{.status = std::move(status)}};
  };
  // A relative path would depend on the working directory of the process, so it ends here before
  // the file system is asked anything.
  if (!path.is_absolute()) return ends("workspace_directory_not_absolute");
  std::error_code ec;
  // The error_code overload reports failures without throwing, and status follows symbolic links,
  // so a link to a directory passes as a directory. A path that cannot be examined gets the same
  // status as one that does not exist.
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return ends("workspace_directory_missing");
  if (!fs::is_directory(status)) return ends("workspace_directory_not_directory");
  // Resolving links and dot segments gives one spelling per folder. The canonical text is what the
  // owner lookup and the stored workspace root use, so /a/../b and /b reach the same owner.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("workspace_directory_unavailable");
  return CheckedFolder{std::move(canonical), std::nullopt};
}

// Builds a result for a folder that passed check_folder. The manifest path is only composed from
// the root, so its presence does not mean that the file exists.
ProjectDirectoryAdmission outcome(std::string status, const fs::path& canonical,
                                  std::optional<Project> project = std::nullopt) {
  ProjectDirectoryAdmission result;
  result.status = std::move(status);
  // The id is copied first because the next line moves the project away.
  if (project) result.project_id = project->id;
  result.project = std::move(project);
  result.canonical_root = canonical.string();
  result.manifest_path = (canonical / kManifestFileName).string();
  return result;
}

// Archived, not active or of another company than the one asked for.
std::optional<std::string> owner_refusal(const Project& project,
                                         const std::optional<std::string>& company_id) {
  // Either mark of archiving is enough. This goes before the general status test, otherwise a
  // project with status "archived" would be reported as unavailable.
  if (project.archived_at || project.status == "archived") return "workspace_project_archived";
  if (project.status != "active") return "workspace_project_unavailable";
  // Without a requested company, the owner's own company is accepted whatever it is.
  if (company_id && *company_id != project.company_id) return "workspace_project_company_conflict";
  return std::nullopt;
}

// A missing member and one that is not a string both read as empty text, so in the manifest
// comparison they simply fail to match an owner's id.
std::string text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Repeats the stored values of the existing owner, so that a folder already registered goes
// through the same resolve call as a new one. Only the root is taken from the canonical path and
// not from the row.
NewProject registration_of(const Project& owner, const fs::path& canonical) {
  NewProject row;
  row.tenant_id = owner.tenant_id;
  row.company_id = owner.company_id;
  row.owner_role_id = owner.owner_role_id;
  row.workspace_root = canonical.string();
  row.workspace_mode = owner.workspace_mode;
  row.icon_url = owner.icon_url;
  row.slug = owner.slug;
  row.name = owner.name;
  row.summary = owner.summary;
  row.status = owner.status;
  row.created_by = owner.created_by;
  row.updated_by = owner.updated_by;
  return row;
}

// Supplies the slugs that a new project's slug must differ from, taken from one listing with a
// limit of 500 projects.
Result<std::vector<std::string>> recent_project_slugs(CompanyRepository& repository) {
  ProjectListQuery query;
  query.limit = 500;
  NUVRA_TRY_LET(std::vector<Project> projects,
                list_projects(repository.connection, repository.context.tenant_id, query));
  std::vector<std::string> slugs;
  for (Project& p : projects) slugs.push_back(std::move(p.slug));
  return slugs;
}

}  // namespace

// Compares three sources before writing: the folder, its manifest and the projects registered for
// its root. One owner leads to a request copied from it, no owner to a request for a new project
// in a chosen company. Both then pass through resolve, a second owner check, manifest publication
// and binding, in that order.
Result<ProjectDirectoryAdmission> admit_project_directory(
    const ProjectDirectoryAdmissionInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(CheckedFolder folder, check_folder(input.directory_path));
  if (folder.outcome) return std::move(*folder.outcome);
  const fs::path& canonical = folder.canonical;

  // The result has three states: failed, read but no manifest, and a manifest object. A failure is
  // held back until the owners are counted, so duplicate owners are reported even when the
  // manifest is unreadable.
  auto manifest = read_directory_manifest(canonical);
  NUVRA_TRY_LET(
      std::vector<Project> owners,
      list_project_root_owners(repository.connection, context.tenant_id, canonical.string()));
  if (owners.size() > 1) {
    ProjectDirectoryAdmission duplicate = outcome("workspace_project_duplicate_owners", canonical);
    // This outcome keeps the canonical root but names no manifest path.
    duplicate.manifest_path.reset();
    return duplicate;
  }
  if (!manifest) return outcome("workspace_project_manifest_invalid", canonical);
  // A manifest must be backed by exactly one owner with the same project and company ids. A valid
  // manifest in a folder without an owner is therefore a conflict here, and recovery is the
  // operation that accepts it. The size test has to stay first because it guards owners[0].
  if (*manifest && (owners.size() != 1 || text_of(**manifest, "projectId") != owners[0].id ||
                    text_of(**manifest, "companyId") != owners[0].company_id)) {
    return outcome("workspace_project_manifest_conflict", canonical,
                   owners.empty() ? std::nullopt : std::optional<Project>(owners[0]));
  }
  const std::optional<std::string> company_id = trimmed_non_blank_owned(input.company_id);

  NewProject request;
  if (owners.size() == 1) {
    // Refusing here keeps an archived, inactive or foreign project from reaching the resolve and
    // publication steps.
    if (auto refused = owner_refusal(owners[0], company_id)) {
      return outcome(*refused, canonical, owners[0]);
    }
    request = registration_of(owners[0], canonical);
  } else {
    NUVRA_TRY_LET(std::vector<Company> companies,
                  list_active_companies(repository.connection, context.tenant_id));
    std::vector<Company> writable;
    for (Company& c : companies) {
      // A company in another status, such as "paused", can neither be chosen by id nor count as
      // one of the choices.
      if (!c.archived_at && c.status == "active") writable.push_back(std::move(c));
    }
    std::optional<Company> chosen;
    // A requested id must match a writable company, with no fallback to another. Without an id,
    // zero companies is unavailable, two or more return the list for the caller to choose from,
    // and exactly one is taken without asking.
    if (company_id) {
      for (Company& c : writable) {
        if (c.id == *company_id) chosen = c;
      }
      if (!chosen) return outcome("project_company_unavailable", canonical);
    } else if (writable.empty()) {
      return outcome("project_company_unavailable", canonical);
    } else if (writable.size() > 1) {
      ProjectDirectoryAdmission required = outcome("project_company_required", canonical);
      required.company_options = std::move(writable);
      return required;
    } else {
      chosen = std::move(writable.front());
    }
    std::string name(trim(canonical.filename().string()));
    // The root directory "/" has no file name, so a project there is called "Project".
    if (name.empty()) name = "Project";
    NUVRA_TRY_LET(std::vector<std::string> slugs, recent_project_slugs(repository));
    request.tenant_id = context.tenant_id;
    request.company_id = chosen->id;
    request.workspace_root = canonical.string();
    request.workspace_mode = "external";
    request.slug = unique_project_slug(name, std::move(slugs));
    request.name = name;
    request.status = "active";
    request.created_by = request.updated_by = context.owner_user_id;
  }

  // Duplicate owners can also surface at this step, after the count above. That error is
  // recognised by its exact text and becomes a status, while other errors fail the operation.
  auto registered = resolve_project_for_root(repository.connection, request);
  if (!registered) {
    if (registered.error().text() == "workspace_project_duplicate_owners") {
      return outcome("workspace_project_duplicate_owners", canonical);
    }
    return fail(registered.error());
  }
  // The returned row is checked again because a new folder has had no owner check so far.
  if (auto refused = owner_refusal(*registered, company_id)) {
    return outcome(*refused, canonical, *registered);
  }
  Status published = ensure_project_manifest_publication(repository.connection, context.tenant_id,
                                                         registered->id, kPublishOrdinary);
  // The project is already resolved at this point, so a failed publication is reported as a status
  // with the project attached. Recovery returns the same failure as an error.
  if (!published) return outcome(published.error().text(), canonical, *registered);
  // Reached only after publication succeeded.
  bind_external_project_root(repository.connection, *registered);
  return outcome("project_ready", canonical, *registered);
}

// Registers a project under the id its manifest carries. The manifest's root, tenant and company,
// the folder's owners and the id are checked first, and the row is written only when all of them
// agree.
Result<ProjectDirectoryAdmission> recover_project_from_manifest(
    const ProjectManifestRecoveryInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const LocalTenantContext& context = repository.context;
  NUVRA_TRY_LET(CheckedFolder folder, check_folder(input.directory_path));
  if (folder.outcome) return std::move(*folder.outcome);
  const fs::path& canonical = folder.canonical;

  auto read = read_directory_manifest(canonical);
  // Here an absent manifest is as invalid as an unreadable one, whereas admission accepts a folder
  // without a manifest.
  if (!read || !*read) return outcome("workspace_project_manifest_invalid", canonical);
  const bj::object& manifest = **read;
  // The first member that is missing or blank stops the reading.
  auto project_text = required_manifest_text(manifest, "projectId");
  // Each step passes on the first failure, so testing company_text alone covers all three and the
  // values can be dereferenced afterwards.
  auto tenant_text = project_text ? required_manifest_text(manifest, "tenantId") : project_text;
  auto company_text = tenant_text ? required_manifest_text(manifest, "companyId") : tenant_text;
  if (!company_text) return outcome("workspace_project_manifest_invalid", canonical);
  const std::string project_id = std::move(*project_text);
  const std::string company_id = std::move(*company_text);
  // A missing or null root is accepted. A given one is resolved before comparing, so another
  // spelling of this folder matches, while a manifest copied unchanged from another folder is a
  // conflict, as is a root that cannot be resolved.
  if (const bj::value* root = manifest.if_contains("workspaceRoot"); root && !root->is_null()) {
    if (!root->is_string()) return outcome("workspace_project_manifest_invalid", canonical);
    std::error_code ec;
    const fs::path named = fs::canonical(fs::path(std::string(root->get_string())), ec);
    if (ec || named != canonical)
      return outcome("workspace_project_manifest_root_conflict", canonical);
  }
  if (*tenant_text != context.tenant_id) {
    return outcome("workspace_project_manifest_tenant_conflict", canonical);
  }
  auto company = get_active_company(repository.connection, company_id);
  // A failed lookup, a company of another tenant and an inactive one share a single status.
  if (!company || company->tenant_id != context.tenant_id || company->status != "active") {
    return outcome("workspace_project_manifest_company_unavailable", canonical);
  }
  NUVRA_TRY_LET(
      std::vector<Project> owners,
      list_project_root_owners(repository.connection, context.tenant_id, canonical.string()));
  if (owners.size() > 1) return outcome("workspace_project_duplicate_owners", canonical);
  // Shared by both successful endings; a failed publication returns before the binding.
  auto publish = [&](const Project& project) -> Status {
    NUVRA_TRY(ensure_project_manifest_publication(repository.connection, context.tenant_id,
                                                  project.id, kPublishOrdinary));
    bind_external_project_root(repository.connection, project);
    return ok();
  };
  // With a matching owner no row is added, only publication and binding run again, so recovery can
  // be repeated.
  if (owners.size() == 1) {
    if (owners[0].id != project_id || owners[0].company_id != company_id) {
      return outcome("workspace_project_manifest_conflict", canonical, owners[0]);
    }
    NUVRA_TRY(publish(owners[0]));
    return outcome("project_already_registered", canonical, owners[0]);
  }
  // This folder has no owner, so an active project with this id is registered elsewhere.
  if (get_active_project(repository.connection, project_id)) {
    return outcome("workspace_project_manifest_project_id_conflict", canonical);
  }
  // Read only now, so an already registered project is not refused over its manifest's slug or
  // name.
  auto slug = required_manifest_text(manifest, "slug");
  auto name = slug ? required_manifest_text(manifest, "name") : slug;
  if (!name) return outcome("workspace_project_manifest_invalid", canonical);
  NewProject row;
  row.tenant_id = context.tenant_id;
  row.company_id = company_id;
  row.workspace_root = canonical.string();
  const std::string mode = text_of(manifest, "workspace_mode");
  row.workspace_mode = mode.empty() ? "managed" : mode;
  row.slug = std::move(*slug);
  row.name = std::move(*name);
  row.status = "active";
  row.created_by = row.updated_by = context.owner_user_id;
  auto recovered = recover_project_registration(repository.connection, row, project_id);
  if (!recovered) {
    // An id held by a row that the lookup above did not return is caught by the database instead.
    // SQLite names the table and column in its message, which separates this case from other
    // constraint failures.
    if (recovered.error().text().find("UNIQUE constraint failed: projects.id") !=
        std::string::npos) {
      return outcome("workspace_project_manifest_project_id_conflict", canonical);
    }
    return fail(recovered.error());
  }
  NUVRA_TRY(publish(*recovered));
  return outcome("project_recovered", canonical, *recovered);
}

}  // namespace nuvra::domain::company
