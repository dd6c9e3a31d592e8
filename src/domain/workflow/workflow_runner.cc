// The worker tick, its heartbeat and execution slots, and the background runner.
#include "domain/workflow/workflow_runner.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/agent_step_cycle.h"
#include "domain/workflow/canceled_run_cleanup.h"
#include "domain/workflow/execution_scope.h"
#include "domain/workflow/memory_admission.h"
#include "domain/workflow/recovery_handoff.h"
#include "domain/workflow/run_follow_ups.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/start_rate_window.h"
#include "domain/workflow/step_dispatcher.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/read_only_guard.h"
#include "utils/background_task.h"
#include "utils/installed_hooks.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;

// Claims workflow runs one at a time, admits each to an execution slot, dispatches its steps while
// a heartbeat renews the lease, and stores the result before the follow-ups run. Slots and
// provider start times live in one process-wide registry behind a mutex; the admission check takes
// the slot and a guard gives it back. The state version travels from the claim through every
// store, each one expecting what the one before left. The background runner repeats a tick and a
// recovery scan, and needs an installed engine for the tick.
constexpr std::string_view kLane = "workflow";
// Callers tell a full house from a real error by this text alone, so it has to stay at the very
// start of the refusal message.
constexpr std::string_view kBusyPrefix = "执行资源繁忙：";

// The cap is shared by every lane and provider: with four entries active, a fifth is refused
// whatever it asks for.
constexpr std::size_t kMaxConcurrentExecutions = 4;
constexpr std::string_view kWhenBusy = "fail_fast";

