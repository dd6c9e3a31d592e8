// The session's agent run, kept-run watch and limit watchdog are work of the shared runtime, so
// the program's stop awaits them rather than leaving them to run into the exit; each holds its
// own copy of the record, and the slot compares desktop ids before it empties itself, so a
// late finish never removes a newer desktop.
#include "commands/sandbox/desktop/desktop_session.h"

#include <map>
#include <memory>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>

#include "commands/sandbox/desktop/desktop_session_audit.h"
#include "domain/command_runs/vm_shell.h"
#include "domain/sandbox/settings.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "utils/background_task.h"
#include "utils/blocking.h"
#include "utils/runtime.h"
#include "utils/time.h"

namespace nuvra::commands::sandbox {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace cr = domain::command_runs;
namespace sh = domain::shared_helpers;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kExitStopWaitMs = 8000;
constexpr std::uint64_t kStopExchangeMs = 5000;
constexpr std::uint64_t kAgentOutputLimit = 65536;
constexpr std::size_t kLastEndEntries = 63;

struct Slot {
  std::mutex mutex;
  std::optional<SandboxDesktopSession> session;
};
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

struct LastEnds {
  std::mutex mutex;
  std::map<std::string, SandboxDesktopLastEnd, std::less<>> table;
};
LastEnds& last_ends() {
  static auto* t = new LastEnds();
  return *t;
}

struct Seams {
  std::mutex mutex;
  DesktopAgentRunner runner;
  DesktopSessionIntervals intervals;
};
Seams& seams() {
  static auto* s = new Seams();
  return *s;
}
DesktopSessionIntervals intervals() {
  std::lock_guard hold(seams().mutex);
  return seams().intervals;
}

std::uint64_t ms_since(Clock::time_point at) {
  const auto d = Clock::now() - at;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The desktop agent of the session's mailbox in the VM.
Result<cr::CommandRunOutcome> run_agent_in_vm(const DesktopAgentRun& run) {
  NUVRA_TRY_LET(
      cr::VmDesktopAgentOutcome ran,
      cr::run_vm_desktop_agent(run.mailbox,
                               cr::VmDesktopAgentContext{.project_root = run.project_root.string(),
                                                         .project_id = run.project_id,
                                                         .machine = run.machine,
                                                         .stop = run.stop},
                               run.timeout_ms));
  cr::CommandRunOutcome outcome;
  outcome.exit_code = ran.exit_code;
  outcome.timed_out = ran.timed_out;
  outcome.cancelled = ran.cancelled;
  return outcome;
}

Result<cr::CommandRunOutcome> run_agent(const DesktopAgentRun& run) {
  DesktopAgentRunner runner;
  {
    std::lock_guard hold(seams().mutex);
    runner = seams().runner;
  }
  return runner ? runner(run) : run_agent_in_vm(run);
}

std::optional<SandboxDesktopStateView> mailbox_state(const SandboxDesktopSession& session) {
  auto mailbox =
      sh::sandbox_desktop_mailbox_path(session.project_root.string(), session.desktop_session);
  if (!mailbox) return std::nullopt;
  return read_sandbox_desktop_state(mailbox->path);
}

void finish_desktop_session(const SandboxDesktopSession& session, std::string_view reason) {
  std::optional<SandboxDesktopRecovered> recovered;
  if (auto state = mailbox_state(session)) recovered = state->recovered;
  {
    auto& ends = last_ends();
    std::lock_guard hold(ends.mutex);
    if (ends.table.size() > kLastEndEntries) ends.table.clear();
    ends.table.insert_or_assign(
        session.chat_session_id,
        SandboxDesktopLastEnd{std::string(reason), now_rfc3339(), recovered});
  }
  discard_desktop_files(session.project_root.string(), session.desktop_session);
  {
    std::lock_guard hold(slot().mutex);
    if (slot().session && slot().session->desktop_session == session.desktop_session) {
      slot().session.reset();
    }
  }
  record_desktop_session_audit(session, reason, recovered);
}

void agent_runner(SandboxDesktopSession session) {
  DesktopAgentRun run{.command = std::string(cr::kDesktopAgentPrefix) + session.desktop_session,
                      .mailbox = session.desktop_session,
                      .project_root = session.project_root,
                      .project_id = session.project_id,
                      .machine = session.machine,
                      .timeout_ms = session.max_duration_ms + kDesktopRunGraceMs,
                      .output_limit = kAgentOutputLimit,
                      .stop = session.stop};
  const auto outcome = run_agent(run);
  session.stop->store(true);
  const std::string reason =
      session.recorded_end_reason().value_or(desktop_end_reason_of_run(outcome));
  finish_desktop_session(session, reason);
}

// One round of the kept run's watch; false once the run is gone and the desktop finished.
bool kept_run_watch_step(const SandboxDesktopSession& session) {
  if (cr::find_registered_vm_run(session.request_id.value_or(std::string()))) return true;
  session.stop->store(true);
  finish_desktop_session(session, session.recorded_end_reason().value_or("max_time"));
  return false;
}

// One round of the limit watchdog; false once the desktop is stopping or was stopped here.
bool limit_watchdog_step(const SandboxDesktopSession& session) {
  if (session.stop->load()) return false;
  const bool over_time = session.open_ms() >= session.max_duration_ms;
  if (!over_time && session.idle_ms() < session.idle_limit_ms) return true;
  (void)stop_desktop_session(session, over_time ? "max_time" : "idle", kDesktopStopWaitMs);
  return false;
}

void start_session_work(const SandboxDesktopSession& session) {
  runtime::Runtime& rt = runtime::Runtime::shared();
  if (session.request_id) {
    repeat_until_done(rt, "sandbox_desktop_kept_run", intervals().kept_run_poll,
                      [session] { return kept_run_watch_step(session); });
  } else {
    auto ran = std::make_shared<bool>(false);
    (void)run_blocking(
        rt, "sandbox_desktop_agent",
        [session, ran] {
          *ran = true;
          agent_runner(session);
        },
        [session, ran](Status) {
          // Refused because the program is stopping: no agent will ever end this desktop.
          if (*ran) return;
          session.stop->store(true);
          finish_desktop_session(session, session.recorded_end_reason().value_or("app_exit"));
        });
  }
  repeat_until_done(rt, "sandbox_desktop_watchdog", intervals().watchdog,
                    [session] { return limit_watchdog_step(session); });
}

}  // namespace

SandboxDesktopSession SandboxDesktopSession::fresh(Clock::time_point now) {
  SandboxDesktopSession s;
  s.opened_instant = now;
  s.opened_at = now_rfc3339();
  s.last_activity = std::make_shared<DesktopActivityCell>();
  s.last_activity->at = now;
  s.stop = std::make_shared<std::atomic<bool>>(false);
  s.end_reason = std::make_shared<DesktopReasonCell>();
  return s;
}

void SandboxDesktopSession::record_end_reason(std::string_view reason) const {
  std::lock_guard hold(end_reason->mutex);
  if (!end_reason->reason) end_reason->reason = std::string(reason);
}

std::optional<std::string> SandboxDesktopSession::recorded_end_reason() const {
  std::lock_guard hold(end_reason->mutex);
  return end_reason->reason;
}

std::uint64_t SandboxDesktopSession::idle_ms() const {
  std::lock_guard hold(last_activity->mutex);
  return ms_since(last_activity->at);
}

std::uint64_t SandboxDesktopSession::open_ms() const { return ms_since(opened_instant); }

std::optional<SandboxDesktopSession> current_desktop_session() {
  std::lock_guard hold(slot().mutex);
  return slot().session;
}

void touch_desktop_session(std::string_view desktop_session) {
  std::shared_ptr<DesktopActivityCell> cell;
  {
    std::lock_guard hold(slot().mutex);
    if (!slot().session || slot().session->desktop_session != desktop_session) return;
    cell = slot().session->last_activity;
  }
  std::lock_guard hold(cell->mutex);
  cell->at = Clock::now();
}

SandboxDesktopSessionView desktop_session_view(const SandboxDesktopSession& session) {
  SandboxDesktopSessionView view{.workspace_root = session.project_root.string(),
                                 .session = session.desktop_session,
                                 .opened_at = session.opened_at,
                                 .idle_ends_in_ms = minus(session.idle_limit_ms, session.idle_ms()),
                                 .ends_in_ms = minus(session.max_duration_ms, session.open_ms()),
                                 .machine = session.machine.has_value()};
  if (auto state = mailbox_state(session)) {
    view.state = state->state;
    view.width = state->width;
    view.height = state->height;
  }
  return view;
}

std::optional<SandboxDesktopLastEnd> desktop_last_end(std::string_view chat_session_id) {
  auto& ends = last_ends();
  std::lock_guard hold(ends.mutex);
  auto it = ends.table.find(chat_session_id);
  if (it == ends.table.end()) return std::nullopt;
  return it->second;
}

Result<SandboxDesktopSessionView> install_desktop_session(const SandboxDesktopSession& session) {
  {
    std::lock_guard hold(slot().mutex);
    if (slot().session) return fail("sandbox_desktop_already_open");
    slot().session = session;
  }
  {
    auto& ends = last_ends();
    std::lock_guard hold(ends.mutex);
    if (auto it = ends.table.find(session.chat_session_id); it != ends.table.end()) {
      ends.table.erase(it);
    }
  }
  record_desktop_session_audit(session, std::nullopt, std::nullopt);
  start_session_work(session);
  return desktop_session_view(session);
}

bool stop_desktop_session(const SandboxDesktopSession& session, std::string_view reason,
                          std::uint64_t wait_ms) {
  session.record_end_reason(reason);
  if (session.stop->load()) return true;
  SandboxDesktopExchangeInput stop{.workspace_root = session.project_root.string(),
                                   .session = session.desktop_session,
                                   .request = bj::object{{"op", "stop"}},
                                   .timeout_ms = kStopExchangeMs};
  (void)exchange_sandbox_desktop_request(stop);
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto state = mailbox_state(session);
    if (!state || state->state == "ended") break;
    // Another stop (the exit's, or the watchdog's) has already ended the wait for this one.
    if (session.stop->load()) break;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(intervals().stop_poll);
  }
  return session.stop->exchange(true);
}

bool stop_chat_desktop_session(std::string_view chat_session_id, std::string_view reason) {
  auto session = current_desktop_session();
  if (!session || session->chat_session_id != chat_session_id) return false;
  (void)stop_desktop_session(*session, reason, kDesktopStopWaitMs);
  return true;
}

void stop_desktop_session_on_exit() {
  if (auto session = current_desktop_session()) {
    (void)stop_desktop_session(*session, "app_exit", kExitStopWaitMs);
  }
}

std::string desktop_end_reason_of_run(const Result<cr::CommandRunOutcome>& run) {
  if (!run) return "failed:" + std::string(run.error().text());
  if (run->timed_out) return "max_time";
  if (run->exit_code && *run->exit_code == 0) return "stopped";
  return "failed";
}

void install_desktop_agent_runner(DesktopAgentRunner runner) {
  std::lock_guard hold(seams().mutex);
  seams().runner = std::move(runner);
}

void install_desktop_session_intervals(DesktopSessionIntervals value) {
  std::lock_guard hold(seams().mutex);
  seams().intervals = value;
}

}  // namespace nuvra::commands::sandbox
