/*
 * Collects a company's roles and the work around them with four list calls, one after another on
 * the caller's connection. No transaction is opened here, so a caller that needs the four lists to
 * agree under concurrent writes must hold one.
 */
#include "domain/company/role_work.h"

#include "domain/company/company_roles.h"

namespace nuvra::domain::company {

Result<CompanyRoleWork> load_company_role_work(storage::Connection& c, std::string_view tenant,
                                               std::string_view company_id,
                                               const std::optional<std::string>& project_id) {
  const std::optional<std::string> company{std::string(company_id)};
  CompanyRoleWork work;
  // Roles are asked for without the project, so a project narrows the other three lists but never
  // this one.
  NUVRA_TRY_ASSIGN(work.roles, list_company_roles(c, tenant, {.company_id = company, .limit = 200}));
  NUVRA_TRY_ASSIGN(work.goals, list_goals(c, tenant, {.company_id = company,
                                                      .project_id = project_id,
                                                      .limit = 500}));
  NUVRA_TRY_ASSIGN(work.bindings,
                   list_workflow_bindings(
                       c, tenant, {.company_id = company, .project_id = project_id, .limit = 500}));
  NUVRA_TRY_ASSIGN(work.assignments,
                   list_agent_assignments(
                       c, tenant, {.company_id = company, .project_id = project_id, .limit = 500}));
  return work;
}

}  // namespace nuvra::domain::company
