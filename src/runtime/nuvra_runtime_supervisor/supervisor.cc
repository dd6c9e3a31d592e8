// The supervisor's one process-wide state and everything that works on it: the launch of a
// worker, the wire to it, its life cycle, the relay of what it says, and the intake of its
// managed credential requests.
#include "runtime/nuvra_runtime_supervisor/supervisor.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "runtime/canonical/acp_mapping.h"
#include "runtime/canonical/emit.h"
#include "runtime/nuvra_runtime/line_reader.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/run_envelope.h"
#include "runtime/nuvra_runtime_supervisor/admission.h"
#include "runtime/nuvra_runtime_supervisor/status_snapshot.h"
#include "storage/cloud_auth_lock.h"
#include "utils/blocking.h"
#include "utils/blocking_future.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/kept_threads.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::supervisor {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Keeps one warm worker process and carries JSON-RPC lines to and from it. A launch thread checks
// the worker's initialize answer and starts an output reader and an exit watcher; the reader hands
// answers to waiting callers through the pending table and relays notifications to the ledgers and
// the interface. A prompt first gets an admission lease, which is checked again before each piece
// of it is written. One mutex guards the shared state, and its generation counter moves on when a
// worker is replaced or lost, so earlier output and leases stop matching.
constexpr std::string_view kPrivateCredentialPrefix = "nuvra-private-credential:";
constexpr std::string_view kCredentialMethod = "nuvra/managed-credential/resolve";
// Counts requests not yet answered, over all worker generations. Each of them holds a thread, so
// the cap bounds those threads too.
constexpr std::size_t kMaxCredentialRequests = 64;
// The locks are taken afresh for each piece, so a long prompt lets other threads at the state in
// between.
constexpr std::size_t kWritePiece = 4096;
constexpr milliseconds kWriteRetry{2};
// A cancel that cannot be written within this is given up; the worker is stuck anyway.
constexpr milliseconds kCancelWriteBound{5000};

// Returns 0 when `to` isn't after `from`, because a negative count cast to unsigned would read as
// a huge duration. Parts of a millisecond are cut off, so 1.9 ms gives 1.
std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to = Clock::now()) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// Wall-clock time for the stamps of ledger events. Request deadlines use the steady clock instead,
// which a change of the system time doesn't move.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One-shot reply channel: the sender lives in the pending table; dropping it unanswered closes
// the channel.
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable cv;
  // Empty until the first answer. The waiter moves it out, so a channel serves one waiter.
  std::optional<Result<bj::value>> value;
  bool closed = false;

  // The first answer wins; one that comes after another, or after the close, is dropped.
  void send(Result<bj::value> answer) {
    std::lock_guard lock(mutex);
    if (!value && !closed) value = std::move(answer);
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    cv.notify_all();
  }
};

// Owns the sending end: its destructor closes the channel, so erasing a pending entry wakes the
// waiter. Copies are forbidden because the end of one copy would close the channel while the other
// could still answer.
struct ReplySender {
  std::shared_ptr<ReplyChannel> channel;
  explicit ReplySender(std::shared_ptr<ReplyChannel> c) : channel(std::move(c)) {}
  ~ReplySender() { channel->close(); }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
};

enum class WaitOutcome { kValue, kTimedOut, kClosed };

// Looks for a value before it looks at `closed`, since an answered sender is destroyed soon after
// it sends and the waiter may wake only then. A value sent before the wait began is returned at
// once.
WaitOutcome wait_reply(ReplyChannel& channel, milliseconds wait, Result<bj::value>& out) {
  std::unique_lock lock(channel.mutex);
  channel.cv.wait_for(lock, wait, [&] { return channel.value.has_value() || channel.closed; });
  if (channel.value) {
    out = std::move(*channel.value);
    return WaitOutcome::kValue;
  }
  return channel.closed ? WaitOutcome::kClosed : WaitOutcome::kTimedOut;
}

// The shared handle on a worker's standard input. Its lock is only ever tried.
struct StdinWriter {
  std::mutex lock;
  int fd = -1;
  bool poisoned = false;
  // Made non-blocking by the first message, under the lock: one fcntl per worker, not per write.
  bool nonblocking = false;
  explicit StdinWriter(int f) : fd(f) {}
  // Runs when the last shared holder goes. A thread in the middle of a write keeps the descriptor
  // open even after the state has dropped the writer, so its number can't be reused under that
  // write.
  ~StdinWriter() {
    if (fd >= 0) ::close(fd);
  }
  // Closes early, for a wire that can't be used again. The -1 keeps the destructor from closing
  // the number a second time, when it may belong to another file.
  void take_out() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

using RunContext = PromptRunContext;

struct State {
  // Guards the members below. It isn't recursive: the helpers that take a `State&` expect it held,
  // and work that locks again, such as starting a launch, has to come after the release.
  std::mutex mutex;
  std::optional<std::uint64_t> warmup_ms, spawn_ms, initialize_ms, provider_projection_ms,
      skill_manifest_ms, first_token_ms;
  // One of "cold", "warming", "warm", "error" and "crash-loop". Requests are written only in
  // "warm".
  std::string worker = "cold";
  std::string provider = "unknown";
  std::optional<std::string> last_provider_change;
  std::optional<std::string> last_error;
  std::optional<std::string> last_restart_at;
  // Matched together with `pid` against exits and output, so that those of an earlier worker are
  // ignored.
  bool alive = false;
  std::uint32_t pid = 0;
  std::optional<Clock::time_point> warm_requested_at;
  std::string warm_reason;
  // Goes up when a worker becomes warm and again when its requests are failed. Leases and reader
  // threads keep the value they started with and are stale once it differs.
  std::uint64_t generation = 0;
  // Outside tests only a warm start out of a crash loop sets this back to 0; a worker that becomes
  // warm doesn't.
  std::uint32_t restart_count = 0;
  // Set when a provider change comes while a launch is under way. That worker may already have the
  // old environment, so it is replaced as soon as it has answered.
  bool refresh_pending = false;
  // Counts the route plans made for launches; a wait for a plan's cool-down to end gives up
  // once a later plan has been made.
  std::uint64_t projections = 0;
  // The sign-in whose managed catalog the worker was last given.
  std::optional<std::string> catalog_owner;
  bool direct_environment_route = false;
  std::shared_ptr<StdinWriter> writer;
  // Raised before use, so the first request gets 1001, well clear of the initialize request's id
  // 1.
  std::uint64_t next_request_id = 1000;
  std::map<std::uint64_t, std::unique_ptr<ReplySender>> pending;
  AdmissionTable admission;
  // When each session's latest prompt was registered; the entry goes at the first non-blank text.
  std::map<std::string, Clock::time_point> first_token;
  // Which run a session's events belong to. Without an entry nothing of the session reaches the
  // ledgers.
  std::map<std::string, RunContext> run_contexts;
  // Every worker process this supervisor started and has not reaped, for shutdown.
  std::map<int, std::shared_ptr<platform::ChildProcess>> children;
  bool stopping = false;
  // Launch attempts under way, so shutdown can wait for them to see `stopping`.
  int launches = 0;
  std::optional<WorkerLaunchOverride> launch_override;
};

// Never destroyed: work of the shared runtime (an admission sequence, a credential
// resolution) may still reach it after shutdown, until the runtime's stop.
State& state() {
  static State* s = new State();
  return *s;
}

bool supervisor_stopping() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.stopping;
}

// ---- the supervisor's own threads ----

// Every thread the supervisor starts (launch, output readers, exit watcher, ledger writer,
// background waiters, credential answers) is kept here and joined by shutdown, so none runs on
// into the exit while the shell's handle, the logger and the static objects go away. Each ends
// boundedly once shutdown has set `stopping` and killed the workers.
constexpr char kSupervisorThreadName[] = "nuvra-supervise";
// How often a wait of a supervisor thread looks at `stopping`.
constexpr milliseconds kStopPoll{20};

// Closed by shutdown's last join: a start that was already on its way (a warm request that saw
// the supervisor running just before shutdown) must not leave a thread nobody joins.
KeptThreads& kept_threads() {
  static KeptThreads* const kThreads = new KeptThreads();
  return *kThreads;
}

// Names the thread, then runs `body` on it. The name is 15 characters long, the most that Linux
// accepts. A start after the list was closed is dropped without an error.
void start_supervisor_thread(std::function<void()> body) {
  // Once shutdown has joined the last thread, nothing of the supervisor runs any more.
  (void)kept_threads().start([body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), kSupervisorThreadName);
    body();
  });
}

// Joins every kept thread, those started meanwhile too, then closes the list: no thread starts
// after it. The caller's own thread, should shutdown ever run on one, stays kept.
void join_supervisor_threads() { kept_threads().close_and_join(); }

// Tests: a supervisor that starts threads again after its reset.
void reopen_supervisor_threads() { kept_threads().reopen(); }

struct AppSlot {
  std::mutex mutex;
  std::shared_ptr<invoke::AppHandle> app;
};
AppSlot& app_slot() {
  static AppSlot* s = new AppSlot();
  return *s;
}
// Returns a shared copy, so the handle outlives a shutdown that clears the slot while the caller
// is still emitting.
std::shared_ptr<invoke::AppHandle> stored_app() {
  std::lock_guard lock(app_slot().mutex);
  return app_slot().app;
}

// Credential requests being answered, keyed by worker generation and request id. A new worker may
// therefore use an id again while the old one's is still being resolved.
struct CredentialRegistry {
  std::mutex mutex;
  std::set<std::pair<std::uint64_t, std::string>> in_flight;
};
CredentialRegistry& credential_registry() {
  static CredentialRegistry* r = new CredentialRegistry();
  return *r;
}

