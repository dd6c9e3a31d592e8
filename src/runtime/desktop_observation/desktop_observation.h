// The desktop's status file: every 5 seconds a small JSON document in the observability folder
// says that the desktop process is alive, which executable it is, and in which state its
// runtime worker is, so other programs and diagnostics can tell without asking the desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::runtime::desktop_observation {

inline constexpr std::string_view kStatusFileName = "desktop-runtime-status.json";
inline constexpr std::string_view kObservationLogTarget = "nuvra::runtime::desktop_observation";

struct DesktopRuntimeStatus {
  std::uint32_t schema_version = 1;
  std::string desktop_version;
  std::string data_dir;
  std::uint32_t pid = 0;
  std::uint64_t process_started_at = 0;
  std::string executable;
  std::uint64_t observed_at_ms = 0;
  std::string worker;
  std::string provider;
  std::uint32_t restart_count = 0;
  // Whether the supervisor holds a last error; the text itself is never published.
  bool last_error_present = false;
  friend bool operator==(const DesktopRuntimeStatus&, const DesktopRuntimeStatus&) = default;
};
NUVRA_RECORD(DesktopRuntimeStatus, "DesktopRuntimeStatus",
             field("schemaVersion", &T::schema_version),
             field("desktopVersion", &T::desktop_version), field("dataDir", &T::data_dir),
             field("pid", &T::pid), field("processStartedAt", &T::process_started_at),
             field("executable", &T::executable), field("observedAtMs", &T::observed_at_ms),
             field("worker", &T::worker), field("provider", &T::provider),
             field("restartCount", &T::restart_count),
             field("lastErrorPresent", &T::last_error_present))

// <observability>/desktop-runtime-status.json.
std::filesystem::path desktop_runtime_status_path();

// Writes the record compactly to a new temporary file beside the status file and renames it
// over; a reader sees the old file or the new one, never part of one.
Status write_desktop_runtime_status(const DesktopRuntimeStatus& status);

// The record of this moment from the supervisor's snapshot.
DesktopRuntimeStatus observe_desktop_runtime(std::uint32_t pid, std::uint64_t started_at,
                                             const std::filesystem::path& executable);

// What this program can tell of the desktop of its data directory from the status file alone:
// the record with "observed": true, or {"observed": false, "reason", "scope"}. Never fails; one
// metadata call, one read of at most 16,384 bytes, one process lookup; never writes.
boost::json::object read_desktop_observation();
boost::json::object unobserved_desktop(std::string_view reason);
inline constexpr std::uint64_t kStatusFileLimit = 16384;
inline constexpr std::uint64_t kObservationMaxAgeMs = 15000;

// Starts the observation task (a write at once, then every 5 s until the shared runtime stops)
// once per process; later calls do nothing. Without its own process information nothing is
// started and nothing written.
void start_desktop_observation();

}  // namespace nuvra::runtime::desktop_observation
