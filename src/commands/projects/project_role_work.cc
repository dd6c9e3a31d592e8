// The role work page of a project, read from the company tables, the work pack runs and the
// scheduled tasks; reads that fail past the project itself become warnings, not errors.
#include "commands/projects/project_role_work.h"

#include <algorithm>
#include <map>
#include <set>

#include "domain/company/companies_projects.h"
#include "domain/company/company_roles.h"
#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::projects {

namespace co = domain::company;

namespace {

// Builds one page of a project's roles with their work items, counts and next scheduled time. The
// roles come from four sources merged into a map ordered by role id, which lets the id serve as
// the paging cursor. A failed read of the company lists ends the query, while a failed task or run
// list adds a warning and makes the page partial. For each role on the page tasks are matched
// first, because an instance known to have no run is shown only if a task starts it. The company
// lists are each read with a limit of 500.
constexpr std::uint32_t kMemberReadLimit = 500;
// Fixes the order in which a role's sources are reported. The strings must match those inserted
// into the membership map, since a source missing here is left out of the answer.
constexpr std::string_view kSourceOrder[] = {"project_owner", "assignment", "workflow_binding",
                                             "work_pack"};

// Makes absent, empty and whitespace-only text the same thing, so callers test once; other text
// comes back trimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// A state of scheduled or delivered has no counter, so the counters can add up to less than the
// number of items. An unknown state is counted as needing attention.
void count(ProjectRoleWorkCounts& counts, std::string_view state) {
  if (state == "queued") ++counts.queued;
  if (state == "running") ++counts.running;
  if (state == "waiting_approval") ++counts.waiting_approval;
  if (state == "settling") ++counts.settling;
  if (state == "needs_attention" || state == "unknown") ++counts.needs_attention;
}

}  // namespace

// Gives the state and, for needs_attention and unknown, a reason code. An empty state tells the
// caller to leave the instance out. For example, a completed run gives delivered with a
// deliverable and needs_attention without one, whereas the schedule matters only when there is no
// run.
std::pair<std::string, std::optional<std::string>> role_work_item_state(
    const std::optional<std::string>& run_status, bool has_deliverable, bool scheduled) {
  if (!run_status) return {scheduled ? "scheduled" : "", std::nullopt};
  const std::string& s = *run_status;
  if (s == "queued" || s == "claimed" || s == "waiting_retry") return {"queued", std::nullopt};
  if (s == "running") return {"running", std::nullopt};
  if (s == "waiting_approval") return {"waiting_approval", std::nullopt};
  if (s == "reconcile_required") return {"settling", std::nullopt};
  if (s == "completed") {
    if (has_deliverable) return {"delivered", std::nullopt};
    return {"needs_attention", "delivery_evidence_incomplete"};
  }
  if (s == "failed" || s == "cancelled" || s == "blocked") {
    return {"needs_attention", "work_pack_requires_attention"};
  }
  return {"unknown", "work_pack_state_unknown"};
}

