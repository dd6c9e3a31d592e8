// The agent step store: one `workflow_agent_steps` row per (run, node, attempt), claimed by one
// page at a time under a 600 s lease, released after a restart, finished under the claim.
// Every database failure reads "workflow_agent_step_unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {

inline constexpr std::string_view kAgentStepUnavailable = "workflow_agent_step_unavailable";
inline constexpr std::string_view kAgentStepInvalidClaimant =
    "workflow_agent_step_invalid_claimant";
inline constexpr std::string_view kAgentStepClaimChanged = "workflow_agent_step_claim_changed";
inline constexpr std::string_view kAgentStepInterrupted = "agent_step_interrupted";
inline constexpr std::int64_t kAgentStepLeaseSeconds = 600;
inline constexpr std::int64_t kAgentStepClaimLimit = 3;

struct WorkflowAgentStep {
  std::string id;
  std::string workflow_run_id;
  std::string node_id;
  std::int64_t attempt = 0;
  std::string project_id;
  std::string project_name;
  std::optional<std::string> role_id;
  std::optional<std::string> role_title;
  std::string session_id;
  std::string session_title;
  std::string request_text;
  std::string status;
  std::optional<std::string> claimed_by;
  std::int64_t attempts = 0;
  std::optional<std::string> chat_run_id;
  std::optional<std::string> result_text;
  std::vector<boost::json::value> artifacts;
  std::optional<std::string> error_code;
  std::string approval_mode;
  std::optional<std::string> waiting_since;
  std::int64_t waited_ms = 0;
  std::vector<std::string> preload_toolkits;
  bool validation_gate = false;
  std::vector<OrderedJson> input_files;  // path, name, sizeBytes: kept in that order
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
  friend bool operator==(const WorkflowAgentStep&, const WorkflowAgentStep&) = default;
};
NUVRA_RECORD(WorkflowAgentStep, "WorkflowAgentStep", field("id", &T::id),
             field("workflowRunId", &T::workflow_run_id), field("nodeId", &T::node_id),
             field("attempt", &T::attempt), field("projectId", &T::project_id),
             field("projectName", &T::project_name), field("roleId", &T::role_id),
             field("roleTitle", &T::role_title), field("sessionId", &T::session_id),
             field("sessionTitle", &T::session_title), field("requestText", &T::request_text),
             field("status", &T::status), field("claimedBy", &T::claimed_by),
             field("attempts", &T::attempts), field("chatRunId", &T::chat_run_id),
             field("resultText", &T::result_text), field("artifacts", &T::artifacts),
             field("errorCode", &T::error_code), field("approvalMode", &T::approval_mode),
             field("waitingSince", &T::waiting_since), field("waitedMs", &T::waited_ms),
             field("preloadToolkits", &T::preload_toolkits),
             field("validationGate", &T::validation_gate), field("inputFiles", &T::input_files),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("finishedAt", &T::finished_at));

struct NewWorkflowAgentStep {
  std::string workflow_run_id;
  std::string node_id;
  std::string project_id;
  std::string project_name;
  std::string session_id;
  std::string session_title;
  std::string request_text;
  std::string approval_mode;
  std::vector<std::string> preload_toolkits;
  std::vector<OrderedJson> input_files;
  std::optional<std::string> role_id;
  std::optional<std::string> role_title;
  std::uint32_t attempt = 0;
  bool validation_gate = false;
};

struct AgentStepFinish {
  std::string status;
  std::vector<boost::json::value> artifacts;
  std::optional<std::string> result_text;
  std::optional<std::string> error_code;
  bool validation_passed = false;
};

Status register_agent_step_migrations();

// The claimant: the page instance id trimmed, 1 to 128 bytes.
Result<std::string> validate_agent_step_claimant(std::string_view page_instance_id);

// Inserts under the attempt key, or returns the row an earlier call stored under it.
Result<WorkflowAgentStep> insert_workflow_agent_step(storage::Connection& c,
                                                     const NewWorkflowAgentStep& step);
Result<std::optional<WorkflowAgentStep>> claim_workflow_agent_step(storage::Connection& c,
                                                                   std::string_view claimant);
Result<WorkflowAgentStep> bind_agent_step_chat_run(storage::Connection& c, std::string_view step_id,
                                                   std::string_view claimant,
                                                   std::string_view chat_run_id);
Result<WorkflowAgentStep> update_agent_step_wait(storage::Connection& c, std::string_view step_id,
                                                 std::string_view claimant, bool waiting);
Result<WorkflowAgentStep> finish_workflow_agent_step(storage::Connection& c,
                                                     std::string_view step_id,
                                                     std::string_view claimant,
                                                     const AgentStepFinish& finish);
// Sets a queued or claimed step "cancelled" with the code; any other row is left alone.
Status cancel_agent_step_by_id(storage::Connection& c, std::string_view step_id,
                               std::string_view error_code);
Status cancel_agent_step_by_key(storage::Connection& c, std::string_view idempotency_key,
                                std::string_view error_code);
// Ends every live claim at once and releases it; the number of steps that were claimed.
Result<std::int64_t> recover_claimed_agent_steps(storage::Connection& c);

Result<std::optional<WorkflowAgentStep>> load_workflow_agent_step(storage::Connection& c,
                                                                  std::string_view step_id);
Result<std::optional<WorkflowAgentStep>> load_agent_step_by_key(storage::Connection& c,
                                                                std::string_view idempotency_key);
Result<std::optional<WorkflowAgentStep>> latest_agent_step_for_run(storage::Connection& c,
                                                                   std::string_view run_id);
// Whether the chat run is bound to an agent step; on its own connection, and any failure reads
// as no (the chat run then notifies as a user's own).
bool is_workflow_agent_step_chat_run(std::string_view chat_run_id);

// Milliseconds from the stored time to `at` (the caller's now); 0 when it does not parse or
// lies ahead.
std::int64_t agent_step_elapsed_ms(std::string_view since, Timestamp at);

}  // namespace nuvra::domain::workflow
