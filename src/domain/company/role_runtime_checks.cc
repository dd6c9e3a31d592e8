/*
 * Settles, from lists the caller has already loaded and filtered, which project and workflow
 * assignment a role works with, whether an approval touches it and how a run status counts.
 * Nothing here reads storage or changes an argument, and where several rows qualify the first in
 * list order wins. The scheduler selects the project first, because the wake choice and the
 * approval test both take its id.
 */
#include "domain/company/role_runtime_checks.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::domain::company {

bool is_failure_status(std::string_view status) {
  // Matching is exact and case-sensitive. A partial success counts as a failure, and both
  // spellings of the cancelled status are listed because either may be stored.
  constexpr std::array<std::string_view, 5> kFailures = {"failed", "canceled", "cancelled",
                                                         "rejected", "partial_success"};
  return std::find(kFailures.begin(), kFailures.end(), status) != kFailures.end();
}

// A status that neither test recognises is open, so a new final status must be added to one of
// them; otherwise its runs keep blocking the role's concurrency gate.
bool is_open_status(std::string_view status) {
  return !is_success_status(status) && !is_failure_status(status);
}

bool project_scope_matches(const std::optional<std::string>& wanted,
                           const std::optional<std::string>& candidate) {
  if (!wanted || is_blank(*wanted) || !candidate || is_blank(*candidate)) return true;
  return trim(*wanted) == trim(*candidate);
}

namespace {

// The pointer refers into `projects`, so it is valid only while that vector is unchanged; callers
// copy the project into their result.
const Project* project_named(const std::vector<Project>& projects, std::string_view id) {
  auto found = std::find_if(projects.begin(), projects.end(),
                            [&](const Project& p) { return p.id == id; });
  return found == projects.end() ? nullptr : &*found;
}

}  // namespace

Result<RoleProjectSelection> select_role_project(
    const std::optional<std::string>& requested_project_id, const std::vector<Project>& projects,
    const std::vector<AgentAssignment>& assignments,
    const std::vector<WorkflowBinding>& bindings) {
  // A request that is not blank never falls through to the later rules: an unknown id is an error,
  // not a reason to pick another project.
  if (requested_project_id && !is_blank(*requested_project_id)) {
    const std::string_view id = trim(*requested_project_id);
    const Project* project = project_named(projects, id);
    if (!project) return fail("project 不存在: {}", id);
    return RoleProjectSelection{*project, "requested_project"};
  }
  for (const AgentAssignment& a : assignments) {
    if (a.assignment_kind != "workflow" || a.status != "active" || !a.project_id) continue;
    // An assignment whose project is not in the list is passed over and the next one tried, so a
    // link to a project the caller filtered out selects nothing.
    if (const Project* project = project_named(projects, *a.project_id)) {
      return RoleProjectSelection{*project, "assignment_project"};
    }
  }
  for (const WorkflowBinding& b : bindings) {
    if (b.status == "archived" || !b.project_id) continue;
    if (const Project* project = project_named(projects, *b.project_id)) {
      return RoleProjectSelection{*project, "binding_project"};
    }
  }
  // With two or more projects and no link to any of them nothing is guessed, and the source stays
  // "none".
  if (projects.size() == 1) return RoleProjectSelection{projects.front(), "sole_company_project"};
  return RoleProjectSelection{};
}

std::optional<AgentAssignment> choose_wake_assignment(
    const std::vector<AgentAssignment>& assignments,
    const std::optional<std::string>& project_id) {
  std::vector<const AgentAssignment*> candidates;
  for (const AgentAssignment& a : assignments) {
    if (a.assignment_kind == "workflow" && a.status == "active") candidates.push_back(&a);
  }
  const std::string_view wanted = project_id ? trim(*project_id) : std::string_view();
  auto first = [&](auto&& test) -> std::optional<AgentAssignment> {
    for (const AgentAssignment* a : candidates) {
      if (test(*a)) return *a;
    }
    return std::nullopt;
  };
  // For project p1 and candidates in the order p2, no project, p1, this pass returns the third;
  // without that one, the next pass returns the second.
  if (!wanted.empty()) {
    if (auto chosen = first([&](const AgentAssignment& a) {
          return a.project_id && *a.project_id == wanted;
        })) {
      return chosen;
    }
  }
  if (auto chosen = first([](const AgentAssignment& a) { return !a.project_id; })) return chosen;
  // With a project wanted, only candidates whose project id is blank or padded with spaces can
  // still match here. With none wanted, the first candidate is taken.
  return first(
      [&](const AgentAssignment& a) { return project_scope_matches(project_id, a.project_id); });
}

bool approval_concerns_role(const ApprovalRecord& approval, std::string_view role_id,
                            const std::optional<std::string>& project_id,
                            const std::vector<AgentAssignment>& assignments) {
  const std::string_view project = project_id ? trim(*project_id) : std::string_view();
  if ((approval.scope_kind == "company_role" || approval.scope_kind == "role") &&
      approval.scope_id == role_id) {
    return true;
  }
  if (approval.scope_kind == "project" && !project.empty() && approval.scope_id == project) {
    return true;
  }
  if (approval.scope_kind == "agent_assignment" &&
      std::any_of(assignments.begin(), assignments.end(),
                  [&](const AgentAssignment& a) { return a.id == approval.scope_id; })) {
    return true;
  }
  // Reached for every scope kind, so an approval scoped to something else still counts when it
  // carries the selected project. The company is not compared here; the scheduler does that before
  // calling.
  return !project.empty() && approval.project_id && trim(*approval.project_id) == project;
}

std::optional<std::string> role_working_directory(const CompanyRole& role) {
  const boost::json::object* config = role.config_json.if_object();
  const boost::json::value* runtime = config ? config->if_contains("runtimeConfig") : nullptr;
  const boost::json::object* runtime_object = runtime ? runtime->if_object() : nullptr;
  const boost::json::value* directory =
      runtime_object ? runtime_object->if_contains("workingDirectory") : nullptr;
  // A missing key or a value of the wrong JSON type at any level ends here as no directory, not as
  // an error.
  if (!directory || !directory->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(directory->get_string()));
}

}  // namespace nuvra::domain::company