std::string some(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Caller holds the lock.
void log_phase(const State& s, std::string_view phase) {
  // Only the presence of an error is logged, not its text.
  NUVRA_LOG_INFO(kSupervisorLogTarget,
                 "[NuvraRuntimeSupervisor] phase={} supervisor=running worker={} provider={} "
                 "restartCount={} lastErrorPresent={} warmupMs={} spawnMs={} initializeMs={} "
                 "providerProjectionMs={} skillManifestMs={} firstTokenMs={}",
                 phase, s.worker, s.provider, s.restart_count, s.last_error ? "true" : "false",
                 some(s.warmup_ms), some(s.spawn_ms), some(s.initialize_ms),
                 some(s.provider_projection_ms), some(s.skill_manifest_ms), some(s.first_token_ms));
}

// ---- life cycle (all with the state locked) ----

void fail_pending_requests(State& s, std::string_view message) {
  // From here earlier leases and the current reader thread are stale.
  ++s.generation;
  s.admission.clear_sessions();
  auto pending = std::move(s.pending);
  s.pending.clear();
  // Sent while the senders are still alive. They close their channels at the end of this scope,
  // and by then each waiter has the message rather than a bare disconnect.
  for (auto& [id, sender] : pending) sender->channel->send(fail(std::string(message)));
}

// Returns true when the caller must start a launch, after letting go of the state lock. A worker
// already warming or warm needs none, so repeated calls start just one. Out of a crash loop the
// exit count goes back to 0, which gives the new worker the full set of retries.
bool warm_requested(State& s, std::string_view reason) {
  if (s.worker == "warming" || s.worker == "warm") return false;
  if (s.worker == "crash-loop") {
    s.restart_count = 0;
    s.alive = false;
    s.writer.reset();
    fail_pending_requests(s, "Nuvra Runtime worker crash-loop reset by warm start.");
  }
  s.worker = "warming";
  s.warm_reason = std::string(reason);
  s.warm_requested_at = Clock::now();
  s.last_restart_at = now_rfc3339();
  s.last_error.reset();
  log_phase(s, "warm_requested");
  return true;
}

// Takes over `stdin_fd` only when it returns false. True means that a provider change came during
// the launch: the worker isn't recorded, the state stays "warming", and the caller has to end this
// process and launch another.
bool worker_warm(State& s, std::uint32_t pid, int stdin_fd, std::uint64_t spawn_ms,
                 std::uint64_t initialize_ms) {
  if (s.refresh_pending) {
    s.refresh_pending = false;
    log_phase(s, "provider_refresh_after_warm");
    return true;
  }
  ++s.generation;
  s.admission.clear_sessions();
  s.worker = "warm";
  s.alive = true;
  s.pid = pid;
  s.writer = std::make_shared<StdinWriter>(stdin_fd);
  s.last_error.reset();
  // Measured from the warm request, so it takes in route planning, spawn and initialize. A
  // relaunch after a warm worker's exit has no such request and leaves the value empty.
  s.warmup_ms = s.warm_requested_at ? std::optional(whole_ms(*s.warm_requested_at)) : std::nullopt;
  s.warm_requested_at.reset();
  s.spawn_ms = spawn_ms;
  s.initialize_ms = initialize_ms;
  log_phase(s, "worker_warm");
  return false;
}

// Returns true when the caller should relaunch. Starting from 0, the first and second exit leave
// the count at 1 and 2 and the state "error", and a relaunch follows; the third makes it 3 and the
// state "crash-loop", where relaunching stops. Failed launches come through here too, and while
// the supervisor is stopping the answer is false.
bool worker_exited(State& s, std::string_view message) {
  s.alive = false;
  s.writer.reset();
  s.first_token.clear();
  s.run_contexts.clear();
  fail_pending_requests(s, "Nuvra Runtime worker exited before responding.");
  // Already at the limit: the count stays at 3 instead of growing with each late failure.
  if (s.restart_count > 2) {
    s.worker = "crash-loop";
    s.last_error = redact_runtime_text(message);
    log_phase(s, "worker_crash_loop");
    return false;
  }
  ++s.restart_count;
  s.last_error = redact_runtime_text(message);
  s.worker = s.restart_count < 3 ? "error" : "crash-loop";
  log_phase(s, "worker_exit");
  return s.worker != "crash-loop" && !s.stopping;
}

// The old process of a refresh exits after the state has moved on. Matching `alive` and `pid`
// keeps that exit from failing the new worker's requests or counting as a crash.
bool worker_exit_observed(State& s, std::uint32_t pid, std::string_view message) {
  if (s.alive && pid == s.pid) return worker_exited(s, message);
  NUVRA_LOG_INFO(kSupervisorLogTarget, "[NuvraRuntimeSupervisor] ignoring stale worker exit pid={}",
                 pid);
  return false;
}

void provider_missing(State& s, std::uint64_t ms) {
  s.provider = "missing";
  s.provider_projection_ms = ms;
  log_phase(s, "provider_missing");
}

// Drops the worker so that the next one starts on a new environment, and returns true when the
// caller must launch it. A launch under way isn't interrupted but marked for replacement. A crash
// loop isn't left this way; that takes a warm start.
bool refresh_after_provider_change(State& s, std::string_view reason) {
  s.provider = "unknown";
  s.provider_projection_ms.reset();
  s.alive = false;
  s.writer.reset();
  fail_pending_requests(s, "Nuvra Runtime worker was refreshed after provider changes.");
  if (s.worker == "warming") {
    s.refresh_pending = true;
    return false;
  }
  if (s.worker == "crash-loop") return false;
  s.refresh_pending = false;
  // Back to "cold" first, or `warm_requested` would see "warm" and ask for nothing.
  s.worker = "cold";
  return warm_requested(s, reason);
}

void start_spawn_thread();

// ---- launch ----

std::mutex& route_plan_mutex() {
  static std::mutex* const kMutex = new std::mutex();
  return *kMutex;
}
ModelRoutePlanLoader& route_plan_loader() {
  static ModelRoutePlanLoader* const kLoader = new ModelRoutePlanLoader();
  return *kLoader;
}

CloudModelStepChecker& step_checker() {
  static CloudModelStepChecker* const kCheck = new CloudModelStepChecker();
  return *kCheck;
}

// Copies the checker out, so that the check itself, which may block, runs without the mutex.
CloudModelStepChecker installed_step_check() {
  std::lock_guard lock(route_plan_mutex());
  return step_checker();
}

// Without an installed check the default result stands. An exception becomes the common refusal
// and doesn't leave this function.
Result<CloudModelStepCheck> check_cloud_model_step(const CloudModelStepChecker& check,
                                                   const bj::value& params, bool direct) {
  if (!check) return CloudModelStepCheck{};
  try {
    return check(params, direct);
  } catch (...) {
    return fail(std::string(kAdmissionFailed));
  }
}

// The text-model routes the configuration projects for the worker.
Result<ProjectedModelRoutes> repair_provider_projection() {
  ModelRoutePlanLoader loader;
  {
    std::lock_guard lock(route_plan_mutex());
    loader = route_plan_loader();
  }
  // No loader means no routes, which isn't an error: the launch goes on and may fall back to a
  // route from the environment.
  if (!loader) return ProjectedModelRoutes{};
  return loader();
}

// A route the plan left out for its stored cool-down is the worker's again once that ends: the
// worker, when warm and idle, is started anew on a new plan. Ends without acting once a later
// plan has been made (it waits for its own cool-downs) or the supervisor stops.
void refresh_when_cooldown_ends(std::uint64_t projection, Timestamp at) {
  State& s = state();
  while (true) {
    bool launch = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping || s.projections != projection || s.worker == "crash-loop") return;
      // A busy worker isn't cut off for a better route: the loop looks again every 20 ms until no
      // request is pending.
      if (nuvra::now() >= at && s.worker == "warm" && s.pending.empty()) {
        // Under the same lock hold as the idle check, so no request can slip in between.
        launch = refresh_after_provider_change(s, kRouteCooldownEndedReason);
        if (!launch) return;
      }
    }
    if (launch) {
      start_spawn_thread();
      return;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
}

// Returns the environment of the first projected route, or nothing when there are no routes. A
// loader error is passed on and ends the launch as a failed one.
Result<std::optional<std::map<std::string, std::string>>> project_worker_model_environment() {
  const auto started = Clock::now();
  NUVRA_TRY_LET(ProjectedModelRoutes routes, repair_provider_projection());
  const std::uint64_t ms = whole_ms(started);
  State& s = state();
  std::optional<std::map<std::string, std::string>> first;
  std::uint64_t projection = 0;
  {
    std::lock_guard lock(s.mutex);
    // Waits left from earlier plans see the higher number and end; the one started below is bound
    // to this number.
    projection = ++s.projections;
    if (routes.environments.empty()) {
      provider_missing(s, ms);
    } else {
      s.provider = "projected";
      s.provider_projection_ms = ms;
      s.last_error.reset();
      log_phase(s, "provider_projected");
      first = std::move(routes.environments.front());
    }
  }
  if (routes.replan_at) {
    start_supervisor_thread(
        [projection, at = *routes.replan_at] { refresh_when_cooldown_ends(projection, at); });
  }
  return first;
}

// Tells whether this process's own environment names a usable text model. A key must be present,
// and the route must not be that of the managed provider, by provider id or by connection id,
// since its credentials are resolved through the supervisor.
bool direct_environment_route_available() {
  const nuvra_runtime::TextModelConfig config =
      nuvra_runtime::text_model_route_from_env(nuvra_runtime::process_env_lookup());
  if (config.api_key_missing) return false;
  const auto lookup = nuvra_runtime::process_env_lookup();
  auto trimmed = [&](std::string_view name) {
    auto v = lookup(name);
    return v ? std::string(trim(*v)) : std::string();
  };
  return trimmed("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID") != "velkora" &&
         trimmed("NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID") != "ai-provider:velkora";
}

// Takes off one line feed and then one carriage return, so both common line ends are covered.
// Other trailing white space stays.
std::string strip_line_end(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads the worker's error output to its end, because a pipe that isn't drained fills up and
// blocks the process writing to it. Only lines with the marker are of interest, and of those just
// the code behind it.
void read_worker_stderr(int fd) {
  nuvra_runtime::LineReader reader(fd, supervisor_stopping, kStopPoll);
  constexpr std::string_view kMarker = "Connection Secret Vault platform key read failed:";
  while (true) {
    auto line = reader.next_line();
    if (!line || !*line) break;
    const std::string text = strip_line_end(std::move(**line));
    const auto at = text.find(kMarker);
    if (at == std::string::npos) continue;
    const std::string_view code = trim(std::string_view(text).substr(at + kMarker.size()));
    // Logged only if it is one word of at most 80 letters, digits, '-' or '_', which keeps free
    // text from the worker out of this log line.
    const bool word =
        !code.empty() && code.size() <= 80 && std::all_of(code.begin(), code.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
        });
    if (word) {
      NUVRA_LOG_WARN(kSupervisorLogTarget,
                     "[NuvraRuntimeSupervisor] connection vault read failure: {}", code);
    }
  }
  ::close(fd);
}

void read_worker_stdout(std::uint32_t pid, std::uint64_t generation,
                        std::shared_ptr<nuvra_runtime::LineReader> reader, int fd);
void watch_runtime_worker_exit(std::shared_ptr<platform::ChildProcess> child, std::uint32_t pid);

// For the initialize line, written while the descriptor is still blocking. A short write goes on
// with the rest, and an interrupted one is repeated.
bool write_all_blocking(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One launch attempt: find the program, plan the model route, spawn, exchange initialize, then
// publish the worker as warm. The caller counts an error as a worker exit. `ok` also covers a
// shutdown under way and a worker given up for a provider change, so it doesn't prove that a
// worker is warm.
Status spawn_runtime_worker() {
  State& s = state();
  fs::path program;
  std::vector<std::string> args;
  milliseconds initialize_bound = kInitializeReadBound;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return ok();
    // Copied under the lock, so a later change of the override doesn't affect this attempt.
    if (s.launch_override) {
      program = s.launch_override->program;
      args = s.launch_override->args;
      initialize_bound = s.launch_override->initialize_bound;
    }
  }
  if (program.empty()) {
    auto exe = platform::current_executable_path();
    std::optional<fs::path> found;
    if (exe) found = first_existing_path_b(runtime_worker_candidates(exe->parent_path()));
    if (!found) return fail("Nuvra Runtime desktop CLI missing beside the application executable");
    program = *found;
    args = runtime_worker_args();
  }
  const auto started = Clock::now();

  NUVRA_TRY_LET(auto model_env, project_worker_model_environment());
  // Asked only when the plan gave no environment. The answer is kept in the state, since the step
  // check of each prompt is given it.
  const bool direct = model_env ? false : direct_environment_route_available();

  platform::SpawnRequest request{.program = program.string(), .args = args};
  if (model_env) {
    for (auto& [name, value] : *model_env) request.env[name] = value;
  }
  request.capture_output = true;
  request.stdin_pipe = true;
  request.creation_flags = platform::kCreateNoWindow;
  auto spawned = platform::spawn_process(request);
  if (!spawned) {
    return fail("Failed to spawn bundled Nuvra Runtime worker ({}): {}", program.string(),
                spawned.error().text());
  }
  std::shared_ptr<platform::ChildProcess> child = std::move(*spawned);
  // Known to shutdown from here on, so a launch stuck on its worker can be ended. A failed
  // attempt ends its process and reaps it here: dropped unreaped, the process handle would leave
  // a reaper thread of its own running past the supervisor's shutdown.
  struct Registration {
    State& s;
    std::shared_ptr<platform::ChildProcess> child;
    bool handed_to_watcher = false;
    ~Registration() {
      if (handed_to_watcher) return;
      {
        std::lock_guard lock(s.mutex);
        s.children.erase(child->pid());
      }
      (void)child->kill();
      (void)child->wait();
    }
  } registration{s, child};
  {
    std::lock_guard lock(s.mutex);
    s.children[child->pid()] = child;
  }
  const int in_fd = child->take_stdin();
  if (in_fd < 0) return fail("Nuvra Runtime worker stdin is not available.");
  const int out_fd = child->take_stdout();
  if (out_fd < 0) {
    ::close(in_fd);
    return fail("Nuvra Runtime worker stdout is not available.");
  }
  const std::uint64_t spawn_ms = whole_ms(started);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // Read from before the handshake on, so a worker that reports a lot while starting can't stall
  // on a full pipe.
  if (const int err_fd = child->take_stderr(); err_fd >= 0) {
    start_supervisor_thread([err_fd] { read_worker_stderr(err_fd); });
  }
  const auto initialize_started = Clock::now();
  // Each return after this point and before the worker is published has to call this, because the
  // registration looks after the process only, not the pipes.
  auto close_ends = [&] {
    ::close(in_fd);
    ::close(out_fd);
  };
  // Writing to a worker that has already died would otherwise raise SIGPIPE, which by default ends
  // this process. Ignored, it shows as a failed write.
  platform::ignore_broken_pipe_signal();
  const std::string line = json::write(initialize_request()) + "\n";
  if (!write_all_blocking(in_fd, line)) {
    // Saved first, since closing the ends may overwrite `errno`.
    const int e = errno;
    close_ends();
    return fail("Failed to initialize bundled Nuvra Runtime worker stdin: {}",
                std::error_code(e, std::generic_category()).message());
  }

  // The bound on the initialize read: a worker that stays silent is ended, which ends the read.
  struct Watch {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  std::thread watchdog([watch, child, initialize_bound] {
    std::unique_lock lock(watch->mutex);
    // The predicate matters: an answer that comes before this thread starts to wait sends its
    // notification to nobody, but the flag is still seen.
    if (!watch->cv.wait_for(lock, initialize_bound, [&] { return watch->answered; })) {
      watch->expired = true;
      (void)child->kill();
    }
  });
  // A pipe held open by a process the worker started would outlast both the kill at the bound
  // and shutdown's; the read ends at either all the same.
  auto reader = std::make_shared<nuvra_runtime::LineReader>(
      out_fd,
      [watch] {
        {
          std::lock_guard lock(watch->mutex);
          if (watch->expired) return true;
        }
        return supervisor_stopping();
      },
      kStopPoll);
  auto first = reader->next_line();
  {
    std::lock_guard lock(watch->mutex);
    // Set whatever the read returned, an error or the end of output included; the watchdog only
    // has to know that the read is over.
    watch->answered = true;
  }
  watch->cv.notify_all();
  // Joined before the returns below, because destroying a joinable thread terminates the program.
  // After the join `expired` can be read without the lock.
  watchdog.join();
  // Tested first: a read cut short by the kill also looks like a closed pipe, and the time-out is
  // the real cause.
  if (watch->expired) {
    close_ends();
    return fail("Nuvra Runtime worker did not answer initialize within {}ms.",
                initialize_bound.count());
  }
  if (!first) {
    close_ends();
    return fail("Failed to read Nuvra Runtime initialize response: {}", first.error().text());
  }
  if (!*first) {
    close_ends();
    return fail("Nuvra Runtime worker closed before initialize response.");
  }
  auto answer = json::parse(strip_line_end(std::move(**first)));
  if (!answer) {
    close_ends();
    return fail("Nuvra Runtime worker returned invalid initialize JSON-RPC: {}",
                answer.error().text());
  }
  // The handshake must succeed before the worker is published, so no request can be written ahead
  // of it.
  if (!initialize_accepted(*answer)) {
    close_ends();
    return fail("Nuvra Runtime worker initialize response was not accepted: {}",
                json::write(*answer));
  }
  const std::uint64_t initialize_ms = whole_ms(initialize_started);

  std::uint64_t generation = 0;
  bool refresh = false;
  {
    std::lock_guard lock(s.mutex);
    // A shutdown that began during the handshake must not get a warm worker. The registration
    // reaps the killed process.
    if (s.stopping) {
      (void)child->kill();
      close_ends();
      return ok();
    }
    s.direct_environment_route = direct;
    refresh = worker_warm(s, pid, in_fd, spawn_ms, initialize_ms);
    // Read in the same lock hold that published the worker, so the reader gets exactly the number
    // this worker was given.
    generation = s.generation;
    // From here the exit watcher reaps the process. On a refresh no watcher is started, and the
    // registration still has to take the child off the list.
    registration.handed_to_watcher = !refresh;
  }
  if (refresh) {
    close_ends();
    (void)child->kill();
    (void)child->wait();
    // Counts the next launch before the caller counts this one off, so shutdown doesn't see a
    // moment without a launch in between.
    start_spawn_thread();
    return ok();
  }
  start_supervisor_thread(
      [pid, generation, reader, out_fd] { read_worker_stdout(pid, generation, reader, out_fd); });
  start_supervisor_thread([child, pid] { watch_runtime_worker_exit(child, pid); });
  return ok();
}

// Runs one launch on a thread of its own. The launch is counted before the thread exists, so a
// shutdown that begins in between still waits for it. Must be called without the state lock.
void start_spawn_thread() {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.launches;
  }
  start_supervisor_thread([] {
    Status launched = spawn_runtime_worker();
    bool restart = false;
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      --s.launches;
      // A failed launch goes through the same bookkeeping as a crash, so a worker that can't start
      // ends in the crash loop instead of being tried for ever.
      if (!launched) restart = worker_exited(s, launched.error().text());
    }
    // Outside the lock, which is taken again in there. The relaunch gets a new thread rather than
    // nesting in this one.
    if (restart) start_spawn_thread();
  });
}

