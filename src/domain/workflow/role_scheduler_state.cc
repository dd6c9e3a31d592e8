/*
 * Turns stored workflow runs into the rows the company role scheduler works on and computes
 * scheduler states from them, for one role or for a whole company. Both paths open a company
 * repository, check the company, load the scheduler lists, append the runs to those lists and then
 * compute, so the runs must be in place before the first computation. An error at one of these
 * steps ends the call and is returned instead of a partial result.
 */
#include "domain/workflow/role_scheduler_state.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "domain/company/company_roles.h"
#include "domain/company/governance_changes.h"
#include "domain/company/project_service.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {

// Works in two steps: the query fixes which runs are wanted and their order, then the loader
// fetches the full records by id in that same order.
Result<std::vector<WorkflowRun>> list_workflow_execution_runs(
    storage::Connection& c, const std::optional<std::string>& project_id) {
  // Parameter ?1 is used twice but bound once. With null the first test holds for every row and
  // all projects are listed; with "p1" just the rows of p1 pass.
  NUVRA_TRY_LET(auto st, c.prepare("SELECT id FROM execution_runs WHERE kind = 'workflow' AND "
                                   "(?1 IS NULL OR project_id = ?1) "
                                   "ORDER BY started_at DESC, created_at DESC"));
  NUVRA_TRY(storage::bind_optional_text(st, 1, project_id));
  NUVRA_TRY_LET(std::vector<std::string> ids,
                storage::collect_rows(
                    st,
                    [](storage::Statement& s) -> Result<std::string> { return s.column_text(0); },
                    "查询 workflow run 列表失败: ", "读取 workflow run 列表失败: "));
  // An id whose row has gone by now fails the whole list rather than leaving a gap.
  NUVRA_TRY_LET(std::vector<StoredWorkflowRun> stored, load_listed_workflow_executions(ids, c));
  std::vector<WorkflowRun> runs;
  runs.reserve(stored.size());
  // Each run is moved out of its stored record, so `stored` must not be read after this loop.
  for (StoredWorkflowRun& s : stored) runs.push_back(std::move(s.detail.run));
  return runs;
}

// The role is not a column of the run but the string "companyRoleId" in its context. If the
// context is no object, or the key is absent or not a string, the role stays empty and the run is
// still returned.
company::RoleRun role_run_of(const WorkflowRun& run) {
  company::RoleRun out{run.id, run.company_id, run.project_id, std::nullopt, run.status,
                       run.started_at};
  const boost::json::object* context = run.context.if_object();
  const boost::json::value* role = context ? context->if_contains("companyRoleId") : nullptr;
  if (role && role->is_string()) out.company_role_id = std::string(role->get_string());
  return out;
}

namespace {

// Blank text counts as no project, which widens the query to all projects; " p1 " becomes "p1".
std::optional<std::string> trimmed_project(const std::optional<std::string>& project_id) {
  if (!project_id || is_blank(*project_id)) return std::nullopt;
  return std::string(trim(*project_id));
}

void add_runs(company::RoleSchedulerLists& lists, const std::vector<WorkflowRun>& runs) {
  for (const WorkflowRun& run : runs) lists.runs.push_back(role_run_of(run));
}

Status load_runs(company::CompanyRepository& repository, company::RoleSchedulerLists& lists,
                 const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(std::vector<WorkflowRun> runs,
                list_workflow_execution_runs(repository.connection, trimmed_project(project_id)));
  add_runs(lists, runs);
  return ok();
}

}  // namespace

Result<company::RoleSchedulerState> build_role_scheduler_state(
    std::string_view role_id, const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(company::CompanyRepository repository, company::open_company_repository());
  // The role is read first because the company is known only through it; the company lookup after
  // it matters just for its failure.
  NUVRA_TRY_LET(company::CompanyRole role, company::get_company_role(repository.connection, role_id));
  NUVRA_TRY(company::get_tenant_company(repository, role.company_id));
  NUVRA_TRY_LET(company::RoleSchedulerLists lists,
                company::load_role_scheduler_lists(repository, role.company_id));
  NUVRA_TRY(load_runs(repository, lists, project_id));
  return company::compute_role_scheduler_state(repository, role, project_id, lists,
                                               now_rfc3339_z());
}

namespace {

// A null `loaded_runs` means the runs are read here. A pointer to an empty vector means there are
// none, and no query is made.
Result<std::vector<company::RoleSchedulerState>> role_scheduler_states(
    std::string_view company_id, const std::optional<std::string>& project_id,
    const std::vector<WorkflowRun>* loaded_runs) {
  NUVRA_TRY_LET(company::CompanyRepository repository, company::open_company_repository());
  NUVRA_TRY(company::get_tenant_company(repository, company_id));
  // Checked before roles and runs are loaded, so a foreign project fails even for a company
  // without roles. Blank text skips the check.
  if (project_id && !is_blank(*project_id)) {
    NUVRA_TRY(company::check_project_in_company(repository, company_id, trim(*project_id)));
  }
  NUVRA_TRY_LET(std::vector<company::CompanyRole> roles,
                company::list_company_roles(
                    repository.connection, repository.context.tenant_id,
                    company::CompanyRoleListQuery{.company_id = std::string(company_id),
                                                  .limit = 200}));
  NUVRA_TRY_LET(company::RoleSchedulerLists lists,
                company::load_role_scheduler_lists(repository, company_id));
  if (loaded_runs) {
    add_runs(lists, *loaded_runs);
  } else {
    NUVRA_TRY(load_runs(repository, lists, project_id));
  }
  // Taken once, so all roles are judged against the same instant.
  const std::string now = now_rfc3339_z();
  std::vector<company::RoleSchedulerState> states;
  for (const company::CompanyRole& role : roles) {
    NUVRA_TRY_LET(company::RoleSchedulerState state,
                  company::compute_role_scheduler_state(repository, role, project_id, lists, now));
    states.push_back(std::move(state));
  }
  std::sort(states.begin(), states.end(),
            [](const auto& a, const auto& b) { return a.role_id < b.role_id; });
  return states;
}

}  // namespace

Result<std::vector<company::RoleSchedulerState>> list_role_scheduler_states(
    std::string_view company_id, const std::optional<std::string>& project_id) {
  return role_scheduler_states(company_id, project_id, nullptr);
}

// The runs are used as given and not filtered by project here, so the caller must have read them
// for the same project.
Result<std::vector<company::RoleSchedulerState>> list_role_scheduler_states(
    std::string_view company_id, const std::optional<std::string>& project_id,
    const std::vector<WorkflowRun>& runs) {
  return role_scheduler_states(company_id, project_id, &runs);
}

}  // namespace nuvra::domain::workflow
