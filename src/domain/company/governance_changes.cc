// Approval decisions.
#include "domain/company/governance_changes.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/company/budget_policies.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/company/goals.h"
#include "storage/rows.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

Result<ApprovalRecord> change_approval_record_status(std::string_view approval_id,
                                                     std::string_view status,
                                                     const std::optional<std::string>& comment) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY(validate_approval_status(status));
  NUVRA_TRY_LET(ApprovalRecord stored, get_approval_record(repository.connection, approval_id));
  // A pending approval whose expiry has passed (as an instant, whatever its offset) expires
  // instead of being approved.
  std::string effective(status);
  if (status == "approved" && stored.status == "pending" && stored.expires_at) {
    const Result<Timestamp> expires = parse_rfc3339(*stored.expires_at);
    if (expires && *expires <= now()) effective = "expired";
  }
  // Only an approval or a rejection names the local user as approver; otherwise the stored
  // approver (or none) stays. A pending answer is no decision and gets no time.
  const bool decides = effective == "approved" || effective == "rejected";
  const std::string approver =
      decides ? repository.context.owner_user_id : stored.approved_by.value_or("");
  const std::string decided_at = effective == "pending" ? std::string() : now_rfc3339();
  // The untrimmed comment when it says anything; none keeps the stored one.
  const std::optional<std::string> given =
      non_blank_string(comment ? std::optional<std::string_view>(*comment) : std::nullopt);
  NUVRA_TRY_LET(ApprovalRecord record,
                decide_approval_record(repository.connection, approval_id, effective, approver,
                                       given, decided_at));
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "approval_record.status_changed",
       .scope_kind = "approval_record",
       .scope_id = record.id,
       .company_id = record.company_id,
       .project_id = record.project_id,
       .details = bj::object{{"approvalRecordId", record.id},
                             {"projectId", text_or_null(record.project_id)},
                             {"scopeKind", record.scope_kind},
                             {"scopeId", record.scope_id},
                             {"status", record.status}}}));
  return record;
}

Result<std::vector<ApprovalRecord>> list_approval_records_for_local_tenant(
    const std::optional<ApprovalRecordListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  const ApprovalRecordListQuery q = query.value_or(ApprovalRecordListQuery{});
  auto given = [](const std::optional<std::string>& v) {
    return v && !is_blank(*v) ? v : std::nullopt;
  };
  ApprovalRecordFilter filter;
  filter.company_id = given(q.company_id);
  filter.project_id = given(q.project_id);
  filter.scope_kind = given(q.scope_kind);
  filter.scope_id = given(q.scope_id);
  filter.trigger_kind = given(q.trigger_kind);
  filter.status = given(q.status);
  if (q.limit) filter.limit = *q.limit;
  return list_approval_records(repository.connection, repository.context.tenant_id, filter);
}

Status validate_approval_scope(CompanyRepository& repository, std::string_view company_id,
                               std::string_view scope_kind, std::string_view given_scope_id) {
  // Looked up and compared in its trimmed form.
  const std::string_view scope_id = trim(given_scope_id);
  if (scope_id.empty()) return fail("approval record 的 scope_id 不能为空");
  if (scope_kind == "role") {
    NUVRA_TRY_LET(CompanyRole role, get_company_role(repository.connection, scope_id));
    if (role.company_id != company_id) return fail("approval record 不能绑定到其他 company 的 role");
    return ok();
  }
  if (scope_kind == "goal") {
    NUVRA_TRY_LET(Goal goal, get_goal(repository.connection, scope_id));
    if (goal.company_id != company_id) return fail("approval record 不能绑定到其他 company 的 goal");
    return ok();
  }
  if (scope_kind == "budget_policy") {
    NUVRA_TRY_LET(BudgetPolicy policy, get_budget_policy(repository.connection, scope_id));
    if (policy.company_id != company_id) {
      return fail("approval record 不能绑定到其他 company 的 budget policy");
    }
    return ok();
  }
  if (scope_kind == "company") {
    if (scope_id != company_id) return fail("company scope 的 scope_id 必须等于当前 company_id");
    return ok();
  }
  if (scope_kind == "workflow_run" || scope_kind == "workflow_node_run") return ok();
  return fail("不支持的 approval scope_kind: {}", scope_kind);
}

