/*
 * Builds one company's work queue for its manager, optionally narrowed to one project, from
 * records that other stores own. All records are loaded, filtered and sorted first; then come the
 * lookup maps, then one section each for inbox tasks, approvals, role schedulers, the setup draft,
 * governance gates and workflow runs. The sections depend on that order: they take the first few
 * rows of lists already sorted newest first, and they find role titles through the maps. A last
 * sort merges the sections by queue rank and time. Nothing is stored here, so each call computes
 * the queue anew.
 */
#include "domain/workflow/manager_task_queue.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/budget_policies.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/deliverable_projection.h"
#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/governance_changes.h"
#include "domain/company/project_service.h"
#include "domain/company/recent_changes.h"
#include "domain/company/role_scheduler_rows.h"
#include "domain/company/role_work.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/role_scheduler_state.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::workflow {

namespace bj = boost::json;
namespace co = domain::company;

namespace {

// These caps count entries after filtering and sorting, so the newest ones stay. Approvals and
// role schedulers have no such cap.
constexpr std::size_t kInboxEntries = 12;
constexpr std::size_t kGateEntries = 4;
constexpr std::size_t kRunEntries = 4;

// A null object is passed on as a null value, just like a missing key, so callers need not test
// for it first.
std::optional<std::string> member_text(const bj::object* o, std::string_view key) {
  return co::json_trimmed_text(o ? o->if_contains(key) : nullptr);
}

// Compares the keys as text, so it gives time order when the timestamps share one format and
// offset. Rows with equal keys keep their loaded order.
template <typename T, typename Key>
void newest_first(std::vector<T>& rows, Key key) {
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const T& a, const T& b) { return key(a) > key(b); });
}

// An empty finish time counts as missing, and the start time is used. The reference points into
// run, so it must not outlive it.
const std::string& finish_time(const WorkflowRun& run) {
  return run.finished_at && !run.finished_at->empty() ? *run.finished_at : run.started_at;
}

}  // namespace

