// The role work page of a project, read from the company tables, the work pack runs, the
// scheduled tasks, the workflow runs and the execution ledger; reads that fail past the
// project's own lists become warnings and reason codes, not errors.
#include "domain/company/project_role_work.h"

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
#include "domain/execution_ledger/execution_runs.h"
#include "storage/app_database.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace {

// Builds one page of a project's roles with the work each has under way. Role ids from the owner,
// assignments, bindings, instances and deliverables are merged into one ordered map, narrowed by
// the selected role and the cursor, and cut to a page. Scheduled tasks and their runs are read
// once before the role loop, so that a work pack run can be matched to the task that started it.
// For each role the runs become facts, the facts a state, and the items are sorted, counted and
// capped. One shared warning set collects failed or incomplete evidence and decides the page's
// completeness.
constexpr std::uint32_t kMemberReadLimit = 500;
constexpr std::uint32_t kScheduledRunReadLimit = 200;
// Fixes the order in which sources are output, since the set in Membership would sort them by
// name. The strings must match those passed to note_role_membership: one that is absent here would
// never reach the page.
constexpr std::string_view kSourceOrder[] = {"project_owner", "assignment", "workflow_binding",
                                             "work_pack"};

// Turns missing and blank text into the same empty value, so callers need a single test, and trims
// the rest.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// The views in `sources` point at string literals, so they need no owner. The map is keyed by
// trimmed role id, and paging relies on its sorted order.
struct Membership {
  std::optional<std::string> title;
  std::set<std::string_view> sources;
};
using MembershipMap = std::map<std::string, Membership>;

// The first title given wins, so the owner's title, noted first, is not replaced by one from a
// deliverable. Without a source the role still becomes a member, only with no source recorded.
void note_role_membership(MembershipMap& members, const std::optional<std::string>& role_id,
                          const std::optional<std::string>& title,
                          std::optional<std::string_view> source) {
  const std::optional<std::string> id = non_blank(role_id);
  if (!id) return;
  Membership& entry = members[*id];
  if (!entry.title && title) entry.title = title;
  if (source) entry.sources.insert(*source);
}

// Selecting a role that is not a member empties the map, which gives an empty page and not an
// error.
void keep_selected_role(MembershipMap& members, const std::optional<std::string>& role_id) {
  const std::optional<std::string> only = non_blank(role_id);
  if (!only) return;
  std::erase_if(members, [&](const auto& entry) { return entry.first != *only; });
}

// The cursor is the last role already shown, so it is removed too: with a, b and c and the cursor
// b, only c stays. The cursor role need not be a member any more.
void drop_roles_up_to_cursor(MembershipMap& members, const std::optional<std::string>& cursor) {
  const std::optional<std::string> after = non_blank(cursor);
  if (!after) return;
  members.erase(members.begin(), members.upper_bound(*after));
}

void finish_role_work_items(ProjectRoleWorkEntry& entry, std::vector<ProjectRoleWorkItem> items) {
  // Stable, so items of equal rank keep the order they were collected in.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return role_work_state_rank(a.state) < role_work_state_rank(b.state);
  });
  // Counted before the cut below, so 25 running items give a count of 25 while 20 are listed. The
  // states "unknown", "scheduled" and "delivered" have no counter.
  for (const ProjectRoleWorkItem& item : items) {
    const std::string& s = item.state;
    if (s == "queued") ++entry.counts.queued;
    if (s == "running") ++entry.counts.running;
    if (s == "waiting_approval") ++entry.counts.waiting_approval;
    if (s == "settling") ++entry.counts.settling;
    if (s == "needs_attention") ++entry.counts.needs_attention;
  }
  entry.work_items_truncated = items.size() > kRoleWorkItemCap;
  if (entry.work_items_truncated) items.resize(kRoleWorkItemCap);
  entry.work_items = std::move(items);
}

// A run that is not in the ledger is an empty value, not an error, so the caller can tell a
// missing link from a failed read.
Result<std::optional<std::string>> ledger_root_run_id(std::string_view execution_run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto run, execution_ledger::load_execution_run_head(c, execution_run_id));
  if (!run) return std::optional<std::string>();
  return std::optional<std::string>(run->root_run_id);
}