// Each row allows 6 starts in any 60,000 ms. A provider without a row has no start limit, only the
// shared cap.
constexpr ExecutionProviderLimit kProviderLimits[] = {
    {"openai", 6, 60'000}, {"anthropic", 6, 60'000}, {"google", 6, 60'000}};

// The match is exact, so "OpenAI" finds no row and counts as unlimited. The pointer leads into the
// static table and stays valid.
const ExecutionProviderLimit* provider_limit(std::string_view provider) {
  for (const ExecutionProviderLimit& limit : kProviderLimits) {
    if (limit.provider == provider) return &limit;
  }
  return nullptr;
}

// Both maps are read and changed only under the mutex. Active entries are keyed by trimmed
// execution id, and the transparent comparator lets a string_view be looked up without building a
// string.
struct ExecutionResourceRegistry {
  std::mutex mutex;
  std::map<std::string, ExecutionResourceActiveEntry, std::less<>> active;
  ProviderStartRegistry provider_windows;
};

ExecutionResourceRegistry& execution_registry() {
  static ExecutionResourceRegistry registry;
  return registry;
}

// Borrowed, not owned: whoever installs an engine keeps it alive for as long as a tick may use it.
// Null means no tick can run.
std::atomic<const WorkflowEngine*> g_engine{nullptr};

// Renews the run's lease every 20 s until stopped or until the lease is no longer ours.
class LeaseHeartbeat {
 public:
  LeaseHeartbeat(std::string run_id, std::string worker)
      : thread_([this, run_id = std::move(run_id), worker = std::move(worker)] {
          std::unique_lock lock(mutex_);
          for (;;) {
            // The predicate is tested before sleeping and after each wake-up, so an early stop is
            // not missed and a spurious wake-up renews nothing. The first renewal comes one full
            // period after the start, so the claim's own lease has to cover that gap.
            if (stop_cv_.wait_for(lock, kHeartbeatPeriod, [this] { return stopped_; })) return;
            // The renewal runs unlocked, so the destructor can set its flag meanwhile; its join
            // still waits for the renewal to return.
            lock.unlock();
            auto renewed = el::renew_execution_lease(
                run_id, worker,
                format_rfc3339(now() + std::chrono::seconds(el::kWorkerLeaseSeconds)));
            lock.lock();
            // An error and a refused renewal both end the loop. The destructor then simply joins a
            // thread that has already finished.
            if (!renewed || !*renewed) return;
          }
        }) {}
  ~LeaseHeartbeat() {
    {
      // Setting the flag under the mutex keeps the stop from falling between the thread's test of
      // it and its sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stop_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  // Declared last so that the mutex, the condition variable and the flag exist before the thread
  // starts using them.
  std::thread thread_;
};

// Gives the slot back on every way out of the scope. Build it only after a successful admission:
// after a refusal for a duplicate id it would release the slot of the execution already running.
class SlotGuard {
 public:
  explicit SlotGuard(std::string run_id) : run_id_(std::move(run_id)) {}
  ~SlotGuard() { release_execution_resource(run_id_); }

 private:
  std::string run_id_;
};

// An advanced run is counted by the tick; a capacity-queued one went back to the queue and ends
// the tick.
enum class Outcome { kAdvanced, kCapacityQueued };

// What follows every written state of a claimed run: a finished run's context is dropped, its
// summary remembered, its terminal event triaged, its Inbox tasks and event rules brought along.
void follow_up_written_run(const WorkflowRunContextServices& run_services,
                           const WorkflowRunDetail& detail) {
  const std::string& status = detail.run.status;
  // A run in reconcile_required is not in this list, so it keeps its context.
  if (status == "failed" || status == "success" || status == "canceled" || status == "cancelled") {
    forget_workflow_run_context(detail.run.id);
  }
  follow_up_written_workflow_run(run_services, detail);
}

// Takes one claimed run through cancel check, admission, scope resolution, dispatch and final
// store. If the claim carries version 7 and the first store returns 8, the dispatcher starts from
// 8 and the final store expects whatever version the dispatcher left, not 7.
Result<Outcome> process_claimed_run(const WorkflowEngine& engine,
                                    const el::ExecutionRunRecord& claimed,
                                    const std::string& worker) {
  NUVRA_TRY_LET(auto stored, load_workflow_run(claimed.id));
  if (!stored) return fail("workflow run 不存在: {}", claimed.id);
  // A cancel asked for while the run was held is honoured before anything that can fail: a run
  // whose slot or scope keeps failing would otherwise stay claimed for ever.
  NUVRA_TRY_LET(auto cancel_first, el::is_execution_cancel_requested(claimed.id));
  // A run awaiting reconciliation is not turned into a canceled one here, and a terminal run keeps
  // its ending.
  if (cancel_first && stored->detail.run.status != "reconcile_required" &&
      !is_terminal_workflow_run_status(stored->detail.run.status)) {
    WorkflowRunDetail detail = std::move(stored->detail);
    // The nodes go first: if canceling them fails, the error returns before the run is marked or
    // stored as canceled.
    NUVRA_TRY(cancel_dispatched_node_runs(engine.node_services, engine.runtime, worker, detail));
    mark_workflow_run_canceled(detail);
    NUVRA_TRY(update_leased_workflow_execution(detail, claimed.state_version, worker));
    follow_up_written_run(engine.runtime.run_context_services(), detail);
    return Outcome::kAdvanced;
  }
  // Despite its name this call also takes the slot. No provider is passed, so only the duplicate
  // check and the shared cap apply. A duplicate id is not a busy error and is returned as a
  // failure.
  if (auto slot = check_execution_resource_free(claimed.id, kLane); !slot) {
    if (!is_execution_resource_busy_error(slot.error().text())) return fail(slot.error());
    NUVRA_TRY(queue_run_for_execution_slot(claimed, worker));
    return Outcome::kCapacityQueued;
  }
  SlotGuard slot(claimed.id);
  WorkflowRunDetail detail = std::move(stored->detail);
  // An earlier pass may have left an end time or an error on the run, so both are cleared as it
  // becomes running again.
  detail.run.status = "running";
  detail.run.public_status = parse_workflow_run_status("running");
  detail.run.finished_at.reset();
  detail.run.error.reset();
  const WorkflowRunContextServices& run_services = engine.runtime.run_context_services();
  // A project or role archived or deleted under the run never resolves again; it counts as
  // absent, as a requested one that is not found does, rather than sending the run back to the
  // claim after every lease. Each node then meets its own checks (an agent step refuses a project
  // that is gone).
  if (auto scopes = resolve_workflow_run_scopes(run_services, detail); !scopes) {
    const WorkflowRunScopeIds ids = workflow_run_scope_ids(detail.run);
    auto present = present_workflow_scope(ids.project_id, ids.role_id);
    // If both ids are still present, the resolve failed for some other reason and that error
    // stands. If the project is gone but the role remains, the pairs differ and the second resolve
    // uses only what is left.
    if (!present || (present->project_id == ids.project_id && present->role_id == ids.role_id)) {
      return fail(scopes.error());
    }
    NUVRA_TRY(
        resolve_workflow_run_scopes(run_services, detail, {present->project_id, present->role_id}));
  }
  // The context may hold another JSON kind, and get_object requires an object. Erasing an absent
  // key does nothing.
  if (detail.run.context.is_object()) detail.run.context.get_object().erase("nextEligibleAt");
  ExecutionLedgerContext ledger{worker, 0, {}};
  bool dispatch_failed = false;
  // Storing "running" comes before the dispatch, so a refused store starts no step. It also fills
  // the saved image, which lets later stores write only the changes.
  NUVRA_TRY_ASSIGN(ledger.state_version, update_leased_workflow_execution(
                                             detail, claimed.state_version, worker, &ledger.saved));
  const WorkflowMemoryAdmission admission = resolve_workflow_memory_admission(
      run_services, detail.run.id, execution_scope_project_id(detail.run));
  {
    // The heartbeat lives for this block only. Its destructor joins the thread at the closing
    // brace, so no renewal runs beside the final store.
    LeaseHeartbeat heartbeat(claimed.id, worker);
    if (auto dispatched = dispatch_workflow_step(detail, ledger, engine.node_services,
                                                 engine.runtime, &admission);
        !dispatched) {
      // A dispatch error does not leave the function. The run becomes reconcile_required, shown as
      // paused, and goes on to the final store; if that succeeds, the tick counts it as advanced.
      dispatch_failed = true;
      detail.run.status = "reconcile_required";
      detail.run.public_status = "paused";
      detail.run.error =
          fmt::format("execution ledger write interrupted: {}", dispatched.error().text());
      detail.run.finished_at.reset();
      // The stored state version may have moved past ours before the write failed.
      if (auto latest = load_workflow_run(claimed.id); latest && *latest) {
        ledger.state_version = (*latest)->state_version;
      }
    }
  }
  // A run the dispatcher already closed (a failed node stores the run as failed) is sealed;
  // writing it again would only report the seal as a failed tick. Its follow-ups still run. Its
  // last store says so; after a failed write only the stored run can tell.
  if (!dispatch_failed) {
    // The image counts only if it belongs to this run and to the latest version. With an image at
    // version 9 and the ledger at 10, the seal proves nothing and the final store goes ahead.
    if (ledger.saved.sealed && ledger.saved.run_id == claimed.id &&
        ledger.saved.state_version == ledger.state_version) {
      follow_up_written_run(run_services, detail);
      return Outcome::kAdvanced;
    }
  } else if (auto latest = load_workflow_run(claimed.id);
             latest && *latest && el::is_terminal((*latest)->state)) {
    // The follow-ups get the stored detail, since the local copy was just changed to
    // reconcile_required and no longer shows how the run ended.
    follow_up_written_run(run_services, (*latest)->detail);
    return Outcome::kAdvanced;
  }
  // The dispatcher settles a run whose nodes all ended in memory only; a cancel asked for while
  // they ran still wins over that ending.
  NUVRA_TRY_LET(auto cancel, el::is_execution_cancel_requested(claimed.id));
  // After an interrupted write the reconcile state is kept even if a cancel was asked for.
  if (cancel && detail.run.status != "reconcile_required") {
    NUVRA_TRY(cancel_dispatched_node_runs(engine.node_services, engine.runtime, worker, detail));
    mark_workflow_run_canceled(detail);
  }
  // The follow-ups come after this store, so a refused write triggers none of them.
  NUVRA_TRY(update_leased_workflow_execution(detail, ledger.state_version, worker, &ledger.saved));
  follow_up_written_run(run_services, detail);
  return Outcome::kAdvanced;
}

// An absent limit becomes the default, 0 becomes 1, and anything above the maximum is cut to it.
std::uint32_t clamp_limit(std::optional<std::uint32_t> limit) {
  std::uint32_t n = limit.value_or(kDefaultTickLimit);
  return std::clamp<std::uint32_t>(n, 1, kMaxTickLimit);
}

}  // namespace

// Each run is processed to its end before the next is claimed. A run that fails is noted in the
// report and the loop goes on, but a failing claim ends the tick with an error and no report.
Result<WorkflowWorkerTickReport> run_workflow_worker_tick(const WorkflowEngine& engine,
                                                          std::optional<std::uint32_t> limit) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.worker_tick"));
  WorkflowWorkerTickReport report;
  const std::uint32_t n = clamp_limit(limit);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A quit waits for this pass: no further run is taken once it has begun.
    if (runtime::Runtime::shared().stopping()) break;
    el::ExecutionClaimRequest identity = el::worker_lease_identity();
    NUVRA_TRY_LET(auto claimed,
                  el::claim_next_execution_run(identity, now_rfc3339(),
                                               el::ExecutionRunKind::kWorkflow, std::nullopt));
    if (!claimed) break;
    auto outcome = process_claimed_run(engine, *claimed, identity.worker_instance_id);
    if (!outcome) {
      report.errors.push_back(fmt::format("{}: {}", claimed->id, outcome.error().text()));
      continue;
    }
    // The run is queued again, so another turn could claim the same one while the slots are still
    // full.
    if (*outcome == Outcome::kCapacityQueued) break;
    report.run_ids.push_back(claimed->id);
  }
  report.completed_count = static_cast<std::uint32_t>(report.run_ids.size());
  // A run sent back for capacity is in neither list. Three advanced, one failed and one requeued
  // give 3 completed and 4 claimed.
  report.claimed_count = report.completed_count + static_cast<std::uint32_t>(report.errors.size());
  return report;
}

// Works on the one run named by its id, with no filter on kind. False means that it could not be
// claimed or that it went back to the queue for a slot; a processing error is returned, not
// collected.
Result<bool> run_workflow_worker_tick_inline(const WorkflowEngine& engine,
                                             std::string_view run_id) {
  // It needs a name to last for the whole call; an unnamed temporary would be gone before the
  // claim.
  const InlineWorkerPass inline_pass;
  el::ExecutionClaimRequest identity = el::worker_lease_identity();
  NUVRA_TRY_LET(auto claimed,
                el::claim_next_execution_run(identity, now_rfc3339(), std::nullopt, run_id));
  if (!claimed) return false;
  NUVRA_TRY_LET(auto outcome, process_claimed_run(engine, *claimed, identity.worker_instance_id));
  return outcome == Outcome::kAdvanced;
}

// Checks and takes a slot under one lock, so two callers cannot both get the last one. A
// successful call must be paired with a release under the same id.
Status check_execution_resource_free(std::string_view execution_id, std::string_view lane,
                                     std::optional<std::string_view> provider) {
  const std::string_view id = trim(execution_id);
  const std::string_view trimmed_lane = trim(lane);
  const std::string_view trimmed_provider = provider ? trim(*provider) : std::string_view();
  if (id.empty()) return fail("execution resource execution_id 不能为空");
  if (trimmed_lane.empty()) return fail("execution resource lane 不能为空");
  const Timestamp at = now();
  const std::int64_t now_ms = start_rate_clock_millis();
  ExecutionResourceRegistry& registry = execution_registry();
  std::lock_guard lock(registry.mutex);
  // This comes before the cap, so a repeated id gets the plain error even when all slots are
  // taken, and callers do not queue it as busy.
  if (registry.active.contains(id)) {
    return fail("execution resource 已存在活动 execution: {}", id);
  }
  if (registry.active.size() >= kMaxConcurrentExecutions) {
    return fail("{}当前执行数已达到统一上限（{}/{}），本次请求按统一规则直接拒绝，请稍后重试",
                kBusyPrefix, registry.active.size(), kMaxConcurrentExecutions);
  }
  // The start window is tested last, so a request refused for a duplicate id or a full cap uses up
  // no start. An empty provider matches no row and skips it.
  if (const ExecutionProviderLimit* limit = provider_limit(trimmed_provider)) {
    auto window = registry.provider_windows.find(trimmed_provider);
    if (window == registry.provider_windows.end()) {
      window = registry.provider_windows
                   .emplace(std::string(trimmed_provider), std::deque<std::int64_t>{})
                   .first;
    }
    std::deque<std::int64_t>& starts = window->second;
    if (prune_start_window(starts, now_ms, static_cast<std::int64_t>(limit->window_ms)) >=
        limit->max_starts) {
      // The oldest start frees the next place. With the front at 10,000, a window of 60,000 and
      // the clock at 55,000, the wait is 15,000 ms; it is never given as less than 1.
      const std::int64_t wait = std::max<std::int64_t>(
          1, starts.front() + static_cast<std::int64_t>(limit->window_ms) - now_ms);
      return fail(start_rate_refusal_message(trimmed_provider, static_cast<std::uint64_t>(wait)));
    }
    // Appending keeps the oldest start at the front. The window counts starts, not running
    // executions, so a release does not take this one back.
    starts.push_back(now_ms);
  }
  ExecutionResourceActiveEntry entry;
  entry.execution_id = std::string(id);
  entry.lane = std::string(trimmed_lane);
  if (!trimmed_provider.empty()) entry.provider = std::string(trimmed_provider);
  entry.started_at = format_rfc3339(at);
  // The map's pair builds its key first, so the id is copied before the entry is moved from.
  registry.active.emplace(entry.execution_id, std::move(entry));
  return ok();
}

// An unknown id is ignored, so releasing twice does no harm as long as the id was not admitted
// again in between.
void release_execution_resource(std::string_view execution_id) {
  ExecutionResourceRegistry& registry = execution_registry();
  std::lock_guard lock(registry.mutex);
  // The admission holds the trimmed id.
  if (auto it = registry.active.find(trim(execution_id)); it != registry.active.end()) {
    registry.active.erase(it);
  }
}

// Leading blanks are tolerated, but a busy error that was given another prefix on its way up is no
// longer recognized.
bool is_execution_resource_busy_error(std::string_view text) {
  return trim_start(text).starts_with(kBusyPrefix);
}

std::span<const ExecutionProviderLimit> execution_provider_limits() { return kProviderLimits; }

// Rows follow the table's order, and a provider with no recorded start still gets one. Counts are
// taken as they stand, so the caller prunes the windows first and holds the lock if they are
// shared.
std::vector<ExecutionResourceProviderRow> build_provider_rows(
    std::span<const ExecutionProviderLimit> table, const ProviderStartRegistry& starts) {
  std::vector<ExecutionResourceProviderRow> rows;
  for (const ExecutionProviderLimit& limit : table) {
    ExecutionResourceProviderRow row;
    row.provider = std::string(limit.provider);
    row.max_starts = limit.max_starts;
    row.window_ms = limit.window_ms;
    if (auto found = starts.find(limit.provider); found != starts.end()) {
      row.recent_start_count = found->second.size();
    }
    row.when_busy = std::string(kWhenBusy);
    rows.push_back(std::move(row));
  }
  return rows;
}

ExecutionResourceSnapshot build_execution_resource_snapshot() {
  const std::int64_t now_ms = start_rate_clock_millis();
  ExecutionResourceRegistry& registry = execution_registry();
  std::lock_guard lock(registry.mutex);
  ExecutionResourceSnapshot snapshot;
  snapshot.global.max_concurrent_executions = kMaxConcurrentExecutions;
  snapshot.global.active_execution_count = registry.active.size();
  snapshot.global.when_busy = std::string(kWhenBusy);
  // Starts are otherwise pruned only at an admission for that provider, so a quiet one would still
  // show expired starts here. The snapshot therefore changes the registry, under the same lock
  // that covers its copies.
  for (auto& [provider, starts] : registry.provider_windows) {
    if (const ExecutionProviderLimit* limit = provider_limit(provider)) {
      prune_start_window(starts, now_ms, static_cast<std::int64_t>(limit->window_ms));
    }
  }
  snapshot.providers = build_provider_rows(kProviderLimits, registry.provider_windows);
  for (const auto& [id, entry] : registry.active) snapshot.active.push_back(entry);
  return snapshot;
}

// Uses the version from the claim, so it fits only while nothing has been stored for the run since
// then.
Status queue_run_for_execution_slot(const el::ExecutionRunRecord& claimed,
                                    const std::string& worker_instance_id) {
  el::ExecutionTransitionRequest request;
  request.run_id = claimed.id;
  request.expected_state_version = claimed.state_version;
  request.worker_instance_id = worker_instance_id;
  request.target_state = el::ExecutionRunState::kQueued;
  request.event_type = "run.capacity_queued";
  request.event_summary = "Workflow is queued until an execution slot is available";
  request.event_payload =
      boost::json::object{{"reasonCode", "execution_capacity_full"}, {"lane", kLane}};
  NUVRA_TRY(el::transition_execution_run(request));
  return ok();
}

// Null uninstalls the engine and records no hook. A tick already running keeps the pointer it
// loaded.
void install_workflow_engine(const WorkflowEngine* engine) {
  if (engine) note_hook_installed("workflow_engine");
  g_engine.store(engine);
}

const WorkflowEngine* installed_workflow_engine() { return g_engine.load(); }

void run_workflow_runner_round() {
  static std::once_flag unwired_logged;
  if (const WorkflowEngine* engine = g_engine.load()) {
    if (auto tick = run_workflow_worker_tick(*engine, kDefaultTickLimit); !tick) {
      log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
               "[Workflow] async worker tick skipped: {}", tick.error().text());
    }
  } else {
    // The flag is static, so the missing engine is logged once per process instead of in every
    // round.
    std::call_once(unwired_logged, [] {
      log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
               "[Workflow] no capability dispatch is wired in this process; workflow runs "
               "stay queued");
    });
  }
  // The scan runs whether the tick succeeded, failed or had no engine to run with.
  if (auto scan = scan_execution_recovery_with_inbox(); !scan) {
    log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
             "[Workflow] execution recovery handoff failed: {}", scan.error().text());
  }
}

Status start_workflow_runner() {
  // The first round, 2 s after start, opens with a recovery scan of its own before the tick.
  auto first = std::make_shared<std::atomic<bool>>(true);
  BackgroundTask task{"workflow-runner", kRunnerPause, [first] {
                        // The exchange returns true once only. The flag is shared, so copies of
                        // the callable agree on whether the first round has passed.
                        if (first->exchange(false)) {
                          if (auto scan = scan_execution_recovery_with_inbox(); !scan) {
                            log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
                                     "[Workflow] execution recovery scan failed: {}",
                                     scan.error().text());
                          }
                        }
                        run_workflow_runner_round();
                        // Rounds log their own failures, so the task itself reports success each
                        // time.
                        return ok();
                      }};
  task.first_delay = kRunnerFirstDelay;
  start_background_task_once(runtime::Runtime::shared(), std::move(task));
  return ok();
}

}  // namespace nuvra::domain::workflow
