// The side effects of a team change: the one team audit writer and the view-only CSV copy of
// the ledger in the project's "Team" folder. Neither ever fails the change behind it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/team_ledger.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::teams {

void record_team_audit(const TeamContext& team, const TeamLedger& ledger, std::string_view actor,
                       std::string_view event_type, std::string_view message,
                       boost::json::object details);
void record_ledger_change(const TeamContext& team, const TeamLedger& ledger,
                          std::string_view actor, std::string_view action,
                          const std::optional<std::string>& record_id,
                          const std::vector<std::string>& changed);

// Display names of the team's members in member order; a role that cannot be read is named by
// its id.
std::vector<std::pair<std::string, std::string>> team_member_names(storage::Connection& c,
                                                                   const TeamContext& team);

std::string csv_cell(std::string_view text);
// The ledger name made safe as a file name, ".csv" included.
std::string ledger_csv_file_name(std::string_view ledger_name);
// The whole file content (byte-order mark first).
std::string build_team_ledger_csv(const TeamLedger& ledger,
                                  const std::vector<TeamLedgerRecord>& records,
                                  const std::vector<std::pair<std::string, std::string>>& members);
// Rewrites the copy; a failure is logged as a warning and otherwise ignored.
void write_team_ledger_csv(storage::Connection& c, const TeamContext& team,
                           const TeamLedger& ledger);

}  // namespace nuvra::domain::teams