struct ScheduledLink {
  std::string task_id;
  std::string run_id;
};

}  // namespace

std::vector<RoleWorkScheduledTask> select_work_pack_instance_tasks(
    std::vector<RoleWorkScheduledTask> tasks, std::string_view project_id,
    const std::set<std::string_view>& instance_ids) {
  // Later code dereferences target_ref without a test, relying on this filter to drop tasks that
  // have none. A task without a project id compares unequal to the project and is dropped too.
  std::erase_if(tasks, [&](const RoleWorkScheduledTask& t) {
    return t.target_kind != "work_pack_instance" || t.project_id != project_id || !t.target_ref ||
           !instance_ids.contains(*t.target_ref);
  });
  return tasks;
}

// "unknown" shares the rank of "needs_attention", so runs with missing evidence rise above running
// ones. A state not named here sorts last, next to "delivered".
int role_work_state_rank(std::string_view state) {
  if (state == "waiting_approval") return 0;
  if (state == "needs_attention" || state == "unknown") return 1;
  if (state == "running") return 2;
  if (state == "settling") return 3;
  if (state == "queued") return 4;
  if (state == "scheduled") return 5;
  return 6;  // "delivered"
}

// The order of the tests matters: missing evidence overrides every status, even a failed one.
// After that the run's own status leads, and the workflow status only refines "running" and
// "waiting_approval".
RoleWorkState role_work_run_state(const RoleWorkRunFacts& f) {
  const std::string& s = f.status;
  // Waiting is reported only when a node that awaits approval was found; otherwise nobody could
  // act on it, so the run is flagged for attention.
  auto approval_gate = [&]() -> RoleWorkState {
    if (f.has_pending_approval_nodes) return {"waiting_approval", std::nullopt};
    return {"needs_attention", "approval_evidence_missing"};
  };
  if (f.evidence_missing) return {"unknown", "execution_evidence_missing"};
  // An absent workflow status becomes empty text, which matches none of the comparisons, so a
  // running run simply stays "running".
  const std::string w = f.workflow_status.value_or("");
  if (s == "queued") return {"queued", std::nullopt};
  if (s == "running") {
    if (w == "paused" || w == "waiting_approval") return approval_gate();
    if (w == "queued" || w == "pending") return {"queued", std::nullopt};
    // The workflow has finished but the run has not yet recorded it, hence "settling" and not
    // "delivered".
    if (w == "success" || w == "completed") return {"settling", std::nullopt};
    if (w == "failed" || w == "blocked" || w == "reconcile_required") {
      return {"needs_attention", "workflow_requires_attention"};
    }
    return {"running", std::nullopt};
  }
  if (s == "waiting_approval") {
    if (w == "completed" || w == "success") return {"settling", std::nullopt};
    return approval_gate();
  }
  if (s == "completed") {
    // A completed status alone is not enough; without a matching deliverable the run shows as
    // "unknown".
    if (f.delivery_evidence) return {"delivered", std::nullopt};
    return {"unknown", "delivery_evidence_incomplete"};
  }
  if (s == "failed" || s == "blocked" || s == "cancelled" || s == "reconcile_required") {
    // The error summary itself becomes the reason code, so readers of that field must expect free
    // text as well as fixed codes.
    if (f.error_summary) return {"needs_attention", f.error_summary};
    return {"needs_attention", "work_pack_requires_attention"};
  }
  return {"unknown", "work_pack_state_unknown"};
}

