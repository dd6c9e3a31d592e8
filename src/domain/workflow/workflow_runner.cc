// The worker tick, its heartbeat and execution slots, and the background runner.
#include "domain/workflow/workflow_runner.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/agent_step_cycle.h"
#include "domain/workflow/canceled_run_cleanup.h"
#include "domain/workflow/memory_admission.h"
#include "domain/workflow/run_follow_ups.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/step_dispatcher.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/read_only_guard.h"
#include "utils/background_task.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;

constexpr std::string_view kLane = "workflow";
constexpr std::string_view kBusyPrefix = "执行资源繁忙：";

std::mutex g_slot_mutex;
std::set<std::string, std::less<>> g_busy_runs;

std::atomic<const WorkflowEngine*> g_engine{nullptr};

// Renews the run's lease every 20 s until stopped or until the lease is no longer ours.
class LeaseHeartbeat {
 public:
  LeaseHeartbeat(std::string run_id, std::string worker)
      : thread_([this, run_id = std::move(run_id), worker = std::move(worker)] {
          std::unique_lock lock(mutex_);
          for (;;) {
            if (stop_cv_.wait_for(lock, kHeartbeatPeriod, [this] { return stopped_; })) return;
            lock.unlock();
            auto renewed = el::renew_execution_lease(
                run_id, worker,
                format_rfc3339(now() + std::chrono::seconds(el::kWorkerLeaseSeconds)));
            lock.lock();
            if (!renewed || !*renewed) return;
          }
        }) {}
  ~LeaseHeartbeat() {
    {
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
  std::thread thread_;
};

class SlotGuard {
 public:
  explicit SlotGuard(std::string run_id) : run_id_(std::move(run_id)) {}
  ~SlotGuard() { release_execution_resource(run_id_); }

 private:
  std::string run_id_;
};

enum class Outcome { kAdvanced, kCapacityQueued };

// Review tasks of paused runs go to the Inbox; until its store exists the hand-off fails.
Result<bool> inbox_handoff(const el::ExecutionRunRecord&) {
  return fail("inbox_store_unavailable: no Inbox store in this build");
}

Result<Outcome> process_claimed_run(const WorkflowEngine& engine,
                                    const el::ExecutionRunRecord& claimed,
                                    const std::string& worker) {
  NUVRA_TRY_LET(auto stored, load_workflow_run(claimed.id));
  if (!stored) return fail("workflow run 不存在: {}", claimed.id);
  if (auto slot = check_execution_resource_free(claimed.id, kLane); !slot) {
    if (!is_execution_resource_busy_error(slot.error().text())) return fail(slot.error());
    NUVRA_TRY(queue_run_for_execution_slot(claimed, worker));
    return Outcome::kCapacityQueued;
  }
  SlotGuard slot(claimed.id);
  WorkflowRunDetail detail = std::move(stored->detail);
  detail.run.status = "running";
  detail.run.public_status = parse_workflow_run_status("running");
  detail.run.finished_at.reset();
  detail.run.error.reset();
  const WorkflowRunContextServices& run_services = engine.runtime.run_context_services();
  NUVRA_TRY(resolve_workflow_run_scopes(run_services, detail));
  if (detail.run.context.is_object()) detail.run.context.get_object().erase("nextEligibleAt");
  ExecutionLedgerContext ledger{worker, 0, {}};
  NUVRA_TRY_ASSIGN(ledger.state_version, update_leased_workflow_execution(
                                             detail, claimed.state_version, worker, &ledger.saved));
  const WorkflowMemoryAdmission admission = resolve_workflow_memory_admission(
      run_services, detail.run.id, execution_scope_project_id(detail.run));
  {
    LeaseHeartbeat heartbeat(claimed.id, worker);
    if (auto dispatched = dispatch_workflow_step(detail, ledger, engine.node_services,
                                                 engine.runtime, &admission);
        !dispatched) {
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
  // writing it again would only report the seal as a failed tick.
  if (auto latest = load_workflow_run(claimed.id);
      latest && *latest && el::is_terminal((*latest)->state)) {
    return Outcome::kAdvanced;
  }
  NUVRA_TRY_LET(auto cancel, el::is_execution_cancel_requested(claimed.id));
  if (cancel && detail.run.status != "reconcile_required" &&
      !is_terminal_workflow_run_status(detail.run.status)) {
    NUVRA_TRY(cancel_dispatched_node_runs(engine.node_services, engine.runtime, worker, detail));
    mark_workflow_run_canceled(detail);
  }
  NUVRA_TRY(update_leased_workflow_execution(detail, ledger.state_version, worker, &ledger.saved));
  const std::string& status = detail.run.status;
  if (status == "failed" || status == "success" || status == "canceled" || status == "cancelled") {
    forget_workflow_run_context(detail.run.id);
  }
  persist_workflow_run_summary_memory(run_services, detail);
  triage_workflow_terminal_event(run_services, detail);
  run_services.sync_workflow_inbox_task(detail);
  run_services.apply_workflow_default_event_rules(detail.run.id);
  return Outcome::kAdvanced;
}

std::uint32_t clamp_limit(std::optional<std::uint32_t> limit) {
  std::uint32_t n = limit.value_or(kDefaultTickLimit);
  return std::clamp<std::uint32_t>(n, 1, kMaxTickLimit);
}

}  // namespace

Result<WorkflowWorkerTickReport> run_workflow_worker_tick(const WorkflowEngine& engine,
                                                          std::optional<std::uint32_t> limit) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.run.worker_tick"));
  WorkflowWorkerTickReport report;
  const std::uint32_t n = clamp_limit(limit);
  for (std::uint32_t i = 0; i < n; ++i) {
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
    if (*outcome == Outcome::kCapacityQueued) break;
    report.run_ids.push_back(claimed->id);
  }
  report.completed_count = static_cast<std::uint32_t>(report.run_ids.size());
  report.claimed_count = report.completed_count + static_cast<std::uint32_t>(report.errors.size());
  return report;
}

Result<bool> run_workflow_worker_tick_inline(const WorkflowEngine& engine,
                                             std::string_view run_id) {
  const InlineWorkerPass inline_pass;
  el::ExecutionClaimRequest identity = el::worker_lease_identity();
  NUVRA_TRY_LET(auto claimed,
                el::claim_next_execution_run(identity, now_rfc3339(), std::nullopt, run_id));
  if (!claimed) return false;
  NUVRA_TRY_LET(auto outcome, process_claimed_run(engine, *claimed, identity.worker_instance_id));
  return outcome == Outcome::kAdvanced;
}

Status check_execution_resource_free(std::string_view run_id, std::string_view lane) {
  std::lock_guard lock(g_slot_mutex);
  if (!g_busy_runs.emplace(run_id).second) {
    return fail("{}{} run {} already holds an execution slot", kBusyPrefix, lane, run_id);
  }
  return ok();
}

void release_execution_resource(std::string_view run_id) {
  std::lock_guard lock(g_slot_mutex);
  if (auto it = g_busy_runs.find(run_id); it != g_busy_runs.end()) g_busy_runs.erase(it);
}

bool is_execution_resource_busy_error(std::string_view text) {
  return text.starts_with(kBusyPrefix);
}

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

void install_workflow_engine(const WorkflowEngine* engine) { g_engine.store(engine); }

const WorkflowEngine* installed_workflow_engine() { return g_engine.load(); }

void run_workflow_runner_round() {
  static std::once_flag unwired_logged;
  if (const WorkflowEngine* engine = g_engine.load()) {
    if (auto tick = run_workflow_worker_tick(*engine, kDefaultTickLimit); !tick) {
      log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
               "[Workflow] async worker tick skipped: {}", tick.error().text());
    }
  } else {
    std::call_once(unwired_logged, [] {
      log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
               "[Workflow] no capability dispatch is wired in this process; workflow runs "
               "stay queued");
    });
  }
  // Review tasks of paused runs go to the Inbox; until its store exists the hand-off fails,
  // and that is said once per process rather than on every round.
  static std::once_flag inbox_missing_logged;
  auto scan = el::scan_execution_recovery(inbox_handoff);
  if (!scan) {
    auto warn = [&] {
      log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
               "[Workflow] execution recovery handoff failed: {}", scan.error().text());
    };
    if (scan.error().text().find("inbox_store_unavailable") != std::string::npos) {
      std::call_once(inbox_missing_logged, warn);
    } else {
      warn();
    }
  }
}

Status start_workflow_runner() {
  // The first round, 2 s after start, opens with a recovery scan of its own before the tick.
  auto first = std::make_shared<std::atomic<bool>>(true);
  BackgroundTask task{"workflow-runner", kRunnerPause, [first] {
                        if (first->exchange(false)) {
                          if (auto scan = el::scan_execution_recovery(inbox_handoff); !scan) {
                            log::log(log::Level::kWarn, "nuvra::commands::workflow::runner",
                                     "[Workflow] execution recovery scan failed: {}",
                                     scan.error().text());
                          }
                        }
                        run_workflow_runner_round();
                        return ok();
                      }};
  task.first_delay = kRunnerFirstDelay;
  start_background_task_once(runtime::Runtime::shared(), std::move(task));
  return ok();
}

}  // namespace nuvra::domain::workflow
