// The role center's operations: creating a company role from a name and an optional template,
// and changing its content, template link, status (archiving detaches its reports) and
// superior. Each change records one company audit event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/company/company_audit.h"
#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct OpcCompanyRoleCreateInput {
  std::string company_id;
  std::optional<std::string> role_template_id;
  std::string title;
  std::optional<std::string> summary;
};
NUVRA_RECORD(OpcCompanyRoleCreateInput, "OpcCompanyRoleCreateInput",
             field("companyId", &T::company_id), field("roleTemplateId", &T::role_template_id),
             field("title", &T::title), field("summary", &T::summary))

struct OpcCompanyRoleContentUpdateInput {
  std::string id;
  std::string title;
  std::string summary;
  std::string mission_md;
  std::string operating_rules_md;
  std::string success_metrics_md;
};
NUVRA_RECORD(OpcCompanyRoleContentUpdateInput, "OpcCompanyRoleContentUpdateInput",
             field("id", &T::id), field("title", &T::title), field("summary", &T::summary),
             field("missionMd", &T::mission_md), field("operatingRulesMd", &T::operating_rules_md),
             field("successMetricsMd", &T::success_metrics_md))

struct OpcCompanyRoleTemplateUpdateInput {
  std::string id;
  std::optional<std::string> role_template_id;
};
NUVRA_RECORD(OpcCompanyRoleTemplateUpdateInput, "OpcCompanyRoleTemplateUpdateInput",
             field("id", &T::id), field("roleTemplateId", &T::role_template_id))

struct OpcCompanyRoleReportingUpdateInput {
  std::string id;
  std::optional<std::string> reports_to_role_id;
};
NUVRA_RECORD(OpcCompanyRoleReportingUpdateInput, "OpcCompanyRoleReportingUpdateInput",
             field("id", &T::id), field("reportsToRoleId", &T::reports_to_role_id))

// What a role takes from its template.
struct ResolvedRoleTemplate {
  std::string id;
  std::string summary;
  std::string mission_md;
  std::string rules_md;
  std::string success_metrics_md;
};

inline constexpr std::string_view kBuiltinTemplatePrefix = "builtin__";

// A tenant template by its trimmed id ("Failed to read template details: " + cause); a
// built-in id ("builtin__...") through its local copy, made or refreshed first.
Result<ResolvedRoleTemplate> resolve_role_template_for_use(CompanyRepository& repository,
                                                           std::string_view template_id);

// The slug of the personal assistant's role; no other role takes it.
inline constexpr std::string_view kPersonalAssistantRoleSlug = "personal-assistant";

// Refuses the personal assistant's slug, and a slug held by any of the first 500 roles that are
// not archived (most recently updated first) of the given company, or of every company of the
// tenant when none is given: "该组织下已存在名称相近的角色「<title>」，请使用不同的名称".
Status check_role_name_free(CompanyRepository& repository, std::string_view slug,
                            std::string_view title,
                            const std::optional<std::string>& company_id = std::nullopt);

// The similar-name check and the insert share one BEGIN IMMEDIATE transaction, so two
// processes creating one name at once end with one role.
Result<CompanyRole> create_company_role_in_center(const OpcCompanyRoleCreateInput& input);
Result<CompanyRole> update_company_role_content(const OpcCompanyRoleContentUpdateInput& input);
Result<CompanyRole> change_company_role_template(const OpcCompanyRoleTemplateUpdateInput& input);
Result<CompanyRole> change_company_role_status(std::string_view role_id, std::string_view status);
Result<CompanyRole> update_company_role_reporting(const OpcCompanyRoleReportingUpdateInput& input);

}  // namespace nuvra::domain::company
