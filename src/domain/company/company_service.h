// The company repository's edge for callers that hold no connection: each call opens app.db
// and runs the store function of the same name on it. The stores themselves take the caller's
// storage::Connection (see their headers for what each does and answers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/company_roles.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::company {

Result<Company> get_active_company(std::string_view company_id);
Result<std::vector<Company>> list_active_companies(std::string_view tenant_id);
Result<Company> create_company(const NewCompany& input);
Result<Project> get_active_project(std::string_view project_id);
Result<Project> create_project(const NewProject& input);
Result<Project> update_project(const ProjectUpdate& update);
Result<Project> archive_project(std::string_view project_id, std::string_view acting_user_id);
Result<Project> set_project_status(std::string_view project_id, std::string_view status,
                                   std::string_view acting_user_id);
Status update_project_icon(std::string_view project_id, std::string_view icon_url,
                           std::string_view acting_user_id);
Result<std::vector<std::string>> list_managed_project_ids(std::string_view tenant_id);
Result<Project> resolve_project_for_root(const NewProject& input);
Result<std::vector<Project>> list_project_root_owners(std::string_view tenant_id,
                                                      std::string_view canonical_root);
Status ensure_project_manifest_publication(std::string_view tenant_id, std::string_view project_id,
                                           ManifestPublicationReason reason);
Result<CompanyRole> get_company_role(std::string_view role_id);
Result<std::vector<CompanyRole>> list_company_roles(std::string_view tenant_id,
                                                    const CompanyRoleListQuery& query);
Result<CompanyRole> create_company_role(const NewCompanyRole& input);
Result<CompanyRole> set_company_role_status(std::string_view role_id, std::string_view status,
                                            std::string_view acting_user_id);
Result<CompanyRole> update_company_role_content(std::string_view role_id, std::string_view title,
                                                std::string_view summary,
                                                std::string_view mission_md,
                                                std::string_view operating_rules_md,
                                                std::string_view success_metrics_md,
                                                std::string_view acting_user_id);
Result<CompanyRole> set_company_role_template(std::string_view role_id,
                                              const std::optional<std::string>& role_template_id,
                                              std::string_view acting_user_id);
Result<CompanyRole> set_company_role_reporting(std::string_view role_id,
                                               const std::optional<std::string>& reports_to_role_id,
                                               std::string_view acting_user_id);
Result<Company> ensure_default_company(std::string_view tenant_id, std::string_view acting_user_id);
Result<Project> ensure_default_project(std::string_view tenant_id, std::string_view company_id,
                                       std::string_view acting_user_id);
Result<Project> ensure_default_company_project(std::string_view tenant_id,
                                               std::string_view acting_user_id);
Result<std::optional<Company>> find_default_company(std::string_view tenant_id);
Status finish_manifest_publication(std::string_view project_id);
Result<std::vector<Project>> list_projects(std::string_view tenant_id,
                                           const ProjectListQuery& query);
Result<ProjectManifestHealth> list_project_manifest_health();
// check_scene_write_request first, so a refused request opens (and creates) nothing.
Result<std::filesystem::path> check_writable_project(std::string_view project_id);
// ensure_local_tenant on its own connection; errors are passed on unchanged.
Result<LocalTenantContext> resolve_local_tenant_context();
// The trimmed id when one is given (it is not looked up); else the local workspace's default
// project, created with its company, tenant and owner when missing. Also named
// resolve_project_or_default (chat run admission).
Result<std::string> resolve_request_project_id(std::optional<std::string_view> project_id);

}  // namespace nuvra::domain::company
