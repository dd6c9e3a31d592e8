/*
 * Builds one JSON snapshot of a company, or of a single project in it, from the tenant's database,
 * the workflow store and the local document index. The tenant, the company and the project are
 * checked before the cache is consulted, so a cached answer passes the same checks as a fresh one.
 * On a miss, the rows are loaded once and then shared: the same pending approvals, runs and
 * scheduler rows feed the headline, the summaries and the execution board, which keeps those parts
 * in agreement. The result enters the cache after every step has succeeded.
 */
#include "domain/workflow/company_operating_snapshot.h"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/autonomy.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_bootstrap_receipt.h"
#include "domain/company/company_deliverables.h"
#include "domain/company/company_roles.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/governance_changes.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/overview_counters.h"
#include "domain/company/project_service.h"
#include "domain/company/recent_changes.h"
#include "domain/company/role_runtime_checks.h"
#include "domain/company/role_scheduler_rows.h"
#include "domain/company/role_work.h"
#include "domain/company/snapshot_cache.h"
#include "domain/workflow/company_execution_board.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/local_document_index.h"
#include "domain/workflow/role_scheduler_state.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {

namespace bj = boost::json;
namespace co = domain::company;

namespace {

std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// Folds the pending approvals into counts and distinct kinds. The sets drop repeats and sort what
// is left, so three approvals triggered by "manual_review", "budget" and "manual_review" give
// ["budget", "manual_review"] with a pendingCount of 3. An empty list gives a count of 0, a null
// latestRequestedAt and empty kind arrays.
bj::value approval_summary(const std::vector<co::ApprovalRecord>& pending) {
  std::optional<std::string> latest;
  std::set<std::string> triggers, scopes;
  for (const co::ApprovalRecord& a : pending) {
    // Timestamps are compared as text, which matches time order as long as they share one format
    // and offset.
    if (!latest || a.requested_at > *latest) latest = a.requested_at;
    triggers.insert(a.trigger_kind);
    scopes.insert(a.scope_kind);
  }
  return bj::object{
      {"pendingCount", static_cast<std::uint64_t>(pending.size())},
      {"latestRequestedAt", latest ? bj::value(*latest) : bj::value(nullptr)},
      {"triggerKinds", to_json_value(std::vector<std::string>(triggers.begin(), triggers.end()))},
      {"scopeKinds", to_json_value(std::vector<std::string>(scopes.begin(), scopes.end()))},
      {"businessBreakdown", to_json_value(approval_business_breakdown(pending))},
  };
}

// Picks the time a run is sorted by: its finish time when that is set and not empty, else its
// start time. A run that finished at 09:30 therefore ranks above one still going since 09:00. The
// returned reference points into the run and must not outlive it.
const std::string& run_order_time(const WorkflowRun& run) {
  return run.finished_at && !run.finished_at->empty() ? *run.finished_at : run.started_at;
}

}  // namespace

