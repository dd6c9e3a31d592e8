// Where the ledger upsert meets the team's lanes: the check before anything is written and
// the hand-over after the change committed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/team_ledger.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::teams {

struct UpsertOutcome {
  TeamLedgerRecord record;
  std::vector<std::string> changed;
  std::string status;
};

// The record's stage before the upsert (none without a record or when it does not exist), or
// an error that ends the upsert before it writes.
Result<std::optional<std::string>> check_lane_before_upsert(
    storage::Connection& c, const TeamContext& team, const TeamLedger& ledger,
    const std::optional<std::string>& record_id, const std::optional<std::string>& stage);

// The lane's outcome object when a lane fired; never fails the upsert. May replace the
// outcome's record by the re-read one carrying its new owner.
std::optional<boost::json::value> run_lane_handover(storage::Connection& c,
                                                    const TeamContext& team,
                                                    const TeamLedger& ledger,
                                                    std::string_view actor,
                                                    const std::optional<std::string>& from_stage,
                                                    UpsertOutcome& outcome);

}  // namespace nuvra::domain::teams
