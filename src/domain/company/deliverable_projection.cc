#include "domain/company/deliverable_projection.h"

#include <algorithm>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

template <typename T>
const T* find_in(const std::map<std::string, T>& map, std::string_view id) {
  auto found = map.find(std::string(id));
  return found == map.end() ? nullptr : &found->second;
}

std::optional<std::string> string_member(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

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

void add_goal_to_operations_scope(const OperationsScopeEntry& entry,
                                  const std::map<std::string, Goal, std::less<>>& goals,
                                  const std::map<std::string, CompanyRole, std::less<>>& roles,
                                  OperationsScope& scope) {
  push_unique_key_value(scope.links, "goal", entry.id, entry.company_id);
  const auto goal = goals.find(entry.id);
  if (goal == goals.end()) return;
  scope.company_ids.insert(goal->second.company_id);
  if (goal->second.project_id) scope.project_ids.insert(*goal->second.project_id);
  if (scope.focus_role_id || !goal->second.owner_role_id) return;
  scope.focus_role_id = goal->second.owner_role_id;
  const auto role = roles.find(*goal->second.owner_role_id);
  scope.focus_role_title =
      role == roles.end() ? std::nullopt : std::optional<std::string>(role->second.title);
}

std::string approval_kind_label(const ApprovalRecord& approval) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"budget", "Budget approval"},   {"deploy", "Deploy approval"},
      {"hiring", "Hiring approval"},   {"review", "Review approval"},
      {"publish", "Publish approval"}, {"strategy", "Strategy approval"},
      {"secret_access", "Secret access approval"}};
  auto found = kLabels.find(approval.business_kind);
  return found == kLabels.end() ? "General approval" : found->second;
}

std::string approval_summary_text(const ApprovalRecord& approval) {
  if (approval.business_title) return *approval.business_title;
  if (auto summary = string_member(approval.payload, "summary")) {
    const std::string_view trimmed = trim(*summary);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return approval_kind_label(approval);
}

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
  d.status = status == "pending"                         ? "pending_approval"
             : status == "approved"                      ? "approved"
             : status == "blocked" || status == "rejected" ? "blocked"
                                                         : "active";
  return d;
}

std::optional<Deliverable> project_work_pack_run_deliverable(
    const WorkPackInstance& instance, const WorkPackInstanceRun& run,
    const std::map<std::string, CompanyRole>& roles) {
  if (!run.artifact_manifest) return std::nullopt;
  if (!run.deliverable_id && run.status != "completed") return std::nullopt;
  Deliverable d;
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
    if (list && !list->empty() && list->front().is_object()) {
      d.source_path = string_member(list->front(), "absolutePath");
      if (!d.source_path) d.source_path = string_member(list->front(), "uri");
    }
  }
  d.source_refs.push_back({"work_pack_instance", instance.id, instance.title});
  d.source_refs.push_back({"workflow_run", run.workflow_run_id, run.workflow_run_id});
  if (instance.role_id) d.source_refs.push_back({"role", *instance.role_id, d.role_title});
  d.details_json = *run.artifact_manifest;
  d.source_event = "work_pack.run";
  d.status = run.status == "completed"          ? "completed"
             : run.status == "blocked"          ? "blocked"
             : run.status == "waiting_approval" ? "pending_approval"
                                                : "active";
  return d;
}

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
    if (!s.latest_updated_at || d.updated_at > *s.latest_updated_at) {
      s.latest_updated_at = d.updated_at;
    }
  }
  return s;
}

}  // namespace nuvra::domain::company
