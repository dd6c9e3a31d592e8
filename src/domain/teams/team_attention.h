// Team attention items: the one open inbox task per team and key ("lane-limit:", "due:",
// "outbox", "outbox-failed") that tells the user a team needs them. Never fail their callers.
#pragma once

#include <string_view>

#include "domain/teams/team_ledger.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::teams {

// Writes the team's last outcome, then refreshes the open item of the key or creates one.
void raise_team_attention(storage::Connection& c, const TeamContext& team, std::string_view key,
                          std::string_view headline);
void close_team_attention_item(storage::Connection& c, std::string_view team_role_id,
                               std::string_view key);

}  // namespace nuvra::domain::teams
