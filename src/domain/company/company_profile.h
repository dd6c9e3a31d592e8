// The organisation card of a company (its profile) and the two role binding tables that share
// its migration: the store's read and save, and the service's read and save over them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct CompanyProfile {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  std::string name;
  std::optional<std::string> logo_url;
  std::string vision;
  std::string primary_business;
  std::optional<std::string> description;
  std::string stage;
  std::optional<std::string> annual_goal;
  std::optional<std::string> annual_goal_currency;
  std::optional<std::string> created_by;
  std::optional<std::string> updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const CompanyProfile&, const CompanyProfile&) = default;
};
NUVRA_RECORD(CompanyProfile, "CompanyProfile", field("id", &T::id),
             field("tenantId", &T::tenant_id), field("companyId", &T::company_id),
             field("name", &T::name), field("logoUrl", &T::logo_url), field("vision", &T::vision),
             field("primaryBusiness", &T::primary_business),
             field("description", &T::description), field("stage", &T::stage),
             field("annualGoal", &T::annual_goal),
             field("annualGoalCurrency", &T::annual_goal_currency),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct OpcCompanyProfileUpsertInput {
  std::string company_id;
  std::string name;
  std::optional<std::string> logo_url;
  std::string vision;
  std::string primary_business;
  std::optional<std::string> description;
  std::optional<std::string> stage;
  std::optional<std::string> annual_goal;
  std::optional<std::string> annual_goal_currency;
};
NUVRA_RECORD(OpcCompanyProfileUpsertInput, "OpcCompanyProfileUpsertInput",
             field("companyId", &T::company_id), field("name", &T::name),
             field("logoUrl", &T::logo_url), field("vision", &T::vision),
             field("primaryBusiness", &T::primary_business),
             field("description", &T::description), field("stage", &T::stage),
             field("annualGoal", &T::annual_goal),
             field("annualGoalCurrency", &T::annual_goal_currency))

// The steps that create company_profiles, role_skill_bindings and role_workflow_bindings and
// add the profile's goal currency.
Status register_company_profile_migrations();

// The row read by column name ("SELECT *").
Result<CompanyProfile> map_company_profile_row(const storage::Statement& row);

// The store names the same row an organization profile.
using OrganizationProfile = CompanyProfile;

// What a save writes; the store checks none of the values, the service does.
struct OrganizationProfileUpsert {
  std::string tenant_id;
  std::string company_id;
  std::string name;
  std::optional<std::string> logo_url;
  std::string vision;
  std::string primary_business;
  std::optional<std::string> description;
  std::string stage;
  std::optional<std::string> annual_goal;
  std::optional<std::string> annual_goal_currency;
  std::string created_by;
  std::string updated_by;
};

// The company's profile, archived or not. A company without one fails with "Failed to read
// organization profile: Query returned no rows" (`is_missing_organization_profile`).
Result<OrganizationProfile> get_organization_profile(storage::Connection& connection,
                                                     std::string_view tenant_id,
                                                     std::string_view company_id);
bool is_missing_organization_profile(const Error& error);
// Inserts the profile or, when the company has one, replaces everything but its id, tenant,
// company, creator, creation time and archive time (an absent optional clears the stored
// one); answers the profile read back. The id, when the company has no row yet, is a new one.
Result<OrganizationProfile> save_organization_profile(storage::Connection& connection,
                                                      const OrganizationProfileUpsert& profile);

// More than 1,000 / 300 characters; an absent text is never too long.
bool profile_description_too_long(const std::optional<std::string>& description);
bool profile_annual_goal_too_long(const std::optional<std::string>& annual_goal);

// The profile of a company of the local tenant, stored with defaults on its first read.
Result<CompanyProfile> get_company_profile(std::string_view company_id);
// Checks in order (company, name, vision, business, stage, description, goal, currency), the
// first failure answered and nothing written; then the upsert and "company_profile.updated".
Result<CompanyProfile> save_company_profile(const OpcCompanyProfileUpsertInput& input);

}  // namespace nuvra::domain::company
