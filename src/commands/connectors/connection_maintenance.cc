// The sweep runs on the blocking pool; the background task starts the next sleep only when a
// sweep has ended, so ticks that fall due meanwhile are skipped, not caught up.
#include "commands/connectors/connection_maintenance.h"

#include <atomic>

#include "commands/connectors/connection_refresh.h"
#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "storage/read_only_guard.h"
#include "utils/background_task.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace auth = domain::connectors::auth;
using auth::ConnectionLifecycleState;

constexpr std::string_view kLogTarget = "nuvra::commands::connectors";
constexpr std::chrono::seconds kSweepInterval{30};

// The pointer leads into the registry passed in, so it must not outlive that object. It is null
// when the id has no entry.
const auth::ConnectionAuthState* state_of(const auth::ConnectionAuthRegistry& registry,
                                          const std::string& id) {
  auto found = registry.connections.find(id);
  return found == registry.connections.end() ? nullptr : &found->second;
}

// The refresh failed without touching the registry: counted once, only while nothing newer
// (a login, a reconnect) owns the connection.
void record_fallback_failure(const auth::ConnectionAuthRegistryLocation& location,
                             const std::string& id, std::uint64_t generation, Timestamp began) {
  // Loaded afresh because the refresh may have changed the registry since the sweep read it.
  auto registry =
      auth::load_connection_auth_registry(auth::resolve_connection_auth_registry_path());
  if (!registry) return;
  const auth::ConnectionAuthState* state = state_of(*registry, id);
  if (!state) return;
  // A failure time at or after the start means the refresh recorded its own failure. With a start
  // of 12:00:05, a time of 12:00:05 returns here, while 12:00:04 belongs to an earlier attempt and
  // goes on. A time that cannot be parsed does not stop the count.
  if (state->auth && state->auth->last_refresh_failure_at) {
    if (auto at = parse_rfc3339(*state->auth->last_refresh_failure_at); at && *at >= began) return;
  }
  // A pending session means a login is under way for this connection, and an old refresh must not
  // mark it as failed.
  for (const auth::ConnectionPendingOAuthSession& s : registry->pending_sessions) {
    if (s.instance_id == id) return;
  }
  // A different generation means the state was replaced after the sweep read it, so the failure
  // belongs to a login that is gone.
  if (state->generation != generation) return;
  // In any other state, such as disconnected, a refresh failure is not recorded.
  if (state->lifecycle_state != ConnectionLifecycleState::kConnected &&
      state->lifecycle_state != ConnectionLifecycleState::kTokenExpired) {
    return;
  }
  (void)auth::record_connection_refresh_failure(location, id, state->generation,
                                                kAutomaticRefreshUnavailable, false);
}

}  // namespace

// Works through the due ids one at a time. A failure with one id moves on to the next instead of
// ending the sweep.
void run_connection_auth_maintenance_sweep(invoke::AppHandle& app) {
  if (!storage::guard_read_only_write("connection.auth.refresh")) return;
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  auto due = auth::list_connections_due_for_refresh(location);
  if (!due) return;
  for (const std::string& id : *due) {
    // Read again for each id, since the refreshes before it take time and can change the registry.
    auto registry =
        auth::load_connection_auth_registry(auth::resolve_connection_auth_registry_path());
    if (!registry) continue;
    const auth::ConnectionAuthState* state = state_of(*registry, id);
    if (!state) continue;
    // Copied before the refresh, so the fallback can tell whether the connection changed
    // meanwhile.
    const std::uint64_t generation = state->generation;
    // Whole seconds, as the registry writes its times, so a failure recorded in this very
    // second still counts as this attempt's.
    const Timestamp began = std::chrono::floor<std::chrono::seconds>(nuvra::now());
    if (refresh_connection_auth(app, id)) continue;
    record_fallback_failure(location, id, generation, began);
  }
}

void start_connection_auth_maintenance(std::shared_ptr<invoke::AppHandle> app) {
  static std::atomic<bool> started{false};
  // The null test comes first, so a call without an app does not use up the single start. The
  // atomic exchange lets one of several concurrent callers through.
  if (!app || started.exchange(true)) return;
  if (!storage::guard_read_only_write("connection.auth.refresh")) return;
  // Runs before the task is started, so the first sweep follows the recovery. A failure is logged
  // and maintenance starts anyway.
  if (Status recovered =
          auth::recover_interrupted_connection_auth(auth::resolve_connection_auth_registry_path());
      !recovered) {
    NUVRA_LOG_WARN(kLogTarget, "[connection-auth] interrupted authorization recovery failed: {}",
                   recovered.error());
  }
  // The lambda holds its own shared pointer, which keeps the app alive for as long as the task is
  // kept. It reports ok after each sweep, as the sweep returns no status.
  start_background_task_once(runtime::Runtime::shared(),
                             BackgroundTask{"connection_auth_maintenance", kSweepInterval,
                                            [app]() -> Status {
                                              run_connection_auth_maintenance_sweep(*app);
                                              return ok();
                                            },
                                            "", std::chrono::nanoseconds(1)});
}

}  // namespace nuvra::commands::connectors