// Blocks until the process ends and reaps it. A failed wait is treated as an exit too, with its
// own message, and whether the exit counts is decided by comparing it with the current worker.
void watch_runtime_worker_exit(std::shared_ptr<platform::ChildProcess> child, std::uint32_t pid) {
  Result<platform::ExitStatus> status = child->wait();
  const std::string message =
      status ? "Nuvra Runtime worker exited: " + platform::exit_status_text(*status)
             : "Nuvra Runtime worker wait failed: " + status.error().text();
  bool restart = false;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.children.erase(static_cast<int>(pid));
    restart = worker_exit_observed(s, pid, message);
  }
  if (restart) start_spawn_thread();
}

// ---- relay ----

void emit_acp_event(const bj::value& message) {
  if (auto app = stored_app()) {
    if (Status sent = app->emit(kAcpEventName, json::write(message)); !sent) {
      NUVRA_LOG_WARN(kSupervisorLogTarget, "[NuvraRuntimeSupervisor] acp event not sent: {}",
                     redact_runtime_text(sent.error().text()));
    }
  }
}

// Returns a copy, since a worker exit may clear the table as soon as the lock is released.
std::optional<RunContext> run_context_of(const std::string& session) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.run_contexts.find(session);
  if (found == s.run_contexts.end()) return std::nullopt;
  return found->second;
}

// Canonical events reach the ledgers on a writer thread of their own, one batch after another
// in the order the relay made them. Each batch costs database transactions and a synced file
// append; on the output reader they held every later worker line, the interface's text
// included, behind them.
struct CanonicalWriter {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> batches;
  // A batch's ticket is this count with the batch included, so the batch has been written once
  // `written` reaches its ticket.
  std::uint64_t posted = 0;
  std::uint64_t written = 0;
  // Set by shutdown once the relay has ended: the writer ends after the batch under way and
  // takes no more. Its thread is joined there.
  bool stop = false;
  std::thread thread;
};

// A slow disk makes the relay wait for room rather than hold an unbounded backlog.
constexpr std::size_t kCanonicalBacklog = 4096;

CanonicalWriter& canonical_writer() {
  static CanonicalWriter* const kWriter = new CanonicalWriter();
  return *kWriter;
}

void write_canonical_batches() {
  CanonicalWriter& w = canonical_writer();
  std::unique_lock lock(w.mutex);
  while (true) {
    w.changed.wait(lock, [&] { return !w.batches.empty() || w.stop; });
    // Looked at before the queue, so a stop ends the thread even with batches left. Those are
    // dropped, and only their number is logged.
    if (w.stop) {
      if (!w.batches.empty()) {
        NUVRA_LOG_WARN(
            kSupervisorLogTarget,
            "[NuvraRuntimeSupervisor] {} canonical event batches not written at shutdown",
            w.batches.size());
      }
      w.batches.clear();
      w.changed.notify_all();
      return;
    }
    std::function<void()> batch = std::move(w.batches.front());
    w.batches.pop_front();
    // The batch runs unlocked, because posting and waiting need the mutex meanwhile. `written`
    // goes up only afterwards, so reaching a ticket means that its batch has run.
    lock.unlock();
    batch();
    lock.lock();
    ++w.written;
    w.changed.notify_all();
  }
}

