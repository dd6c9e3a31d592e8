// Team lanes and their standing approvals.
#include "domain/teams/team_lanes.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/local_tenant.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/teams/ledger_store.h"
#include "domain/teams/team_audit.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::teams {

namespace bj = boost::json;

namespace {

// Checks, saves and looks up the lanes of a team. A save loads the team and its ledger, validates
// the whole requested list, then carries over each stored lane that still matches and is still
// approved, while the others get a new id and a new approval record. A lookup picks a lane by the
// stage being entered, and the approval check compares the stored payload with one rebuilt from
// the current team, ledger and lane. Validation and saving trim their input through the same
// helper, which also turns a blank from-stage into none, so both see the same lane.
TeamLaneInput normalised(const TeamLaneInput& in) {
  TeamLaneInput out{std::string(trim(in.stage)), std::nullopt, std::string(trim(in.to_role_id))};
  if (in.from_stage && !is_blank(*in.from_stage)) out.from_stage = std::string(trim(*in.from_stage));
  return out;
}

}  // namespace

// The index follows the order of the ledger definition, and that order is what makes a move
// forward or backward. An unknown key gives none, not an end position.
std::optional<std::size_t> stage_position(const std::vector<LedgerColumn>& stages,
                                          std::string_view key) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].key == key) return i;
  }
  return std::nullopt;
}

bool lane_absent_from_list(const Lane& lane, std::span<const Lane> lanes) {
  return std::none_of(lanes.begin(), lanes.end(),
                      [&](const Lane& other) { return other.id == lane.id; });
}

Status validate_team_lanes(const std::vector<LedgerColumn>& stages,
                           const std::vector<std::string>& member_role_ids,
                           const std::vector<TeamLaneInput>& lanes) {
  // The count is tested before any lane is looked at, so 13 lanes give this error whatever they
  // contain.
  if (lanes.size() > kMaxLanes) return fail("team_lane_too_many");
  std::vector<std::string> seen;
  for (const TeamLaneInput& raw : lanes) {
    const TeamLaneInput lane = normalised(raw);
    const auto to = stage_position(stages, lane.stage);
    if (!to) return fail("team_lane_unknown_stage:" + lane.stage);
    if (lane.from_stage) {
      const auto from = stage_position(stages, *lane.from_stage);
      if (!from) return fail("team_lane_unknown_stage:" + *lane.from_stage);
      // Equal positions are refused too. With stages new, talk, won, a lane from new (0) to talk
      // (1) passes, while talk to talk (1 >= 1) and won to talk (2 >= 1) fail.
      if (*from >= *to) return fail("team_lane_not_forward");
    }
    if (std::find(member_role_ids.begin(), member_role_ids.end(), lane.to_role_id) ==
        member_role_ids.end()) {
      return fail("team_lane_receiver_not_member");
    }
    // A stage may be the target of one lane only, even when the from-stages differ.
    // find_lane_for_move relies on this when it stops at the first match.
    if (std::find(seen.begin(), seen.end(), lane.stage) != seen.end()) {
      return fail("team_lane_duplicate_stage");
    }
    seen.push_back(lane.stage);
  }
  return ok();
}

std::vector<Lane> read_team_lanes(const bj::value& config) {
  const bj::object* agent = personal_agents::personal_agent_object(config);
  const bj::value* group = agent ? agent->if_contains("group") : nullptr;
  const bj::value* lanes =
      group && group->is_object() ? group->get_object().if_contains("lanes") : nullptr;
  if (!lanes || !lanes->is_array()) return {};
  // A list that does not read as lanes gives an empty result, just like a missing one; the caller
  // gets no error.
  auto read = from_json_value<std::vector<Lane>>(*lanes);
  return read ? std::move(*read) : std::vector<Lane>{};
}

std::optional<Lane> find_lane_for_move(const std::vector<LedgerColumn>& stages,
                                       const std::vector<Lane>& lanes,
                                       const std::optional<std::string>& from_stage,
                                       std::string_view to_stage) {
  // The first lane for the target stage decides. If its from-stage does not fit, no later lane is
  // tried.
  auto it = std::find_if(lanes.begin(), lanes.end(),
                         [&](const Lane& l) { return l.stage == to_stage; });
  if (it == lanes.end()) return std::nullopt;
  if (from_stage) {
    const auto from = stage_position(stages, *from_stage);
    const auto to = stage_position(stages, to_stage);
    // An unknown stage on either side, a backward move or a move within one stage fires no lane,
    // even one that accepts any source.
    if (!from || !to || *from >= *to) return std::nullopt;
    if (it->from_stage && *it->from_stage != *from_stage) return std::nullopt;
    return *it;
  }
  // Without a source stage, as for a record created straight in the stage, a lane tied to a
  // from-stage does not apply.
  if (it->from_stage) return std::nullopt;
  return *it;
}

