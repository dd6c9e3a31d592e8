// The running side of a LAN desktop session: the background task that pulls the node's changes
// into the local project every few seconds and closes the session after its lifetime, the sync
// pass with conflict protection, the close sequence, and the final sync at application exit.
// Files only flow from the node here; the other direction happens once, at open.
#pragma once

#include <chrono>
#include <string>

#include <boost/json/object.hpp>

#include "commands/sandbox/lan/lan_session.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

inline constexpr std::string_view kLanLogTarget = "nuvra::commands::sandbox::lan";
inline constexpr auto kLanExitSyncLimit = std::chrono::seconds(120);

struct LanTaskTiming {
  std::chrono::milliseconds tick{4000};
  std::chrono::milliseconds lifetime{525'000};
};
// Tests: a session task that ticks and ends sooner.
void set_lan_task_timing_for_testing(LanTaskTiming timing);

// One pass over the node's manifest and the baseline, under the registry lock. Errors about one
// file ("lan_path_alias", "lan_remote_file_changed", "lan_file_exceeds_512_kib",
// "lan_project_file_unavailable") let the pass go on and fail it with the first at the end.
Status sync_lan_project_from_node(LanSession& session);

// The active session: closing flag, quiesce unless confirmed before, a last sync, "stop", then
// the final status "closed". A failure leaves the session closing.
Result<boost::json::object> close_lan_session(LanSessionRegistry& registry);

// One round of the background task of the session whose lease run is `run`: a pull of the
// node's changes while the session is young, else its close; false once that session is gone.
bool run_lan_session_tick(const std::string& run);
// The task itself, a round every tick on the shared runtime until that session is gone; the
// program's stop drops the next round and waits for one under way. Returns at once.
void start_lan_session_task(std::string run);

// Closes an open session with its final sync at exit, within `limit`; logs and goes on when
// that fails or takes too long.
Status close_lan_session_at_exit(std::chrono::milliseconds limit = kLanExitSyncLimit);

}  // namespace nuvra::commands::sandbox