// The batch's ticket, for `await_canonical`; 0 (nothing to wait for) once shutdown has stopped
// the writer.
std::uint64_t post_canonical(std::function<void()> batch) {
  CanonicalWriter& w = canonical_writer();
  std::unique_lock lock(w.mutex);
  // Blocks the calling thread, which may be the output reader, while 4096 batches are queued. A
  // stop lets it go as well.
  w.changed.wait(lock, [&] { return w.batches.size() < kCanonicalBacklog || w.stop; });
  if (w.stop) return 0;
  w.batches.push_back(std::move(batch));
  // Started with the first batch and under the lock, so two posters can't both start one.
  if (!w.thread.joinable()) {
    w.thread = std::thread([] {
      ::pthread_setname_np(::pthread_self(), kSupervisorThreadName);
      write_canonical_batches();
    });
  }
  w.changed.notify_all();
  // With 7 batches posted before, this one gets ticket 8.
  return ++w.posted;
}

// Shutdown's end of the writer, after the batches before it have had their time.
void stop_canonical_writer() {
  CanonicalWriter& w = canonical_writer();
  std::thread ending;
  {
    std::lock_guard lock(w.mutex);
    w.stop = true;
    w.changed.notify_all();
    // Moved out under the lock and joined outside it, because the writer needs the mutex to see
    // `stop` and finish.
    ending = std::move(w.thread);
  }
  if (ending.joinable()) ending.join();
}

// Tests: a writer that starts again on the next batch.
void reopen_canonical_writer() {
  CanonicalWriter& w = canonical_writer();
  std::lock_guard lock(w.mutex);
  w.stop = false;
  // Batches dropped at the stop were not counted as written. With 10 posted and 7 written, the
  // next ticket would be 11 while the count reached only 8, and its waiter would sit out the whole
  // limit.
  w.written = w.posted;
}

// Waits, at most `limit`, until the batch with `ticket` and every one before it is written.
void await_canonical(std::uint64_t ticket, milliseconds limit = kCanonicalDrainBound) {
  CanonicalWriter& w = canonical_writer();
  std::unique_lock lock(w.mutex);
  w.changed.wait_for(lock, limit, [&] { return w.written >= ticket || w.stop; });
}

// Waits for what was posted up to this call, within the default limit; later batches aren't
// included.
void await_all_canonical() {
  std::uint64_t last = 0;
  {
    CanonicalWriter& w = canonical_writer();
    std::lock_guard lock(w.mutex);
    last = w.posted;
  }
  await_canonical(last);
}

// Posts the events of the session's run; 0 when there is nothing to write.
std::uint64_t relay_to_canonical(const std::string& session, const bj::value& message) {
  auto context = run_context_of(session);
  if (!context) return 0;
  auto events = canonical::map_acp_message_to_canonical_events(message, unix_ms_now());
  if (events.empty()) return 0;
  auto app = stored_app();
  if (!app) return 0;
  return post_canonical([app, context = std::move(*context), events = std::move(events)] {
    canonical::emit_canonical_chat_event(*app, context.source, context.thread_id, context.run_id,
                                         "acp", events);
  });
}

// Writes an error turn end with the reason "timeout", as the worker may not send one for this
// prompt. It then waits, within the limit, so that the ledgers have it before the caller is told.
void record_timeout_turn_end(const std::string& session, const std::string& text) {
  auto context = run_context_of(session);
  if (!context) return;
  auto app = stored_app();
  if (!app) return;
  auto event =
      canonical::turn_completed_event("error", redact_runtime_text(text), "timeout", unix_ms_now());
  await_canonical(post_canonical([app, context = std::move(*context), event = std::move(event)] {
    canonical::emit_canonical_chat_event(*app, context.source, context.thread_id, context.run_id,
                                         "acp", {event});
  }));
}

}  // namespace

// Takes messages that carry a method; others return at once. The ledger batch is posted before the
// interface is told, so a full ledger queue holds up the interface's copy too.
void relay_worker_message(const bj::value& message) {
  const bj::object* found = message.if_object();
  if (!found || !found->contains("method") || !found->at("method").is_string()) return;
  const bj::object& object = *found;
  const std::optional<std::string> session =
      object.contains("params") ? session_id_of(object.at("params")) : std::nullopt;
  if (object.at("method").as_string() == "session/update" && session) {
    const bj::value* content = nullptr;
    if (auto* params = object.at("params").if_object()) {
      if (auto* update = params->if_contains("update"); update && update->is_object()) {
        content = update->as_object().if_contains("content");
      }
    }
    const bj::value* text =
        content && content->is_object() ? content->as_object().if_contains("text") : nullptr;
    // Blank text doesn't count as a first token: the clock runs on until something readable
    // arrives.
    if (text && text->is_string() && !trim(std::string_view(text->as_string())).empty()) {
      State& s = state();
      std::lock_guard lock(s.mutex);
      if (auto clock = s.first_token.find(*session); clock != s.first_token.end()) {
        s.first_token_ms = whole_ms(clock->second);
        // Erased, so later chunks of the same prompt don't overwrite the measure.
        s.first_token.erase(clock);
        log_phase(s, "first_token");
      }
    }
  }
  if (session) relay_to_canonical(*session, message);
  emit_acp_event(message);
}

// Starts the session's first-token clock and, given a run, files the session's events under it.
// Without one, an earlier run's entry stays in place.
void register_prompt_session(const std::string& session_id,
                             const std::optional<PromptRunContext>& run) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.first_token[session_id] = Clock::now();
  if (run) s.run_contexts[session_id] = *run;
}

