// Installing a whole team from a template: its new resident members, the group with its host,
// the ledger and the hand-over lanes, undone as one when a step after the first role fails.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/team_lanes.h"
#include "domain/teams/team_ledger.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::teams {

inline constexpr std::string_view kTemplateLogTarget =
    "nuvra::commands::opc_templates::personal_agent::ledgers::templates";

// In the array form the fields from `cadence` on may be left off the end.
struct TeamTemplateMemberInput {
  std::string key;
  std::string name;
  std::string mission;
  std::optional<std::string> cadence;
  std::optional<std::string> color;
  std::optional<std::vector<std::string>> sites;
  std::optional<std::string> role_id;
  friend bool operator==(const TeamTemplateMemberInput&, const TeamTemplateMemberInput&) = default;
};
NUVRA_RECORD(TeamTemplateMemberInput, "TeamTemplateMemberInput", field("key", &T::key),
             field("name", &T::name), field("mission", &T::mission), field("cadence", &T::cadence),
             field("color", &T::color), field("sites", &T::sites), field("roleId", &T::role_id),
             optional_tail(), deny_unknown_fields())

struct TeamTemplateLaneInput {
  std::string stage;
  std::optional<std::string> from_stage;
  std::string to_key;
  friend bool operator==(const TeamTemplateLaneInput&, const TeamTemplateLaneInput&) = default;
};
NUVRA_RECORD(TeamTemplateLaneInput, "TeamTemplateLaneInput", field("stage", &T::stage),
             field("fromStage", &T::from_stage).defaulted(), field("toKey", &T::to_key),
             deny_unknown_fields())

// In the array form the fields from `ledgerName` on may be left off the end.
struct TeamTemplateInstallInput {
  std::string template_id;
  std::string name;
  std::vector<TeamTemplateMemberInput> members;
  std::string host_key;
  std::string ledger_name;
  std::optional<LedgerDefinition> ledger;
  std::vector<TeamTemplateLaneInput> lanes;
  std::optional<std::string> goal;
  std::optional<std::string> timezone;
  friend bool operator==(const TeamTemplateInstallInput&,
                         const TeamTemplateInstallInput&) = default;
};
NUVRA_RECORD(TeamTemplateInstallInput, "TeamTemplateInstallInput",
             field("templateId", &T::template_id), field("name", &T::name),
             field("members", &T::members), field("hostKey", &T::host_key),
             field("ledgerName", &T::ledger_name).defaulted(), field("ledger", &T::ledger),
             field("lanes", &T::lanes).defaulted(), field("goal", &T::goal),
             field("timezone", &T::timezone), optional_tail(), deny_unknown_fields())

// The template's lanes in the lane store's shape, their target still a member key; only the
// shape is checked ("team_template_invalid").
Result<std::vector<TeamLaneInput>> check_template_lanes(
    const std::vector<TeamTemplateLaneInput>& lanes);
// Each lane's target member key replaced by the role id of the first member of that key, in
// lane order: [{"stage", "fromStage" (or null), "toRoleId"}]. A key that names no member is
// "team_template_invalid".
Result<boost::json::array> resolve_template_lanes(
    const std::vector<TeamTemplateLaneInput>& lanes,
    const std::vector<std::pair<std::string, std::string>>& member_roles);
// {"teamRoleId", "lanes"} read as the lane store's save input ("team_template_invalid").
Result<TeamLanesSaveInput> build_team_lanes_save_input(std::string_view team_role_id,
                                                       const boost::json::array& lanes);
// [{"key", "roleId"}] in member order.
boost::json::array template_members_json(
    const std::vector<std::pair<std::string, std::string>>& member_roles);

// Every rule on the template that can be judged before anything is created;
// "team_template_invalid", or "team_lane_receiver_not_member" for a lane whose target is no
// member key. The other lane rules are left to the lane save after the install.
Status validate_team_template(const TeamTemplateInstallInput& input);

// Refused in read-only mode ("personal_agent.team_template"). Answers the opened team with
// "members" [{"key", "roleId"}] and "lanesError" (the lane save's failure, else null).
Result<boost::json::value> install_team_template(const TeamTemplateInstallInput& input);

}  // namespace nuvra::domain::teams
