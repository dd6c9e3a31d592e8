// The one VM desktop of the program: its record, the slot that holds it, and its life from
// install to finish (the agent run or the kept run it watches, the limit watchdog, stopping
// with a reason, the last end of each chat).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "domain/command_runs/command_results.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

// How long a stop waits for the desktop to end, and the time its agent run is given beyond the
// session's own limit; a kept session works back from the run's limit with the same grace.
inline constexpr std::uint64_t kDesktopStopWaitMs = 30000;
inline constexpr std::uint64_t kDesktopRunGraceMs = 60000;

struct SandboxDesktopSessionView {
  std::string workspace_root;
  std::string session;
  std::string state = "starting";
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string opened_at;
  std::uint64_t idle_ends_in_ms = 0;
  std::uint64_t ends_in_ms = 0;
  bool machine = false;
};
NUVRA_RECORD(SandboxDesktopSessionView, "SandboxDesktopSessionView",
             field("workspaceRoot", &T::workspace_root), field("session", &T::session),
             field("state", &T::state), field("width", &T::width).omit_if_none(),
             field("height", &T::height).omit_if_none(), field("openedAt", &T::opened_at),
             field("idleEndsInMs", &T::idle_ends_in_ms), field("endsInMs", &T::ends_in_ms),
             field("machine", &T::machine))

struct SandboxDesktopLastEnd {
  std::string reason;
  std::string ended_at;
  std::optional<SandboxDesktopRecovered> recovered;
};
NUVRA_RECORD(SandboxDesktopLastEnd, "SandboxDesktopLastEnd", field("reason", &T::reason),
             field("endedAt", &T::ended_at), field("recovered", &T::recovered).omit_if_none())

// Cells every copy of a record shares.
struct DesktopActivityCell {
  std::mutex mutex;
  std::chrono::steady_clock::time_point at;
};
struct DesktopReasonCell {
  std::mutex mutex;
  std::optional<std::string> reason;
};

struct SandboxDesktopSession {
  std::string chat_session_id;
  std::filesystem::path project_root;
  std::string project_id;
  std::string desktop_session;
  std::string approval_id;
  std::string opened_at;
  std::optional<std::string> request_id;
  std::optional<std::string> machine;
  std::chrono::steady_clock::time_point opened_instant;
  std::shared_ptr<DesktopActivityCell> last_activity;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<DesktopReasonCell> end_reason;
  std::uint64_t idle_limit_ms = 0;
  std::uint64_t max_duration_ms = 0;

  // Fresh cells: activity now, not stopping, no reason.
  static SandboxDesktopSession fresh(std::chrono::steady_clock::time_point now);
  // The first reason recorded wins.
  void record_end_reason(std::string_view reason) const;
  std::optional<std::string> recorded_end_reason() const;
  std::uint64_t idle_ms() const;
  std::uint64_t open_ms() const;
};

// A copy of the slot's session, or none.
std::optional<SandboxDesktopSession> current_desktop_session();
// Marks activity when the slot holds this desktop; nothing otherwise.
void touch_desktop_session(std::string_view desktop_session);

// Mailbox state, dimensions and the time left of both limits.
SandboxDesktopSessionView desktop_session_view(const SandboxDesktopSession& session);

// The last end of this chat's desktop.
std::optional<SandboxDesktopLastEnd> desktop_last_end(std::string_view chat_session_id);

// Puts the record into the empty slot ("sandbox_desktop_already_open" otherwise), forgets the
// chat's last end, records the opened audit row and starts the session's threads.
Result<SandboxDesktopSessionView> install_desktop_session(const SandboxDesktopSession& session);

// Records the reason, asks the agent to stop and waits for its ended state up to `wait_ms`,
// then sets the stop flag; answers whether it was set already.
bool stop_desktop_session(const SandboxDesktopSession& session, std::string_view reason,
                          std::uint64_t wait_ms);
// Stops the slot's session when it is this chat's (30 s wait).
bool stop_chat_desktop_session(std::string_view chat_session_id, std::string_view reason);
// "app_exit" with a wait of 8 s, when a desktop is open.
void stop_desktop_session_on_exit();

// "failed:<text>" for a run that could not run, "max_time" after its time limit, "stopped" for
// status 0, "failed" otherwise.
std::string desktop_end_reason_of_run(const Result<domain::command_runs::CommandRunOutcome>& run);

// What the agent runner hands to the VM.
struct DesktopAgentRun {
  std::string command;
  std::string mailbox;
  std::filesystem::path project_root;
  std::string project_id;
  std::optional<std::string> machine;
  std::uint64_t timeout_ms = 0;
  std::uint64_t output_limit = 0;
  std::shared_ptr<std::atomic<bool>> stop;
};
using DesktopAgentRunner =
    std::function<Result<domain::command_runs::CommandRunOutcome>(const DesktopAgentRun&)>;
// Tests stand in for the VM; null restores the command runner's VM shell.
void install_desktop_agent_runner(DesktopAgentRunner runner);

// Poll intervals of the session threads; tests shorten them.
struct DesktopSessionIntervals {
  std::chrono::milliseconds stop_poll{200};
  std::chrono::milliseconds kept_run_poll{500};
  std::chrono::milliseconds watchdog{5000};
};
void install_desktop_session_intervals(DesktopSessionIntervals intervals);

}  // namespace nuvra::commands::sandbox
