// The one writer of company audit events, the checks of the governance vocabularies and the
// opening of the company repository every company operation starts with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::company {

// The database and the local tenant and user every company operation acts for.
struct CompanyRepository {
  storage::Connection connection;
  LocalTenantContext context;
};

// Opens app.db and ensures the local tenant and its owner user; errors are passed on.
Result<CompanyRepository> open_company_repository();

// What one change tells of itself; the writer adds actor, severity, message and times.
struct CompanyAuditEvent {
  std::string event_type;  // object.verb, e.g. "project.updated"
  std::string scope_kind;
  std::string scope_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> related_scope_kind;
  std::optional<std::string> related_scope_id;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> workflow_node_run_id;
  boost::json::value details;  // an object
};

// Inserts the event for the context's user on a connection of its own and, once stored,
// empties the company snapshot cache; a failed insert leaves the cache and returns the error.
Status record_company_audit_event(const LocalTenantContext& context, CompanyAuditEvent event);
// The same on the caller's connection, so that it joins the caller's transaction.
Status record_company_audit_event(storage::Connection& c, const LocalTenantContext& context,
                                  CompanyAuditEvent event);

// One stored row of `audit_events`.
struct AuditEvent {
  std::string id;
  std::string tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::string actor_type;
  std::string actor_id;
  std::string event_type;
  std::string scope_kind;
  std::string scope_id;
  std::optional<std::string> related_scope_kind;
  std::optional<std::string> related_scope_id;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> workflow_node_run_id;
  std::string severity;
  std::string message;
  boost::json::value details_json;
  std::string occurred_at;
  std::string created_at;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};
NUVRA_RECORD(AuditEvent, "CompanyAuditEvent", field("id", &T::id),
             field("tenantId", &T::tenant_id), field("companyId", &T::company_id),
             field("projectId", &T::project_id), field("actorType", &T::actor_type),
             field("actorId", &T::actor_id), field("eventType", &T::event_type),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("relatedScopeKind", &T::related_scope_kind),
             field("relatedScopeId", &T::related_scope_id),
             field("workflowRunId", &T::workflow_run_id),
             field("workflowNodeRunId", &T::workflow_node_run_id),
             field("severity", &T::severity), field("message", &T::message),
             field("detailsJson", &T::details_json), field("occurredAt", &T::occurred_at),
             field("createdAt", &T::created_at))

struct AuditEventListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> event_type;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(AuditEventListQuery, "AuditEventListQuery", field("companyId", &T::company_id),
             field("projectId", &T::project_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("eventType", &T::event_type),
             field("limit", &T::limit))

// The tenant's events, newest occurrence first, blank filters ignored, at most the limit (20
// when none, at least 1); unreadable details read as an empty object.
Result<std::vector<AuditEvent>> list_audit_events(storage::Connection& connection,
                                                  std::string_view tenant_id,
                                                  const AuditEventListQuery& query);
Result<std::vector<AuditEvent>> list_audit_events_for_local_tenant(
    const std::optional<AuditEventListQuery>& query);

// Each refuses with its fixed prefix followed by the text exactly as received.
Status validate_governance_status(std::string_view status);
Status validate_budget_policy_status(std::string_view status);
Status validate_budget_scope_kind(std::string_view kind);
Status validate_budget_period_kind(std::string_view kind);
Status validate_soft_limit_action(std::string_view action);
Status validate_hard_limit_action(std::string_view action);
Status validate_approval_scope_kind(std::string_view kind);
Status validate_approval_trigger_kind(std::string_view kind);
Status validate_approval_status(std::string_view status);
// Hard limit first, then the soft one; a soft limit equal to the hard one passes.
Status validate_budget_limits(std::int64_t hard_limit_minor,
                              std::optional<std::int64_t> soft_limit_minor);

}  // namespace nuvra::domain::company
