// Next checks of residents: a check the resident plans for itself, self pacing when a day went
// by without one, and the once-a-minute task that queues both as scheduled jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::personal_agents {

struct AssistantPlanNextCheckInput {
  std::string role_id;
  std::string at;
  std::string reason;
  friend bool operator==(const AssistantPlanNextCheckInput&,
                         const AssistantPlanNextCheckInput&) = default;
};
NUVRA_RECORD(AssistantPlanNextCheckInput, "AssistantPlanNextCheckInput",
             field("roleId", &T::role_id), field("at", &T::at), field("reason", &T::reason),
             deny_unknown_fields())

// Sets "$.personalAgent.<key>" to the value, or removes it without one;
// "resident_role_unavailable".
Status write_personal_agent_key(storage::Connection& c, std::string_view role_id,
                                std::string_view key,
                                const std::optional<boost::json::value>& value);
Status set_resident_self_paced(std::string_view role_id, bool on);
// {"at", "reason"} when both are strings, else null.
boost::json::value read_planned_next_check(const boost::json::value& config);
bool is_resident_self_paced(const boost::json::value& config);

// Refused in read-only mode ("personal_agent.next_check").
Result<boost::json::value> plan_next_check(const AssistantPlanNextCheckInput& input);
Status cancel_next_check(std::string_view role_id);

// One pass of the due-check task: the number of checks queued.
Result<std::uint64_t> run_next_check_tick(Timestamp now);
// Once per process: first pass after 90 s, then 60 s after each.
void start_next_check_task();

}  // namespace nuvra::domain::personal_agents