namespace {

// Looks in `output`, `content` and `message`, in that order, and returns the first string `text`,
// trimmed. A blank one ends the search as well, and with none found the result is empty.
std::string result_text(const bj::value& result) {
  for (std::string_view key : {"output", "content", "message"}) {
    const bj::value* part = result.is_object() ? result.as_object().if_contains(key) : nullptr;
    if (!part || !part->is_object()) continue;
    const bj::value* text = part->as_object().if_contains("text");
    if (text && text->is_string()) return std::string(trim(std::string_view(text->as_string())));
  }
  return "";
}

// Tells the interface how a background prompt ended. `failed` says which fields go with it: the
// result and its text, or a redacted error.
void notify_prompt_completed(const std::string& session, std::uint64_t request_id,
                             const Result<bj::value>& outcome) {
  bj::object params;
  params["requestId"] = request_id;
  params["sessionId"] = session;
  if (outcome) {
    params["failed"] = false;
    params["result"] = *outcome;
    params["text"] = result_text(*outcome);
  } else {
    params["failed"] = true;
    params["error"] = redact_runtime_text(outcome.error().text());
  }
  bj::object notice;
  notice["jsonrpc"] = "2.0";
  notice["method"] = "nuvra/sessionPromptCompleted";
  notice["params"] = std::move(params);
  emit_acp_event(notice);
}

// ---- transport ----

// The supervisor's half of the gate, under the state lock: the deadline and the lease.
Status admission_gate(State& s, const std::optional<AdmissionLease>& lease,
                      Clock::time_point deadline) {
  // Without a lease this is the whole check.
  if (Clock::now() >= deadline) return fail(std::string(kAdmissionFailed));
  if (lease) {
    // Given the current generation, so a lease granted under an earlier worker is refused here.
    if (Status valid = validate_admission_lease(s.admission, *lease, s.generation); !valid) {
      return valid;
    }
  }
  return ok();
}

// The cloud account's half, taken before the state lock (that order, always): a lease bound to
// a managed owner holds the cloud-auth owner lock, never waited for (busy: 2 ms and again
// until the deadline), while that owner is still the verified, unrevoked sign-in. Nothing to
// hold for any other lease.
Result<std::optional<storage::CloudAuthOwnerLock>> hold_cloud_owner(
    const std::optional<AdmissionLease>& lease, Clock::time_point deadline) {
  if (!lease || !lease->expected_managed_owner) {
    return std::optional<storage::CloudAuthOwnerLock>();
  }
  while (true) {
    if (Clock::now() >= deadline) return fail(std::string(kAdmissionFailed));
    auto held = storage::try_acquire_cloud_auth_owner_lock();
    if (!held) {
      // Only a busy lock is worth another try; other failures refuse the message at once.
      if (held.error().text() != storage::kCloudAccountBusy) {
        return fail(std::string(kAdmissionFailed));
      }
      std::this_thread::sleep_for(kWriteRetry);
      continue;
    }
    // Read once the lock is held, since an account read before it could be out of date by the time
    // the lock is taken.
    const nuvra_runtime::CloudAccountSettings account = nuvra_runtime::load_cloud_account_config();
    const std::string& owner = *lease->expected_managed_owner;
    if (owner.empty() || !account.verified || account.access_status == "device_revoked" ||
        account.owner_login_generation != owner) {
      return fail(std::string(kAdmissionFailed));
    }
    // The lock goes to the caller, who keeps it through the state check and the write.
    return std::optional<storage::CloudAuthOwnerLock>(std::move(*held));
  }
}

using Registrations = std::function<void(State&)>;

// The guarded writer, given the message's text. Every failure is
// "cloud_model_step_admission_failed".
Status write_worker_text(const std::shared_ptr<StdinWriter>& writer, const std::string& text,
                         Clock::time_point deadline, const std::optional<AdmissionLease>& lease,
                         const Registrations& registrations = {}) {
  State& s = state();
  // The closing brace is held back to the end, so a text without one can't be sent this way.
  if (text.empty() || text.back() != '}') return fail(std::string(kAdmissionFailed));
  while (!writer->lock.try_lock()) {
    // While another message holds the wire, the gates run again after each sleep, so a message
    // whose deadline or lease has lapsed stops waiting by itself.
    std::this_thread::sleep_for(kWriteRetry);
    NUVRA_TRY_LET(auto owner, hold_cloud_owner(lease, deadline));
    std::lock_guard lock(s.mutex);
    NUVRA_TRY(admission_gate(s, lease, deadline));
  }
  std::lock_guard writer_lock(writer->lock, std::adopt_lock);
  // The message that held the wire before may have been cut off, which closes the descriptor.
  if (writer->poisoned || writer->fd < 0) return fail(std::string(kAdmissionFailed));
  if (!writer->nonblocking) {
    if (!platform::set_pipe_nonblocking(writer->fd)) return fail(std::string(kAdmissionFailed));
    writer->nonblocking = true;
  }

  // The body goes first, then the brace and the line feed in one write. A text of 10,000 bytes
  // gives pieces of 4096, 4096 and 1807 bytes and a tail of 2, if each write takes its whole
  // piece. The line isn't complete before the tail, so a refusal up to then still stops the
  // message.
  const std::string_view body = std::string_view(text).substr(0, text.size() - 1);
  std::size_t sent = 0;
  bool tail_sent = false;
  // A message cut off part way poisons the wire, so that worker is given up. Some calls come
  // with the state locked, and the relaunch takes the lock itself: it is set off once the
  // caller has let go (`restart_after`).
  bool restart_after = false;
  auto give_up = [&](bool state_locked) -> Status {
    // With nothing sent the wire is still whole and only this message fails. After a partial send
    // the half line can't be taken back, so the descriptor is closed and, if this is still the
    // current writer, the worker counts as exited.
    if (sent > 0) {
      writer->take_out();
      std::unique_lock lock(s.mutex, std::defer_lock);
      if (!state_locked) lock.lock();
      restart_after = s.writer == writer && worker_exited(s, kAdmissionFailed);
    }
    return fail(std::string(kAdmissionFailed));
  };
  while (!tail_sent) {
    ssize_t n = 0;
    Status cut_off = ok();
    {
      auto owner = hold_cloud_owner(lease, deadline);
      if (!owner) return give_up(false);
      std::lock_guard lock(s.mutex);
      // Asked again for each piece, as the run may have been cancelled or the worker refreshed
      // while the lock was free. Check and write share one lock hold, so neither can fall between
      // them.
      if (!admission_gate(s, lease, deadline) || s.worker != "warm" || s.writer != writer) {
        cut_off = give_up(true);
      } else if (sent < body.size()) {
        const std::size_t piece = std::min(kWritePiece, body.size() - sent);
        n = ::write(writer->fd, body.data() + sent, piece);
      } else {
        n = ::write(writer->fd, "}\n", 2);
        if (n == 2) {
          tail_sent = true;
          // In the same lock hold as the last write. The output reader needs this lock to handle
          // the answer, so it can't remove the admission context before it has been stored; a
          // context stored after its answer would block the session.
          if (registrations) registrations(s);
          break;
        }
        // Only one of the two bytes went out, so the line is broken although its body is whole.
        if (n > 0) cut_off = give_up(true);
      }
    }
    if (!cut_off) {
      // The block above has released the state lock, which a launch takes again.
      if (restart_after) start_spawn_thread();
      return cut_off;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Status failed = give_up(false);
      if (restart_after) start_spawn_thread();
      return failed;
    }
    // A full pipe or an interrupted call sent nothing: the same piece is tried again after 2 ms,
    // until the gate's deadline refuses it.
    if (n <= 0) {
      std::this_thread::sleep_for(kWriteRetry);
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
  return ok();
}

Status write_worker_message(const std::shared_ptr<StdinWriter>& writer, const bj::value& message,
                            Clock::time_point deadline,
                            const std::optional<AdmissionLease>& lease) {
  return write_worker_text(writer, json::write(message), deadline, lease);
}

// What is still needed of a request once its input has been consumed. The background waiter gets a
// copy, because the caller returns before it.
struct RequestPlan {
  std::string method;
  bj::value params;
  milliseconds timeout{};
  // For a prompt with a lease this is the lease's deadline, so time spent on admission counts
  // against it.
  Clock::time_point deadline;
  bool background = false;
  std::optional<std::string> session;
  std::optional<RunContext> run_context;
};

// Returns the first of two spellings that holds non-blank text, trimmed. A blank value or one that
// isn't a string falls through to the second.
std::optional<std::string> meta_text(const bj::object& meta, std::string_view a,
                                     std::string_view b) {
  for (std::string_view key : {a, b}) {
    const bj::value* v = meta.if_contains(key);
    if (v && v->is_string() && !trim(std::string_view(v->as_string())).empty()) {
      return std::string(trim(std::string_view(v->as_string())));
    }
  }
  return std::nullopt;
}

// A prompt whose wait ran out is still streaming in the worker, and paying for it: it is
// stopped with a session/cancel notification (no answer comes back for one), for the run of
// its envelope when it names one, so a newer prompt of the session is never hit.
void cancel_timed_out_prompt(const RequestPlan& plan) {
  if (plan.method != "session/prompt" || !plan.session) return;
  std::shared_ptr<StdinWriter> writer;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.worker != "warm" || !s.writer) return;
    writer = s.writer;
  }
  bj::object params;
  params["sessionId"] = *plan.session;
  if (auto envelope = nuvra_runtime::get_run_envelope(plan.params)) {
    const bj::value* run =
        envelope->is_object() ? envelope->as_object().if_contains("run") : nullptr;
    const bj::value* id =
        run != nullptr && run->is_object() ? run->as_object().if_contains("runId") : nullptr;
    if (id != nullptr && id->is_string()) params["runId"] = id->as_string();
  }
  bj::object cancel;
  cancel["jsonrpc"] = "2.0";
  cancel["method"] = "session/cancel";
  cancel["params"] = std::move(params);
  if (Status sent =
          write_worker_message(writer, cancel, Clock::now() + kCancelWriteBound, std::nullopt);
      !sent) {
    NUVRA_LOG_WARN(kSupervisorLogTarget,
                   "[NuvraRuntimeSupervisor] cancel of a timed-out prompt not sent: {}",
                   sent.error());
  }
}

// Waits for the answer as the caller and the background waiter both do.
Result<bj::value> await_answer(std::uint64_t id, const std::shared_ptr<ReplyChannel>& channel,
                               const RequestPlan& plan) {
  const auto now = Clock::now();
  const milliseconds left = plan.deadline > now
                                ? std::chrono::duration_cast<milliseconds>(plan.deadline - now)
                                : milliseconds(0);
  Result<bj::value> answer = bj::value();
  // Waits for the shorter of the time-out and what is left to the deadline. A prompt given 30 s
  // that spent 12 s on admission waits 18 s here.
  switch (wait_reply(*channel, std::min(plan.timeout, left), answer)) {
    case WaitOutcome::kValue:
      // Only a run's prompt has a turn end to write: the answer is copied for that alone.
      if (answer && plan.session && run_context_of(*plan.session)) {
        // The channel carries only the result, while the relay maps whole JSON-RPC messages, so
        // the envelope is put back around it.
        bj::object rebuilt;
        rebuilt["jsonrpc"] = "2.0";
        rebuilt["id"] = id;
        rebuilt["result"] = *answer;
        // The caller learns of the end of the turn once the run's ledgers hold it.
        if (std::uint64_t ticket = relay_to_canonical(*plan.session, rebuilt)) {
          await_canonical(ticket);
        }
      }
      return answer;
    case WaitOutcome::kTimedOut: {
      State& s = state();
      {
        std::lock_guard lock(s.mutex);
        // Off the table first, so a late answer finds nobody waiting. The admission context stays
        // but is no longer in flight: credential requests for it are refused, and it blocks
        // further prompts of the session until the worker answers or is replaced.
        s.pending.erase(id);
        revoke_request_admissions(s.admission, id);
      }
      const std::string text =
          fmt::format("Nuvra Runtime ACP request timed out after {}ms.", plan.timeout.count());
      // Before the ledger write, which may wait, so the worker hears of it as early as possible.
      cancel_timed_out_prompt(plan);
      if (plan.session) record_timeout_turn_end(*plan.session, text);
      return fail(text);
    }
    case WaitOutcome::kClosed:
      break;
  }
  return fail("Nuvra Runtime ACP response channel disconnected.");
}

// Reserves an id and a reply channel, writes the request and waits for the answer; for a
// background prompt the waiting is left to a thread. The pending entry is made before the write,
// so even an immediate answer finds its caller.
Result<bj::value> send_runtime_acp_request(NuvraRuntimeAcpRequestInput input,
                                           std::optional<AdmissionLease> lease) {
  RequestPlan plan;
  plan.method = std::string(trim(input.method));
  NUVRA_TRY(check_acp_bridge_method(plan.method));
  const bool prompt = plan.method == "session/prompt";
  plan.background = prompt && input.background.value_or(false);
  if (input.params) plan.params = std::move(*input.params);
  if (prompt) {
    plan.session = session_id_of(plan.params);
    if (plan.session && plan.params.is_object()) {
      const bj::value* meta = plan.params.as_object().if_contains("_meta");
      if (meta && meta->is_object()) {
        auto thread = meta_text(meta->as_object(), "threadId", "thread_id");
        auto run = meta_text(meta->as_object(), "runId", "run_id");
        // Both ids are needed, because the ledgers file an event under its thread and its run.
        if (thread && run) {
          plan.run_context = RunContext{
              *thread, *run,
              meta_text(meta->as_object(), "source", "source").value_or("nuvra_runtime")};
        }
      }
    }
  }
  plan.timeout = acp_request_timeout(plan.method, input.timeout_ms);
  plan.deadline = lease ? lease->deadline : Clock::now() + plan.timeout;

  State& s = state();
  std::uint64_t id = 0;
  std::shared_ptr<ReplyChannel> channel;
  std::shared_ptr<StdinWriter> writer;
  {
    auto owner = hold_cloud_owner(lease, plan.deadline);
    if (!owner) return fail(std::string(kAdmissionFailed));
    std::lock_guard lock(s.mutex);
    auto reserve = [&]() -> Status {
      NUVRA_TRY(admission_gate(s, lease, plan.deadline));
      if (s.worker != "warm") return fail("Nuvra Runtime worker is not warm yet: {}", s.worker);
      if (!s.writer) return fail("Nuvra Runtime warm worker stdin is not available.");
      return ok();
    };
    // With a lease each refusal reads the same; without one the caller learns what state the
    // worker is in.
    if (Status reserved = reserve(); !reserved) {
      if (lease) return fail(std::string(kAdmissionFailed));
      return std::unexpected(reserved.error());
    }
    if (s.next_request_id < std::numeric_limits<std::uint64_t>::max()) ++s.next_request_id;
    id = s.next_request_id;
    channel = std::make_shared<ReplyChannel>();
    s.pending[id] = std::make_unique<ReplySender>(channel);
    // Kept for the write, which compares it with the state's current writer and refuses if the
    // worker was replaced in between.
    writer = s.writer;
  }

  // The request object's text, written straight from its parts (its keys in the writer's order)
  // rather than from a copy of the params in a new object.
  std::string request = fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":)", id);
  json::append_string(request, plan.method);
  request += R"(,"params":)";
  json::write_to(request, plan.params);
  request += '}';
  // Run by the write as its last bytes go out, with the state locked. Once the lease has its
  // request id, it is judged by this context and no longer by the session's latest grant.
  const Registrations registrations = [&](State& locked) {
    if (lease) {
      AdmissionLease dispatched = *lease;
      dispatched.dispatched_request_id = id;
      locked.admission.contexts[lease->session_id] = AdmissionContext{id, std::move(dispatched)};
    }
    // register_prompt_session's work, with the state already locked.
    if (plan.session) {
      locked.first_token[*plan.session] = Clock::now();
      if (plan.run_context) locked.run_contexts[*plan.session] = *plan.run_context;
    }
  };
  if (Status written = write_worker_text(writer, request, plan.deadline, lease, registrations);
      !written) {
    std::lock_guard lock(s.mutex);
    // A request that wasn't sent whole gets no answer, so its entry goes. If the failure took the
    // worker with it, the table is already empty and this does nothing.
    s.pending.erase(id);
    return std::unexpected(written.error());
  }
  if (plan.background) {
    // Shutdown fails the pending request, which ends this wait.
    start_supervisor_thread([id, channel, plan] {
      Result<bj::value> outcome = await_answer(id, channel, plan);
      if (plan.session) notify_prompt_completed(*plan.session, id, outcome);
    });
    // Says only that the prompt was written. The outcome follows as a notification with the same
    // request id, if the prompt named a session.
    bj::object accepted;
    accepted["accepted"] = true;
    accepted["background"] = true;
    accepted["requestId"] = id;
    return bj::value(std::move(accepted));
  }
  return await_answer(id, channel, plan);
}

