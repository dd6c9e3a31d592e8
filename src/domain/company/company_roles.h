// The company roles store: creation, reads, the filtered list and the four narrow updates of
// `company_roles`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

inline constexpr std::uint32_t kDefaultCompanyRoleLimit = 50;

struct CompanyRoleListQuery {
  std::optional<std::string> role_template_id;
  std::optional<std::string> source_draft_id;
  std::optional<std::string> company_id;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(CompanyRoleListQuery, "CompanyRoleListQuery",
             field("roleTemplateId", &T::role_template_id),
             field("sourceDraftId", &T::source_draft_id), field("companyId", &T::company_id),
             field("status", &T::status), field("limit", &T::limit))

// Whatever its status or archive state.
Result<CompanyRole> get_company_role(storage::Connection& connection, std::string_view role_id);
// The tenant's live roles, newest first; blank filters are ignored, others bound as given.
Result<std::vector<CompanyRole>> list_company_roles(storage::Connection& connection,
                                                    std::string_view tenant_id,
                                                    const CompanyRoleListQuery& query);
Result<CompanyRole> create_company_role(storage::Connection& connection,
                                        const NewCompanyRole& input);
// "archived" stamps archived_at once; any other status clears it.
Result<CompanyRole> set_company_role_status(storage::Connection& connection,
                                            std::string_view role_id, std::string_view status,
                                            std::string_view acting_user_id);
Result<CompanyRole> update_company_role_content(
    storage::Connection& connection, std::string_view role_id, std::string_view title,
    std::string_view summary, std::string_view mission_md, std::string_view operating_rules_md,
    std::string_view success_metrics_md, std::string_view acting_user_id);
Result<CompanyRole> set_company_role_template(storage::Connection& connection,
                                              std::string_view role_id,
                                              const std::optional<std::string>& role_template_id,
                                              std::string_view acting_user_id);
Result<CompanyRole> set_company_role_reporting(storage::Connection& connection,
                                               std::string_view role_id,
                                               const std::optional<std::string>& reports_to_role_id,
                                               std::string_view acting_user_id);

// A role with the number of its live skill bindings and of its workflow bindings: the role's
// members in their order, then the two counts. Only written.
struct CompanyRoleListItem {
  CompanyRole role;
  std::uint32_t skills_count = 0;
  std::uint32_t workflows_count = 0;
};
NUVRA_RECORD(CompanyRoleListItem, "CompanyRoleListItem", field("role", &T::role).flatten(),
             field("skillsCount", &T::skills_count),
             field("workflowsCount", &T::workflows_count))
// The company's roles (the query's company filter replaced), each with its binding counts;
// a binding table that does not exist yet holds none.
Result<std::vector<CompanyRoleListItem>> list_company_roles_with_binding_counts(
    storage::Connection& connection, std::string_view tenant_id, std::string_view company_id,
    CompanyRoleListQuery query);

}  // namespace nuvra::domain::company
