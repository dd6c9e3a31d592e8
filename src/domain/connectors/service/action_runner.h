// The pinned connection action runner: every caller runs a connection action through it, so
// a repeat with one idempotency key replays the stored result instead of acting twice, a twin
// running anywhere on the data directory is refused, quota is reserved and settled, and the
// outcome is recorded with its completion evidence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/completion_step.h"
#include "domain/workflow/neighbour_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {

using workflow::BoardContextSnapshotRef;

// What the runner needs of the program it runs in. Callers of every kind fill the same record;
// a missing hook is answered with a refusal, never skipped.
struct ConnectionActionServices {
  ActionUsageStore store;
  ConnectionActionEnv env;
  ConnectionActionExecutor executor;
  std::function<Result<records::ResolvedConnectionRoute>(const ExecuteConnectionCapabilityInput&)>
      resolve_route;
  // The default audio model of audio actions; none leaves the input as it is.
  std::function<Result<ExecuteConnectionCapabilityInput>(ExecuteConnectionCapabilityInput)>
      prepare_audio_input;
  std::function<Status()> prepare_audio_runtime;
  std::function<Status()> load_capability_view;
  // The project of a chat session (none when it has none).
  std::function<Result<std::optional<std::string>>(std::string_view session_id)> session_project;
  std::function<Status(std::string_view project_id, const BoardContextSnapshotRef& ref,
                       const boost::json::value& submission)>
      verify_audio_context;
};

inline constexpr std::string_view kActionInProgress =
    "[connection_action_in_progress] connection action is already in progress";

ConnectionActionContext normalize_action_context(std::optional<ConnectionActionContext> context);

std::string derive_idempotency_key(const ConnectionActionContext& context,
                                   const records::ResolvedConnectionRoute& route,
                                   const boost::json::value& input_json);

Result<ConnectorActionResult> run_pinned_connection_action(const ConnectionActionServices& services,
                                                           ExecuteConnectionCapabilityInput input);

// The runner from the caller's context on: no board context, audio input or audio runtime
// preparation, for callers whose input is settled already.
Result<ConnectorActionResult> run_prepared_connection_action(
    const ConnectionActionServices& services, ExecuteConnectionCapabilityInput input);

}  // namespace nuvra::domain::connectors::service