// ---- managed credential requests ----

// Resolution of a managed credential for the run the lease admitted, within 30 s; any failure,
// the time-out and shutdown included, is the one -32015 answer. The resolver is work of the
// shared runtime, whose stop awaits it and cuts its transfer; a late answer is dropped.
void resolve_managed_credential_for_worker(AdmissionLease lease, std::string id, std::string owner,
                                           std::shared_ptr<StdinWriter> writer,
                                           std::uint64_t generation) {
  std::future<Result<nuvra_runtime::ManagedCredential>> reply = run_blocking_future(
      "nuvra_runtime_managed_credential", [binding = nuvra_runtime::ManagedCredentialBinding{
                                               std::move(owner), lease.session_id, lease.run_id}] {
        return nuvra_runtime::resolve_managed_model_credential(binding);
      });
  const auto give_up_at = Clock::now() + std::chrono::seconds(30);
  bool ready = false;
  // Waits in steps of 20 ms, so that a shutdown ends this thread quickly; one wait of 30 s would
  // hold up the join.
  while (!(ready = reply.wait_for(kStopPoll) == std::future_status::ready)) {
    if (Clock::now() >= give_up_at || supervisor_stopping()) break;
  }
  std::optional<nuvra_runtime::ManagedCredential> credential;
  if (ready) {
    // The cause of an error isn't passed on: `credential` stays empty and the worker gets the
    // general answer.
    if (auto resolved = reply.get()) credential = std::move(*resolved);
  }
  bj::object answer;
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  if (credential) {
    answer["result"] = bj::object{{"baseUrl", credential->base_url},
                                  {"token", credential->token},
                                  {"expiresAt", credential->expires_at}};
  } else {
    answer["error"] =
        bj::object{{"code", -32015}, {"message", "cloud_managed_credential_unavailable"}};
  }
  (void)write_worker_message(writer, answer, Clock::now() + std::chrono::seconds(30), std::nullopt);
  // Only after the answer was written or given up. Until then a repeat of the id by the same
  // worker is dropped as a duplicate.
  std::lock_guard lock(credential_registry().mutex);
  credential_registry().in_flight.erase({generation, id});
}

// Returns true for any message with the credential method, answered or not, so the reader doesn't
// relay it to the interface. A malformed, stale or unadmitted request is dropped without an
// answer; a valid one is resolved on a thread of its own, which leaves the reader free.
bool take_managed_credential_request(std::uint32_t pid, std::uint64_t generation,
                                     const bj::value& message) {
  const bj::object* object = message.if_object();
  if (!object) return false;
  const bj::value* method = object->if_contains("method");
  if (!method || !method->is_string() || method->as_string() != kCredentialMethod) return false;
  const bj::value* id = object->if_contains("id");
  if (!id || !id->is_string()) return true;
  const std::string id_text(id->as_string());
  // The prefix alone is 25 characters long, which is where the lower bound comes from.
  if (id_text.size() < 25 || id_text.size() > 128 ||
      !id_text.starts_with(kPrivateCredentialPrefix)) {
    return true;
  }
  const bj::value* params = object->if_contains("params");
  // Exactly the three members read below; one more or one fewer drops the request.
  if (!params || !params->is_object() || params->as_object().size() != 3) return true;
  const bj::object& p = params->as_object();
  const bj::value* provider = p.if_contains("providerId");
  const bj::value* session = p.if_contains("sessionId");
  const bj::value* run = p.if_contains("runId");
  if (!provider || !provider->is_string() || provider->as_string() != "velkora" || !session ||
      !session->is_string() || !run || !run->is_string()) {
    return true;
  }
  AdmissionLease lease;
  std::shared_ptr<StdinWriter> writer;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A line read just before a refresh may get here after it, so the sender is compared with the
    // current worker under the lock.
    if (!s.alive || s.pid != pid || s.generation != generation || s.worker != "warm") return true;
    // The owner comes from the context of the written prompt, not from the worker's message, which
    // can name only provider, session and run.
    auto granted = lease_for_credential_request(s.admission, std::string(session->as_string()),
                                                std::string(run->as_string()), generation);
    if (!granted || !s.writer) return true;
    lease = std::move(*granted);
    writer = s.writer;
  }
  {
    std::lock_guard lock(credential_registry().mutex);
    auto& in_flight = credential_registry().in_flight;
    // A repeated id or a full table starts no further resolution. Check and insert share one lock
    // hold, so the cap isn't overrun.
    if (in_flight.size() >= kMaxCredentialRequests || in_flight.contains({generation, id_text})) {
      return true;
    }
    in_flight.insert({generation, id_text});
  }
  const std::string owner = lease.credential_owner.value_or("");
  start_supervisor_thread(
      [lease = std::move(lease), id_text, owner, writer = std::move(writer), generation] {
        resolve_managed_credential_for_worker(lease, id_text, owner, writer, generation);
      });
  return true;
}

// Sorts the worker's lines: credential requests first, then messages with a method, then answers
// by their id. A line that isn't JSON or lacks version "2.0" is skipped without ending the loop.
// The descriptor is closed here once the reader gives no further line.
void read_worker_stdout(std::uint32_t pid, std::uint64_t generation,
                        std::shared_ptr<nuvra_runtime::LineReader> reader, int fd) {
  State& s = state();
  while (true) {
    auto line = reader->next_line();
    if (!line || !*line) break;
    auto parsed = json::parse(strip_line_end(std::move(**line)));
    if (!parsed) continue;
    const bj::value& message = *parsed;
    if (take_managed_credential_request(pid, generation, message)) continue;
    {
      std::lock_guard lock(s.mutex);
      // After a refresh or an exit the old worker's output is still drained but ignored, so its
      // answers and updates don't touch the state of its successor.
      if (!s.alive || s.pid != pid || s.generation != generation) continue;
    }
    const bj::object* object = message.if_object();
    if (!object) continue;
    const bj::value* version = object->if_contains("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") continue;
    const bj::value* method = object->if_contains("method");
    if (method && method->is_string()) {
      relay_worker_message(message);
      continue;
    }
    const bj::value* id = object->if_contains("id");
    std::uint64_t request_id = 0;
    // The parser may give a small number as signed, so both integer forms are taken. Negative,
    // fractional and text ids were not handed out by this side.
    if (id && id->is_uint64()) {
      request_id = id->as_uint64();
    } else if (id && id->is_int64() && id->as_int64() >= 0) {
      request_id = static_cast<std::uint64_t>(id->as_int64());
    } else {
      continue;
    }
    Result<bj::value> payload = bj::value();
    // The line's own value is not read again: its result is handed on, not copied.
    if (bj::value* result = parsed->as_object().if_contains("result")) {
      payload = std::move(*result);
    } else if (const bj::value* error = object->if_contains("error")) {
      payload = fail(redact_runtime_text(json::write(*error)));
    } else {
      payload = fail("Nuvra Runtime ACP response had no result or error.");
    }
    std::unique_ptr<ReplySender> sender;
    {
      std::lock_guard lock(s.mutex);
      // Done even if nobody waits any more: the late answer to a timed-out prompt is what unblocks
      // its session.
      remove_request_admissions(s.admission, request_id);
      if (auto found = s.pending.find(request_id); found != s.pending.end()) {
        sender = std::move(found->second);
        s.pending.erase(found);
      }
    }
    // Sent after the state lock is released. Without an entry the request has timed out or its id
    // is unknown, and the answer is dropped.
    if (sender) sender->channel->send(std::move(payload));
  }
  ::close(fd);
}

// ---- owner keys and admission ----

void strip_envelope_owners(bj::value& params) {
  if (!params.is_object()) return;
  // Both blocks are cleaned although admission reads just one, so owner keys set by a caller don't
  // reach the worker through the other. The supervisor writes its own values later.
  for (std::string_view block : {"_meta", "metadata"}) {
    bj::value* meta = params.as_object().if_contains(block);
    if (!meta || !meta->is_object()) continue;
    bj::value* envelope = meta->as_object().if_contains("nuvraRunEnvelope");
    if (!envelope || !envelope->is_object()) continue;
    envelope->as_object().erase("_nuvraExpectedManagedOwner");
    envelope->as_object().erase("_nuvraCredentialOwner");
  }
}

// Used for a cancel, where no run id means that whatever run the session holds is released.
std::optional<std::string> run_id_of(const bj::value& params) {
  if (!params.is_object()) return std::nullopt;
  for (std::string_view key : {"runId", "run_id"}) {
    const bj::value* v = params.as_object().if_contains(key);
    if (v && v->is_string()) return std::string(v->as_string());
  }
  return std::nullopt;
}