Result<OrderedJson> get_company_operating_snapshot(std::string_view company_id,
                                                   const std::optional<std::string>& project_in) {
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(co::Company company_row, co::get_tenant_company(repository, company_id));
  const std::optional<std::string> project_id = trimmed_non_blank_owned(
      project_in ? std::optional<std::string_view>(*project_in) : std::nullopt);
  // This check comes before the cache lookup, so a project outside the company is refused even if
  // some snapshot is already stored.
  if (project_id) NUVRA_TRY(co::check_project_in_company(repository, company_id, *project_id));
  // The key holds tenant, company and project, with a blank project id already turned into none.
  // Anything else that comes to shape the snapshot has to join the key, or callers would share
  // answers that differ.
  const std::string key = co::company_snapshot_key(
      repository.context.tenant_id, company_id,
      project_id ? std::optional<std::string_view>(*project_id) : std::nullopt);
  // The cache keeps the snapshot's members in the order they were built.
  if (auto cached = co::lookup_company_snapshot(key)) return OrderedJson(std::move(*cached));

  storage::Connection& c = repository.connection;
  const std::string tenant = repository.context.tenant_id;
  const std::optional<std::string> company{std::string(company_id)};
  // The list is company-wide even when a project is given, because the headline either counts it
  // or finds the chosen project's name in it.
  NUVRA_TRY_LET(std::vector<co::Project> projects,
                co::list_projects(c, tenant, {.company_id = company, .limit = 200}));
  NUVRA_TRY_LET(co::CompanyRoleWork work,
                co::load_company_role_work(c, tenant, company_id, project_id));
  const std::vector<co::CompanyRole>& roles = work.roles;
  const std::vector<co::Goal>& goals = work.goals;
  const std::vector<co::WorkflowBinding>& bindings = work.bindings;
  const std::vector<co::AgentAssignment>& assignments = work.assignments;
  NUVRA_TRY_LET(std::vector<co::ExecutionPolicy> policies,
                co::list_execution_policies(c, tenant, {.company_id = company, .limit = 500}));
  // The approval summary, the headline count, the board, the names for recent changes and the
  // approvals array all draw on this one list, so they describe the same records.
  NUVRA_TRY_LET(std::vector<co::ApprovalRecord> pending,
                co::list_approval_records(c, tenant,
                                          {.company_id = company,
                                           .project_id = project_id,
                                           .status = std::string("pending"),
                                           .limit = 200}));
  NUVRA_TRY_LET(std::vector<co::AuditEvent> events,
                co::list_audit_events(c, tenant,
                                      {.company_id = company, .project_id = project_id,
                                       .limit = 200}));
  NUVRA_TRY_LET(std::vector<WorkflowRun> all_runs, list_workflow_execution_runs(c, project_id));
  // The scheduler states need the full run list, so they are worked out before the loop below
  // moves runs out of all_runs.
  NUVRA_TRY_LET(std::vector<co::RoleSchedulerState> states,
                list_role_scheduler_states(company_id, project_id, all_runs));
  std::vector<WorkflowRun> runs;
  for (WorkflowRun& run : all_runs) {
    // Both sides are optionals, so a run with no company differs from the requested one and is
    // dropped here.
    if (run.company_id != company) continue;
    if (project_id && run.project_id != project_id) continue;
    // The matching elements of all_runs are left moved-from, so nothing after this loop may read
    // that vector.
    runs.push_back(std::move(run));
  }
  // Latest first. The sort is stable, so runs with equal times keep the order the store returned
  // them in.
  std::stable_sort(runs.begin(), runs.end(), [](const WorkflowRun& a, const WorkflowRun& b) {
    return run_order_time(a) > run_order_time(b);
  });
  std::vector<WorkflowRunSummary> recent;
  // The twelve latest runs are summarised for recentRuns and the board, while the headline counts
  // cover the whole list: with 30 matching runs, recentRuns has 12 entries and recentRunCount is
  // 30.
  for (std::size_t i = 0; i < runs.size() && i < 12; ++i) {
    recent.push_back(workflow_run_summary_from_record(runs[i]));
  }

  std::map<std::string, co::CompanyRole> roles_by_id;
  for (const co::CompanyRole& role : roles) roles_by_id.emplace(role.id, role);
  std::vector<co::RoleSchedulerRow> role_rows;
  for (const co::RoleSchedulerState& state : states) {
    // A state that yields no row is left out, so the ready, waiting, blocked and skipped counts
    // cover just the roles that have a row.
    if (auto row = co::build_role_scheduler_row(state, roles_by_id)) {
      role_rows.push_back(std::move(*row));
    }
  }
  std::stable_sort(role_rows.begin(), role_rows.end(),
                   [](const auto& a, const auto& b) { return a.role_title < b.role_title; });
  // Splits the rows in two: "ready" goes to one list and every other status, known or not, to
  // attention. Both keep the title order of role_rows, so the sort has to come first.
  std::vector<co::RoleSchedulerRow> attention, ready;
  for (const co::RoleSchedulerRow& row : role_rows) {
    (row.scheduler_status == "ready" ? ready : attention).push_back(row);
  }

  std::set<std::string, std::less<>> role_ids;
  for (const co::CompanyRole& role : roles) role_ids.insert(role.id);
  // The policies were loaded for the whole company, so the ids of the roles loaded above go along
  // with them.
  const co::AutonomySummary autonomy = co::summarize_autonomy(policies, role_ids);
  auto receipt = co::get_company_bootstrap_receipt(company_id);

  OperatingHeadline headline;
  headline.company_id = company_row.id;
  headline.company_name = company_row.name;
  if (project_id) {
    auto found = std::find_if(projects.begin(), projects.end(),
                              [&](const co::Project& p) { return p.id == *project_id; });
    // With a project chosen, the active count is 1 instead of the company's total. If the project
    // is not in the loaded list, the id and name stay unset and the count stays 0.
    if (found != projects.end()) {
      headline.project_id = found->id;
      headline.project_name = found->name;
      headline.active_projects = 1;
    }
  } else {
    headline.active_projects = count32(std::count_if(
        projects.begin(), projects.end(), [](const co::Project& p) { return !p.archived_at; }));
  }
  headline.roles_enabled = count32(roles.size());
  // Copies just the status and archive fields into the shape count_company_overview takes, so the
  // rules for what counts as active, ready or running stay in that one function.
  co::CompanyOverviewLists lists;
  for (const co::Goal& g : goals) lists.goals.push_back({g.status, g.archived_at});
  for (const co::WorkflowBinding& b : bindings) {
    lists.workflow_bindings.push_back({b.status, b.archived_at});
  }
  for (const co::AgentAssignment& a : assignments) {
    lists.agent_assignments.push_back({a.status, a.archived_at});
  }
  for (const WorkflowRun& r : runs) lists.workflow_runs.push_back({r.status});
  for (const co::RoleSchedulerRow& row : role_rows) lists.items.push_back({row.scheduler_status});
  const co::CompanyOverviewCounts counts = co::count_company_overview(lists);
  headline.ready_roles = count32(counts.ready_items);
  headline.waiting_roles = count32(counts.waiting_items);
  headline.blocked_roles = count32(counts.blocked_items);
  headline.skipped_roles = count32(counts.skipped_items);
  headline.active_goals = count32(counts.active_goals);
  headline.active_routes = count32(counts.active_bindings_and_assignments);
  headline.pending_approvals = count32(pending.size());
  headline.recent_run_count = count32(runs.size());
  headline.running_run_count = count32(counts.running_workflow_runs);
  // Workflow runs finish as "success"; the words of other run kinds count as well.
  headline.completed_run_count =
      count32(counts.successful_workflow_runs +
              std::count_if(runs.begin(), runs.end(),
                            [](const WorkflowRun& r) { return r.status == "succeeded"; }));
  headline.bootstrap_warning_count = receipt ? count32(receipt->warnings.size()) : 0;

  NUVRA_TRY_LET(
      co::DeliverableSummary deliverables,
      co::summarize_company_deliverables(company, project_id, local_document_index_sources()));

  co::RecentChangeLookups lookups;
  lookups.roles = roles_by_id;
  for (const co::ApprovalRecord& a : pending) lookups.approvals.emplace(a.id, a);
  // Workflow names are optional here: if the definitions cannot be read, the snapshot is still
  // built and the lookups simply have no workflow names.
  if (auto definitions = list_workflow_definitions_sorted()) {
    for (const WorkflowDefinition& d : *definitions) lookups.workflow_names.emplace(d.id, d.name);
  }
  // Collecting the ids in a set first means each template title is looked up once, however many
  // events mention it.
  std::set<std::string> template_ids;
  for (const co::AuditEvent& e : events) {
    if (auto id = co::changed_role_template_id(e)) template_ids.insert(*id);
  }
  for (const std::string& id : template_ids) {
    // A template with no title found is skipped and does not fail the snapshot.
    if (auto title = co::lookup_role_template_title(c, id)) {
      lookups.template_titles.emplace(title->first, title->second);
    }
  }

  bj::array approvals_json;
  for (const co::ApprovalRecord& a : pending) approvals_json.push_back(co::approval_record_json(a));
  OrderedJson snapshot = bj::object{
      {"headline", to_ordered_json(headline)},
      {"roles", to_ordered_json(role_rows)},
      {"approvalSummary", approval_summary(pending)},
      {"autonomySummary", to_ordered_json(autonomy)},
      {"deliverableSummary", to_ordered_json(deliverables)},
      {"recentChanges", to_ordered_json(co::recent_company_changes(events, lookups))},
      {"bootstrapReceipt", receipt ? to_ordered_json(*receipt) : bj::value(nullptr)},
      {"approvals", std::move(approvals_json)},
      {"attentionRoles", to_ordered_json(attention)},
      {"recentRuns", to_ordered_json(recent)},
      {"executionBoard", to_ordered_json(build_execution_board(attention, ready, pending, recent))},
  };
  // Any error above returns before this line, so a partly built snapshot is not cached and the
  // next call starts afresh.
  co::store_company_snapshot(key, snapshot);
  return snapshot;
}

}  // namespace nuvra::domain::workflow
