/*
 * Builds one list of deliverables from stored rows and from other records projected into the same
 * shape. The ids are checked first, then roles, goals, bindings and budget policies are loaded as
 * lookup maps for the projections. Stored deliverables open the list; indexed documents, tasks,
 * approvals and Work Pack runs follow through one gate that drops ids already present, and a
 * stable sort puts the newest first. The limited list and the summary both start from that full
 * result, so they follow the same rules.
 */
#include "domain/company/company_deliverables.h"

#include <algorithm>
#include <set>

#include "domain/company/approval_records.h"
#include "domain/company/budget_policies.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/goals.h"
#include "domain/company/project_service.h"
#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace {

// Copies the rows, so the map does not depend on the vector afterwards. emplace does not
// overwrite: of two rows with one id the first stays.
template <typename T>
std::map<std::string, T> by_id(const std::vector<T>& rows) {
  std::map<std::string, T> out;
  for (const T& row : rows) out.emplace(row.id, row);
  return out;
}

// The sort is stable, so rows with equal updated_at keep the order they were added in. With a at
// 1, b at 2 and c at 2 the result is b, c, a.
template <typename T>
void newest_first(std::vector<T>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const T& a, const T& b) { return a.updated_at > b.updated_at; });
}

}  // namespace

Result<std::vector<Deliverable>> list_company_deliverables(
    const std::optional<std::string>& company_id_in,
    const std::optional<std::string>& project_id_in,
    const operations::DocumentIndexSources& documents) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // The view lives only for this call; the result owns its text. " c-1 " becomes "c-1" and "  "
  // becomes no filter.
  const std::optional<std::string> company_id = trimmed_non_blank_owned(
      company_id_in ? std::optional<std::string_view>(*company_id_in) : std::nullopt);
  const std::optional<std::string> project_id = trimmed_non_blank_owned(
      project_id_in ? std::optional<std::string_view>(*project_id_in) : std::nullopt);
  storage::Connection& c = repository.connection;
  const std::string tenant = repository.context.tenant_id;
  // Only the check matters; the row read is dropped.
  if (company_id) NUVRA_TRY(get_tenant_company(repository, *company_id));
  if (project_id) {
    NUVRA_TRY_LET(Project project, get_active_project(c, *project_id));
    // Compared only when both ids are given. A project alone is a valid filter.
    if (company_id && project.company_id != *company_id) {
      return fail("project 不属于当前 company");
    }
  }

  // Filtered by company only, so roles are loaded for the whole company even when a project is
  // given.
  NUVRA_TRY_LET(std::vector<CompanyRole> roles,
                list_company_roles(c, tenant, {.company_id = company_id, .limit = 1000}));
  NUVRA_TRY_LET(
      std::vector<Goal> goals,
      list_goals(c, tenant, {.company_id = company_id, .project_id = project_id, .limit = 1000}));
  NUVRA_TRY_LET(std::vector<WorkflowBinding> bindings,
                list_workflow_bindings(
                    c, tenant, {.company_id = company_id, .project_id = project_id, .limit = 1000}));
  BudgetPolicyListQuery budget_query;
  budget_query.company_id = company_id;
  budget_query.project_id = project_id;
  budget_query.limit = 1000;
  NUVRA_TRY_LET(std::vector<BudgetPolicy> budgets, list_budget_policies(c, tenant, budget_query));
  NUVRA_TRY_LET(
      std::vector<ApprovalRecord> approvals,
      list_approval_records(c, tenant,
                            {.company_id = company_id, .project_id = project_id, .limit = 500}));
  // The order matters for the gate below: if two approvals led to the same deliverable id, the one
  // updated last would be kept.
  newest_first(approvals);

  // Has to be filled before the first projection, which finds related records here by id.
  DeliverableLookups lookups;
  lookups.roles = by_id(roles);
  lookups.goals = by_id(goals);
  lookups.bindings = by_id(bindings);
  lookups.budget_policies = by_id(budgets);

  // Best effort: an unreadable cache lists no documents, and the refresh fills it for later.
  // Sources without a scope stand for no index at all.
  operations::RoleRuntimeDocuments index;
  if (documents.cache_scope) {
    Result<operations::RoleRuntimeDocuments> indexed =
        operations::read_role_runtime_document_cache(documents);
    if (indexed) index = std::move(*indexed);
    // Asked for after the read and also when the read failed. What it brings in reaches a later
    // call, not this one.
    operations::request_document_index_refresh(documents);
  }

  NUVRA_TRY_LET(std::vector<Deliverable> result,
                list_deliverables(c, tenant, {company_id, project_id, 1000}));
  std::set<std::string> seen;
  for (const Deliverable& d : result) seen.insert(d.id);
  // Takes what a projection gives: an empty candidate is skipped, and a repeated id is dropped, so
  // the source offered first wins. A stored "d-1" therefore hides a projected "d-1". The id is
  // copied into `seen` before the candidate is moved away.
  auto offer = [&](std::optional<Deliverable> candidate) {
    if (candidate && seen.insert(candidate->id).second) result.push_back(std::move(*candidate));
  };
  for (const operations::OperationsDocumentEntry& entry : index.documents) {
    offer(
        project_document_deliverable(entry, company_id, project_id, lookups.roles, lookups.goals));
  }
  for (const operations::OperationsTaskEntry& task : index.tasks) {
    offer(project_task_deliverable(task, company_id, project_id, lookups.roles, lookups.goals));
  }
  // No company or project is passed along, because the approval query has already filtered by
  // both.
  for (const ApprovalRecord& approval : approvals) {
    offer(project_approval_deliverable(approval, lookups));
  }
  NUVRA_TRY_LET(std::vector<WorkPackInstance> instances,
                list_work_pack_instances(tenant, {.company_id = company_id,
                                                  .project_id = project_id,
                                                  .limit = 500,
                                                  .include_archived = false}));
  for (const WorkPackInstance& instance : instances) {
    // One query per instance, and a failure in any of them fails the whole list, unlike the
    // document index.
    NUVRA_TRY_LET(std::vector<WorkPackInstanceRun> runs,
                  list_work_pack_runs_for_instance(c, instance.id));
    for (const WorkPackInstanceRun& run : runs) {
      offer(project_work_pack_run_deliverable(instance, run, lookups.roles));
    }
  }
  // On equal times the order of the offers stands: stored, documents, tasks, approvals, runs.
  newest_first(result);
  return result;
}

Result<std::vector<Deliverable>> list_company_deliverables_limited(
    const std::optional<std::string>& company_id, const std::optional<std::string>& project_id,
    std::optional<std::uint32_t> limit, const operations::DocumentIndexSources& documents) {
  NUVRA_TRY_LET(std::vector<Deliverable> list,
                list_company_deliverables(company_id, project_id, documents));
  // Cut after sorting, so the newest entries stay. The size check keeps resize from growing the
  // list: 3 entries with a limit of 50 remain 3 instead of being padded with empty ones.
  if (limit && list.size() >= *limit) list.resize(*limit);
  return list;
}

Result<DeliverableSummary> summarize_company_deliverables(
    const std::optional<std::string>& company_id, const std::optional<std::string>& project_id,
    const operations::DocumentIndexSources& documents) {
  NUVRA_TRY_LET(std::vector<Deliverable> list,
                list_company_deliverables(company_id, project_id, documents));
  return summarize_deliverables(list);
}

}  // namespace nuvra::domain::company
