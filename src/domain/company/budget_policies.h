// Budget policies of a company (`budget_policies` of app.db): the row, its read, the filtered
// list and the status write; and the status change of the governance service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct BudgetPolicy {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  std::optional<std::string> project_id;
  std::string scope_kind;
  std::string scope_id;
  std::string period_kind;
  std::string currency;
  std::int64_t hard_limit_minor = 0;
  std::optional<std::int64_t> soft_limit_minor;
  std::string action_on_soft_limit;
  std::string action_on_hard_limit;
  std::string status;
  boost::json::value rules_json;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const BudgetPolicy&, const BudgetPolicy&) = default;
};
NUVRA_RECORD(BudgetPolicy, "BudgetPolicy", field("id", &T::id), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("periodKind", &T::period_kind), field("currency", &T::currency),
             field("hardLimitMinor", &T::hard_limit_minor),
             field("softLimitMinor", &T::soft_limit_minor),
             field("actionOnSoftLimit", &T::action_on_soft_limit),
             field("actionOnHardLimit", &T::action_on_hard_limit), field("status", &T::status),
             field("rulesJson", &T::rules_json), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at))

struct BudgetPolicyListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> status;
  std::optional<std::string> keyword;  // accepted, not applied
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(BudgetPolicyListQuery, "BudgetPolicyListQuery", field("companyId", &T::company_id),
             field("projectId", &T::project_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("status", &T::status),
             field("keyword", &T::keyword), field("limit", &T::limit))

Status register_budget_policy_migrations();

Result<BudgetPolicy> get_budget_policy(storage::Connection& connection, std::string_view id);
// The row under a new id, both stamps now, not archived; "Failed to create budget policy: ".
Result<BudgetPolicy> create_budget_policy(storage::Connection& connection, BudgetPolicy row);
// Live policies of the tenant, blank filters ignored, newest first, at most the limit (50).
Result<std::vector<BudgetPolicy>> list_budget_policies(storage::Connection& connection,
                                                       std::string_view tenant_id,
                                                       const BudgetPolicyListQuery& query);
// "archived" stamps archived_at once; other statuses leave it.
Result<BudgetPolicy> write_budget_policy_status(storage::Connection& connection,
                                                std::string_view id, std::string_view status,
                                                std::string_view acting_user_id);

struct BudgetPolicyContent {
  std::string scope_kind;
  std::string scope_id;
  std::string period_kind;
  std::string currency;
  std::int64_t hard_limit_minor = 0;
  std::optional<std::int64_t> soft_limit_minor;
  std::string action_on_soft_limit;
  std::string action_on_hard_limit;
  boost::json::value rules_json = boost::json::object();
};
// The content columns as given (an absent soft limit clears it); company and project stay.
Result<BudgetPolicy> write_budget_policy_content(storage::Connection& connection,
                                                 std::string_view id,
                                                 const BudgetPolicyContent& content,
                                                 std::string_view acting_user_id);

Result<std::vector<BudgetPolicy>> list_budget_policies_for_local_tenant(
    const std::optional<BudgetPolicyListQuery>& query);
Result<BudgetPolicy> change_budget_policy_status(std::string_view id, std::string_view status);

}  // namespace nuvra::domain::company
