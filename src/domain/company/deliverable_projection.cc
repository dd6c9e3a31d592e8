/*
 * Turns operations documents, tasks, approvals and work pack runs into Deliverable records and
 * counts lists of them. Documents and tasks share one path: collect_deliverable_links gathers
 * references, company and project ids and a focus role into an OperationsScope, linked_deliverable
 * applies the company and project filters and fills the common members, and the caller adds status
 * and details. Approvals resolve their role and title through the maps in DeliverableLookups,
 * while work pack runs take theirs from the instance. Nothing is stored here: callers pass in the
 * records and lookup maps, and ids missing from the maps are tolerated.
 */
#include "domain/company/deliverable_projection.h"

#include <algorithm>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/json_helpers.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

// The pointer refers into the map, so it is good only while the map and that entry live. An
// unknown id gives null, which callers treat as an ordinary case.
template <typename T>
const T* find_in(const std::map<std::string, T>& map, std::string_view id) {
  auto found = map.find(std::string(id));
  return found == map.end() ? nullptr : &found->second;
}

// Gives nothing when the value is not an object, the key is absent or the member is not a string,
// so callers can probe free-form JSON without checks of their own. An empty string counts as
// present.
std::optional<std::string> string_member(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

// Keeps one reference per pair of kind and trimmed id, in order of first arrival. The first label
// wins: adding role " r1 " labelled "A" and then role "r1" labelled "B" leaves one entry, "r1"
// with "A". A blank id adds nothing, and the same id under another kind is a separate entry.
void push_unique_key_value(std::vector<DeliverableSourceRef>& refs, std::string_view source_kind,
                           std::string_view source_id, std::optional<std::string> label) {
  const std::string_view id = trim(source_id);
  if (id.empty()) return;
  const bool listed = std::any_of(refs.begin(), refs.end(), [&](const DeliverableSourceRef& r) {
    return r.source_kind == source_kind && r.source_id == id;
  });
  if (listed) return;
  refs.push_back({std::string(source_kind), std::string(id), std::move(label)});
}

namespace {

// The map's entry for the link id as it stands (untrimmed).
template <class Map>
const typename Map::mapped_type* lookup(const Map& map, std::string_view id) {
  // Map is a template parameter because callers pass maps with the default comparator as well as
  // maps with std::less<>. Building a std::string key works for both.
  auto found = map.find(std::string(id));
  return found == map.end() ? nullptr : &found->second;
}

// The reference is recorded even when the role is unknown. Only a known role adds its company and
// can become the focus, and the first to do so keeps that place.
template <class Roles>
void add_role_link(OperationsScope& scope, std::string_view id, std::optional<std::string> label,
                   const Roles& roles) {
  push_unique_key_value(scope.links, "role", id, std::move(label));
  const CompanyRole* role = lookup(roles, id);
  if (!role) return;
  scope.company_ids.insert(role->company_id);
  if (scope.focus_role_id) return;
  scope.focus_role_id = std::string(id);
  scope.focus_role_title = role->title;
}

// A known goal contributes its company, its project if it has one, and its owner as the focus role
// when none is set yet. An unknown goal leaves just the reference.
template <class Goals, class Roles>
void add_goal_link(OperationsScope& scope, std::string_view id, std::optional<std::string> label,
                   const Goals& goals, const Roles& roles) {
  push_unique_key_value(scope.links, "goal", id, std::move(label));
  const Goal* goal = lookup(goals, id);
  if (!goal) return;
  scope.company_ids.insert(goal->company_id);
  if (goal->project_id) scope.project_ids.insert(*goal->project_id);
  if (scope.focus_role_id || !goal->owner_role_id) return;
  // The owner's id is taken even if the role map lacks it, and the title then stays empty. This
  // differs from add_role_link, where an unknown role never becomes the focus.
  scope.focus_role_id = goal->owner_role_id;
  const CompanyRole* role = lookup(roles, *goal->owner_role_id);
  scope.focus_role_title = role ? std::optional<std::string>(role->title) : std::nullopt;
}

// There is no company map to consult, so the company id comes straight from the link.
void add_company_link(OperationsScope& scope, const operations::OperationsLinkRef& link) {
  scope.company_ids.insert(link.id);
  push_unique_key_value(scope.links, "company", link.id, link.label);
}

// The set is sorted, so the choice does not depend on the order of the links: {"c2", "c1"} gives
// "c1". An empty set gives nothing.
std::optional<std::string> smallest(const std::set<std::string>& ids) {
  return ids.empty() ? std::nullopt : std::optional<std::string>(*ids.begin());
}

// The members the document and task deliverables share: id, kind, links, title and time.
std::optional<Deliverable> linked_deliverable(std::string id, std::string_view kind,
                                              const std::string& title, const std::string& path,
                                              const std::optional<std::string>& updated_at,
                                              OperationsScope links,
                                              const std::optional<std::string>& company_id,
                                              const std::optional<std::string>& project_id) {
  // The filters have to be checked first, while the scope is whole; its focus role and links are
  // moved out further down.
  if ((company_id || project_id) && !links_match_filters(links, company_id, project_id)) {
    return std::nullopt;
  }
  Deliverable d;
  d.id = std::move(id);
  d.kind = std::string(kind);
  // A deliverable carries one company and one project even when its links reach several, so the
  // smallest id stands for them. The others can still be seen through source_refs.
  d.company_id = smallest(links.company_ids);
  d.project_id = smallest(links.project_ids);
  d.role_id = std::move(links.focus_role_id);
  d.role_title = std::move(links.focus_role_title);
  d.title = title;
  d.summary = path;
  d.source_path = path;
  // An entry without a time of its own gets the time of this call, so projecting it twice can give
  // two different values.
  d.updated_at = updated_at ? *updated_at : now_rfc3339();
  d.source_refs = std::move(links.links);
  return d;
}

// Keeps order and duplicates. An empty list becomes an empty array, not null.
bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// These maps use std::less<> and so differ in type from the ones collect_deliverable_links takes;
// add_goal_link is a template in order to serve both.
void add_goal_to_operations_scope(const OperationsScopeEntry& entry,
                                  const std::map<std::string, Goal, std::less<>>& goals,
                                  const std::map<std::string, CompanyRole, std::less<>>& roles,
                                  OperationsScope& scope) {
  add_goal_link(scope, entry.id, entry.company_id, goals, roles);
}

// The order of the lists decides the focus role, because the first one set stays. Related roles
// come before related goals, and explicit links come last. With a related goal owned by r2 and an
// explicit link to role r1, the focus is r2 and r1 appears only among the links.
OperationsScope collect_deliverable_links(
    const std::vector<operations::OperationsLinkRef>& companies,
    const std::vector<operations::OperationsLinkRef>& workflows,
    const std::vector<operations::OperationsLinkRef>& roles,
    const std::vector<operations::OperationsLinkRef>& goals,
    const std::vector<operations::OperationsLinkRef>& explicit_links,
    const std::map<std::string, CompanyRole>& role_map,
    const std::map<std::string, Goal>& goal_map) {
  using Kind = operations::OperationsLinkTargetKind;
  OperationsScope scope;
  // The kind is passed separately because the related lists get theirs from the list they are in,
  // whatever link.kind says. Only explicit links are sorted by their own kind.
  auto add = [&](Kind kind, const operations::OperationsLinkRef& link) {
    switch (kind) {
      case Kind::kCompany:
        add_company_link(scope, link);
        break;
      // A workflow adds a reference and nothing else, so it cannot help an entry pass a company or
      // project filter.
      case Kind::kWorkflow:
        push_unique_key_value(scope.links, "workflow", link.id, link.label);
        break;
      case Kind::kRole:
        add_role_link(scope, link.id, link.label, role_map);
        break;
      case Kind::kGoal:
        add_goal_link(scope, link.id, link.label, goal_map, role_map);
        break;
      // Template drafts are left out on purpose of the links as well as the ids: such a link has
      // no effect on the scope.
      case Kind::kTemplateDraft:
        break;
    }
  };
  for (const auto& link : companies) add(Kind::kCompany, link);
  for (const auto& link : workflows) add(Kind::kWorkflow, link);
  for (const auto& link : roles) add(Kind::kRole, link);
  for (const auto& link : goals) add(Kind::kGoal, link);
  for (const auto& link : explicit_links) add(link.kind, link);
  return scope;
}

// An absent filter accepts everything, and when both are given both must hold.
// collect_deliverable_links fills project_ids from known goals alone, so an entry without a goal
// that has a project fails every project filter.
bool links_match_filters(const OperationsScope& links, const std::optional<std::string>& company_id,
                         const std::optional<std::string>& project_id) {
  if (project_id && !links.project_ids.contains(*project_id)) return false;
  if (company_id && !links.company_ids.contains(*company_id)) return false;
  return true;
}

std::optional<Deliverable> project_document_deliverable(
    const operations::OperationsDocumentEntry& entry, const std::optional<std::string>& company_id,
    const std::optional<std::string>& project_id, const std::map<std::string, CompanyRole>& roles,
    const std::map<std::string, Goal>& goals) {
  using Kind = operations::OperationsDocumentKind;
  // Memory entries give no deliverable, and neither do task documents; tasks are projected from
  // their own entries by project_task_deliverable.
  if (entry.kind == Kind::kMemory || entry.kind == Kind::kTask) return std::nullopt;
  // The prefix keeps ids of different sources apart: document "7" becomes "deliverable:doc:7" and
  // task "7" becomes "deliverable:task:7".
  std::optional<Deliverable> d = linked_deliverable(
      "deliverable:doc:" + entry.id, "doc", entry.title, entry.path, entry.updated_at,
      collect_deliverable_links(entry.related_companies, entry.related_workflows,
                                entry.related_roles, entry.related_goals, entry.explicit_links,
                                roles, goals),
      company_id, project_id);
  if (!d) return std::nullopt;
  // A document has no progress to report, so it counts as completed as soon as it is listed.
  d->status = "completed";
  d->details_json = bj::object{{"documentKind", to_json_value(entry.kind)},
                               {"tags", text_array(entry.tags)},
                               {"sizeBytes", entry.size_bytes}};
  return d;
}

std::optional<Deliverable> project_task_deliverable(const operations::OperationsTaskEntry& task,
                                                    const std::optional<std::string>& company_id,
                                                    const std::optional<std::string>& project_id,
                                                    const std::map<std::string, CompanyRole>& roles,
                                                    const std::map<std::string, Goal>& goals) {
  std::optional<Deliverable> d = linked_deliverable(
      "deliverable:task:" + task.id, "task_output", task.title, task.source_path, task.updated_at,
      collect_deliverable_links(task.related_companies, task.related_workflows, task.related_roles,
                                task.related_goals, task.explicit_links, roles, goals),
      company_id, project_id);
  if (!d) return std::nullopt;
  // Every task status other than done is folded into "active". The exact one is kept in the
  // details as taskStatus.
  d->status = task.status == operations::OperationsTaskStatus::kDone ? "completed" : "active";
  d->details_json = bj::object{{"taskStatus", to_json_value(task.status)},
                               {"assignee", text_or_null(task.assignee)},
                               {"labels", text_array(task.labels)}};
  return d;
}

// The table is built once, on the first call. Kinds are matched exactly, and one that is not
// listed gets the general label, so the result is never empty.
std::string approval_kind_label(const ApprovalRecord& approval) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"budget", "Budget approval"},   {"deploy", "Deploy approval"},
      {"hiring", "Hiring approval"},   {"review", "Review approval"},
      {"publish", "Publish approval"}, {"strategy", "Strategy approval"},
      {"secret_access", "Secret access approval"}};
  auto found = kLabels.find(approval.business_kind);
  return found == kLabels.end() ? "General approval" : found->second;
}

