// Pausing and resuming residents and groups with their scheduled task and scheduled jobs, and
// the approval mode and command target of any personal agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::personal_agents {

struct AssistantSetPausedInput {
  std::optional<std::vector<std::string>> role_ids;
  bool paused = false;
  friend bool operator==(const AssistantSetPausedInput&, const AssistantSetPausedInput&) = default;
};
NUVRA_RECORD(AssistantSetPausedInput, "AssistantSetPausedInput",
             field("roleIds", &T::role_ids).defaulted(), field("paused", &T::paused),
             deny_unknown_fields())

struct AssistantPauseOutcome {
  std::string role_id;
  std::string title;
  std::string result;
  std::uint64_t cancelled_jobs = 0;
  bool stopped_run = false;
  std::optional<std::string> error;
  friend bool operator==(const AssistantPauseOutcome&, const AssistantPauseOutcome&) = default;
};
NUVRA_RECORD(AssistantPauseOutcome, "AssistantPauseOutcome", field("roleId", &T::role_id),
             field("title", &T::title), field("result", &T::result),
             field("cancelledJobs", &T::cancelled_jobs), field("stoppedRun", &T::stopped_run),
             field("error", &T::error))

// The first task of the list, not archived, whose payload's "personalAgent.roleId" is the role.
std::optional<domain::scheduled_tasks::ScheduledTask> find_resident_schedule(
    const std::vector<domain::scheduled_tasks::ScheduledTask>& tasks, std::string_view role_id);

struct CancelledScheduledJobs {
  std::uint64_t cancelled = 0;
  bool stopped_run = false;
};
// Queued scheduled jobs of the role cancelled "assistant_paused"; claimed ones told to stop.
Result<CancelledScheduledJobs> cancel_scheduled_personal_agent_jobs(storage::Connection& c,
                                                                    std::string_view role_id);

// `explicit_ids`: the caller named the assistants, so a resume may restore a paused task.
Result<AssistantPauseOutcome> set_assistant_paused(std::string_view role_id, bool paused,
                                                   bool explicit_ids);
// No ids: every active resident and group of the local tenant, oldest first. Named ids: each
// once, in byte order, also those that are no resident or group ("assistant_not_found",
// "assistant_not_pausable"). One failing assistant is a "failed" outcome; the others still
// run. One manager audit line naming the outcomes' ids.
Result<std::vector<AssistantPauseOutcome>> set_assistants_paused(
    const std::optional<std::vector<std::string>>& role_ids, bool paused);

// Refused in read-only mode ("personal_agent.approval_mode" / "personal_agent.command_target").
Result<std::string> set_assistant_approval_mode(const std::optional<std::string>& role_id,
                                                std::string_view mode);
Result<std::string> set_assistant_command_target(const std::optional<std::string>& role_id,
                                                 std::string_view target);

}  // namespace nuvra::domain::personal_agents
