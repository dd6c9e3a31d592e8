// The company project operations: the listing with its manifest recovery pass, creation,
// detail and status changes and deletion with the workspace folder, plus the rules they share
// (workspace mode and root input, project slugs, the manifest a new root must not hold, the
// managed folders and the protected folders a deletion refuses).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct OpcProjectCreateInput {
  std::string company_id;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> workspace_root;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> icon_url;
  std::string name;
  std::optional<std::string> summary;
};
NUVRA_RECORD(OpcProjectCreateInput, "OpcProjectCreateInput", field("companyId", &T::company_id),
             field("ownerRoleId", &T::owner_role_id), field("workspaceRoot", &T::workspace_root),
             field("workspaceMode", &T::workspace_mode), field("iconUrl", &T::icon_url),
             field("name", &T::name), field("summary", &T::summary))

struct OpcProjectUpdateInput {
  std::string id;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> workspace_root;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> icon_url;
  std::string name;
  std::optional<std::string> summary;
};
NUVRA_RECORD(OpcProjectUpdateInput, "OpcProjectUpdateInput", field("id", &T::id),
             field("ownerRoleId", &T::owner_role_id), field("workspaceRoot", &T::workspace_root),
             field("workspaceMode", &T::workspace_mode), field("iconUrl", &T::icon_url),
             field("name", &T::name), field("summary", &T::summary))

struct OpcProjectDeleteInput {
  std::string id;
  bool delete_files = false;
  std::string confirmation;
};
NUVRA_RECORD(OpcProjectDeleteInput, "OpcProjectDeleteInput", field("id", &T::id),
             field("deleteFiles", &T::delete_files), field("confirmation", &T::confirmation))

struct ProjectDeleteResult {
  std::string project_id;
  bool archived = true;
  bool deleted_files = false;
  std::optional<std::string> workspace_root;
  std::optional<std::string> warning;
  friend bool operator==(const ProjectDeleteResult&, const ProjectDeleteResult&) = default;
};
NUVRA_RECORD(ProjectDeleteResult, "ProjectDeleteResult", field("projectId", &T::project_id),
             field("archived", &T::archived), field("deletedFiles", &T::deleted_files),
             field("workspaceRoot", &T::workspace_root), field("warning", &T::warning))

inline constexpr std::string_view kProjectNameRule = "项目名称需为 1-80 字";
inline constexpr std::string_view kDefaultWorkspaceSlug = "default-workspace";

// An external project's root as a run workspace binding; a failure is only logged.
void bind_external_project_root(storage::Connection& connection, const Project& project);
// "external" when the trimmed text is exactly that, else "managed".
std::string normalize_workspace_mode(const std::optional<std::string>& mode);
// Trimmed; blank is none; relative or over 2,000 characters refused.
Result<std::optional<std::string>> parse_workspace_root_input(
    const std::optional<std::string>& root);
// The name's slug ("project" when it has none), numbered past the slugs in use.
std::string unique_project_slug(std::string_view name, std::vector<std::string> taken);
// The same rule for a role among the company's role slugs, "company-role" when it has none.
std::string unique_role_slug(std::string_view title, std::vector<std::string> taken);
// "project.nuvra.json" of the folder as an object with schemaVersion 1, product "Nuvra", kind
// "project" and non-empty projectId and companyId texts; none when absent;
// "workspace_project_manifest_invalid" when unreadable or anything else.
Result<std::optional<boost::json::object>> read_directory_manifest(
    const std::filesystem::path& folder);
// A manifest member as trimmed text; "workspace_project_manifest_invalid" when it is missing,
// not a string or blank.
Result<std::string> required_manifest_text(const boost::json::object& manifest,
                                           std::string_view key);
// No manifest passes; a readable one is "workspace_project_manifest_conflict", anything else
// "workspace_project_manifest_invalid".
Status check_workspace_manifest_free(const std::filesystem::path& folder);
// The root, its six folders and Artifacts/staging and Artifacts/live.
Status create_managed_project_folders(const std::filesystem::path& root);
// A warning, none (removed) or an error; the protected folders are refused before any removal.
Result<std::optional<std::string>> delete_project_workspace_dir(
    const std::optional<std::string>& root);
std::optional<std::string> workspace_delete_failure_warning(const std::error_code& error,
                                                            const std::filesystem::path& path);

std::optional<Project> take_project_by_id(std::vector<Project> projects, std::string_view id);
std::optional<Project> take_project_by_trimmed_id(std::vector<Project> projects,
                                                  std::string_view id);

// The company of the id when it is live and the context tenant's ("组织不存在" otherwise).
Result<Company> get_tenant_company(CompanyRepository& repository, std::string_view company_id);
// As above, but a company that is missing or archived is "组织不存在" too, not the store's text.
Result<Company> require_tenant_company(CompanyRepository& repository, std::string_view company_id);

// The tenant's projects (default company and project ensured first), then a recovery pass
// over torn manifests and unfinished journals unless read-only; the list is read before it.
Result<std::vector<Project>> recover_project_manifests(
    const std::optional<ProjectListQuery>& query);
// The slug is chosen and the row inserted in one BEGIN IMMEDIATE transaction with its pending
// publication; a publication that fails afterwards stays pending for the next listing.
Result<Project> create_project(const OpcProjectCreateInput& input);
Result<Project> update_project_details(const OpcProjectUpdateInput& input);
Result<Project> change_project_status(std::string_view project_id, std::string_view status);
Result<ProjectDeleteResult> delete_project(std::string_view project_id, bool delete_files,
                                           std::string_view confirmation);

}  // namespace nuvra::domain::company