// The admission sequence of a granted lease: the step check, the owner pins, and for a cloud
// model step the owner checks around the managed credential load.
Result<AdmissionLease> run_admission_sequence(const CloudModelStepChecker& check,
                                              const bj::value& params, AdmissionLease lease,
                                              bool direct, Clock::time_point deadline) {
  auto refused = [] { return fail(std::string(kAdmissionFailed)); };
  const auto expired = [&] { return Clock::now() >= deadline; };
  State& s = state();
  // The step check's own error texts (a lock or save failure of the account) pass unchanged.
  NUVRA_TRY_LET(CloudModelStepCheck step, check_cloud_model_step(check, params, direct));
  if (expired()) return refused();
  {
    std::lock_guard lock(s.mutex);
    // Checked again because the step check ran without the lock: a newer grant, a cancel or a
    // worker change may have overtaken this lease.
    if (!validate_admission_lease(s.admission, lease, s.generation)) return refused();
    const auto key = std::make_pair(lease.session_id, lease.run_id);
    // The first step of a run fixes the credential owner of all its later steps.
    auto stored = s.admission.credential_owners.try_emplace(key, step.owner).first;
    // The stored owner counts, not the one this check reported. If a run's first step had no
    // owner, its later steps have none either.
    lease.credential_owner = stored->second;
    // Credential requests are served only for a step in flight, so one the check didn't report as
    // attempted gets none.
    lease.in_flight = step.attempted;
  }
  if (step.explicit_step) {
    if (!lease.credential_owner) return refused();
    {
      std::lock_guard lock(s.mutex);
      if (!validate_admission_lease(s.admission, lease, s.generation)) return refused();
      if (!bind_expected_managed_owner(s.admission, lease, *lease.credential_owner)) {
        return refused();
      }
    }
    // Asked before and after the credential load, because the load takes time and the sign-in may
    // change meanwhile.
    const auto verify_owner = [&]() -> Status {
      if (!lease.expected_managed_owner ||
          !nuvra_runtime::with_managed_admission(*lease.expected_managed_owner, nullptr)) {
        return fail(std::string(kAdmissionFailed));
      }
      return ok();
    };
    NUVRA_TRY(verify_owner());
    if (expired()) return refused();
    if (auto loaded = nuvra_runtime::managed_credential_loader().load(); !loaded) {
      // The one load error that keeps its own text, so callers can tell it from a refusal.
      if (loaded.error().text() == "cloud_device_refresh_pending") {
        return std::unexpected(loaded.error());
      }
      return refused();
    }
    if (expired()) return refused();
    NUVRA_TRY(verify_owner());
  }
  return lease;
}

Result<AdmissionLease> admit_prompt(bj::value& params, std::uint64_t timeout_ms_given,
                                    std::optional<std::uint64_t> timeout_ms) {
  (void)timeout_ms_given;
  auto refused = [] { return fail(std::string(kAdmissionFailed)); };
  const auto session = session_id_of(params);
  // This and the shape checks below come before the grant, so a malformed prompt doesn't supersede
  // the session's earlier lease.
  if (!session || session->size() > 512) return refused();
  if (!params.is_object()) return refused();
  bj::object& p = params.as_object();
  const bj::value* prompt = p.if_contains("prompt");
  if (!prompt || !prompt->is_array()) return refused();
  // `_meta` is used whenever it is present, even if malformed; `metadata` counts only in its
  // absence. The owner keys are written into the same block at the end.
  const char* block = p.contains("_meta") ? "_meta" : "metadata";
  const bj::value* meta = p.if_contains(block);
  if (!meta || !meta->is_object()) return refused();
  const bj::value* envelope = meta->as_object().if_contains("nuvraRunEnvelope");
  if (!envelope || !envelope->is_object()) return refused();
  const bj::value* run = envelope->as_object().if_contains("run");
  const bj::value* run_id =
      run && run->is_object() ? run->as_object().if_contains("runId") : nullptr;
  if (!run_id || !run_id->is_string() || run_id->as_string().size() > 512 ||
      trim(std::string_view(run_id->as_string())).empty()) {
    return refused();
  }
  const milliseconds t = acp_request_timeout("session/prompt", timeout_ms);
  // One deadline for the checks, the write and the answer, not a fresh one for each.
  const auto deadline = Clock::now() + t;
  State& s = state();
  AdmissionLease lease;
  bool direct = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.worker != "warm") return refused();
    // Supersedes an unwritten lease of the session at once, even if this prompt is refused further
    // on.
    lease = grant_admission_lease(s.admission, *session, std::string(run_id->as_string()),
                                  s.generation, deadline);
    direct = s.direct_environment_route;
  }
  const CloudModelStepChecker check = installed_step_check();
  if (!check) {
    // Without a step check nothing of the sequence reads a file or waits: it has no work for
    // the blocking pool and no way to outlast its timer, so it runs here.
    try {
      NUVRA_TRY_ASSIGN(lease,
                       run_admission_sequence(check, params, std::move(lease), direct, deadline));
    } catch (...) {
      return refused();
    }
  } else {
    // The sequence runs as work of the shared runtime under a timer of T: a step check, owner
    // check or credential load that blocks past the deadline refuses the prompt; its late result
    // is dropped. The runtime's stop, not a thread of its own, is what it ends before.
    auto promise = std::make_shared<std::promise<Result<AdmissionLease>>>();
    // The job's callback shares the promise, so a job that ends after this function has returned
    // can still set its value.
    std::future<Result<AdmissionLease>> admitted = promise->get_future();
    // Wrapped so that the sequence's own errors pass unchanged beside the job's failure.
    struct Admitted {
      Result<AdmissionLease> outcome;
    };
    // The params go to the job and come back, rather than as a copy of a prompt that may be
    // large: a job that outlives the deadline keeps them, and the caller then never reads them.
    auto checked = std::make_shared<bj::value>(std::move(params));
    (void)run_blocking(
        "nuvra_runtime_admission",
        [check, checked, lease = std::move(lease), direct, deadline]() mutable {
          try {
            return Admitted{
                run_admission_sequence(check, *checked, std::move(lease), direct, deadline)};
          } catch (...) {
            return Admitted{fail(std::string(kAdmissionFailed))};
          }
        },
        [promise](Result<Admitted> job) {
          // A job the runtime's stop dropped reads as the refusal it is.
          promise->set_value(job ? std::move(job->outcome)
                                 : Result<AdmissionLease>(fail(std::string(kAdmissionFailed))));
        });
    if (admitted.wait_until(deadline) != std::future_status::ready) return refused();
    // The job has read them for the last time before its answer was set.
    params = std::move(*checked);
    NUVRA_TRY_ASSIGN(lease, admitted.get());
  }
  // The checks may have ended right at the limit, and a prompt with no time left isn't sent on.
  if (Clock::now() >= deadline) return refused();
  bj::object& target = params.as_object()[block].as_object()["nuvraRunEnvelope"].as_object();
  if (lease.credential_owner) {
    target["_nuvraCredentialOwner"] = *lease.credential_owner;
  } else {
    // Written as null rather than left out, whereas the expected owner is simply left out when
    // there is none.
    target["_nuvraCredentialOwner"] = nullptr;
  }
  if (lease.expected_managed_owner)
    target["_nuvraExpectedManagedOwner"] = *lease.expected_managed_owner;
  return lease;
}

}  // namespace

// ---- public ----

std::optional<fs::path> first_existing_path_b(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    (void)fs::status(candidate, ec);
    // These overloads report through the error code instead of throwing, so a place that can't be
    // read is skipped like a missing one. The first hit wins, which makes the list's order the
    // order of preference.
    if (!ec && fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// An empty function uninstalls the check. A prompt already in admission goes on with the copy it
// took.
void install_cloud_model_step_check(CloudModelStepChecker check) {
  const bool installed = static_cast<bool>(check);
  std::lock_guard lock(route_plan_mutex());
  step_checker() = std::move(check);
  if (installed) note_hook_installed("cloud_model_step_check");
}

// Takes effect at the next launch that plans its routes; a running worker keeps the environment it
// was started with.
void install_model_route_plan_loader(ModelRoutePlanLoader loader) {
  if (loader) note_hook_installed("model_route_plan_loader");
  std::lock_guard lock(route_plan_mutex());
  route_plan_loader() = std::move(loader);
}

void set_worker_launch_override(std::optional<WorkerLaunchOverride> launch) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.launch_override = std::move(launch);
}

// Listed in order of preference: beside the executable, then the helper folder there, then the
// same folder under `resources`.
std::vector<fs::path> runtime_worker_candidates(const fs::path& exe_dir) {
  const std::string name = platform::host_executable_name("nuvra");
  return {exe_dir / name, exe_dir / "runtime-helpers" / "nuvra-cli" / "bin" / name,
          exe_dir / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / name};
}

const std::vector<std::string>& runtime_worker_args() {
  // Static, because the function hands out a reference.
  static const std::vector<std::string> args = {"runtime", "serve",  "--protocol", "acp",
                                                "--stdio", "--mode", "model"};
  return args;
}

// The id is fixed at 1, which `initialize_accepted` looks for in the answer. The capabilities
// offer file reads and writes but no terminal.
bj::value initialize_request() {
  bj::object fs_caps;
  fs_caps["readTextFile"] = true;
  fs_caps["writeTextFile"] = true;
  bj::object caps;
  caps["fs"] = std::move(fs_caps);
  caps["terminal"] = false;
  bj::object info;
  info["name"] = "nuvra-supervisor";
  info["title"] = "Nuvra Runtime Supervisor";
  info["version"] = "2.9.30";
  bj::object params;
  params["clientCapabilities"] = std::move(caps);
  params["clientInfo"] = std::move(info);
  params["protocolVersion"] = 1;
  bj::object request;
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = "initialize";
  request["params"] = std::move(params);
  return request;
}

// An answer without a `result` is refused, as is one with another id. The number 1 may be parsed
// as signed or unsigned, so both forms are accepted.
bool initialize_accepted(const bj::value& answer) {
  const bj::object* object = answer.if_object();
  if (!object || !object->contains("result")) return false;
  const bj::value* id = object->if_contains("id");
  if (!id) return false;
  return (id->is_uint64() && id->as_uint64() == 1) || (id->is_int64() && id->as_int64() == 1);
}

// A fixed list of what callers may send. Other methods, `initialize` among them, are turned away
// before anything is written to the worker.
Status check_acp_bridge_method(std::string_view method) {
  const std::string_view trimmed = trim(method);
  if (trimmed == "session/new" || trimmed == "session/load" || trimmed == "session/prompt" ||
      trimmed == "session/cancel") {
    return ok();
  }
  return fail("Nuvra Runtime Supervisor ACP bridge does not allow method: {}", trimmed);
}

// No value gives 30 s, and the result is held between 1 s and an upper bound that depends on the
// method. So 500 becomes 1000, and 600000 becomes 300000 for a prompt but 120000 for a load.
milliseconds acp_request_timeout(std::string_view method, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t upper = trim(method) == "session/prompt" ? 300000 : 120000;
  const std::uint64_t value = std::clamp<std::uint64_t>(timeout_ms.value_or(30000), 1000, upper);
  return milliseconds(static_cast<std::int64_t>(value));
}

// Trimmed, so an id with stray blanks around it still finds the same table entries; a blank one
// counts as missing.
std::optional<std::string> session_id_of(const bj::value& params) {
  if (!params.is_object()) return std::nullopt;
  return meta_text(params.as_object(), "sessionId", "session_id");
}

// Splits the text at white space, replaces pieces that start with "sk-" and joins all of them with
// single spaces, then replaces the two field names. So "key sk-abc rawPrompt" gives "key
// [redacted] [redacted-field]". Line breaks are lost on the way.
std::string redact_runtime_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > i) {
      const std::string_view piece = text.substr(i, end - i);
      if (!out.empty()) out += ' ';
      if (piece.size() >= 3 && piece.starts_with("sk-")) {
        out += "[redacted]";
      } else {
        out += piece;
      }
    }
    i = end;
  }
  for (std::string_view field : {"rawPrompt", "raw_prompt"}) {
    std::size_t at = 0;
    while ((at = out.find(field, at)) != std::string::npos) {
      out.replace(at, field.size(), "[redacted-field]");
      at += std::string_view("[redacted-field]").size();
    }
  }
  return out;
}

