// The team background task of the desktop: 60 s after start, then 180 s after each cycle, the
// due-reminder pass and one background outbox delivery pass.
#pragma once

namespace nuvra::commands::teams {

// Once per process; later calls do nothing.
void start_team_ledger_due_pass_once();

}  // namespace nuvra::commands::teams
