// The personal-agent job table and its statements: insert by idempotency key, the claim with
// its interactive/background rule, leases, start-up recovery, bind and finish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::personal_agents {

inline constexpr std::int64_t kJobLeaseSeconds = 1800;
inline constexpr std::int64_t kJobMaxAttempts = 3;
inline constexpr std::size_t kJobRequestMaxChars = 4000;

struct PersonalAgentJob {
  std::string id;
  std::string project_id;
  std::string role_id;
  std::string source;
  std::optional<std::string> source_ref;
  std::string request_text;
  std::string status;
  std::optional<std::string> claimed_by;
  std::int64_t attempts = 0;
  std::optional<std::string> chat_run_id;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> outcome_code;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
  // Kept for the queue's own rules; never sent.
  std::string idempotency_key;
  std::optional<std::string> lease_expires_at;
  friend bool operator==(const PersonalAgentJob&, const PersonalAgentJob&) = default;
};
NUVRA_RECORD(PersonalAgentJob, "PersonalAgentJob", field("id", &T::id),
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("source", &T::source), field("sourceRef", &T::source_ref),
             field("requestText", &T::request_text), field("status", &T::status),
             field("claimedBy", &T::claimed_by), field("attempts", &T::attempts),
             field("chatRunId", &T::chat_run_id), field("inboxTaskId", &T::inbox_task_id),
             field("outcomeCode", &T::outcome_code), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("finishedAt", &T::finished_at))

// The job as the commands answer it: the sent keys only, in table order.
boost::json::value personal_agent_job_json(const PersonalAgentJob& job);

struct NewPersonalAgentJob {
  std::string project_id;
  std::string role_id;
  std::string source;
  std::optional<std::string> source_ref;
  std::string idempotency_key;
  std::string request_text;
  std::optional<std::string> inbox_task_id;
};

// Adds the table's steps to the app.db list; idempotent.
Status register_personal_agent_job_migrations();

// The job stored under the trimmed key: the new one, or the one an earlier insert left.
Result<PersonalAgentJob> insert_personal_agent_job(storage::Connection& c,
                                                   const NewPersonalAgentJob& job);
// The claimed job, or none when nothing may run now.
Result<std::optional<PersonalAgentJob>> claim_personal_agent_job(storage::Connection& c,
                                                                 std::string_view claimant);
// Claims whose lease ended before `at`: failed with "job_interrupted" once bound to a run or
// claimed three times, queued again otherwise.
Status expire_personal_agent_job_leases(storage::Connection& c, Timestamp at);
// Every claim of an earlier process resolved; the number of claims found.
Result<std::int64_t> recover_personal_agent_job_claims(storage::Connection& c);
// Claims of page instances for which `retired` says yes get a lease that has just run out.
Status expire_retired_page_claims(storage::Connection& c,
                                  bool (*retired)(std::string_view page_instance_id));
Result<std::optional<PersonalAgentJob>> get_personal_agent_job(storage::Connection& c,
                                                               std::string_view id);
// Claimed, then queued, then the rest; newest first within each group.
Result<std::vector<PersonalAgentJob>> list_personal_agent_jobs(storage::Connection& c,
                                                               std::uint32_t limit);
Result<PersonalAgentJob> finish_personal_agent_job(storage::Connection& c, std::string_view id,
                                                   std::string_view claimant,
                                                   std::string_view status,
                                                   const std::optional<std::string>& outcome_code);
Result<PersonalAgentJob> bind_personal_agent_job_run(storage::Connection& c, std::string_view id,
                                                     std::string_view claimant,
                                                     std::string_view chat_run_id);
// Queued "schedule" jobs of the role cancelled with "assistant_paused"; their ids.
Result<std::vector<std::string>> cancel_queued_schedule_jobs(storage::Connection& c,
                                                             std::string_view role_id);
// Ids of the role's claimed "schedule" jobs.
Result<std::vector<std::string>> claimed_schedule_job_ids(storage::Connection& c,
                                                          std::string_view role_id);

}  // namespace nuvra::domain::personal_agents