// The lane's own id and approval id are not part of the payload, so it can be built before the
// approval record exists. A missing from-stage is written as null, so the set of keys stays the
// same for every lane.
bj::object lane_approval_payload(const TeamContext& team, const TeamLedger& ledger,
                                 const Lane& lane) {
  return bj::object{{"teamRoleId", team.role.id},
                    {"ledgerId", ledger.id},
                    {"stage", lane.stage},
                    {"fromStage", lane.from_stage ? bj::value(*lane.from_stage) : bj::value()},
                    {"toRoleId", lane.to_role_id}};
}

bool has_standing_lane_approval(storage::Connection& c, const TeamContext& team,
                                const TeamLedger& ledger, const Lane& lane) {
  auto record = company::get_approval_record(c, lane.approval_id);
  // The record must be approved, be of the lane kind and belong to this team role; when none comes
  // back, the lane counts as not approved.
  if (!record || record->status != "approved" || record->trigger_kind != "team_lane" ||
      record->scope_id != team.role.id) {
    return false;
  }
  const bj::object* payload = record->payload.if_object();
  const bj::value* v1 = payload ? payload->if_contains("teamLaneV1") : nullptr;
  // The whole payload is compared, so the approval holds for this exact content. If the stored
  // lane's receiver changes from res-a to res-b, the old record no longer matches.
  return v1 && *v1 == bj::value(lane_approval_payload(team, ledger, lane));
}

Result<bj::value> save_team_lanes(const TeamLanesSaveInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.team_lanes"));
  NUVRA_TRY_LET(TeamContext team, load_team_context(input.team_role_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(TeamLedger ledger, require_team_ledger(c, team));
  // Validation needs the stages and the members loaded above, and runs before the loop so that a
  // refused list creates no approval records.
  NUVRA_TRY(validate_team_lanes(ledger.definition.stages, team.member_role_ids, input.lanes));
  NUVRA_TRY_LET(company::LocalTenantContext identity, company::ensure_local_tenant(c));
  const std::vector<Lane> current = read_team_lanes(team.role.config_json);
  const std::string now = ledger_now();
  std::vector<Lane> next;
  std::vector<std::string> approved;
  for (const TeamLaneInput& raw : input.lanes) {
    const TeamLaneInput lane = normalised(raw);
    // Unchanged content is not enough to keep a lane. If its approval no longer stands, the lane
    // is built anew with a fresh id and approval.
    auto kept = std::find_if(current.begin(), current.end(), [&](const Lane& l) {
      return l.stage == lane.stage && l.from_stage == lane.from_stage &&
             l.to_role_id == lane.to_role_id && has_standing_lane_approval(c, team, ledger, l);
    });
    if (kept != current.end()) {
      next.push_back(*kept);
      continue;
    }
    std::string hex = new_uuid_v4();
    // A UUID without its dashes has 32 hex digits; the first 12 after "lane-" give an id of 17
    // characters.
    std::erase(hex, '-');
    Lane fresh{"lane-" + hex.substr(0, 12), lane.stage, lane.from_stage, lane.to_role_id, ""};
    const company::NewApprovalRecord record = team_user_approval(
        identity, team, "team_lane", "Saved by the user in the team's settings",
        bj::object{{"teamLaneV1", lane_approval_payload(team, ledger, fresh)}});
    NUVRA_TRY_LET(auto created, company::create_approval_record(c, record));
    fresh.approval_id = created.id;
    approved.push_back(created.id);
    next.push_back(std::move(fresh));
  }
  std::vector<std::string> cancelled;
  for (const Lane& old : current) {
    // The test goes by id. A changed lane got a new id above, so its old version counts as absent
    // and its approval is cancelled along with those of removed lanes.
    if (lane_absent_from_list(old, next)) {
      cancelled.push_back(old.approval_id);
    }
  }
  const std::string text = to_json_text(next);
  // json_set replaces just the lanes and leaves the rest of the configuration alone. The json()
  // call makes SQLite store the text as an array, not as a quoted string.
  auto st = c.prepare(
      "UPDATE company_roles SET config_json = json_set(config_json, "
      "'$.personalAgent.group.lanes', json(?2)), updated_at = ?3 WHERE id = ?1");
  if (!st || !st->bind_text(1, team.role.id) || !st->bind_text(2, text) ||
      !st->bind_text(3, now) || !st->run()) {
    return fail("team_lane_unavailable");
  }
  // Old approvals are cancelled after the new list is stored, so a failed update returns before
  // any of them is touched.
  for (const std::string& id : cancelled) {
    (void)company::decide_approval_record(c, id, "cancelled", "",
                                          std::string("Lane removed or changed by the user"), now);
  }
  // Saving the same approved lanes again fills neither list and so leaves no audit event.
  if (!approved.empty() || !cancelled.empty()) {
    bj::array a(approved.begin(), approved.end());
    bj::array x(cancelled.begin(), cancelled.end());
    record_team_audit(team, ledger, "user", "team.lane.saved", "Team lanes saved.",
                      bj::object{{"approvedRecordIds", std::move(a)},
                                 {"cancelledRecordIds", std::move(x)},
                                 {"lanes", next.size()}});
  }
  return bj::object{{"lanes", to_json_value(next)}};
}

}  // namespace nuvra::domain::teams