Result<ProjectRoleWorkPage> list_project_role_work(const ProjectRoleWorkQuery& query) {
  const std::string project_id(trim(query.project_id));
  if (project_id.empty()) return fail("Project Role work query requires projectId");
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(co::Project project, co::get_active_project(c, project_id));

  co::CompanyRoleListQuery role_query;
  role_query.company_id = project.company_id;
  role_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<co::CompanyRole> roles,
                co::list_company_roles(c, tenant.tenant_id, role_query));
  co::AgentAssignmentListQuery assignment_query;
  assignment_query.project_id = project.id;
  assignment_query.status = "active";
  assignment_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<co::AgentAssignment> assignments,
                co::list_agent_assignments(c, tenant.tenant_id, assignment_query));
  co::WorkflowBindingListQuery binding_query;
  binding_query.project_id = project.id;
  binding_query.status = "active";
  binding_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<co::WorkflowBinding> bindings,
                co::list_workflow_bindings(c, tenant.tenant_id, binding_query));
  co::WorkPackInstanceListQuery instance_query;
  instance_query.project_id = project.id;
  instance_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<co::WorkPackInstance> instances,
                co::list_work_pack_instances(tenant.tenant_id, instance_query));
  NUVRA_TRY_LET(std::vector<co::Deliverable> deliverables,
                co::list_deliverables(c, tenant.tenant_id,
                                      {project.company_id, project.id, kMemberReadLimit}));

  // Role id (byte order) -> its membership sources.
  std::map<std::string, std::set<std::string_view>> members;
  if (auto owner = non_blank(project.owner_role_id)) members[*owner].insert("project_owner");
  for (const co::AgentAssignment& a : assignments) {
    if (!is_blank(a.company_role_id)) members[a.company_role_id].insert("assignment");
  }
  // Kept besides the membership because a task aimed at a workflow names no role: it is matched to
  // a role through the role's bound workflows.
  std::map<std::string, std::set<std::string>> bound_workflows;
  for (const co::WorkflowBinding& b : bindings) {
    if (auto role = non_blank(b.company_role_id)) {
      members[*role].insert("workflow_binding");
      bound_workflows[*role].insert(b.workflow_id);
    }
  }
  // Archived instances aren't filtered in this loop, though the item loop skips them, so a role
  // can have the work_pack source and no items.
  for (const co::WorkPackInstance& i : instances) {
    if (auto role = non_blank(i.role_id)) members[*role].insert("work_pack");
  }

  const std::optional<std::string> only = non_blank(query.role_id);
  const std::optional<std::string> cursor = non_blank(query.cursor);
  // An absent limit means 50, and others are held within 1 to 100: 0 becomes 1 and 250 becomes
  // 100. At least 1 is needed, as back() below must have an element.
  const std::size_t limit = std::clamp<std::uint32_t>(query.limit.value_or(50), 1, 100);
  std::vector<std::string> page_roles;
  ProjectRoleWorkPage page;
  for (const auto& [role_id, sources] : members) {
    if (only && role_id != *only) continue;
    if (cursor && role_id <= *cursor) continue;
    // Tested before adding, so a cursor is set only when a further role matches. With roles a, b,
    // c and limit 2 the page holds a and b with cursor b; the next call skips ids up to b and
    // returns c without a cursor.
    if (page_roles.size() == limit) {
      page.next_cursor = page_roles.back();
      break;
    }
    page_roles.push_back(role_id);
  }

  std::set<std::string> warnings;
  std::vector<domain::scheduled_tasks::ScheduledTask> tasks;
  if (auto listed = domain::scheduled_tasks::list_scheduled_tasks(std::nullopt)) {
    tasks = std::move(*listed);
  } else {
    // The task list stays empty, so the page goes on without next times, and instances that have
    // not run drop out instead of showing as scheduled.
    warnings.insert("scheduled_tasks_unavailable");
  }

  for (const std::string& role_id : page_roles) {
    ProjectRoleWorkEntry entry;
    entry.role_id = role_id;
    auto role = std::find_if(roles.begin(), roles.end(),
                             [&](const co::CompanyRole& r) { return r.id == role_id; });
    entry.role_title = role != roles.end() ? role->title : "Unknown role";
    for (std::string_view source : kSourceOrder) {
      if (members[role_id].contains(source)) entry.membership_sources.emplace_back(source);
    }

    // Scheduled tasks of the project that start this role's work.
    std::map<std::string, std::string> task_of_instance;
    auto starts_role_work = [&](const domain::scheduled_tasks::ScheduledTask& t) {
      if (t.status != "active" || t.archived_at || t.project_id != project.id || !t.target_ref) {
        return false;
      }
      if (t.target_kind == "role") return *t.target_ref == role_id;
      if (t.target_kind == "workflow") return bound_workflows[role_id].contains(*t.target_ref);
      if (t.target_kind == "work_pack_instance") {
        return std::any_of(instances.begin(), instances.end(), [&](const co::WorkPackInstance& i) {
          return i.id == *t.target_ref && i.role_id == role_id;
        });
      }
      return false;
    };
    for (const auto& t : tasks) {
      if (!starts_role_work(t)) continue;
      // emplace keeps the first task in list order when several start the same instance; the next
      // time below still considers them all.
      if (t.target_kind == "work_pack_instance") task_of_instance.emplace(*t.target_ref, t.id);
      if (t.next_run_at &&
          (!entry.next_scheduled_at || *t.next_run_at < *entry.next_scheduled_at)) {
        entry.next_scheduled_at = t.next_run_at;
      }
    }

    std::vector<std::pair<std::string, ProjectRoleWorkItem>> items;  // (updated at, item)
    for (const co::WorkPackInstance& instance : instances) {
      if (instance.role_id != role_id || instance.archived_at) continue;
      ProjectRoleWorkItem item;
      item.instance_id = instance.id;
      item.work_pack_title = instance.title;
      auto scheduled = task_of_instance.find(instance.id);
      if (scheduled != task_of_instance.end()) item.scheduled_task_id = scheduled->second;
      std::optional<std::string> run_status;
      std::string updated_at = instance.updated_at;
      // A failed run read affects just this instance: it stays on the page as unknown, whether or
      // not it has ever run.
      auto runs = co::list_work_pack_runs_for_instance(c, instance.id);
      if (!runs) {
        warnings.insert("work_pack_runs_unavailable");
        item.state = "unknown";
        item.reason_code = "work_pack_state_unknown";
      } else {
        if (!runs->empty()) {
          // The list is taken to be newest first; the item's run ids and state come from this run
          // alone.
          const co::WorkPackInstanceRun& latest = runs->front();
          run_status = latest.status;
          item.work_pack_run_id = latest.id;
          item.workflow_run_id = latest.workflow_run_id;
          item.root_execution_run_id = latest.execution_run_id;
          item.inbox_task_id = latest.inbox_task_id;
          item.deliverable_id = latest.deliverable_id;
          updated_at = latest.updated_at;
        }
        auto [state, reason] = role_work_item_state(run_status, item.deliverable_id.has_value(),
                                                    item.scheduled_task_id.has_value());
        if (state.empty()) continue;  // never run and nothing scheduled: no work yet
        item.state = std::move(state);
        item.reason_code = std::move(reason);
      }
      // Counted before the cap, so the counters also cover items cut from the list.
      count(entry.counts, item.state);
      items.emplace_back(std::move(updated_at), std::move(item));
    }
    // Newest first by comparing the times as text, which needs one common time format; equal times
    // keep the instance list's order.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Must be set before the resize, which hides that anything was cut.
    entry.work_items_truncated = items.size() > kRoleWorkItemCap;
    if (entry.work_items_truncated) items.resize(kRoleWorkItemCap);
    for (auto& [_, item] : items) entry.work_items.push_back(std::move(item));

    // Takes the first match, so this is the latest only as far as the list is ordered newest
    // first.
    for (const co::Deliverable& d : deliverables) {
      if (d.role_id == role_id) {
        entry.latest_deliverable_id = d.id;
        break;
      }
    }
    page.items.push_back(std::move(entry));
  }

  page.project_id = project.id;
  page.as_of = now_rfc3339();
  page.coverage = {"work_pack"};
  page.warnings.assign(warnings.begin(), warnings.end());
  page.completeness = page.warnings.empty() ? "complete" : "partial";
  return page;
}

}  // namespace nuvra::commands::projects
