// The gateway start record behind its one mutex.
#include "commands/service/gateway_start_state.h"

#include <limits>
#include <mutex>

#include "storage/manager_audit_log.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/time.h"

namespace nuvra::commands::service {

namespace {

struct GatewayStartState {
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> phase;
  std::optional<std::string> error;
  std::uint32_t attempt = 0;
  bool in_progress = false;
  std::uint64_t generation = 0;
};

std::mutex g_mutex;
GatewayStartState g_state;

void bump(GatewayStartState& state) {
  if (state.generation != std::numeric_limits<std::uint64_t>::max()) ++state.generation;
}

std::uint64_t elapsed_ms(StartInstant since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

}  // namespace

GatewayStartClaim try_begin_gateway_start() {
  std::lock_guard lock(g_mutex);
  if (g_state.in_progress) return {true, g_state.generation};
  bump(g_state);
  g_state.in_progress = true;
  g_state.phase = "queued";
  g_state.attempt = 0;
  g_state.started_at_ms = now_epoch_millis();
  g_state.error.reset();
  return {false, g_state.generation};
}

bool set_gateway_start_phase(std::uint64_t generation, std::string_view phase,
                             std::uint32_t attempt) {
  std::lock_guard lock(g_mutex);
  if (g_state.generation != generation) return false;
  g_state.phase = std::string(phase);
  g_state.attempt = attempt;
  g_state.in_progress = true;
  g_state.error.reset();
  if (!g_state.started_at_ms) g_state.started_at_ms = now_epoch_millis();
  return true;
}

bool gateway_start_is_current(std::uint64_t generation) {
  // A start run by the shared runtime ends at its next check once the program's stop has
  // begun, so the exit waits for it no longer than that.
  const runtime::Runtime& rt = runtime::Runtime::shared();
  if (rt.on_runtime_thread() && !rt.running()) return false;
  std::lock_guard lock(g_mutex);
  return g_state.generation == generation;
}

void finish_gateway_start(std::uint64_t generation) {
  std::lock_guard lock(g_mutex);
  if (g_state.generation != generation) return;
  g_state.started_at_ms.reset();
  g_state.phase.reset();
  g_state.error.reset();
  g_state.attempt = 0;
  g_state.in_progress = false;
}

void fail_gateway_start(std::uint64_t generation, std::string error) {
  std::lock_guard lock(g_mutex);
  if (g_state.generation != generation) return;
  g_state.in_progress = false;
  g_state.phase = "failed";
  g_state.error = std::move(error);
}

bool cancel_gateway_start() {
  std::lock_guard lock(g_mutex);
  const bool was = g_state.in_progress;
  const std::uint64_t generation = g_state.generation;
  g_state = GatewayStartState{.generation = generation};
  bump(g_state);
  return was;
}

std::optional<GatewayStartSnapshot> gateway_start_snapshot() {
  std::lock_guard lock(g_mutex);
  if (!g_state.error && !g_state.phase && !g_state.in_progress) return std::nullopt;
  return GatewayStartSnapshot{g_state.in_progress, g_state.phase, g_state.attempt,
                              g_state.started_at_ms, g_state.error};
}

void reset_gateway_start_state_for_testing(std::uint64_t generation) {
  std::lock_guard lock(g_mutex);
  g_state = GatewayStartState{.generation = generation};
}

std::uint64_t current_gateway_start_generation() {
  std::lock_guard lock(g_mutex);
  return g_state.generation;
}

void log_start_timing(std::uint64_t generation, std::uint32_t attempt, std::string_view phase,
                      StartInstant phase_started, std::optional<std::string_view> note) {
  std::string message = fmt::format("task_id={} attempt={} phase={} elapsed_ms={}", generation,
                                    attempt, phase, elapsed_ms(phase_started));
  if (note) message += fmt::format(" note={}", *note);
  storage::append_manager_audit_line("service.start.timing", message);
  NUVRA_LOG_INFO(kServiceLogTarget, "[service][timing] {}", message);
}

void log_start_timing_warning(std::uint64_t generation, std::uint32_t attempt,
                              std::string_view phase, StartInstant phase_started,
                              std::string_view outcome) {
  const std::string message =
      fmt::format("task_id={} attempt={} phase={} elapsed_ms={} outcome={}", generation, attempt,
                  phase, elapsed_ms(phase_started), outcome);
  storage::append_manager_audit_line("service.start.timing.warn", message);
  NUVRA_LOG_WARN(kServiceLogTarget, "[service][timing] {}", message);
}

}  // namespace nuvra::commands::service