RuntimeStatusSnapshot runtime_status_snapshot() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The metrics are filled by position and share one type, so a changed order in the struct would
  // swap them without a compile error.
  return RuntimeStatusSnapshot{
      .worker = s.worker,
      .provider = s.provider,
      .restart_count = s.restart_count,
      .last_error = s.last_error,
      .last_restart_at = s.last_restart_at,
      .metrics = {s.warmup_ms, s.spawn_ms, s.initialize_ms, s.provider_projection_ms,
                  s.skill_manifest_ms, s.first_token_ms},
  };
}

// Returns without waiting for the worker, so the snapshot may still say "warming". Calling it
// again while a worker is warming or warm only replaces the app handle.
RuntimeStatusSnapshot warm_start(std::shared_ptr<invoke::AppHandle> app,
                                 std::optional<std::string> reason) {
  {
    std::lock_guard lock(app_slot().mutex);
    // Stored before the launch, so the new worker's first messages already find the handle.
    app_slot().app = std::move(app);
  }
  bool launch = false;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string_view given = reason ? trim(std::string_view(*reason)) : std::string_view();
    launch = !s.stopping && warm_requested(s, given.empty() ? "manual" : given);
  }
  if (launch) start_spawn_thread();
  return runtime_status_snapshot();
}

// Checks the method, clears owner keys the caller may have set, and gets a lease for a prompt
// before sending it. The clearing must come before admission, which writes its own values under
// the same names.
Result<bj::value> nuvra_runtime_acp_request(NuvraRuntimeAcpRequestInput input) {
  const std::string method(trim(input.method));
  NUVRA_TRY(check_acp_bridge_method(method));
  if (input.params) strip_envelope_owners(*input.params);
  std::optional<AdmissionLease> lease;
  if (method == "session/prompt") {
    if (!input.params) return fail(std::string(kAdmissionFailed));
    NUVRA_TRY_LET(auto admitted, admit_prompt(*input.params, 0, input.timeout_ms));
    lease = std::move(admitted);
  } else if (method == "session/cancel" && input.params) {
    if (auto session = session_id_of(*input.params)) {
      State& s = state();
      std::lock_guard lock(s.mutex);
      // Released before the cancel is sent: from here the run's credential requests and a prompt
      // of it still being written are refused, even if the cancel can't be delivered.
      release_session_admission(s.admission, *session, run_id_of(*input.params));
    }
  }
  try {
    return send_runtime_acp_request(std::move(input), std::move(lease));
  } catch (...) {
    return fail(std::string(kAdmissionFailed));
  }
}

// Passes the interface's answer to a request that the worker made. The id goes back exactly as
// given, since the worker matches on it.
Status respond_runtime_acp(const NuvraRuntimeAcpRespondInput& input) {
  const bj::value& id = input.id;
  const bool number = id.is_number();
  const bool text = id.is_string() && !trim(std::string_view(id.as_string())).empty();
  if (!number && !text) {
    return fail("Nuvra Runtime ACP response id must be a JSON-RPC number or string.");
  }
  // Ids with this prefix belong to credential requests, which the supervisor answers itself.
  if (text && id.as_string().size() >= kPrivateCredentialPrefix.size() &&
      std::string_view(id.as_string()).starts_with(kPrivateCredentialPrefix)) {
    return fail("Private runtime response IDs are not public ACP responses.");
  }
  if (!input.result && !input.error)
    return fail("Nuvra Runtime ACP response requires result or error.");
  bj::object answer;
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  // An error wins if both are given, since a JSON-RPC answer carries only one of them.
  if (input.error) {
    answer["error"] = *input.error;
  } else {
    answer["result"] = *input.result;
  }
  std::shared_ptr<StdinWriter> writer;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.worker != "warm") return fail("Nuvra Runtime worker is not warm yet: {}", s.worker);
    if (!s.writer) return fail("Nuvra Runtime warm worker stdin is not available.");
    writer = s.writer;
  }
  return write_worker_message(writer, answer, Clock::now() + std::chrono::seconds(30),
                              std::nullopt);
}

// Without an app handle, as before the first warm start, only the provider state is cleared. With
// one, the worker is replaced so that it starts on a new route plan.
void notify_provider_change(std::string_view reason) {
  const bool has_app = stored_app() != nullptr;
  bool launch = false;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.last_provider_change = std::string(reason);
    if (!has_app) {
      s.provider = "unknown";
      s.provider_projection_ms.reset();
    } else {
      launch = !s.stopping && refresh_after_provider_change(s, reason);
    }
  }
  if (launch) start_spawn_thread();
}

std::optional<std::string> last_provider_change() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.last_provider_change;
}

// Returns true only when a relaunch was set off. For the owner the worker already serves, just the
// provider state is updated.
bool notify_managed_catalog_projected(std::string_view owner_generation,
                                      std::uint64_t projection_ms) {
  const bool has_app = stored_app() != nullptr;
  bool launch = false;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    bool other_owner = false;
    if (s.catalog_owner) {
      other_owner = *s.catalog_owner != owner_generation;
    } else {
      // With no catalog recorded yet, the owner pins of earlier runs decide: a pin to another
      // owner means that the worker has served someone else.
      for (const auto& [run, owner] : s.admission.expected_owners) {
        other_owner = other_owner || owner != owner_generation;
      }
      for (const auto& [run, owner] : s.admission.credential_owners) {
        other_owner = other_owner || (owner && *owner != owner_generation);
      }
    }
    // Recorded on both paths, so the next call compares with this owner even if no relaunch was
    // possible now.
    s.catalog_owner = std::string(owner_generation);
    if (!other_owner) {
      s.provider = "projected";
      s.provider_projection_ms = projection_ms;
      log_phase(s, "provider_projected");
      return false;
    }
    if (has_app && !s.stopping) {
      launch = refresh_after_provider_change(s, kCloudOwnerChangedReason);
    } else {
      log_phase(s, kCloudOwnerChangedReason);
    }
  }
  if (launch) start_spawn_thread();
  return launch;
}

void record_skill_manifest_projected(std::uint64_t ms) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.skill_manifest_ms = ms;
  log_phase(s, "skill_manifest_projected");
}

namespace {

// Expects the lock held and `stopping` set, and returns with the lock held again. It is let go in
// each round, because launches and exit watchers need it to finish.
void end_workers(State& s, std::unique_lock<std::mutex>& lock) {
  s.alive = false;
  s.writer.reset();
  fail_pending_requests(s, "Nuvra Runtime worker exited before responding.");
  // Launches under way see `stopping` and end their worker themselves; the exit watchers reap
  // the warm ones once killed.
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up) {
    // A copy, as the map may change while the lock is free. A child registered meanwhile is caught
    // in a later round.
    auto children = s.children;
    const bool done = children.empty() && s.launches == 0;
    lock.unlock();
    if (done) {
      lock.lock();
      break;
    }
    for (auto& [pid, child] : children) (void)child->kill();
    std::this_thread::sleep_for(milliseconds(5));
    lock.lock();
  }
}

// After end_workers: every supervisor thread sees `stopping` or the end of its worker and is
// joined, then the ledger writes they posted get their time and the writer ends.
void end_supervisor_threads() {
  // Readers and waiters post batches, so they are joined before the last ticket is read; the other
  // way round a late batch could be missed.
  join_supervisor_threads();
  await_all_canonical();
  stop_canonical_writer();
}

}  // namespace

// Leaves `stopping` set, so later warm starts and provider changes launch nothing. The app handle
// is dropped last, because threads still ending may relay through it.
void shutdown_runtime_supervisor() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  end_workers(s, lock);
  lock.unlock();
  end_supervisor_threads();
  std::lock_guard app_lock(app_slot().mutex);
  app_slot().app.reset();
}

// Ends everything as a shutdown does, then sets the state back for the next test. The generation
// and the request id go on from where they were, so nothing left from an earlier test matches by
// chance, and the launch override is kept.
void reset_runtime_supervisor_for_testing() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  end_workers(s, lock);
  lock.unlock();
  end_supervisor_threads();
  reopen_supervisor_threads();
  lock.lock();
  const std::uint64_t generation = s.generation + 1;
  const std::uint64_t next_id = s.next_request_id;
  auto launch = std::move(s.launch_override);
  s.warmup_ms = s.spawn_ms = s.initialize_ms = s.provider_projection_ms = s.skill_manifest_ms =
      s.first_token_ms = std::nullopt;
  s.worker = "cold";
  s.provider = "unknown";
  s.last_error.reset();
  s.last_restart_at.reset();
  s.pid = 0;
  s.warm_requested_at.reset();
  s.generation = generation;
  s.restart_count = 0;
  s.refresh_pending = false;
  s.catalog_owner.reset();
  s.direct_environment_route = false;
  s.next_request_id = next_id;
  // Unlike a worker exit, this drops the owner pins too.
  s.admission = AdmissionTable{};
  s.first_token.clear();
  s.run_contexts.clear();
  s.launch_override = std::move(launch);
  s.stopping = false;
  lock.unlock();
  reopen_canonical_writer();
  std::lock_guard app_lock(app_slot().mutex);
  app_slot().app.reset();
}

// An answer takes its request out of both tables, so an entry left in either shows a request that
// was not cleaned up.
bool supervisor_tables_empty_for_testing() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.pending.empty() && s.admission.contexts.empty();
}

// Gives 0 while no worker is alive, even if an old pid is still recorded.
std::uint32_t current_worker_pid_for_testing() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.alive ? s.pid : 0;
}

}  // namespace nuvra::runtime::supervisor
