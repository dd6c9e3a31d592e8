// The company calls that open their own app.db connection.
#include "domain/company/company_service.h"

#include "domain/company/companies_projects.h"
#include "domain/company/default_company.h"
#include "domain/company/local_tenant.h"
#include "domain/company/writable_project.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::domain::company {

// Each call opens app.db for itself and hands its arguments to the store overload that takes a
// connection first; that extra argument is what keeps the inner call from being a call to itself.
// If opening fails, its error is returned and the store is not reached. The connection is local to
// the call, so no transaction can span two of these functions; work that must succeed or fail as a
// whole belongs on the store overloads with one shared connection. Two calls go further:
// check_writable_project tests the request before opening, and resolve_request_project_id chains
// other calls here.
Result<Company> get_active_company(std::string_view company_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return get_active_company(connection, company_id);
}

Result<std::vector<Company>> list_active_companies(std::string_view tenant_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return list_active_companies(connection, tenant_id);
}

// The companies table keeps tenant and slug unique, archived rows included, so the slug of an
// archived company is still taken within its tenant.
Result<Company> create_company(const NewCompany& input) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return create_company(connection, input);
}

Result<Project> get_active_project(std::string_view project_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return get_active_project(connection, project_id);
}

// The projects table keeps a slug unique within its company only among rows that are not archived,
// so unlike a company slug it can be used again after archiving.
Result<Project> create_project(const NewProject& input) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return create_project(connection, input);
}

Result<Project> update_project(const ProjectUpdate& update) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return update_project(connection, update);
}

Result<Project> archive_project(std::string_view project_id, std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return archive_project(connection, project_id, acting_user_id);
}

// All three arguments are string views, so swapped ones still compile; the order is project, new
// status, acting user.
Result<Project> set_project_status(std::string_view project_id, std::string_view status,
                                   std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return set_project_status(connection, project_id, status, acting_user_id);
}

// Answers with a Status and not the changed Project, so a caller that needs the updated record has
// to read it again.
Status update_project_icon(std::string_view project_id, std::string_view icon_url,
                           std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return update_project_icon(connection, project_id, icon_url, acting_user_id);
}

Result<std::vector<std::string>> list_managed_project_ids(std::string_view tenant_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return list_managed_project_ids(connection, tenant_id);
}

Result<Project> resolve_project_for_root(const NewProject& input) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return resolve_project_for_root(connection, input);
}

// Returns a list because the schema puts no unique constraint on workspace_root: several projects
// can name the same folder. The root is passed on as given, and this layer does nothing to make it
// canonical.
Result<std::vector<Project>> list_project_root_owners(std::string_view tenant_id,
                                                      std::string_view canonical_root) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return list_project_root_owners(connection, tenant_id, canonical_root);
}

Status ensure_project_manifest_publication(std::string_view tenant_id, std::string_view project_id,
                                           ManifestPublicationReason reason) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return ensure_project_manifest_publication(connection, tenant_id, project_id, reason);
}

Result<CompanyRole> get_company_role(std::string_view role_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return get_company_role(connection, role_id);
}

Result<std::vector<CompanyRole>> list_company_roles(std::string_view tenant_id,
                                                    const CompanyRoleListQuery& query) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return list_company_roles(connection, tenant_id, query);
}

// The schema's unique rule on company and slug counts archived roles too, so an archived role
// still holds its slug.
Result<CompanyRole> create_company_role(const NewCompanyRole& input) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return create_company_role(connection, input);
}

Result<CompanyRole> set_company_role_status(std::string_view role_id, std::string_view status,
                                            std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return set_company_role_status(connection, role_id, status, acting_user_id);
}

// Seven string views in a row, which the compiler cannot tell apart: a summary passed in the place
// of the mission would be accepted. Keep the order the same here, in the header and in the store
// call. There is no optional among them, so this signature has no way to say that a field is to be
// left as it is.
Result<CompanyRole> update_company_role_content(std::string_view role_id, std::string_view title,
                                                std::string_view summary,
                                                std::string_view mission_md,
                                                std::string_view operating_rules_md,
                                                std::string_view success_metrics_md,
                                                std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return update_company_role_content(connection, role_id, title, summary, mission_md,
                                     operating_rules_md, success_metrics_md, acting_user_id);
}

// The optional is handed on untouched, so no value and an empty string stay different things for
// the store. In the schema role_template_id may be NULL, but a value must name a row of
// role_templates when foreign keys are enforced.
Result<CompanyRole> set_company_role_template(std::string_view role_id,
                                              const std::optional<std::string>& role_template_id,
                                              std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return set_company_role_template(connection, role_id, role_template_id, acting_user_id);
}

// Unlike the template link, reports_to_role_id has no foreign key in the schema, so the database
// does not refuse an id that names no role; only code can check it.
Result<CompanyRole> set_company_role_reporting(std::string_view role_id,
                                               const std::optional<std::string>& reports_to_role_id,
                                               std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return set_company_role_reporting(connection, role_id, reports_to_role_id, acting_user_id);
}

Result<Company> ensure_default_company(std::string_view tenant_id,
                                       std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return ensure_default_company(connection, tenant_id, acting_user_id);
}

// Needs a company id from the caller, whereas ensure_default_company_project takes only the tenant
// and the acting user.
Result<Project> ensure_default_project(std::string_view tenant_id, std::string_view company_id,
                                       std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return ensure_default_project(connection, tenant_id, company_id, acting_user_id);
}

Result<Project> ensure_default_company_project(std::string_view tenant_id,
                                               std::string_view acting_user_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return ensure_default_company_project(connection, tenant_id, acting_user_id);
}

// Two layers to check: an error means the lookup failed, while a successful result holding an
// empty optional means no default company was found. Use ensure_default_company when one must
// exist afterwards.
Result<std::optional<Company>> find_default_company(std::string_view tenant_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return find_default_company(connection, tenant_id);
}

Status finish_manifest_publication(std::string_view project_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return finish_manifest_publication(connection, project_id);
}

Result<std::vector<Project>> list_projects(std::string_view tenant_id,
                                           const ProjectListQuery& query) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return list_projects(connection, tenant_id, query);
}

// Takes no tenant, unlike list_projects, so a caller cannot narrow the result to one tenant
// through this call.
Result<ProjectManifestHealth> list_project_manifest_health() {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return list_project_manifest_health(connection);
}

Result<std::filesystem::path> check_writable_project(std::string_view project_id) {
  // Refused requests open (and so create) nothing.
  NUVRA_TRY(check_scene_write_request(project_id));
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return check_writable_project(connection, project_id);
}

// The one plain forwarding call here whose store function has another name. The work is done by
// ensure_local_tenant, so despite the word resolve it can create the tenant and its owner when
// they are missing.
Result<LocalTenantContext> resolve_local_tenant_context() {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return ensure_local_tenant(connection);
}

Result<std::string> resolve_request_project_id(std::optional<std::string_view> project_id) {
  // A given id is answered without opening app.db: "  p1 " becomes "p1" even if no such project
  // exists, and the caller finds that out on first use. A blank value such as "   " counts as not
  // given and goes on to the default project.
  if (project_id && !is_blank(*project_id)) return std::string(trim(*project_id));
  // The tenant comes first because its two ids are the input of the next call. Each call opens its
  // own connection, so if the second one fails, a tenant just created by the first remains, and a
  // later request carries on from there.
  NUVRA_TRY_LET(LocalTenantContext tenant, resolve_local_tenant_context());
  NUVRA_TRY_LET(Project project,
                ensure_default_company_project(tenant.tenant_id, tenant.owner_user_id));
  return project.id;
}

}  // namespace nuvra::domain::company
