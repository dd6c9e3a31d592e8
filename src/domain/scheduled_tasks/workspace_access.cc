// Workspace access and task projects over the company stores.
#include "domain/scheduled_tasks/workspace_access.h"

#include "domain/company/default_company.h"
#include "domain/company/local_tenant.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::domain::scheduled_tasks {

// Blank ids count as absent for both parameters. A given project id is returned before the
// database is opened, so it is not looked up here.
Result<std::string> resolve_task_project(const std::optional<std::string>& project_id,
                                         const std::optional<std::string>& company_id) {
  if (project_id && !is_blank(*project_id)) return std::string(trim(*project_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext local, company::ensure_local_tenant(c));
  std::string company;
  // A given company id is used as trimmed text. Without one, the local tenant and owner fetched
  // above identify the default company, so that step has to come first.
  if (company_id && !is_blank(*company_id)) {
    company = std::string(trim(*company_id));
  } else {
    NUVRA_TRY_LET(company::Company made,
                  company::ensure_default_company(c, local.tenant_id, local.owner_user_id));
    company = made.id;
  }
  NUVRA_TRY_LET(company::Project project,
                company::ensure_default_project(c, local.tenant_id, company, local.owner_user_id));
  return project.id;
}

}  // namespace nuvra::domain::scheduled_tasks
