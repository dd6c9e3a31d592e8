// The start orchestration of the gateway and the reporting of its outcome.
#include "commands/service/gateway_start.h"

#include <atomic>
#include <thread>
#include <vector>

#include "commands/config/app_config.h"
#include "commands/config/channel_config.h"
#include "commands/config/openai_signin_model.h"
#include "commands/config/plugin_folders.h"
#include "commands/service/gateway_start_state.h"
#include "commands/service/gateway_tools.h"
#include "runtime_payload/install.h"
#include "runtime_payload/paths.h"
#include "runtime_payload/status.h"
#include "runtime_payload/validation.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "tool_launch/gateway_launch.h"
#include "tool_launch/gateway_listeners.h"
#include "tool_launch/gateway_runtime_patches.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/task_scheduler_daemon.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/runtime.h"

namespace nuvra::commands::service {

namespace rp = runtime_payload;
namespace shell = tool_launch;
using Kind = GatewayStartOutcome::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// prepare_runtime searches the hydration error for this text to tell a busy payload from a real
// failure. If the wording on the other side changes, a wait turns into a fatal outcome.
constexpr std::string_view kHydrationBusy = "runtime payload 正在进行修复或安装";

// Starts handed to the runtime whose completion handler has not finished yet, including those
// still queued.
std::atomic<std::size_t> g_running_threads{0};
// Negative means no override; 0 and above replaces the port timeout in seconds.
std::atomic<std::int64_t> g_port_timeout_override{-1};

GatewayStartOutcome outcome(Kind kind, std::string message = {}) {
  return GatewayStartOutcome{.kind = kind, .message = std::move(message)};
}

std::string_view outcome_word(Kind kind) {
  switch (kind) {
    case Kind::kSuccess:
      return "success";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kUnavailable:
      return "unavailable";
    case Kind::kFailed:
      return "failed";
    case Kind::kFatal:
      return "fatal";
  }
  return "failed";
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The built-in channel plugins are imported again where missing or broken and registered
// where ready; each plugin's problem is logged there and the next one goes on.
Status restore_builtin_channel_plugins() {
  // The answer is ok whatever the repair achieved, so a plugin that could not be repaired does not
  // hold up the start.
  config::repair_builtin_channel_plugins(nullptr);
  return ok();
}
// Channels whose plugin is missing or that cannot run here are switched off in the document;
// the records ("{channel}({reason})") name each one with its reason.
Result<std::vector<std::string>> disable_unavailable_channels() {
  return config::prepare_channels_for_gateway_start();
}
// Both the node executable and the entry file must exist; either one alone cannot run the gateway.
bool managed_runtime_present() {
  return rp::path_exists(rp::bundled_node_executable()) &&
         rp::path_exists(rp::bundled_openclaw_entry());
}

// The state of one try. A retry gets a new Attempt, so cold and scaffold_changed begin at false
// again and are worked out afresh.
struct Attempt {
  std::uint64_t generation;
  std::uint32_t number;
  Clock::time_point started;
  bool cold = false;
  bool scaffold_changed = false;

  // Cancelling is cooperative: this is polled between steps and inside waits, and a step already
  // under way runs to its end.
  bool cancelled() const { return !gateway_start_is_current(generation); }
  void phase(std::string_view name) const { set_gateway_start_phase(generation, name, number); }
  void timing(std::string_view name, Clock::time_point since,
              std::optional<std::string_view> note = std::nullopt) const {
    log_start_timing(generation, number, name, since, note);
  }
};

// The runtime payload: restored, hydrated or repaired as needed; nothing means go on.
std::optional<GatewayStartOutcome> prepare_runtime(Attempt& a) {
  const Clock::time_point since = Clock::now();
  a.phase("preparing_runtime");
  // An error from the rollback restore counts as "nothing restored", and the start goes on to look
  // at the payload's status.
  a.cold = rp::restore_active_runtime_payload_from_rollback().value_or(false);
  auto status = rp::runtime_payload_status();
  if (!status) {
    // An unreadable status does not stop the start; if nothing usable is installed, the entry
    // check in run_attempt ends it later.
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] runtime payload status unavailable: {}",
                   status.error());
  } else if (status->expected.available && status->needs_hydration) {
    auto hydrated = rp::hydrate_runtime_payload(false, rp::kSourceBundledApp);
    // Set before the result is examined, so a start that waits for somebody else's installation
    // also counts as cold and gets the longer port timeout.
    a.cold = true;
    // Busy means another repair or installation is in progress, so this start waits for its result
    // instead of failing.
    if (!hydrated && hydrated.error().text().find(kHydrationBusy) != std::string::npos) {
      const Clock::time_point waiting = Clock::now();
      for (;;) {
        // The limit counts from the first busy answer, and with a poll every 500 ms allows roughly
        // 240 rounds at most. It is tested before the cancel, so at the deadline the timeout wins.
        if (Clock::now() - waiting >= std::chrono::seconds(120)) {
          return outcome(Kind::kFatal, std::string(kHydrationWaitTimeout));
        }
        if (a.cancelled()) return outcome(Kind::kCancelled);
        sleep_ms(500);
        auto again = rp::runtime_payload_status();
        // A status error keeps the wait going. It ends once the payload no longer needs hydration,
        // or none is expected any more.
        if (again && !(again->expected.available && again->needs_hydration)) break;
      }
    } else if (!hydrated) {
      return outcome(Kind::kFatal, hydrated.error().text());
    }
  } else if (status->expected.available && status->ready) {
    // A payload can be reported ready and still not run, so the installed node is tried before the
    // launch depends on it.
    if (Status smoke = rp::smoke_installed_node_runtime(); !smoke) {
      NUVRA_LOG_WARN(kServiceLogTarget,
                     "[service] managed runtime smoke test failed before launch, forcing "
                     "repair: {}",
                     smoke.error());
      // Passes true where the hydration above passes false, because the status already calls this
      // payload ready and the repair has to be forced.
      auto repaired = rp::hydrate_runtime_payload(true, rp::kSourceBundledApp);
      if (!repaired) return outcome(Kind::kFatal, repaired.error().text());
      a.cold = true;
    }
  }
  a.timing("preparing_runtime", since, fmt::format("cold_start={}", a.cold));
  if (a.cold) storage::append_manager_audit_line("runtime_payload.recovered", "source=cold-start");
  return std::nullopt;
}

