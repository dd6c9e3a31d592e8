// The personal-agent job queue: the one entry every producer hands work to, the assistant
// page's claim, bind, finish and list, executor results, start-up recovery and the two events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/personal_agents/job_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::domain::personal_agents {

inline constexpr std::string_view kJobQueuedEvent = "personal-agent-job-queued";
inline constexpr std::string_view kJobStopEvent = "personal-agent-job-stop";
inline constexpr std::uint32_t kDefaultJobListLimit = 20;

// Only the desktop sets it; without one the queue sends no events.
void set_personal_agent_event_handle(std::shared_ptr<invoke::AppHandle> app);

struct PersonalAgentJobRequest {
  std::optional<std::string> role_id;  // none: the personal assistant
  std::string source;
  std::optional<std::string> source_ref;
  std::string idempotency_key;
  std::string request_text;
  std::optional<std::string> inbox_task_id;
};

// Refuses a "schedule" job for a paused assistant ("assistant_paused"); a repeat of a key
// answers the job stored under it, whatever its state, and still sends the queued event.
Result<PersonalAgentJob> enqueue_personal_agent_job(const PersonalAgentJobRequest& request);

// The work bar's own request, queued for the personal assistant.
Result<PersonalAgentJob> enqueue_work_bar_job(std::string_view request,
                                              std::string_view client_request_id);
Result<std::optional<PersonalAgentJob>> claim_next_personal_agent_job(
    std::string_view page_instance_id);
Result<PersonalAgentJob> bind_job_run(std::string_view job_id, std::string_view page_instance_id,
                                      std::string_view chat_run_id);
Result<PersonalAgentJob> finish_job(std::string_view job_id, std::string_view page_instance_id,
                                    std::string_view status,
                                    const std::optional<std::string>& outcome_code,
                                    const std::optional<std::string>& headline);
Result<std::vector<PersonalAgentJob>> list_jobs(std::optional<std::uint32_t> limit);

struct AssistantExecutorResultInput {
  std::string role_id;
  std::string session_id;
  std::string turn_id;
  std::string title;
  std::string executor;
  std::string status;
  std::string summary;
  bool external = false;
  friend bool operator==(const AssistantExecutorResultInput&,
                         const AssistantExecutorResultInput&) = default;
};
NUVRA_RECORD(AssistantExecutorResultInput, "AssistantExecutorResultInput",
             field("roleId", &T::role_id), field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("title", &T::title),
             field("executor", &T::executor), field("status", &T::status),
             field("summary", &T::summary), field("external", &T::external).defaulted(),
             deny_unknown_fields())

// The request the assistant gets about the result, Chinese or English.
std::string build_executor_result_request(const AssistantExecutorResultInput& input, bool chinese);
Result<PersonalAgentJob> report_executor_result(const AssistantExecutorResultInput& input);

// Start-up: every claim the last process left is queued again or failed "job_interrupted".
// Logs and never fails start-up.
void recover_personal_agent_jobs();

// Tells the page to stop a claimed job; the database is not changed.
void send_personal_agent_job_stop(std::string_view job_id);

}  // namespace nuvra::domain::personal_agents
