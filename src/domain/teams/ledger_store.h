// The small database operations over a team's ledger that the ledger commands share with the
// lanes, due reminders and the outbox, and the time and actor inputs every command reads.
// Every database failure is "team_ledger_unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/teams/team_ledger.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::teams {

struct LedgerRecordFilter {
  std::optional<std::string> stage;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> due_before;
  std::optional<std::int64_t> limit;
};

struct RecordWithActivity {
  TeamLedgerRecord record;
  std::vector<boost::json::value> activity;
};

Result<std::optional<TeamLedger>> get_active_team_ledger(storage::Connection& c,
                                                         std::string_view ledger_id);
Result<std::optional<TeamLedger>> find_active_team_ledger(storage::Connection& c,
                                                          std::string_view team_role_id);
// "team_ledger_missing" when the team has no active ledger.
Result<TeamLedger> require_team_ledger(storage::Connection& c, const TeamContext& team);

Result<std::optional<TeamLedgerRecord>> get_team_ledger_record(storage::Connection& c,
                                                               std::string_view ledger_id,
                                                               std::string_view record_id);
// The newest `n` entries of the trail, oldest of them first.
Result<std::optional<RecordWithActivity>> get_record_with_activity(storage::Connection& c,
                                                                   std::string_view ledger_id,
                                                                   std::string_view record_id,
                                                                   std::size_t n);
// A trail that is not a JSON array reads as empty; a missing row is an error.
Result<std::vector<boost::json::value>> read_record_activity(storage::Connection& c,
                                                             std::string_view record_id);
// The entry pushed on the trail with the 200-entry cap.
void push_activity(std::vector<boost::json::value>& trail, boost::json::value entry);
std::string activity_text(const std::vector<boost::json::value>& trail);
// Touches only activity_json; callers wanting atomicity wrap it in their own transaction.
Status append_record_activity(storage::Connection& c, std::string_view record_id,
                              boost::json::value entry);
// Stage order of the definition, then newest touch first, then id.
Result<std::vector<TeamLedgerRecord>> list_team_ledger_records(storage::Connection& c,
                                                               const TeamLedger& ledger,
                                                               const LedgerRecordFilter& filter);
// One immediate transaction; the revision moves only when the owner changes.
Result<TeamLedgerRecord> assign_record_owner(storage::Connection& c, std::string_view ledger_id,
                                             std::string_view record_id,
                                             std::string_view owner_role_id,
                                             boost::json::value entry);
// Archives the team's active ledger; failures are logged, never returned.
void archive_team_ledger_with_team(std::string_view team_role_id);

// RFC 3339 (any offset) to the ledger form in UTC, or a YYYY-MM-DD date at 09:00 local time;
// "team_ledger_invalid_time" otherwise.
Result<std::string> parse_ledger_time(std::string_view text);
// "user" for an absent or blank actor, else a member role id ("team_ledger_actor_not_member").
Result<std::string> resolve_ledger_actor(const TeamContext& team,
                                         const std::optional<std::string>& actor_role_id);

}  // namespace nuvra::domain::teams
