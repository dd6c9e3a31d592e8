// The process-wide record of a gateway start: claimed by one start at a time, updated only by
// the start whose generation is current, and cancelled by a stop bumping the generation.
// Also the timing lines of the start phases.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace nuvra::commands::service {

inline constexpr std::string_view kServiceLogTarget = "nuvra::commands::service";

struct GatewayStartSnapshot {
  bool in_progress = false;
  std::optional<std::string> phase;
  std::uint32_t attempt = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> last_error;
  friend bool operator==(const GatewayStartSnapshot&, const GatewayStartSnapshot&) = default;
};

NUVRA_RECORD(GatewayStartSnapshot, "GatewayStartSnapshot", field("inProgress", &T::in_progress),
             field("phase", &T::phase), field("attempt", &T::attempt),
             field("startedAtMs", &T::started_at_ms), field("lastError", &T::last_error))

struct GatewayStartClaim {
  bool already_starting = false;
  std::uint64_t generation = 0;
};

GatewayStartClaim try_begin_gateway_start();
bool set_gateway_start_phase(std::uint64_t generation, std::string_view phase,
                             std::uint32_t attempt);
bool gateway_start_is_current(std::uint64_t generation);
void finish_gateway_start(std::uint64_t generation);
void fail_gateway_start(std::uint64_t generation, std::string error);
// Idle with the generation bumped; whether a start was in progress.
bool cancel_gateway_start();
std::optional<GatewayStartSnapshot> gateway_start_snapshot();

// Tests only: the generation counter set to `generation`, the rest idle.
void reset_gateway_start_state_for_testing(std::uint64_t generation = 0);
std::uint64_t current_gateway_start_generation();

using StartInstant = std::chrono::steady_clock::time_point;
// Audit "service.start.timing" and an info line "[service][timing] ...".
void log_start_timing(std::uint64_t generation, std::uint32_t attempt, std::string_view phase,
                      StartInstant phase_started, std::optional<std::string_view> note);
// Audit "service.start.timing.warn" and a warning line, with the outcome.
void log_start_timing_warning(std::uint64_t generation, std::uint32_t attempt,
                              std::string_view phase, StartInstant phase_started,
                              std::string_view outcome);

}  // namespace nuvra::commands::service