std::optional<GatewayStartOutcome> configure(Attempt& a) {
  // Binds the shared configuration steps to this attempt, so their phases and timings carry its
  // generation and number. The lambdas hold a reference to it, which is enough because the steps
  // are used within this call.
  GatewayConfigureSteps steps{
      .cancelled = [&a] { return a.cancelled(); },
      .phase = [&a](std::string_view name) { a.phase(name); },
      .timing =
          [&a](std::string_view name, Clock::time_point since, std::optional<std::string> note) {
            // The view points into note, which is the lambda's own parameter and outlives the
            // call.
            a.timing(
                name, since,
                note ? std::optional<std::string_view>(*note) : std::optional<std::string_view>());
          }};
  return configure_gateway_runtime(a.cold, steps, a.scaffold_changed);
}

// Launch through the daemon when it is supported, else (or when it fails) as a direct child.
std::optional<GatewayStartOutcome> launch(const Attempt& a) {
  const Clock::time_point since = Clock::now();
  a.phase("starting_gateway_daemon");
  std::string note;
  if (gateway_daemon_supported()) {
    // There are three results: an error falls back to a direct process, a supported plan has done
    // the launch, and a plan without support leads to a direct process with its detail as the
    // reason.
    auto plan = tool_launch::install_gateway_daemon();
    if (!plan) {
      NUVRA_LOG_WARN(kServiceLogTarget,
                     "[service] OS gateway daemon start failed, falling back to direct process: {}",
                     plan.error());
      storage::append_manager_audit_line("service.daemon.start_failed", plan.error().text());
      if (Status direct = shell::start_gateway_background(); !direct) {
        // Both errors go into the message, since the fallback's error alone would hide why the
        // daemon was not used.
        return outcome(Kind::kFailed,
                       fmt::format("启动网关失败: daemon_error={}; fallback_error={}",
                                   plan.error().text(), direct.error().text()));
      }
      note = "method=direct_process fallback=daemon_failed";
    } else if (plan->supported) {
      note = fmt::format("method={} installed={} started={} repaired={}", plan->method,
                         plan->installed, plan->started, plan->repaired);
    } else {
      if (Status direct = shell::start_gateway_background(); !direct) {
        return outcome(Kind::kFailed, fmt::format("启动网关失败: {}", direct.error().text()));
      }
      note = fmt::format("method=direct_process reason={}", plan->detail);
    }
  } else {
    if (Status direct = shell::start_gateway_background(); !direct) {
      return outcome(Kind::kFailed, fmt::format("启动网关失败: {}", direct.error().text()));
    }
    note = "method=direct_process reason=daemon_unsupported";
  }
  a.timing("starting_gateway_daemon", since, note);
  return std::nullopt;
}

