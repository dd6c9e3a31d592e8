// A company setup draft turned into a new company of the local tenant: every snapshot made
// again under a new id with its references redirected to the new records, those that cannot
// be redirected dropped, and bindings and assignments whose reference is missing here made
// as drafts. The draft stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/company_setup_drafts.h"
#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct CompanySetupInstantiateInput {
  std::optional<std::string> company_name;
  std::optional<std::string> company_slug;
  std::optional<std::string> company_summary;
};
NUVRA_RECORD(CompanySetupInstantiateInput, "CompanySetupInstantiateInput",
             field("companyName", &T::company_name), field("companySlug", &T::company_slug),
             field("companySummary", &T::company_summary))

struct CompanySetupInstantiateCounts {
  std::uint32_t projects = 0;
  std::uint32_t roles = 0;
  std::uint32_t goals = 0;
  std::uint32_t workflow_bindings = 0;
  std::uint32_t execution_policies = 0;
  std::uint32_t agent_assignments = 0;
};
NUVRA_RECORD(CompanySetupInstantiateCounts, "CompanySetupInstantiateCounts",
             field("projects", &T::projects), field("roles", &T::roles), field("goals", &T::goals),
             field("workflowBindings", &T::workflow_bindings),
             field("executionPolicies", &T::execution_policies),
             field("agentAssignments", &T::agent_assignments))

struct CompanySetupInstantiateResult {
  Company company;
  CompanySetupInstantiateCounts counts;
  std::vector<std::string> warnings;
  std::vector<boost::json::value> missing_refs;
  std::vector<MissingRefGroup> missing_ref_groups;
};
NUVRA_RECORD(CompanySetupInstantiateResult, "CompanySetupInstantiateResult",
             field("company", &T::company), field("counts", &T::counts),
             field("warnings", &T::warnings), field("missingRefs", &T::missing_refs),
             field("missingRefGroups", &T::missing_ref_groups))

// Every snapshot is parsed before anything is written, and the company with all its records
// is written in one BEGIN IMMEDIATE transaction: a failure leaves no half company behind.
Result<CompanySetupInstantiateResult> instantiate_company_setup_draft(
    std::string_view draft_id, const std::optional<CompanySetupInstantiateInput>& input,
    const SetupCatalogueLoader& load);

}  // namespace nuvra::domain::company