Status check_project_in_company(CompanyRepository& repository, std::string_view company_id,
                                std::string_view project_id) {
  auto project = get_active_project(repository.connection, project_id);
  if (!project || project->company_id != company_id ||
      project->tenant_id != repository.context.tenant_id) {
    return fail("project 不存在，或不属于当前 company");
  }
  return ok();
}

namespace {

// The rules a record's scope and trigger pass on creation and on revision, in this order: the
// scope kind, its id, the object it names, the project of that object, then the trigger.
Status apply_approval_scope_rules(CompanyRepository& repository, std::string_view company_id,
                                  const std::optional<std::string>& project,
                                  std::string_view scope_kind, std::string_view scope_id,
                                  std::string_view trigger_kind) {
  NUVRA_TRY(validate_approval_scope_kind(scope_kind));
  NUVRA_TRY(validate_approval_scope(repository, company_id, scope_kind, scope_id));
  if (project) {
    // A scope object without a project accepts any project.
    std::optional<std::string> scope_project;
    if (scope_kind == "goal") {
      if (auto goal = get_goal(repository.connection, scope_id)) scope_project = goal->project_id;
    } else if (scope_kind == "budget_policy") {
      if (auto policy = get_budget_policy(repository.connection, scope_id)) {
        scope_project = policy->project_id;
      }
    }
    if (scope_project && *scope_project != *project) {
      return fail("approval 的 project_id 与 scope 对象的 project_id 不匹配");
    }
  }
  return validate_approval_trigger_kind(trigger_kind);
}

}  // namespace

Result<ApprovalRecord> create_governed_approval_record(const GovernedApprovalRequest& request) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  return create_governed_approval_record(repository, request);
}

