// Autonomy modes, bootstrap next actions and queue actions.
#include "domain/company/autonomy.h"

#include <array>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::company {

namespace {

// Maps autonomy-mode text to one of four fixed words, tallies the modes of a company's execution
// policies, and builds bootstrap and queue actions. Bad text is treated in two ways:
// normalize_autonomy_mode rejects an unknown requested word, while policy_autonomy_mode reads an
// unknown stored one as "supervised". summarize_autonomy puts each policy it counts through
// policy_autonomy_mode, so its four mode counters add up to active_policy_count. The functions
// keep no state between calls and need no order.
constexpr std::array<std::string_view, 4> kModes = {"manual", "supervised", "semi_auto",
                                                    "full_auto"};

}  // namespace

Result<std::string> normalize_autonomy_mode(const std::optional<std::string>& requested) {
  if (!requested || is_blank(*requested)) return std::string("supervised");
  // Only the outer spaces are forgiven, the match itself is case-sensitive: " full_auto " passes
  // as "full_auto", "Manual" fails.
  const std::string_view mode = trim(*requested);
  for (std::string_view known : kModes) {
    if (mode == known) return std::string(known);
  }
  return fail("autonomyMode 必须是 manual / supervised / semi_auto / full_auto");
}

std::string policy_autonomy_mode(const ExecutionPolicy& policy) {
  const boost::json::object* profile = policy.execution_profile_json.if_object();
  // Null both when the profile is not a JSON object and when the key is missing, so the check
  // below covers both.
  const boost::json::value* mode = profile ? profile->if_contains("autonomyMode") : nullptr;
  if (mode && mode->is_string()) {
    const std::string_view text = trim(std::string_view(mode->get_string()));
    // "supervised" is left out because the fallback returns the same word.
    if (text == "manual" || text == "semi_auto" || text == "full_auto") return std::string(text);
  }
  return "supervised";
}

AutonomySummary summarize_autonomy(const std::vector<ExecutionPolicy>& policies,
                                   const std::set<std::string, std::less<>>& role_ids) {
  AutonomySummary summary;
  std::optional<std::string> common;
  bool mixed = false;
  for (const ExecutionPolicy& policy : policies) {
    // A policy with an archive stamp is skipped even if its status still reads "active".
    if (policy.archived_at || policy.status != "active" ||
        !role_ids.contains(policy.company_role_id)) {
      continue;
    }
    const std::string mode = policy_autonomy_mode(policy);
    if (mode == "manual") ++summary.manual_count;
    if (mode == "supervised") ++summary.supervised_count;
    if (mode == "semi_auto") ++summary.semi_auto_count;
    if (mode == "full_auto") ++summary.full_auto_count;
    ++summary.active_policy_count;
    // The first counted mode is the yardstick for later ones, and mixed never goes back to false.
    // Modes manual, manual, supervised give counts 2 and 1, a total of 3 and "mixed".
    if (!common) common = mode;
    mixed = mixed || *common != mode;
  }
  summary.operating_mode = !common ? "not_configured" : mixed ? "mixed" : *common;
  return summary;
}

bool project_workspace_missing(const Project& project) {
  return !project.workspace_root || is_blank(*project.workspace_root);
}

std::vector<BootstrapNextAction> bootstrap_next_actions(std::string_view company_id,
                                                        const std::vector<Project>& projects,
                                                        std::size_t roles_created,
                                                        std::size_t bindings_created) {
  std::vector<BootstrapNextAction> actions;
  for (const Project& project : projects) {
    if (!project_workspace_missing(project)) continue;
    actions.push_back(
        {"set_workspace", "Set workspace",
         "Pick a working directory for the bootstrap project before roles continue execution.",
         "project", project.id});
    // One workspace action is enough, so later projects without a workspace add nothing.
    break;
  }
  // Either zero triggers the review: 2 roles with 0 bindings still asks for it.
  if (roles_created == 0 || bindings_created == 0) {
    actions.push_back(
        {"review_roles", "Review roles",
         "Check the initial role coverage and bind the missing workflow or execution paths.",
         "company", std::string(company_id)});
  }
  // Added without a condition and last, so the result is never empty.
  actions.push_back({"open_company", "Open organization",
                     "Continue in Organization Center and review the newly created roles, "
                     "projects, and bindings.",
                     "company", std::string(company_id)});
  return actions;
}

QueueAction new_queue_action(std::string_view action_key, std::string_view target_page,
                             std::optional<std::string> scope_kind,
                             std::optional<std::string> scope_id,
                             std::optional<std::string> role_id,
                             std::optional<std::string> workflow_run_id) {
  // The values are matched by position, and the four optionals share one type, so a swapped pair
  // would still compile. Keep the order of QueueAction's fields.
  return QueueAction{std::string(action_key), std::string(target_page), std::move(scope_kind),
                     std::move(scope_id),     std::move(role_id),       std::move(workflow_run_id)};
}

int queue_rank(std::string_view queue) {
  if (queue == "inbox") return 0;
  if (queue == "approvals") return 1;
  if (queue == "reviews") return 2;
  if (queue == "risks") return 3;
  // Unknown queues tie with each other and sort after the four known ones.
  return 9;
}

}  // namespace nuvra::domain::company
