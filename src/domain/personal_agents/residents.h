// Resident roles: personal agents with a standing mission, a project of their own, a colour and
// an optional cadence; the list of every personal agent with its state; the outcome a finished
// job leaves on its agent and the inbox hand-off when the user must act.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/personal_agent_inputs.h"
#include "domain/personal_agents/job_store.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::personal_agents {

struct ResidentCadence {
  bool self_paced = false;
  std::optional<std::pair<std::string, std::string>> schedule;  // type, value
};
// "none"/blank, "self_paced", "hourly", "every_10m", "daily_morning"; else
// "resident_role_invalid_input".
Result<ResidentCadence> parse_resident_cadence(std::string_view cadence);

// "needs_you", "running", "idle", "quiet" or "new_result", by the first rule that holds.
std::string resident_role_state(bool permission_pending, bool running,
                                const boost::json::value* last_outcome,
                                const std::optional<std::string>& last_seen_at);

// Where an entry of the resident roles list stands: 0 for the kind "assistant", else by the
// text "state": "needs_you" 1, "new_result" 2, "running" 3, anything else (or none) 4. The list
// runs by rank, then by the later "lastActivityAt".
int resident_entry_rank(const boost::json::value& entry);

// The resident's active chat task: its mission as the check's request, backend "nuvra_local".
Result<std::string> create_resident_schedule(std::string_view project_id, std::string_view role_id,
                                             std::string_view name, std::string_view mission,
                                             const std::pair<std::string, std::string>& schedule,
                                             const std::optional<std::string>& timezone);

// Refused in read-only mode ("personal_agent.resident_create"); answers the opened resident
// with "scheduledTaskId", "scheduleError" or "sitesError" when they apply.
Result<boost::json::value> create_resident_role(const company::ResidentRoleCreateInput& input);
// Every personal agent of the local tenant with its state: the assistant first, then those
// that need the user, have a new result or run, each group newest activity first.
Result<boost::json::value> list_resident_roles();
// The same list as it stands, without provisioning the assistant first.
Result<boost::json::value> list_resident_assistants();
Status mark_resident_role_seen(std::string_view role_id);
// Pauses its task, drops its next check, archives the role, hands a group's id to
// `archive_team_ledgers` (the team ledgers live above this library) and clears its sites.
Status archive_resident_role(
    std::string_view role_id,
    const std::function<void(std::string_view)>& archive_team_ledgers = {});

struct RecordedOutcome {
  std::string title;
  std::string outcome;
  std::optional<std::string> headline;
};
// "lastOutcome" of the job's agent; none for a status that records nothing, a role that is no
// personal agent, or any database error.
std::optional<RecordedOutcome> record_resident_outcome(storage::Connection& c,
                                                       const PersonalAgentJob& job,
                                                       const std::optional<std::string>& headline);
// The texts of an outcome that needs the user: "failed" when `failed`, else "needs_you".
struct ResidentOutcomeTexts {
  std::string title;   // the role title and the outcome's suffix
  std::string detail;  // stands in for a missing headline
  std::string hint;    // where to find the agent
};
ResidentOutcomeTexts resident_outcome_texts(std::string_view role_title, bool failed, bool chinese);
// Opens, rewrites or closes the agent's one open inbox hand-off. Never fails; logs.
void hand_off_resident_outcome(const PersonalAgentJob& job, const RecordedOutcome& recorded,
                               bool chinese);

}  // namespace nuvra::domain::personal_agents
