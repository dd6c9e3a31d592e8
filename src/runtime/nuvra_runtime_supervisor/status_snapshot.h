// The supervisor's status as the interface reads it, keys in their fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::runtime::supervisor {

// Describes the supervisor's status as plain values and binds each member to the key it is written
// under. The metrics are optional, so a phase not yet measured stays empty instead of reading as 0
// ms, and they are nested in the snapshot as a record of their own.
struct RuntimeMetrics {
  std::optional<std::uint64_t> warmup_ms;
  std::optional<std::uint64_t> spawn_ms;
  std::optional<std::uint64_t> initialize_ms;
  std::optional<std::uint64_t> provider_projection_ms;
  std::optional<std::uint64_t> skill_manifest_ms;
  std::optional<std::uint64_t> first_token_ms;
};
NUVRA_RECORD(RuntimeMetrics, "RuntimeMetrics", field("warmupMs", &T::warmup_ms),
             field("spawnMs", &T::spawn_ms), field("initializeMs", &T::initialize_ms),
             field("providerProjectionMs", &T::provider_projection_ms),
             field("skillManifestMs", &T::skill_manifest_ms),
             field("firstTokenMs", &T::first_token_ms))

struct RuntimeStatusSnapshot {
  std::uint32_t schema_version = 1;
  // The snapshot builder doesn't set this, so the default is what readers get.
  std::string supervisor = "running";
  std::string worker;
  std::string provider;
  // Failed launches count here as well as exits.
  std::uint32_t restart_count = 0;
  std::optional<std::string> last_error;
  // Set at each warm request, the first one included.
  std::optional<std::string> last_restart_at;
  RuntimeMetrics metrics;
};
NUVRA_RECORD(RuntimeStatusSnapshot, "RuntimeStatusSnapshot",
             field("schemaVersion", &T::schema_version), field("supervisor", &T::supervisor),
             field("worker", &T::worker), field("provider", &T::provider),
             field("restartCount", &T::restart_count), field("lastError", &T::last_error),
             field("lastRestartAt", &T::last_restart_at), field("metrics", &T::metrics))

}  // namespace nuvra::runtime::supervisor