Result<ProjectRoleWorkPage> build_project_role_work_list(const ProjectRoleWorkQuery& query,
                                                         const ProjectRoleWorkSources& sources) {
  const std::string project_id(trim(query.project_id));
  if (project_id.empty()) return fail("Project Role work query requires projectId");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(Project project, get_active_project(c, project_id));
  const std::string& tenant_id = project.tenant_id;

  CompanyRoleListQuery role_query;
  role_query.company_id = project.company_id;
  role_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<CompanyRole> roles, list_company_roles(c, tenant_id, role_query));
  // The transparent comparator allows lookups by a trimmed view without building a string.
  std::map<std::string, std::string, std::less<>> role_titles;
  for (const CompanyRole& r : roles) role_titles.emplace(r.id, r.title);
  auto title_of = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    auto found = role_titles.find(trim(*id));
    if (found == role_titles.end()) return std::nullopt;
    return found->second;
  };

  AgentAssignmentListQuery assignment_query;
  assignment_query.company_id = project.company_id;
  assignment_query.project_id = project.id;
  assignment_query.status = "active";
  assignment_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<AgentAssignment> assignments,
                list_agent_assignments(c, tenant_id, assignment_query));
  WorkflowBindingListQuery binding_query;
  binding_query.company_id = project.company_id;
  binding_query.project_id = project.id;
  binding_query.status = "active";
  binding_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<WorkflowBinding> bindings,
                list_workflow_bindings(c, tenant_id, binding_query));
  WorkPackInstanceListQuery instance_query;
  instance_query.project_id = project.id;
  instance_query.limit = kMemberReadLimit;
  NUVRA_TRY_LET(std::vector<WorkPackInstance> instances,
                list_work_pack_instances(tenant_id, instance_query));
  NUVRA_TRY_LET(std::vector<Deliverable> deliverables,
                list_deliverables(c, tenant_id,
                                  {project.company_id, project.id, kMemberReadLimit}));

  MembershipMap members;
  // Noted first so that the owner's title takes precedence over titles that deliverables bring.
  note_role_membership(members, project.owner_role_id, title_of(project.owner_role_id),
                       "project_owner");
  for (const AgentAssignment& a : assignments) {
    if (a.project_id != project.id) continue;
    note_role_membership(members, a.company_role_id, std::nullopt, "assignment");
  }
  for (const WorkflowBinding& b : bindings) {
    if (b.project_id != project.id) continue;
    note_role_membership(members, b.company_role_id, std::nullopt, "workflow_binding");
  }
  for (const WorkPackInstance& i : instances) {
    note_role_membership(members, i.role_id, std::nullopt, "work_pack");
  }
  for (const Deliverable& d : deliverables) {
    // A deliverable of another kind still makes its role a member, but adds no source, so such a
    // role can appear with an empty source list.
    note_role_membership(members, d.role_id, d.role_title,
                         d.kind == "work_pack" ? std::optional<std::string_view>("work_pack")
                                               : std::nullopt);
  }
  keep_selected_role(members, query.role_id);
  drop_roles_up_to_cursor(members, query.cursor);

  // A missing limit means 50, 0 becomes 1 and 500 becomes 100. The lower bound also guarantees
  // that page_roles is not empty when back() is read below.
  const std::size_t page_size = std::clamp<std::uint32_t>(query.limit.value_or(50), 1, 100);
  ProjectRoleWorkPage page;
  std::vector<std::string> page_roles;
  for (const auto& [role_id, _] : members) {
    // The loop steps to one role past the page to learn whether more follow. With a page size of
    // 2, the roles a, b and c give the cursor b, while a and b alone give none.
    if (page_roles.size() == page_size) {
      page.next_cursor = page_roles.back();
      break;
    }
    page_roles.push_back(role_id);
  }

  std::set<std::string> warnings;
  // These views, and the instance pointers taken later, refer into `instances`, so that vector
  // must not change from here on.
  std::set<std::string_view> instance_ids;
  for (const WorkPackInstance& i : instances) instance_ids.insert(i.id);
  std::vector<RoleWorkScheduledTask> tasks;
  if (auto listed = sources.list_scheduled_tasks()) {
    tasks = select_work_pack_instance_tasks(std::move(*listed), project.id, instance_ids);
  } else {
    warnings.insert("scheduled_tasks_unavailable");
  }
  std::map<std::string, ScheduledLink> links;  // work pack run id -> the run that produced it
  // Besides filtering, the predicate fills `links`. A task whose runs cannot be read is dropped,
  // because it would be unclear whether its work is already listed; it then no longer counts for
  // the next scheduled start either.
  std::erase_if(tasks, [&](const RoleWorkScheduledTask& t) {
    auto runs = sources.list_scheduled_task_runs(t.id, kScheduledRunReadLimit);
    if (!runs) {
      warnings.insert("scheduled_task_runs_unavailable");
      return true;
    }
    for (const RoleWorkScheduledRun& r : *runs) {
      if (r.execution_ref_kind != "work_pack_instance_run" || !r.execution_ref_id) continue;
      // emplace keeps the first entry, so when a task has several runs for the same work pack run,
      // the one with the newest start is linked.
      links.emplace(*r.execution_ref_id, ScheduledLink{t.id, r.id});
    }
    return false;
  });

  // An empty function in `sources` selects the built-in store read; the same holds for the root
  // run lookup below.
  auto list_runs = [&](std::string_view instance_id) -> Result<std::vector<WorkPackInstanceRun>> {
    if (sources.list_work_pack_runs) return sources.list_work_pack_runs(instance_id);
    return list_recent_work_pack_runs(std::string(instance_id));
  };
  auto root_run_of = [&](std::string_view id) -> Result<std::optional<std::string>> {
    if (sources.get_execution_root_run_id) return sources.get_execution_root_run_id(id);
    return ledger_root_run_id(id);
  };

  for (const std::string& role_id : page_roles) {
    const Membership& membership = members.at(role_id);
    ProjectRoleWorkEntry entry;
    entry.role_id = role_id;
    for (std::string_view source : kSourceOrder) {
      if (membership.sources.contains(source)) entry.membership_sources.emplace_back(source);
    }

    std::vector<const WorkPackInstance*> role_instances;
    for (const WorkPackInstance& i : instances) {
      if (i.role_id == role_id) role_instances.push_back(&i);
    }
    auto role_instance = [&](std::string_view id) -> const WorkPackInstance* {
      for (const WorkPackInstance* i : role_instances) {
        if (i->id == id) return i;
      }
      return nullptr;
    };
    std::vector<const RoleWorkScheduledTask*> role_tasks;
    for (const RoleWorkScheduledTask& t : tasks) {
      if (role_instance(*t.target_ref)) role_tasks.push_back(&t);
    }

    std::vector<ProjectRoleWorkItem> items;
    // Tasks that already show up through one of their runs, so that the loop over role_tasks adds
    // no second item for them.
    std::set<std::string> linked_tasks;
    for (const WorkPackInstance* instance : role_instances) {
      auto runs = list_runs(instance->id);
      if (!runs) {
        warnings.insert("work_pack_runs_unavailable");
        // An instance whose runs cannot be read gets a placeholder item, so it stays visible and
        // the other instances are still processed.
        ProjectRoleWorkItem item;
        item.instance_id = instance->id;
        item.work_pack_title = instance->title;
        item.state = "unknown";
        item.reason_code = "work_pack_runs_unavailable";
        items.push_back(std::move(item));
        continue;
      }
      for (const WorkPackInstanceRun& run : *runs) {
        ProjectRoleWorkItem item;
        item.instance_id = instance->id;
        item.work_pack_title = instance->title;
        if (auto link = links.find(run.id); link != links.end()) {
          item.scheduled_task_id = link->second.task_id;
          item.scheduled_run_id = link->second.run_id;
          linked_tasks.insert(link->second.task_id);
        }

        RoleWorkRunFacts facts;
        facts.status = run.status;
        facts.error_summary = run.error_summary;
        auto workflow = sources.get_workflow_run(run.workflow_run_id);
        if (!workflow) warnings.insert("workflow_run_unavailable");
        // A failed read leaves two warnings, unavailable and missing, while a run that does not
        // exist leaves only the second. Both mark the evidence as missing, which forces the state
        // to "unknown".
        if (!workflow || !*workflow) {
          warnings.insert("workflow_run_missing");
          facts.evidence_missing = true;
        } else {
          facts.workflow_status = (*workflow)->status;
          for (const RoleWorkWorkflowNode& node : (*workflow)->nodes) {
            if (node.status == "waiting_approval") item.pending_node_ids.push_back(node.node_id);
          }
        }
        if (!run.execution_run_id) {
          warnings.insert("execution_link_missing");
          facts.evidence_missing = true;
        } else {
          auto root = root_run_of(*run.execution_run_id);
          if (!root) warnings.insert("execution_link_unavailable");
          if (!root || !*root) {
            warnings.insert("execution_link_missing");
            facts.evidence_missing = true;
          } else {
            item.root_execution_run_id = **root;
          }
        }
        // Can be set only after the workflow nodes were gathered, since approval is judged by the
        // node ids found there.
        facts.has_pending_approval_nodes = !item.pending_node_ids.empty();
        if (run.deliverable_id) {
          // The deliverable must belong to this project and role and name both the instance and
          // this workflow run among its sources. One left by an earlier run of the same instance
          // therefore does not prove this run's delivery.
          facts.delivery_evidence = std::any_of(
              deliverables.begin(), deliverables.end(), [&](const Deliverable& d) {
                return d.id == *run.deliverable_id && d.project_id == project.id &&
                       d.role_id == role_id &&
                       has_deliverable_source(d.source_refs, "work_pack_instance", instance->id) &&
                       has_workflow_run_source(d.source_refs, run.workflow_run_id);
              });
        }
        RoleWorkState state = role_work_run_state(facts);
        // Has to come before the moves below, which empty the reason code.
        if (state.reason_code == "delivery_evidence_incomplete") {
          warnings.insert("delivery_evidence_incomplete");
        }
        item.state = std::move(state.state);
        item.reason_code = std::move(state.reason_code);
        item.work_pack_run_id = run.id;
        item.workflow_run_id = run.workflow_run_id;
        item.inbox_task_id = run.inbox_task_id;
        item.deliverable_id = run.deliverable_id;
        items.push_back(std::move(item));
      }
    }

    for (const RoleWorkScheduledTask* t : role_tasks) {
      if (t->status != "active" || !t->next_run_at) continue;
      // The times are compared as text, so the smallest is the earliest only while they share one
      // format and offset.
      if ((!entry.next_scheduled_at || *t->next_run_at < *entry.next_scheduled_at)) {
        entry.next_scheduled_at = t->next_run_at;
      }
      // Comes after the update of next_scheduled_at, so a task with listed runs still sets the
      // next start but gets no separate "scheduled" item.
      if (linked_tasks.contains(t->id)) continue;
      ProjectRoleWorkItem item;
      item.instance_id = t->target_ref.value_or("");
      if (const WorkPackInstance* i = role_instance(item.instance_id)) {
        item.work_pack_title = i->title;
      }
      item.scheduled_task_id = t->id;
      item.state = "scheduled";
      items.push_back(std::move(item));
    }
    finish_role_work_items(entry, std::move(items));

    // The first match is taken, so the result depends on the order in which the deliverables were
    // listed.
    for (const Deliverable& d : deliverables) {
      if (d.role_id == role_id) {
        entry.latest_deliverable_id = d.id;
        break;
      }
    }
    if (membership.title) {
      entry.role_title = *membership.title;
    } else if (auto role = get_company_role(c, role_id)) {
      entry.role_title = role->title;
    } else {
      entry.role_title = "Unknown role";
    }
    page.items.push_back(std::move(entry));
  }

  page.project_id = project.id;
  page.as_of = now_rfc3339();
  page.coverage = {"work_pack"};
  // Coming from a set, the warnings are sorted and free of duplicates, however many runs raised
  // the same one.
  page.warnings.assign(warnings.begin(), warnings.end());
  // A single warning makes the page "partial". Scheduled tasks are read for the whole project, so
  // the cause may lie with a role that is not on this page.
  page.completeness = page.warnings.empty() ? "complete" : "partial";
  return page;
}

}  // namespace nuvra::domain::company
