// Shows a finished personal brief in the personal agent's own conversation: the agent's current
// chat thread is made to exist for this project and role, and one assistant message carries
// the brief artifact's reference and what the brief covered. No model, no chat run.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/workflow/personal_brief_execution.h"
#include "commands/workflow/personal_brief_freeze.h"
#include "domain/live_artifacts/model.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::commands::workflow {

inline constexpr std::string_view kProjectionUnavailable =
    "personal_brief_conversation_projection_unavailable";

struct ThreadRunRoles {
  std::int64_t runs = 0;
  std::int64_t without_execution_run = 0;
  std::int64_t without_role = 0;
  std::int64_t of_role = 0;
};
// The thread's chat runs, those without their chat execution run, those whose execution run
// has no role, and those of this role.
Result<ThreadRunRoles> count_thread_runs_by_role(storage::Connection& c, std::string_view thread_id,
                                                 std::string_view role_id);

// "personal-brief:{artifact}:assistant".
std::string personal_brief_projection_message_id(std::string_view artifact_id);

// Upserts the thread and the message in one IMMEDIATE transaction, so a rerun for the same
// artifact rewrites the same rows. Every refusal is kProjectionUnavailable alone.
Status project_personal_brief_conversation(
    const domain::live_artifacts::LiveArtifactRecord& artifact,
    const PreparedPersonalBriefRun& prepared, std::string_view workflow_run_id,
    const PersonalAgentServices& services = personal_agent_services());

}  // namespace nuvra::commands::workflow
