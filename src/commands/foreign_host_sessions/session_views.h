// The desktop's foreign host sessions as the connection side sees them: the sessions the
// connection executor looks an adapter up in, and the live sessions with their routes that the
// foreign host gate counts. Both show the active session of the runtime state while its registry
// entry is open.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "commands/foreign_host_sessions/foreign_host_session_commands.h"
#include "domain/connectors/service/foreign_host.h"
#include "domain/connectors/service/foreign_host_gate.h"
#include "utils/error.h"

namespace nuvra::commands::foreign_host_sessions {

// The active session, ready, with one route a grant of the host opens: an active capability
// grant of a reviewed capability on its resource. No active session: an empty list.
Result<std::optional<std::vector<domain::connectors::service::ForeignHostLiveSession>>>
live_foreign_host_sessions(ForeignHostSessionRuntimeStateV1& state);

// The executor's view of `state`: the active session under its catalog's adapter. Its calls end
// not dispatched, since the reviewed method list of the Codex app-server carries no tool call.
std::unique_ptr<domain::connectors::service::ForeignHostSessions> foreign_host_sessions_of(
    std::shared_ptr<ForeignHostSessionRuntimeStateV1> state);

// From now on the connection executor's sessions and the process gate's live sessions are those
// of `state`, the program's managed state.
void install_foreign_host_sessions(std::shared_ptr<ForeignHostSessionRuntimeStateV1> state);

}  // namespace nuvra::commands::foreign_host_sessions
