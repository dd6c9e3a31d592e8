// Lanes are not stored yet (no team can save one), so no move is ever covered: the check only
// reports the stored stage and the hand-over finds nothing to do.
#include "domain/teams/ledger_lanes.h"

#include "domain/teams/ledger_store.h"

namespace nuvra::domain::teams {

Result<std::optional<std::string>> check_lane_before_upsert(
    storage::Connection& c, const TeamContext&, const TeamLedger& ledger,
    const std::optional<std::string>& record_id, const std::optional<std::string>&) {
  if (!record_id) return std::optional<std::string>();
  NUVRA_TRY_LET(auto record, get_team_ledger_record(c, ledger.id, *record_id));
  if (!record) return std::optional<std::string>();
  return std::optional<std::string>(record->stage);
}

std::optional<boost::json::value> run_lane_handover(storage::Connection&, const TeamContext&,
                                                    const TeamLedger&, std::string_view,
                                                    const std::optional<std::string>&,
                                                    UpsertOutcome&) {
  return std::nullopt;
}

}  // namespace nuvra::domain::teams