// The order matters: the payload must be in place before configuration looks for it, patches go in
// before the process starts, and the port is awaited last. A cancel is checked ahead of each
// costly stage, and a stage that returns an outcome ends the attempt.
GatewayStartOutcome run_attempt(Attempt& a) {
  if (a.cancelled()) return outcome(Kind::kCancelled);
  if (auto stop = prepare_runtime(a)) return *stop;
  if (a.cancelled()) return outcome(Kind::kCancelled);
  if (auto stop = configure(a)) return *stop;

  auto entry = shell::bundled_openclaw_entry_exists();
  if (!entry) {
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] managed openclaw runtime not found");
    const DistributionProfile profile = distribution_profile();
    // The profile decides between unavailable and fatal. Neither is retried, because the loop in
    // start_gateway_with_retries repeats kFailed and nothing else.
    if (profile.nuvra_first) {
      storage::append_manager_audit_line(
          "service.start.unavailable",
          fmt::format("reason=managed_openclaw_not_found profile={}", profile.name));
      return outcome(Kind::kUnavailable, std::string(kManagedRuntimeUnavailable));
    }
    storage::append_manager_audit_line("service.start.failed", "managed_openclaw_not_found");
    return outcome(Kind::kFatal, std::string(kManagedRuntimeMissingFatal));
  }
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] managed openclaw entry: Some(\"{}\")",
                 entry->string());

  if (a.cancelled()) return outcome(Kind::kCancelled);
  const Clock::time_point since = Clock::now();
  a.phase("patching_runtime");
  std::string note;
  // A failed patch is logged and audited but does not stop the start; the gateway is launched
  // without it.
  if (auto patched = shell::apply_gateway_runtime_patches(); !patched) {
    NUVRA_LOG_WARN(kServiceLogTarget, "[service] runtime chat.exec patch skipped after error: {}",
                   patched.error());
    storage::append_manager_audit_line("service.start.patch_skipped", patched.error().text());
    note = "patch_skipped";
  } else {
    note = fmt::format("scanned={} patched={} already_patched={}", patched->scanned,
                       patched->patched, patched->already_patched);
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] runtime chat.exec patch {}", note);
  }
  a.timing("patching_runtime", since, note);

  if (a.cancelled()) return outcome(Kind::kCancelled);
  if (auto stop = launch(a)) return *stop;

  const std::uint16_t port = shell::openclaw_gateway_port();
  const std::int64_t forced = g_port_timeout_override.load();
  // An override of 0 is used as 0 and does not fall back to the default. Without one, a cold start
  // gets 90 s and a warm one 45 s.
  const std::uint64_t timeout =
      forced >= 0 ? static_cast<std::uint64_t>(forced) : (a.cold ? 90 : 45);
  NUVRA_LOG_INFO(kServiceLogTarget,
                 "[service] waiting for gateway port {} (timeout: {}s, cold_start={}, "
                 "attempt={})",
                 port, timeout, a.cold, a.number);
  PortWaitOutcome waited = wait_for_gateway_port(a.generation, port, timeout, a.number);
  if (std::holds_alternative<PortCancelled>(waited)) return outcome(Kind::kCancelled);
  // A timeout is kFailed, the kind that earns a second attempt.
  if (auto* timed_out = std::get_if<PortTimedOut>(&waited)) {
    return outcome(Kind::kFailed, timed_out->message);
  }
  // std::get throws on any other alternative, so the cancelled and timed-out answers must have
  // returned above.
  const std::uint32_t pid = std::get<PortFound>(waited).pid;
  // The gateway serves this machine only: one that listens beyond loopback, on its port or on
  // any other of its processes' sockets, is stopped.
  if (std::vector<std::string> open = shell::gateway_non_loopback_listeners(port, pid);
      !open.empty()) {
    free_gateway_port(port);
    // Fatal rather than failed, so the retry loop does not launch the same gateway again.
    return outcome(Kind::kFatal, shell::gateway_bind_not_loopback_error(open));
  }
  GatewayStartOutcome found = outcome(Kind::kSuccess);
  found.pid = pid;
  return found;
}

}  // namespace

