// A resident's (or group's) settings page: the settings record, and the update that keeps the
// resident's scheduled task in line with its name, mission and cadence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::personal_agents {

struct ResidentRoleUpdateInput {
  std::string role_id;
  std::optional<std::string> name;
  std::optional<std::string> mission;
  std::optional<std::string> cadence;
  std::optional<bool> paused;
  std::optional<std::string> timezone;
  std::optional<std::vector<std::string>> sites;
  friend bool operator==(const ResidentRoleUpdateInput&, const ResidentRoleUpdateInput&) = default;
};
NUVRA_RECORD(ResidentRoleUpdateInput, "ResidentRoleUpdateInput", field("roleId", &T::role_id),
             field("name", &T::name).defaulted(), field("mission", &T::mission).defaulted(),
             field("cadence", &T::cadence).defaulted(), field("paused", &T::paused).defaulted(),
             field("timezone", &T::timezone).defaulted(), field("sites", &T::sites).defaulted(),
             deny_unknown_fields())

struct ResidentRecord {
  company::CompanyRole role;
  std::optional<domain::scheduled_tasks::ScheduledTask> task;
};

// A resident or group by its id with its scheduled task; "resident_role_unavailable" for any
// other personal agent.
Result<ResidentRecord> load_resident_role(std::string_view role_id);
// The role's sites in the assistant browser, sorted.
std::vector<std::string> list_resident_sites(std::string_view role_id);
boost::json::value build_resident_settings(
    const company::CompanyRole& role,
    const std::optional<domain::scheduled_tasks::ScheduledTask>& task);
Result<boost::json::value> resident_role_settings(std::string_view role_id);
// Refused in read-only mode ("personal_agent.resident_update"). Not one transaction: the
// steps before a failing one stay applied.
Result<boost::json::value> update_resident_role(const ResidentRoleUpdateInput& input);

}  // namespace nuvra::domain::personal_agents
