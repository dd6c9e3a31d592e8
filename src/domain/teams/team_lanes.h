// Team lanes: hand-over rules "a record entering stage S (from F) goes to member R", stored in
// the team role's configuration, each under a standing approval that pins its exact content.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/team_ledger.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
// Describes lanes as requested and as stored, and declares the functions that validate, save, read
// and match them. A requested lane has no id or approval; saving turns it into a stored lane with
// both. Finding a lane for a move looks at stages alone, so whether the lane may be used is a
// separate question for has_standing_lane_approval.
class Connection;
}

namespace nuvra::domain::teams {

// A valid ledger has at most 12 stages and each can be the target of one lane, so this leaves room
// for a lane on every stage.
inline constexpr std::size_t kMaxLanes = 12;

struct TeamLaneInput {
  std::string stage;
  // None or blank accepts any earlier stage, and also a record that starts in the target stage.
  std::optional<std::string> from_stage;
  std::string to_role_id;
  friend bool operator==(const TeamLaneInput&, const TeamLaneInput&) = default;
};
// Unknown keys are refused, so a misspelt "fromStage" fails instead of reading as a lane without
// one.
NUVRA_RECORD(TeamLaneInput, "TeamLaneInput", field("stage", &T::stage),
             field("fromStage", &T::from_stage).defaulted(), field("toRoleId", &T::to_role_id),
             deny_unknown_fields())

struct TeamLanesSaveInput {
  std::string team_role_id;
  // The complete new list, not a set of changes: a stored lane left out here is removed and its
  // approval cancelled. An empty list removes all lanes.
  std::vector<TeamLaneInput> lanes;
  friend bool operator==(const TeamLanesSaveInput&, const TeamLanesSaveInput&) = default;
};
NUVRA_RECORD(TeamLanesSaveInput, "TeamLanesSaveInput", field("teamRoleId", &T::team_role_id),
             field("lanes", &T::lanes), deny_unknown_fields())

struct Lane {
  std::string id;
  std::string stage;
  std::optional<std::string> from_stage;
  std::string to_role_id;
  // Names the approval record whose payload must equal this lane's content for the lane to be in
  // force.
  std::string approval_id;
  friend bool operator==(const Lane&, const Lane&) = default;
};
NUVRA_RECORD(Lane, "Lane", field("id", &T::id), field("stage", &T::stage),
             field("fromStage", &T::from_stage).defaulted().omit_if_none(),
             field("toRoleId", &T::to_role_id), field("approvalId", &T::approval_id))

// No lane of the list has this lane's id (byte for byte).
bool lane_absent_from_list(const Lane& lane, std::span<const Lane> lanes);

Status validate_team_lanes(const std::vector<LedgerColumn>& stages,
                           const std::vector<std::string>& member_role_ids,
                           const std::vector<TeamLaneInput>& lanes);
// Takes the role's whole configuration, not the lane list itself.
std::vector<Lane> read_team_lanes(const boost::json::value& config);
std::optional<std::size_t> stage_position(const std::vector<LedgerColumn>& stages,
                                          std::string_view key);
std::optional<Lane> find_lane_for_move(const std::vector<LedgerColumn>& stages,
                                       const std::vector<Lane>& lanes,
                                       const std::optional<std::string>& from_stage,
                                       std::string_view to_stage);
boost::json::object lane_approval_payload(const TeamContext& team, const TeamLedger& ledger,
                                          const Lane& lane);
bool has_standing_lane_approval(storage::Connection& c, const TeamContext& team,
                                const TeamLedger& ledger, const Lane& lane);
// {"lanes": [...]} as stored.
Result<boost::json::value> save_team_lanes(const TeamLanesSaveInput& input);

}  // namespace nuvra::domain::teams