// Brings configuration, workspace directories, plugins, channels, model authentication and warm-up
// into shape, in that order. Errors in the default configuration, the directories or the channels
// are fatal; plugin, authentication and warm-up problems are logged and passed over. Nothing
// returned means the launch may go on.
std::optional<GatewayStartOutcome> configure_gateway_runtime(bool cold,
                                                             const GatewayConfigureSteps& steps,
                                                             bool& scaffold_changed) {
  auto timing = [&](std::string_view name, Clock::time_point since,
                    std::optional<std::string> note = std::nullopt) {
    if (steps.timing) steps.timing(name, since, std::move(note));
  };
  auto phase = [&](std::string_view name) {
    if (steps.phase) steps.phase(name);
  };
  // Without a callback the steps cannot be cancelled, which is how run_managed_gateway_daemon
  // calls them.
  auto cancelled = [&] { return steps.cancelled && steps.cancelled(); };

  Clock::time_point since = Clock::now();
  phase("configuring_runtime");
  if (auto repaired = config::repair_gateway_default_config(); !repaired) {
    return outcome(Kind::kFatal, repaired.error().text());
  }
  timing("configuring_runtime.defaults", since);
  since = Clock::now();
  auto scaffold =
      ensure_gateway_workspace_dirs(storage_plane::data_dir(), shell::openclaw_state_dir());
  if (!scaffold) return outcome(Kind::kFatal, scaffold.error().text());
  // Written once the directories are ready; if that step or the one before fails, the caller's
  // value stays as it was. The warm-up below depends on it.
  scaffold_changed = *scaffold;
  timing("configuring_runtime.scaffold", since,
         fmt::format("scaffold_changed={}", scaffold_changed));

  if (cancelled()) return outcome(Kind::kCancelled);
  since = Clock::now();
  phase("configuring_plugins");
  // This note stands when the managed runtime is absent, in which case the plugin step is skipped
  // without an error.
  std::string note = "managed_runtime_missing";
  if (managed_runtime_present()) {
    if (Status restored = restore_builtin_channel_plugins(); !restored) {
      NUVRA_LOG_WARN(kServiceLogTarget, "[service] 内置渠道插件恢复失败: {}", restored.error());
      storage::append_manager_audit_line("service.start.plugins_restore_skipped",
                                         restored.error().text());
      note = "restore_skipped";
    } else {
      note = "checked";
    }
  }
  timing("configuring_runtime.plugins", since, note);

  if (cancelled()) return outcome(Kind::kCancelled);
  since = Clock::now();
  phase("sanitizing_channels");
  // Comes after the plugin repair, since a channel whose plugin was about to be restored would
  // otherwise be switched off as missing.
  auto disabled = disable_unavailable_channels();
  if (!disabled) return outcome(Kind::kFatal, disabled.error().text());
  if (!disabled->empty()) {
    std::string ids;
    // The separator is added from the second entry on: "a(x)" and "b(y)" give "a(x),b(y)".
    for (const std::string& id : *disabled) ids += (ids.empty() ? "" : ",") + id;
    NUVRA_LOG_WARN(kServiceLogTarget, "[service] unavailable channels disabled before startup: {}",
                   ids);
    storage::append_manager_audit_line("service.start.channels_disabled", ids);
  }
  timing("sanitizing_channels", since, fmt::format("disabled={}", disabled->size()));

  if (cancelled()) return outcome(Kind::kCancelled);
  since = Clock::now();
  phase("projecting_auth");
  // Runs after the default configuration is repaired; when it fails, the start continues with the
  // authentication settings already there.
  auto projected = config::resolve_default_model();
  if (!projected) {
    NUVRA_LOG_WARN(kServiceLogTarget, "[service] provider auth runtime projection skipped: {}",
                   projected.error());
    storage::append_manager_audit_line("service.start.auth_projection_skipped",
                                       projected.error().text());
    note = "auth_projection_skipped";
  } else {
    note = fmt::format("changed={} profile={}", projected->changed,
                       projected->auth_profile_id.value_or("none"));
  }
  timing("projecting_auth", since, note);

  if (cancelled()) return outcome(Kind::kCancelled);
  since = Clock::now();
  phase("warming_runtime");
  // The sense is reversed here: a value is the error text, and an empty result means the warm-up
  // went well.
  if (auto warm = init_local_chat_env(cold, scaffold_changed)) {
    NUVRA_LOG_WARN(kServiceLogTarget, "[service] warm-up skipped after error: {}", *warm);
    storage::append_manager_audit_line("service.start.warmup_skipped", *warm);
  }
  timing("warming_runtime", since,
         fmt::format("cold_start={} scaffold_changed={}", cold, scaffold_changed));
  return std::nullopt;
}

