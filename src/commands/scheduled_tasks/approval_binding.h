// The approval behind a scheduled channel send: the binding this run expects, built from the
// one the task stores, the owner scope it names, and the check of that binding against the
// approval record and the resolved connection route.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/scheduled_tasks/channel_services.h"
#include "domain/loop_contract/loop_approval.h"
#include "domain/loop_contract/loop_contract.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {

using domain::loop_contract::LoopExternalWriteApprovalBinding;

struct ChannelOwnerScope {
  // "project" or "role".
  std::string owner_kind;
  std::string owner_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
};

// The member's text trimmed, or "scheduled_loop_authorization_required".
Result<std::string> require_loop_authorization_field(const boost::json::object& object,
                                                     std::string_view key);

// "scheduled-slack-summary:v1:<task>:<run>" for a Slack binding of the Slack operation, else
// "scheduled-channel-summary:v1:<connector>:<task>:<run>".
std::string channel_idempotency_key(std::string_view channel_id, std::string_view operation,
                                    std::string_view connector_id, std::string_view task_id,
                                    std::string_view run_id);

// From "/channelDelivery/loopApprovalV1" of the task payload; refusals are
// "scheduled_loop_authorization_required" or "scheduled_owner_scope_required".
Result<LoopExternalWriteApprovalBinding> build_channel_approval_binding(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run, std::string_view channel_id);

using domain::loop_contract::approval_scope_matches_binding;
using domain::loop_contract::check_loop_approval;
using domain::loop_contract::grant_scope_matches_binding;
using domain::loop_contract::is_valid_channel_approval_binding;

// The project when the binding has one, else the role; else "scheduled_owner_scope_required".
Result<ChannelOwnerScope> resolve_channel_owner_scope(
    const LoopExternalWriteApprovalBinding& binding);

}  // namespace nuvra::commands::scheduled_tasks
