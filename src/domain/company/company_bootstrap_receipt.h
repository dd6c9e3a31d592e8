// The bootstrap receipt of a company: what it holds now, the setup draft it was last made
// from, what is still missing and what to do next. Computed on request, never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/autonomy.h"
#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// The project as the receipt shows it, a short form rather than the full record.
struct BootstrapProjectSummary {
  std::string id;
  std::string name;
  std::string slug;
  // Blank text counts as no path: a project stored with " " still brings up the warning that a
  // workspace path is needed.
  std::optional<std::string> workspace_root;
  std::optional<std::string> owner_role_id;
};
// Pairs each member by hand with its camelCase name, so workspace_root goes by "workspaceRoot". A
// member added to the struct needs its own entry here.
NUVRA_RECORD(BootstrapProjectSummary, "BootstrapProjectSummary", field("id", &T::id),
             field("name", &T::name), field("slug", &T::slug),
             field("workspaceRoot", &T::workspace_root), field("ownerRoleId", &T::owner_role_id))

struct BootstrapRoleSummary {
  std::string id;
  std::string title;
  std::string slug;
  std::optional<std::string> role_template_id;
  std::optional<std::string> reports_to_role_id;
  // Taken from "workingDirectory" inside the role config's "runtimeConfig" and trimmed, so "  /w/a
  // " becomes "/w/a". It stays empty when that text is blank or when the key sits at the top level
  // of the config.
  std::optional<std::string> workspace_root;
};
NUVRA_RECORD(BootstrapRoleSummary, "BootstrapRoleSummary", field("id", &T::id),
             field("title", &T::title), field("slug", &T::slug),
             field("roleTemplateId", &T::role_template_id),
             field("reportsToRoleId", &T::reports_to_role_id),
             field("workspaceRoot", &T::workspace_root))

struct BootstrapCounts {
  std::uint32_t projects = 0;
  std::uint32_t roles = 0;
  std::uint32_t goals = 0;
  std::uint32_t workflow_bindings = 0;
  std::uint32_t execution_policies = 0;
  std::uint32_t agent_assignments = 0;
};
NUVRA_RECORD(BootstrapCounts, "BootstrapCounts", field("projects", &T::projects),
             field("roles", &T::roles), field("goals", &T::goals),
             field("workflowBindings", &T::workflow_bindings),
             field("executionPolicies", &T::execution_policies),
             field("agentAssignments", &T::agent_assignments))

struct CompanyBootstrapReceipt {
  Company company;
  // The "draftId" in the newest instantiation event, or that event's scope id when the details
  // name none. Empty when the company was never instantiated from a draft.
  std::optional<std::string> draft_id;
  // Can be empty while draft_id is set: the id comes from the event and outlives the draft, the
  // title does not.
  std::optional<std::string> draft_title;
  BootstrapCounts counts;
  // In byte order of the text, so a warning's position says nothing about its weight.
  std::vector<std::string> warnings;
  std::vector<BootstrapProjectSummary> projects;
  // Newest role first.
  std::vector<BootstrapRoleSummary> roles;
  std::vector<BootstrapNextAction> next_actions;
};
NUVRA_RECORD(CompanyBootstrapReceipt, "CompanyBootstrapReceipt", field("company", &T::company),
             field("draftId", &T::draft_id), field("draftTitle", &T::draft_title),
             field("counts", &T::counts), field("warnings", &T::warnings),
             field("projects", &T::projects), field("roles", &T::roles),
             field("nextActions", &T::next_actions))

Result<CompanyBootstrapReceipt> get_company_bootstrap_receipt(std::string_view company_id);

}  // namespace nuvra::domain::company