Status run_managed_gateway_daemon() {
  // Without the managed gateway there is nothing to configure; the daemon's own checks name
  // what is missing.
  if (managed_runtime_present()) {
    bool scaffold_changed = false;
    // With empty steps there is no phase or timing report and no cancel, so an outcome returned
    // here is a fatal one and its message is the whole error. The daemon run counts as warm.
    if (auto stopped =
            configure_gateway_runtime(false, GatewayConfigureSteps{}, scaffold_changed)) {
      return fail(stopped->message);
    }
  }
  return shell::run_gateway_daemon();
}

bool gateway_daemon_supported() { return tool_launch::os_daemon_supported(); }

// Makes at most two attempts and repeats only after kFailed. For example, a port timeout on the
// first try frees the port, pauses 1.2 s and tries again; a second timeout is returned as it is.
// Success, cancel, unavailable and fatal end the loop at once.
GatewayStartOutcome start_gateway_with_retries(std::uint64_t generation) {
  const Clock::time_point task_started = Clock::now();
  for (std::uint32_t number = 1; number <= 2; ++number) {
    if (number == 2) set_gateway_start_phase(generation, "retrying", 2);
    // Being new, the second attempt may pick a different timeout: 90 s after a first-time
    // hydration, then 45 s if the payload is found ready and its smoke test passes.
    Attempt a{.generation = generation, .number = number, .started = Clock::now()};
    GatewayStartOutcome result = run_attempt(a);
    if (result.kind == Kind::kSuccess) {
      a.timing("attempt_total", a.started, "success");
      a.timing("start_task_total", task_started, "success");
      return result;
    }
    // Reached by an outcome that is not worth repeating, or by the second failure.
    if (result.kind != Kind::kFailed || number == 2) {
      if (result.kind == Kind::kFailed) {
        NUVRA_LOG_WARN(kServiceLogTarget, "[service] gateway start attempt {} failed: {}", number,
                       result.message);
      }
      log_start_timing_warning(generation, number, "start_task_total", task_started,
                               outcome_word(result.kind));
      return result;
    }
    NUVRA_LOG_WARN(kServiceLogTarget, "[service] gateway start attempt {} failed: {}", number,
                   result.message);
    storage::append_manager_audit_line("service.start.retry",
                                       fmt::format("attempt={} reason={}", number, result.message));
    Clock::time_point since = Clock::now();
    // A process left over from the failed attempt could still hold the port and get in the way of
    // the next launch.
    free_gateway_port(shell::openclaw_gateway_port());
    a.timing("retry_cleanup", since);
    // Checked before the pause to avoid a pointless wait; a cancel during the pause is caught by
    // the first check in run_attempt.
    if (a.cancelled()) {
      log_start_timing_warning(generation, number, "start_task_total", task_started, "cancelled");
      return outcome(Kind::kCancelled);
    }
    since = Clock::now();
    sleep_ms(1200);
    a.timing("retry_backoff", since);
  }
  return outcome(Kind::kFailed);
}