// Takes the first that is present: the business title as it stands, then the payload's summary if
// something is left after trimming, then the label of the kind. Without a title, a summary of "
// Raise cap " gives "Raise cap", and a blank one falls through to the label.
std::string approval_summary_text(const ApprovalRecord& approval) {
  if (approval.business_title) return *approval.business_title;
  if (auto summary = string_member(approval.payload, "summary")) {
    const std::string_view trimmed = trim(*summary);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return approval_kind_label(approval);
}

// Follows the approval's scope to the role behind it. A role scope is returned without a lookup,
// so the id may be unknown to the role map; the other kinds need their record to be found. A
// budget policy takes one step more: policy p1 scoped to goal g1 owned by r1 gives r1. A scope
// with no role behind it gives nothing.
std::optional<std::string> approval_role_id(const ApprovalRecord& approval,
                                            const DeliverableLookups& lookups) {
  const std::string& kind = approval.scope_kind;
  const std::string& id = approval.scope_id;
  if (kind == "role" || kind == "company_role") return id;
  auto goal_owner = [&](std::string_view goal_id) -> std::optional<std::string> {
    const Goal* goal = find_in(lookups.goals, goal_id);
    return goal ? goal->owner_role_id : std::nullopt;
  };
  if (kind == "goal") return goal_owner(id);
  if (kind == "workflow_binding") {
    const WorkflowBinding* binding = find_in(lookups.bindings, id);
    return binding ? binding->company_role_id : std::nullopt;
  }
  if (kind == "budget_policy") {
    const BudgetPolicy* policy = find_in(lookups.budget_policies, id);
    if (!policy) return std::nullopt;
    if (policy->scope_kind == "role") return policy->scope_id;
    if (policy->scope_kind == "goal") return goal_owner(policy->scope_id);
  }
  return std::nullopt;
}

// Falls back to the raw scope id when the kind is not handled or the record is not found. A budget
// policy is titled by its period and currency, so "monthly" and "USD" give "monthly USD", and a
// workflow binding by its workflow id.
std::string approval_scope_title(std::string_view scope_kind, std::string_view scope_id,
                                 const DeliverableLookups& lookups) {
  if (scope_kind == "role" || scope_kind == "company_role") {
    if (const CompanyRole* role = find_in(lookups.roles, scope_id)) return role->title;
  } else if (scope_kind == "goal") {
    if (const Goal* goal = find_in(lookups.goals, scope_id)) return goal->title;
  } else if (scope_kind == "workflow_binding") {
    if (const WorkflowBinding* b = find_in(lookups.bindings, scope_id)) return b->workflow_id;
  } else if (scope_kind == "budget_policy") {
    if (const BudgetPolicy* p = find_in(lookups.budget_policies, scope_id)) {
      return fmt::format("{} {}", p->period_kind, p->currency);
    }
  }
  return std::string(scope_id);
}

Deliverable project_approval_deliverable(const ApprovalRecord& approval,
                                         const DeliverableLookups& lookups) {
  Deliverable d;
  d.role_id = approval_role_id(approval, lookups);
  if (d.role_id) {
    if (const CompanyRole* role = find_in(lookups.roles, *d.role_id)) d.role_title = role->title;
  }
  const std::string scope_title =
      approval_scope_title(approval.scope_kind, approval.scope_id, lookups);
  // The scope goes in before the role, which matters when they are the same: for scope kind "role"
  // the second call finds the pair listed and adds nothing. For "company_role" the kinds differ,
  // so the same id appears twice, once under each kind.
  push_unique_key_value(d.source_refs, approval.scope_kind, approval.scope_id, scope_title);
  if (d.role_id) push_unique_key_value(d.source_refs, "role", *d.role_id, d.role_title);
  d.id = "deliverable:approval:" + approval.id;
  d.kind = "approval_material";
  d.title = scope_title;
  d.summary = approval_summary_text(approval);
  d.company_id = approval.company_id;
  d.project_id = approval.project_id;
  d.updated_at = approval.updated_at;
  d.approval_record_id = approval.id;
  d.approval_business_kind = approval.business_kind;
  d.approval_business_title = approval.business_title;
  d.approval_business_urgency = approval.business_urgency;
  d.source_event = string_member(approval.payload, "sourceEvent");
  // The reason sits one level down, in the payload's businessContext. If either level is missing
  // or has another type, it stays unset and the projection goes on.
  std::optional<std::string> reason;
  if (const bj::object* payload = approval.payload.if_object()) {
    if (const bj::value* context = payload->if_contains("businessContext")) {
      reason = string_member(*context, "reason");
    }
  }
  d.details_json = bj::object{
      {"scopeKind", approval.scope_kind},
      {"scopeId", approval.scope_id},
      {"triggerKind", approval.trigger_kind},
      {"businessKind", approval.business_kind},
      {"businessTitle", text_or_null(approval.business_title)},
      {"businessUrgency", approval.business_urgency},
      {"businessReason", text_or_null(reason)},
      {"decisionComment", text_or_null(approval.decision_comment)},
      {"requestedBy", approval.requested_by},
  };
  const std::string& status = approval.status;
  // Rejected and blocked approvals both show as "blocked". A status not named here becomes
  // "active", so a new status needs its own branch to be told apart.
  d.status = status == "pending"                         ? "pending_approval"
             : status == "approved"                      ? "approved"
             : status == "blocked" || status == "rejected" ? "blocked"
                                                         : "active";
  return d;
}

std::optional<Deliverable> project_work_pack_run_deliverable(
    const WorkPackInstance& instance, const WorkPackInstanceRun& run,
    const std::map<std::string, CompanyRole>& roles) {
  // A run without a manifest has nothing to show. With one, it still needs a deliverable id or the
  // status "completed"; a blocked run that already has its id is therefore projected, while one
  // without is not.
  if (!run.artifact_manifest) return std::nullopt;
  if (!run.deliverable_id && run.status != "completed") return std::nullopt;
  Deliverable d;
  // The fallback id is built from the run and not from the instance, so several runs of one
  // instance stay distinct.
  d.id = run.deliverable_id ? *run.deliverable_id : "work-pack-deliverable:" + run.id;
  d.kind = "work_pack";
  d.title = instance.title;
  d.summary = instance.summary ? *instance.summary : std::string("Work Pack run artifacts");
  d.company_id = instance.company_id;
  d.project_id = instance.project_id;
  d.role_id = instance.role_id;
  if (instance.role_id) {
    if (const CompanyRole* role = find_in(roles, *instance.role_id)) d.role_title = role->title;
  }
  d.updated_at = run.updated_at;
  if (const bj::object* manifest = run.artifact_manifest->if_object()) {
    const bj::value* artifacts = manifest->if_contains("artifacts");
    const bj::array* list = artifacts ? artifacts->if_array() : nullptr;
    // Only the first artifact supplies the source path, with absolutePath preferred over uri. The
    // emptiness check must come before front(), which is undefined on an empty array.
    if (list && !list->empty() && list->front().is_object()) {
      d.source_path = string_member(list->front(), "absolutePath");
      if (!d.source_path) d.source_path = string_member(list->front(), "uri");
    }
  }
  // Appended directly, without the trimming and duplicate check of push_unique_key_value; the
  // kinds are all different, so no pair can repeat.
  d.source_refs.push_back({"work_pack_instance", instance.id, instance.title});
  d.source_refs.push_back({"workflow_run", run.workflow_run_id, run.workflow_run_id});
  if (instance.role_id) d.source_refs.push_back({"role", *instance.role_id, d.role_title});
  // The manifest is copied whole, so artifacts after the first can still be read from the details.
  d.details_json = *run.artifact_manifest;
  d.source_event = "work_pack.run";
  d.status = run.status == "completed"          ? "completed"
             : run.status == "blocked"          ? "blocked"
             : run.status == "waiting_approval" ? "pending_approval"
                                                : "active";
  return d;
}

// Each deliverable raises the total, at most one kind counter and at most one status counter. Work
// packs have no kind counter, so the kinds need not add up to the total: one document and one work
// pack give a total of 2 and a document count of 1.
DeliverableSummary summarize_deliverables(const std::vector<Deliverable>& deliverables) {
  DeliverableSummary s;
  for (const Deliverable& d : deliverables) {
    ++s.total_count;
    if (d.kind == "doc") ++s.doc_count;
    if (d.kind == "task_output") ++s.task_output_count;
    if (d.kind == "approval_material") ++s.approval_material_count;
    if (d.status == "active") ++s.active_count;
    if (d.status == "pending_approval") ++s.pending_approval_count;
    if (d.status == "approved") ++s.approved_count;
    if (d.status == "completed") ++s.completed_count;
    if (d.status == "blocked") ++s.blocked_count;
    // The stamps are compared as text, which follows time order as long as they share one format
    // and offset. For an empty list the latest time stays unset.
    if (!s.latest_updated_at || d.updated_at > *s.latest_updated_at) {
      s.latest_updated_at = d.updated_at;
    }
  }
  return s;
}

}  // namespace nuvra::domain::company
