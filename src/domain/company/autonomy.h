// Autonomy modes: a requested mode checked, the mode of an execution policy, the company's
// autonomy summary; and the next actions of a bootstrap receipt and the queue actions of the
// manager's work queue.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/execution_policies.h"
#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct AutonomySummary {
  std::string operating_mode;
  std::uint32_t active_policy_count = 0;
  std::uint32_t manual_count = 0;
  std::uint32_t supervised_count = 0;
  std::uint32_t semi_auto_count = 0;
  std::uint32_t full_auto_count = 0;
  friend bool operator==(const AutonomySummary&, const AutonomySummary&) = default;
};
NUVRA_RECORD(AutonomySummary, "AutonomySummary", field("operatingMode", &T::operating_mode),
             field("activePolicyCount", &T::active_policy_count),
             field("manualCount", &T::manual_count), field("supervisedCount", &T::supervised_count),
             field("semiAutoCount", &T::semi_auto_count),
             field("fullAutoCount", &T::full_auto_count))

// Blank is "supervised"; otherwise exactly one of the four words.
Result<std::string> normalize_autonomy_mode(const std::optional<std::string>& requested);
// "manual", "semi_auto" or "full_auto" from the profile's "autonomyMode", else "supervised".
std::string policy_autonomy_mode(const ExecutionPolicy& policy);
// Unarchived "active" policies of the given roles: "not_configured", their one mode or "mixed".
AutonomySummary summarize_autonomy(const std::vector<ExecutionPolicy>& policies,
                                   const std::set<std::string, std::less<>>& role_ids);

struct BootstrapNextAction {
  std::string action_kind;
  std::string label;
  std::string description;
  std::string target_kind;
  std::string target_id;
  friend bool operator==(const BootstrapNextAction&, const BootstrapNextAction&) = default;
};
NUVRA_RECORD(BootstrapNextAction, "BootstrapNextAction", field("actionKind", &T::action_kind),
             field("label", &T::label), field("description", &T::description),
             field("targetKind", &T::target_kind), field("targetId", &T::target_id))

struct QueueAction {
  std::string action_key;
  std::string target_page;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_run_id;
  friend bool operator==(const QueueAction&, const QueueAction&) = default;
};
NUVRA_RECORD(QueueAction, "QueueAction", field("actionKey", &T::action_key),
             field("targetPage", &T::target_page), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("roleId", &T::role_id),
             field("workflowRunId", &T::workflow_run_id))

bool project_workspace_missing(const Project& project);
// One to three actions: the first project without a workspace, roles to review unless both
// roles and bindings were made, and always the organisation center.
std::vector<BootstrapNextAction> bootstrap_next_actions(std::string_view company_id,
                                                        const std::vector<Project>& projects,
                                                        std::size_t roles_created,
                                                        std::size_t bindings_created);
QueueAction new_queue_action(std::string_view action_key, std::string_view target_page,
                             std::optional<std::string> scope_kind,
                             std::optional<std::string> scope_id,
                             std::optional<std::string> role_id,
                             std::optional<std::string> workflow_run_id);
// "inbox" 0, "approvals" 1, "reviews" 2, "risks" 3, any other 9.
int queue_rank(std::string_view queue);

}  // namespace nuvra::domain::company