// Turns the outcome into the log, the audit entry and the closing of the claimed start. Each
// branch calls finish_gateway_start or fail_gateway_start with the generation, so no outcome
// leaves the start looking as if it were under way.
void run_gateway_start_task(std::string source, std::uint64_t generation) {
  GatewayStartOutcome result = start_gateway_with_retries(generation);
  switch (result.kind) {
    case Kind::kSuccess:
      NUVRA_LOG_INFO(kServiceLogTarget, "[service] gateway started with pid {} source={}",
                     result.pid, source);
      storage::append_manager_audit_line("service.start.success",
                                         fmt::format("pid={} source={}", result.pid, source));
      finish_gateway_start(generation);
      break;
    case Kind::kCancelled:
      NUVRA_LOG_INFO(kServiceLogTarget, "[service] gateway start cancelled source={}", source);
      // Cancelled by the program's stop rather than a newer claim: the start is over and idle,
      // as a stop's cancel leaves it (nothing changes when a newer claim outdated this one).
      finish_gateway_start(generation);
      break;
    // Takes in unavailable, failed and fatal alike; what tells them apart for the reader is the
    // message.
    default:
      NUVRA_LOG_WARN(kServiceLogTarget, "[service] gateway start failed source={}: {}", source,
                     result.message);
      storage::append_manager_audit_line("service.start.failed",
                                         fmt::format("source={} error={}", source, result.message));
      fail_gateway_start(generation, result.message);
      break;
  }
}

void spawn_gateway_start_thread(std::string source, std::uint64_t generation) {
  // Counted before the hand-over, so a start still waiting for a pool thread is included. The
  // completion handler takes it back whether the work ran, threw or was refused.
  g_running_threads.fetch_add(1);
  // Blocking work of the shared runtime: the program's stop awaits it, and its waits see the
  // stop as a cancel (gateway_start_is_current), so none runs on into the exit.
  (void)run_blocking(
      runtime::Runtime::shared(), "gateway_start",
      [source = std::move(source), generation]() mutable {
        run_gateway_start_task(std::move(source), generation);
      },
      [generation](Status ended) {
        // Refused because the program is stopping, or thrown: the claimed start must not read
        // as still under way.
        if (!ended) fail_gateway_start(generation, ended.error().text());
        // Comes last, so by the time the count drops a refused or thrown start has already been
        // marked as failed.
        g_running_threads.fetch_sub(1);
      });
}

std::size_t running_gateway_start_threads() { return g_running_threads.load(); }

void set_gateway_port_timeout_for_testing(std::optional<std::uint64_t> seconds) {
  // No value restores the -1 that selects the normal timeouts, while a given 0 is stored as a real
  // timeout of 0 s.
  g_port_timeout_override.store(seconds ? static_cast<std::int64_t>(*seconds) : -1);
}

}  // namespace nuvra::commands::service
