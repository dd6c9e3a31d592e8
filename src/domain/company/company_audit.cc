// Company audit events, governance vocabularies and the company repository.
#include "domain/company/company_audit.h"

#include <algorithm>
#include <initializer_list>

#include "domain/company/live_rows.h"
#include "domain/company/local_tenant.h"
#include "domain/company/snapshot_cache.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/row_table.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {

namespace {

Status check_word(std::string_view text, std::initializer_list<std::string_view> allowed,
                  std::string_view prefix) {
  if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return ok();
  return fail("{}{}", prefix, text);
}

}  // namespace

Result<CompanyRepository> open_company_repository() {
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  NUVRA_TRY_LET(LocalTenantContext context, ensure_local_tenant(connection));
  return CompanyRepository{std::move(connection), std::move(context)};
}

namespace {

storage::AuditEventInput company_audit_row(const LocalTenantContext& context,
                                           CompanyAuditEvent event) {
  storage::AuditEventInput row;
  row.tenant_id = context.tenant_id;
  row.company_id = std::move(event.company_id);
  row.project_id = std::move(event.project_id);
  row.actor_type = "user";
  row.actor_id = context.owner_user_id;
  row.message = event.event_type;
  row.event_type = std::move(event.event_type);
  row.scope_kind = std::move(event.scope_kind);
  row.scope_id = std::move(event.scope_id);
  row.related_scope_kind = std::move(event.related_scope_kind);
  row.related_scope_id = std::move(event.related_scope_id);
  row.workflow_run_id = std::move(event.workflow_run_id);
  row.workflow_node_run_id = std::move(event.workflow_node_run_id);
  row.severity = "info";
  row.details = event.details.is_object() ? std::move(event.details) : boost::json::object();
  row.occurred_at = now_rfc3339();
  return row;
}

}  // namespace

Status record_company_audit_event(const LocalTenantContext& context, CompanyAuditEvent event) {
  NUVRA_TRY(storage::record_audit_event(company_audit_row(context, std::move(event))));
  clear_company_snapshot_cache();
  return ok();
}

Status record_company_audit_event(storage::Connection& c, const LocalTenantContext& context,
                                  CompanyAuditEvent event) {
  NUVRA_TRY(storage::record_audit_event(c, company_audit_row(context, std::move(event))));
  clear_company_snapshot_cache();
  return ok();
}

Status validate_governance_status(std::string_view status) {
  return check_word(status, {"active", "paused", "draft", "archived"}, "不支持的治理对象状态: ");
}
Status validate_budget_policy_status(std::string_view status) {
  return check_word(status, {"active", "paused", "draft", "archived"}, "不支持的预算策略状态: ");
}
Status validate_budget_scope_kind(std::string_view kind) {
  return check_word(kind, {"company", "workflow_binding", "role", "goal"}, "不支持的预算作用域: ");
}
Status validate_budget_period_kind(std::string_view kind) {
  return check_word(kind, {"run", "weekly", "monthly", "lifetime"}, "不支持的预算周期: ");
}
Status validate_soft_limit_action(std::string_view action) {
  return check_word(action, {"none", "approval", "notify"}, "不支持的 soft limit 动作: ");
}
Status validate_hard_limit_action(std::string_view action) {
  return check_word(action, {"approval", "block"}, "不支持的 hard limit 动作: ");
}
Status validate_approval_scope_kind(std::string_view kind) {
  return check_word(
      kind, {"goal", "role", "company", "workflow_run", "budget_policy", "workflow_node_run"},
      "不支持的审批作用域: ");
}
Status validate_approval_trigger_kind(std::string_view kind) {
  return check_word(
      kind, {"risk_policy", "manual_review", "workflow_node", "scheduled_task", "budget_exceeded"},
      "不支持的审批触发类型: ");
}
Status validate_approval_status(std::string_view status) {
  return check_word(status, {"pending", "expired", "approved", "rejected", "cancelled"},
                    "不支持的审批状态: ");
}

Status validate_budget_limits(std::int64_t hard_limit_minor,
                              std::optional<std::int64_t> soft_limit_minor) {
  if (hard_limit_minor <= 0) return fail("预算 hard_limit_minor 必须大于 0");
  if (!soft_limit_minor) return ok();
  if (*soft_limit_minor <= 0) return fail("预算 soft_limit_minor 必须大于 0");
  if (*soft_limit_minor > hard_limit_minor) {
    return fail("预算 soft_limit_minor 不能大于 hard_limit_minor");
  }
  return ok();
}

namespace {

const storage::RowTable<AuditEvent>& audit_event_rows() {
  using R = AuditEvent;
  using storage::column;
  static const storage::RowTable<R> table(
      "audit_events",
      {
          column<&R::id>("id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::company_id>("company_id"),
          column<&R::project_id>("project_id"),
          column<&R::actor_type>("actor_type"),
          column<&R::actor_id>("actor_id"),
          column<&R::event_type>("event_type"),
          column<&R::scope_kind>("scope_kind"),
          column<&R::scope_id>("scope_id"),
          column<&R::related_scope_kind>("related_scope_kind"),
          column<&R::related_scope_id>("related_scope_id"),
          column<&R::workflow_run_id>("workflow_run_id"),
          column<&R::workflow_node_run_id>("workflow_node_run_id"),
          column<&R::severity>("severity"),
          column<&R::message>("message"),
          storage::json_or_empty_object<&R::details_json>("details_json"),
          column<&R::occurred_at>("occurred_at"),
          column<&R::created_at>("created_at"),
      });
  return table;
}

}  // namespace

Result<std::vector<AuditEvent>> list_audit_events(storage::Connection& connection,
                                                  std::string_view tenant_id,
                                                  const AuditEventListQuery& query) {
  return list_live_rows(connection, audit_event_rows(), tenant_id,
                        {{"company_id", &query.company_id},
                         {"project_id", &query.project_id},
                         {"scope_kind", &query.scope_kind},
                         {"scope_id", &query.scope_id},
                         {"event_type", &query.event_type}},
                        query.limit, "audit event",
                        {.live_only = false, .order_column = "occurred_at", .default_limit = 20});
}

Result<std::vector<AuditEvent>> list_audit_events_for_local_tenant(
    const std::optional<AuditEventListQuery>& query) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  AuditEventListQuery trimmed = query.value_or(AuditEventListQuery{});
  trim_list_filters({&trimmed.company_id, &trimmed.project_id, &trimmed.scope_kind,
                     &trimmed.scope_id, &trimmed.event_type});
  return list_audit_events(repository.connection, repository.context.tenant_id, trimmed);
}

}  // namespace nuvra::domain::company
