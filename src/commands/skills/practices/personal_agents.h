// What practices need of the personal agents: the personal-agent roles of the local workspace
// and their review settings, read from the company roles' configuration, and the queue of
// personal-agent jobs the practice review hands its work to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::commands::skills::practices {

struct PersonalAgentRole {
  std::string id;
  boost::json::value config;  // the parsed config_json; null when it does not parse
};

// The local workspace's active roles whose personalAgent.purpose is "personal_assistant",
// "resident" or "group", in the database's order; "resident_role_unavailable".
Result<std::vector<PersonalAgentRole>> list_personal_agent_roles(storage::Connection& db);

// personalAgent.practiceReview / practiceReviewProjects when they hold a boolean, else on.
bool practice_review_enabled(const boost::json::value& config);
bool project_practice_review_enabled(const boost::json::value& config);
// personalAgent.paused holds an object.
bool is_personal_agent_paused(const boost::json::value& config);
// The purpose text, or empty.
std::string personal_agent_purpose(const boost::json::value& config);

// The personal agents' own resolution: a non-blank id names a personal agent that passes its
// scope check (the resolver's error text otherwise); no id or a blank one is the personal
// assistant.
Result<PersonalAgentRole> resolve_personal_agent_role(const std::optional<std::string>& role_id);
// The personal assistant of the local workspace, made from its role template when there is none.
Result<PersonalAgentRole> load_personal_assistant_role();

struct PersonalAgentJobRequest {
  std::string role_id;
  std::string source;
  std::optional<std::string> source_ref;
  std::string idempotency_key;
  std::string request_text;
};

// The personal-agent job queue.
class PersonalAgentJobs {
 public:
  virtual ~PersonalAgentJobs() = default;
  // Whether a queue exists to hand work to.
  virtual bool available() const = 0;
  // Queues the job, or gives back the job already queued under its idempotency key.
  virtual Status enqueue_personal_agent_job(const PersonalAgentJobRequest& request) const = 0;
};
// The personal agents' queue unless a test installs another (platform::ScopedOverride).
const PersonalAgentJobs& personal_agent_jobs();

}  // namespace nuvra::commands::skills::practices