Result<ApprovalRecord> create_governed_approval_record(CompanyRepository& repository,
                                                       const GovernedApprovalRequest& request) {
  const std::optional<std::string> project = trimmed_non_blank_owned(request.project_id);
  if (project) NUVRA_TRY(check_project_in_company(repository, request.company_id, *project));
  const std::string scope_kind =
      trimmed_non_blank_owned(request.scope_kind).value_or(std::string("role"));
  const std::optional<std::string> scope_id = trimmed_non_blank_owned(request.scope_id);
  const std::string trigger_kind =
      trimmed_non_blank_owned(request.trigger_kind).value_or(std::string("manual_review"));
  NUVRA_TRY(apply_approval_scope_rules(repository, request.company_id, project, scope_kind,
                                       scope_id.value_or(""), trigger_kind));
  const std::string now = now_rfc3339();
  bj::object payload;
  if (request.payload && request.payload->is_object()) payload = request.payload->get_object();
  if (!payload.contains("source")) payload["source"] = "opc-control-desk";
  if (!payload.contains("requestedBy")) payload["requestedBy"] = repository.context.owner_user_id;
  NewApprovalRecord record;
  record.tenant_id = repository.context.tenant_id;
  record.company_id = request.company_id;
  record.project_id = project;
  record.scope_kind = scope_kind;
  record.scope_id = scope_id.value_or("");
  record.trigger_kind = trigger_kind;
  record.status = "pending";
  record.requested_by = repository.context.owner_user_id;
  record.payload = std::move(payload);
  record.requested_at = now;
  record.expires_at = trimmed_non_blank_owned(request.expires_at);
  NUVRA_TRY_LET(ApprovalRecord stored, create_approval_record(repository.connection, record));
  const bj::object json = approval_record_json(stored);
  auto member = [&](std::string_view key) {
    const bj::value* v = json.if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  NUVRA_TRY(record_company_audit_event(
      repository.connection, repository.context,
      {.event_type = "approval_record.created",
       .scope_kind = "approval_record",
       .scope_id = stored.id,
       .company_id = stored.company_id,
       .project_id = stored.project_id,
       .details = bj::object{{"companyId", text_or_null(stored.company_id)},
                             {"projectId", text_or_null(stored.project_id)},
                             {"scopeKind", stored.scope_kind},
                             {"scopeId", stored.scope_id},
                             {"triggerKind", stored.trigger_kind},
                             {"businessKind", member("businessKind")},
                             {"businessTitle", member("businessTitle")},
                             {"businessUrgency", member("businessUrgency")}}}));
  return stored;
}

Result<ApprovalRecord> update_approval_record_content(
    const OpcApprovalRecordContentUpdateInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(ApprovalRecord stored, get_approval_record(repository.connection, input.id));
  const std::optional<std::string> project = trimmed_non_blank_owned(input.project_id);
  const std::string company = stored.company_id.value_or("");
  // A revision checks both vocabularies before the project and the scope object.
  NUVRA_TRY(validate_approval_scope_kind(input.scope_kind));
  NUVRA_TRY(validate_approval_trigger_kind(input.trigger_kind));
  if (project) NUVRA_TRY(check_project_in_company(repository, company, *project));
  NUVRA_TRY(apply_approval_scope_rules(repository, company, project, input.scope_kind,
                                       input.scope_id, input.trigger_kind));
  const std::optional<std::string> expires = trimmed_non_blank_owned(input.expires_at);
  auto changed = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(
        auto s,
        repository.connection.prepare(
            "UPDATE approval_records SET project_id = ?2, scope_kind = ?3, scope_id = ?4, "
            "trigger_kind = ?5, payload_json = ?6, expires_at = ?7, updated_at = ?8 WHERE id = ?1 "
            "AND (status = 'pending' OR (json_type(payload_json, '$.commandApprovalV1') IS NULL AND "
            "json_type(payload_json, '$.videoProductionCapabilityApprovalV1') IS NULL AND "
            "json_type(?6, '$.commandApprovalV1') IS NULL AND "
            "json_type(?6, '$.videoProductionCapabilityApprovalV1') IS NULL))"));
    NUVRA_TRY(s.bind_text(1, input.id));
    NUVRA_TRY(storage::bind_optional_text(s, 2, project));
    NUVRA_TRY(s.bind_text(3, input.scope_kind));
    NUVRA_TRY(s.bind_text(4, input.scope_id));
    NUVRA_TRY(s.bind_text(5, input.trigger_kind));
    NUVRA_TRY(s.bind_text(6, json::write(input.payload_json)));
    NUVRA_TRY(storage::bind_optional_text(s, 7, expires));
    NUVRA_TRY(s.bind_text(8, now_rfc3339()));
    NUVRA_TRY(s.run());
    return repository.connection.changes();
  }();
  if (!changed) return fail("Failed to update approval record content: {}", changed.error());
  if (*changed == 0) {
    return fail(
        "Failed to update approval record content (decided command approvals are immutable): "
        "Query returned no rows");
  }
  NUVRA_TRY_LET(ApprovalRecord record, get_approval_record(repository.connection, input.id));
  const bj::object json = approval_record_json(record);
  auto member = [&](std::string_view key) {
    const bj::value* v = json.if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "approval_record.updated",
       .scope_kind = "approval_record",
       .scope_id = record.id,
       .company_id = record.company_id,
       .project_id = record.project_id,
       .details = bj::object{{"approvalRecordId", record.id},
                             {"projectId", text_or_null(record.project_id)},
                             {"scopeKind", record.scope_kind},
                             {"scopeId", record.scope_id},
                             {"triggerKind", record.trigger_kind},
                             {"businessKind", member("businessKind")},
                             {"businessTitle", member("businessTitle")},
                             {"businessUrgency", member("businessUrgency")}}}));
  return record;
}

}  // namespace nuvra::domain::company