// Any failed load or check ends the call with its error, so a caller does not get a queue with a
// section silently left out.
Result<std::vector<ManagerTask>> list_manager_tasks(std::string_view company_id,
                                                    const std::optional<std::string>& project_in) {
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  // The company itself is not needed; the call is made for its error, which stops the work before
  // the larger loads.
  NUVRA_TRY(co::get_tenant_company(repository, company_id));
  const std::optional<std::string> project_id = trimmed_non_blank_owned(
      project_in ? std::optional<std::string_view>(*project_in) : std::nullopt);
  // Checked against the company before any project filter is applied. From here on project_id is
  // used, not the raw argument.
  if (project_id) NUVRA_TRY(co::check_project_in_company(repository, company_id, *project_id));
  storage::Connection& c = repository.connection;
  const std::string tenant = repository.context.tenant_id;
  // Kept as an optional so that it compares directly with the optional company ids of runs and
  // tasks: a record without a company is unequal to it and is dropped.
  const std::optional<std::string> company{std::string(company_id)};

  NUVRA_TRY_LET(co::CompanyRoleWork work,
                co::load_company_role_work(c, tenant, company_id, project_id));
  // These names refer into work, which must stay alive and unmoved until the end of the function.
  const std::vector<co::CompanyRole>& roles = work.roles;
  const std::vector<co::Goal>& goals = work.goals;
  const std::vector<co::WorkflowBinding>& bindings = work.bindings;
  const std::vector<co::AgentAssignment>& assignments = work.assignments;
  // Budget policies make no entries of their own. They are loaded so that the approval helpers can
  // look them up by id.
  co::BudgetPolicyListQuery budget_query;
  budget_query.company_id = company;
  budget_query.project_id = project_id;
  budget_query.limit = 500;
  NUVRA_TRY_LET(std::vector<co::BudgetPolicy> budgets,
                co::list_budget_policies(c, tenant, budget_query));
  NUVRA_TRY_LET(std::vector<co::ApprovalRecord> approvals,
                co::list_approval_records(c, tenant,
                                          {.company_id = company,
                                           .project_id = project_id,
                                           .status = std::string("pending"),
                                           .limit = 200}));
  // Sorted here so the order does not rest on what the query returns.
  newest_first(approvals, [](const co::ApprovalRecord& a) -> const std::string& {
    return a.requested_at;
  });
  NUVRA_TRY_LET(std::vector<co::AuditEvent> events,
                co::list_audit_events(
                    c, tenant, {.company_id = company, .project_id = project_id, .limit = 200}));
  // Three later steps need the newest event first: the blocking event of a run, the latest setup
  // draft and the cap on gates.
  newest_first(events, [](const co::AuditEvent& e) -> const std::string& { return e.occurred_at; });
  NUVRA_TRY_LET(std::vector<WorkflowRun> all_runs, list_workflow_execution_runs(c, project_id));
  // Must run before the loop below, which moves matching runs out of all_runs and leaves emptied
  // rows behind.
  NUVRA_TRY_LET(std::vector<co::RoleSchedulerState> states,
                list_role_scheduler_states(company_id, project_id, all_runs));
  std::vector<WorkflowRun> runs;
  for (WorkflowRun& run : all_runs) {
    if (run.company_id != company) continue;
    if (project_id && run.project_id != project_id) continue;
    runs.push_back(std::move(run));
  }
  newest_first(runs, finish_time);
  // No status is asked for; the loop below drops the tasks that are done.
  NUVRA_TRY_LET(std::vector<inbox::InboxTask> all_tasks,
                inbox::list_inbox_tasks({.status = std::nullopt, .limit = 200}));
  std::vector<inbox::InboxTask> tasks;
  for (inbox::InboxTask& task : all_tasks) {
    if (task.company_id != company || task.status == "done") continue;
    if (project_id && task.project_id != project_id) continue;
    tasks.push_back(std::move(task));
  }
  newest_first(tasks, [](const inbox::InboxTask& t) -> const std::string& { return t.updated_at; });

  co::DeliverableLookups lookups;
  for (const co::CompanyRole& r : roles) lookups.roles.emplace(r.id, r);
  for (const co::Goal& g : goals) lookups.goals.emplace(g.id, g);
  for (const co::WorkflowBinding& b : bindings) lookups.bindings.emplace(b.id, b);
  for (const co::BudgetPolicy& p : budgets) lookups.budget_policies.emplace(p.id, p);
  // emplace keeps the first entry for a key, and events are newest first, so each run gets its
  // latest block. With blocks at 09:00 and 10:00 for one run, the 10:00 event stays. The map holds
  // pointers into events, so that vector must not be changed or sorted after this point.
  std::map<std::string, const co::AuditEvent*> blocking_events;
  for (const co::AuditEvent& e : events) {
    if (e.event_type != "task_blocked" || !e.workflow_run_id || is_blank(*e.workflow_run_id)) {
      continue;
    }
    blocking_events.emplace(std::string(trim(*e.workflow_run_id)), &e);
  }
  // An unknown role id gives no title, the same as no role at all; the sections then choose their
  // own fallback.
  auto role_title = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    auto found = lookups.roles.find(*id);
    return found == lookups.roles.end() ? std::nullopt
                                        : std::optional<std::string>(found->second.title);
  };
  // Fills the fields that the sections share. The id prefix that each caller passes keeps entries
  // of different kinds apart even if their record ids are equal, and the queue name decides the
  // rank in the last sort.
  auto base = [&](std::string id, std::string queue, std::string kind) {
    ManagerTask t;
    t.id = std::move(id);
    t.queue = std::move(queue);
    t.kind = std::move(kind);
    t.company_id = std::string(company_id);
    return t;
  };

  std::vector<ManagerTask> out;
  // The list is already filtered and sorted, so these are the twelve most recently updated open
  // tasks at most.
  for (std::size_t i = 0; i < tasks.size() && i < kInboxEntries; ++i) {
    const inbox::InboxTask& task = tasks[i];
    ManagerTask t = base("manager:inbox:" + task.id, "inbox", "inbox_task");
    t.project_id = task.project_id;
    t.role_id = task.assignee_role_id;
    t.role_title = role_title(task.assignee_role_id);
    t.title = task.title;
    t.summary = task.body;
    t.meta = task.assignee_display_name;
    t.status = task.status;
    t.occurred_at = task.updated_at;
    // Optional values are still given a key, so a reader of the details finds the same set of keys
    // on each inbox entry.
    t.details_json = bj::object{{"source", task.source},
                                {"dueAt", text_or_null(task.due_at)},
                                {"assigneeRoleId", text_or_null(task.assignee_role_id)},
                                {"workflowRunId", text_or_null(task.workflow_run_id)}};
    t.source_refs = {{"inbox_task", task.id, task.title}};
    t.primary_action = co::new_queue_action("open_inbox", "inbox", "inbox_task", task.id,
                                            task.assignee_role_id, task.workflow_run_id);
    out.push_back(std::move(t));
  }

  for (const co::ApprovalRecord& a : approvals) {
    // The role comes from the approval together with the lookup maps, so those must be filled
    // before this loop.
    const std::optional<std::string> role = co::approval_role_id(a, lookups);
    const std::optional<std::string> title_of_role = role_title(role);
    const std::string summary = co::approval_summary_text(a);
    ManagerTask t = base("manager:approval:" + a.id, "approvals", "approval_pending");
    t.project_id = a.project_id;
    t.role_id = role;
    t.role_title = title_of_role;
    // A business title wins; without one, the title is worked out from the scope and the loaded
    // records.
    t.title = a.business_title ? *a.business_title
                               : co::approval_scope_title(a.scope_kind, a.scope_id, lookups);
    t.summary = summary;
    t.meta = title_of_role ? *title_of_role : a.scope_kind;
    t.status = a.status;
    t.occurred_at = a.requested_at;
    t.details_json = bj::object{{"approvalId", a.id},
                                {"triggerKind", a.trigger_kind},
                                {"scopeKind", a.scope_kind},
                                {"scopeId", a.scope_id},
                                {"businessKind", a.business_kind},
                                {"businessTitle", text_or_null(a.business_title)},
                                {"businessUrgency", a.business_urgency}};
    t.source_refs = {{"approval_record", a.id, summary}};
    // The two actions aim at different things: the first opens the object the approval is about,
    // the second names the approval record itself.
    t.primary_action =
        co::new_queue_action("review_approval", "companies", a.scope_kind, a.scope_id, role, {});
    t.secondary_action =
        co::new_queue_action("approve", "companies", "approval_record", a.id, role, {});
    const bj::object* payload = a.payload.if_object();
    const bj::value* source_event = payload ? payload->if_contains("sourceEvent") : nullptr;
    // A sourceEvent that is absent or not a string falls back to the general event name.
    t.trigger_event = source_event && source_event->is_string()
                          ? std::string(source_event->get_string())
                          : std::string("approval_requested");
    out.push_back(std::move(t));
  }

  for (const co::RoleSchedulerState& s : states) {
    // A role held up by a pending approval is left out here, because pending approvals have their
    // own section above.
    if (s.status == "ready" || s.last_skip_reason == std::optional<std::string>("approval_pending")) {
      continue;
    }
    auto found = lookups.roles.find(s.role_id);
    // The state alone lacks the title and summary an entry needs, so one whose role was not loaded
    // is skipped.
    if (found == lookups.roles.end()) continue;
    const co::CompanyRole& role = found->second;
    // Both skip reasons mean the role has no workflow to run. The first action is then to
    // delegate, and reviewing the role moves to second place; in other cases review is the only
    // action.
    const bool delegate = s.last_skip_reason == std::optional<std::string>("no_active_workflow_assignment") ||
                          s.last_skip_reason == std::optional<std::string>("no_workflow_binding");
    ManagerTask t = base("manager:scheduler:" + role.id, "reviews", "role_scheduler_attention");
    t.project_id = s.project_id;
    t.meta = s.project_name;
    t.role_id = role.id;
    t.role_title = role.title;
    t.title = role.title;
    t.summary = role.summary;
    t.status = s.status;
    // Takes the last wake, else the next wake, else the role's own update time, treating empty
    // strings as missing. The last sort needs a time on each entry.
    if (s.last_wake_at && !s.last_wake_at->empty()) {
      t.occurred_at = *s.last_wake_at;
    } else if (s.next_wake_at && !s.next_wake_at->empty()) {
      t.occurred_at = *s.next_wake_at;
    } else {
      t.occurred_at = role.updated_at;
    }
    t.details_json = bj::object{{"schedulerStatus", s.status},
                                {"lastSkipReason", text_or_null(s.last_skip_reason)},
                                {"workspaceSource", s.workspace_resolution_source},
                                {"gateStatuses", to_json_value(s.gates)}};
    t.source_refs = {{"role_scheduler", role.id, role.title}};
    t.primary_action = co::new_queue_action(delegate ? "delegate" : "review_role", "companies",
                                            "role", role.id, role.id, {});
    if (delegate) {
      t.secondary_action =
          co::new_queue_action("review_role", "companies", "role", role.id, role.id, {});
    }
    t.trigger_event = "role_scheduler_attention";
    out.push_back(std::move(t));
  }

  // Finds the most recent instantiation, and no older one is looked at. If the latest has no
  // missing references, an earlier blocked draft makes no entry.
  auto instantiated = std::find_if(events.begin(), events.end(), [](const co::AuditEvent& e) {
    return e.event_type == "company_setup_draft.instantiated";
  });
  if (instantiated != events.end()) {
    const bj::object* details = instantiated->details_json.if_object();
    const bj::value* missing = details ? details->if_contains("missingRefs") : nullptr;
    const bj::array* refs = missing ? missing->if_array() : nullptr;
    // Details that are not an object, a missingRefs that is not an array, and an empty array all
    // mean there is nothing to report.
    if (refs && !refs->empty()) {
      // References from other sources count in the total alone. Three references, one from a
      // binding, one from an assignment and one from elsewhere, give a summary of 3 with 1 and 1
      // in the details.
      std::uint64_t blocked_bindings = 0, blocked_assignments = 0;
      for (const bj::value& ref : *refs) {
        const bj::object* o = ref.if_object();
        const bj::value* source = o ? o->if_contains("source") : nullptr;
        if (source && source->is_string() && source->get_string() == "workflow_binding") {
          ++blocked_bindings;
        }
        if (source && source->is_string() && source->get_string() == "agent_assignment") {
          ++blocked_assignments;
        }
      }
      const co::AuditEvent& e = *instantiated;
      ManagerTask t = base("manager:setup:" + e.scope_id, "risks", "setup_blocked");
      t.project_id = e.project_id;
      t.title = "Setup Draft Still Has Blocked Rollout Items";
      t.summary = fmt::format("{} unresolved reference(s) still block rollout.", refs->size());
      t.status = "blocked";
      t.occurred_at = e.occurred_at;
      t.details_json = bj::object{{"draftId", e.scope_id},
                                  {"missingRefCount", static_cast<std::uint64_t>(refs->size())},
                                  {"blockedBindings", blocked_bindings},
                                  {"blockedAssignments", blocked_assignments}};
      // details cannot be null here, since refs was read from it.
      const bj::value* draft = details->if_contains("draftId");
      t.source_refs = {{"company_setup_draft", e.scope_id,
                        draft && draft->is_string()
                            ? std::optional<std::string>(std::string(draft->get_string()))
                            : std::nullopt}};
      t.primary_action = co::new_queue_action("unblock", "companies", "company_setup_draft",
                                              e.scope_id, {}, {});
      t.trigger_event = "bootstrap_blocked";
      out.push_back(std::move(t));
    }
  }

  std::size_t gates = 0;
  for (const co::AuditEvent& e : events) {
    // The counter grows on gate events alone, so other audit events in between do not use up the
    // cap.
    if (gates >= kGateEntries) break;
    if (e.event_type != "governance_gate.triggered" && e.event_type != "governance_gate.continued") {
      continue;
    }
    ++gates;
    static const bj::object kEmpty;
    // The shared empty object lets the lookups below run without a null test, and since both
    // branches are const references, nothing is copied.
    const bj::object& details = e.details_json.is_object() ? e.details_json.get_object() : kEmpty;
    std::optional<std::string> role = member_text(&details, "companyRoleId");
    // Without a role in the details, an event whose scope is a role names that role by its scope
    // id.
    if (!role && e.scope_kind == "role") role = e.scope_id;
    const std::string action = member_text(&details, "action").value_or("review");
    // The stage falls back to the event type: "governance_gate.continued" gives "continued", and
    // the other accepted type gives "triggered".
    std::string stage = member_text(&details, "stage").value_or(
        e.event_type.ends_with(".continued") ? "continued" : "triggered");
    const bj::value* labels_value = details.if_contains("warningLabels");
    const bj::array labels =
        labels_value && labels_value->is_array() ? labels_value->get_array() : bj::array();
    ManagerTask t = base("manager:gate:" + e.id, "risks", "governance_gate");
    t.project_id = e.project_id;
    t.role_id = role;
    t.role_title = role_title(role);
    // With no known role title the raw scope id is shown, so the entry still has a title.
    t.title = t.role_title ? *t.role_title : e.scope_id;
    t.summary = action;
    if (!labels.empty()) t.meta = fmt::format("{} warning(s)", labels.size());
    t.status = stage;
    t.occurred_at = e.occurred_at;
    t.details_json = bj::object{{"action", action},
                                {"stage", stage},
                                {"warningLabels", labels},
                                {"auditEventId", e.id}};
    t.source_refs = {{"audit_event", e.id, e.event_type}};
    t.primary_action = co::new_queue_action("escalate", "companies", "role", role, role, {});
    // The escalate action above is made even without a role; the warnings action is added just
    // when there is one.
    if (role) {
      t.secondary_action =
          co::new_queue_action("open_warnings", "templates", "audit_event", e.id, role, {});
    }
    t.trigger_event = e.event_type;
    out.push_back(std::move(t));
  }

  std::size_t failed_runs = 0;
  for (const WorkflowRun& run : runs) {
    if (failed_runs >= kRunEntries) break;
    // This is a list of exclusions: a status not named here makes an entry, for example "failed".
    // A status added to the program later will show up as an exception until it is named here.
    if (run.status == "completed" || run.status == "success" || run.status == "waiting_approval" ||
        run.status == "running") {
      continue;
    }
    ++failed_runs;
    std::optional<std::string> role;
    // Finds the role behind the run's workflow. The first binding of that workflow decides; when
    // it is absent or has no role, the first assignment that targets the workflow is used. If
    // neither matches, the entry has no role.
    auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const co::WorkflowBinding& b) {
      return b.workflow_id == run.workflow_id;
    });
    if (binding != bindings.end() && binding->company_role_id) {
      role = binding->company_role_id;
    } else {
      auto assignment = std::find_if(assignments.begin(), assignments.end(),
                                     [&](const co::AgentAssignment& a) {
                                       return a.target_ref == run.workflow_id;
                                     });
      if (assignment != assignments.end()) role = assignment->company_role_id;
    }
    auto blocking = blocking_events.find(run.id);
    const co::AuditEvent* event = blocking == blocking_events.end() ? nullptr : blocking->second;
    // Stays JSON null unless the blocking event carries a reason, which is copied as it is,
    // whatever its JSON type.
    bj::value reason = nullptr;
    if (event) {
      if (const bj::object* d = event->details_json.if_object()) {
        if (const bj::value* r = d->if_contains("blockingReason")) reason = *r;
      }
    }
    ManagerTask t = base("manager:run:" + run.id, "risks", "workflow_run_exception");
    t.project_id = run.project_id;
    t.role_id = role;
    t.role_title = role_title(role);
    t.title = run.workflow_id;
    // The error text says more than the status, so the status is used just when no error was
    // recorded.
    t.summary = run.error ? *run.error : run.status;
    t.status = run.status;
    // The same time the runs were sorted by, so a run without a finish time is placed by its
    // start.
    t.occurred_at = finish_time(run);
    t.details_json = bj::object{{"workflowId", run.workflow_id},
                                {"runId", run.id},
                                {"status", run.status},
                                {"error", text_or_null(run.error)},
                                {"auditEventId", event ? bj::value(event->id) : bj::value(nullptr)},
                                {"blockingReason", reason}};
    t.source_refs = {{"workflow_run", run.id, run.workflow_id}};
    t.primary_action =
        co::new_queue_action("escalate", "companies", "workflow_run", run.id, role, run.id);
    // A run with a blocking event reports that event's type; others report the general exception.
    t.trigger_event = event ? event->event_type : std::string("workflow_run_exception");
    out.push_back(std::move(t));
  }

  // Orders by queue rank, then newest first within a queue. Setup, gate and run entries share the
  // "risks" queue, so this mixes them by time: a run at 10:00 comes before a gate at 09:00
  // although its section was built later. The sort is stable, so entries with equal rank and time
  // keep the order of the sections.
  std::stable_sort(out.begin(), out.end(), [](const ManagerTask& a, const ManagerTask& b) {
    const int ra = co::queue_rank(a.queue);
    const int rb = co::queue_rank(b.queue);
    if (ra != rb) return ra < rb;
    return a.occurred_at > b.occurred_at;
  });
  return out;
}

}  // namespace nuvra::domain::workflow
