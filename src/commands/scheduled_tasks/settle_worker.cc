/*
 * Runs the Work Pack settlement as a chain of delayed turns: start_settle_worker_once arms the
 * first, each turn calls SettlementWorker::step on the blocking pool, and the wait it returns arms
 * the next. A step either acts as the owner, settling due runs from a cursor it keeps, or asks for
 * the lock and, while another process holds it, settles this process's own runs. The worker's
 * fields have no mutex; turns cannot overlap because the next one is scheduled from the completion
 * of the one before.
 */
#include "commands/scheduled_tasks/settle_worker.h"

#include <atomic>
#include <exception>

#include <fmt/core.h>

#include "commands/scheduled_tasks/background_workers.h"
#include "commands/scheduled_tasks/work_pack_settle_command.h"
#include "domain/scheduled_tasks/work_pack_settlement.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/blocking.h"
#include "utils/runtime.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;
constexpr std::size_t kPageLimit = 50;
constexpr std::string_view kGuard = "opc.work_pack.instance.settle_due_runs";

// Rethrows to get at the message, because the catch (...) that calls this has lost the exception's
// type; anything not derived from std::exception gets a fixed text.
std::string cause(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A data directory without the Work Pack runs table has nothing to settle.
Result<std::size_t> settle_with(
    const std::function<Result<st::WorkPackSettlementResult>()>& settle) {
  // The guard comes before the table check, so a read-only data directory is refused even when it
  // has no runs table.
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(bool present, work_pack_runs_table_present());
  if (!present) return std::size_t{0};
  NUVRA_TRY_LET(st::WorkPackSettlementResult result, settle());
  // Counts the failures and not the settled runs: 3 settled and 2 failed gives 2, the number the
  // log lines report as needing another check.
  return result.failures.size();
}

}  // namespace

// Once owner_ is set no turn clears it, so the lock is held until the worker is destroyed and
// later turns skip the attempt altogether.
std::chrono::seconds SettlementWorker::step(Clock::time_point now) {
  if (owner_) return settle_due();
  // A placeholder, since the result must exist outside the try block; it is not read, because the
  // catch below returns.
  Result<std::optional<storage::FileLock>> attempt = fail("");
  try {
    attempt = operations_.acquire_ownership();
  } catch (...) {
    operations_.log(log::Level::kWarn,
                    "[WorkPack] background settlement ownership check interrupted: " +
                        cause(std::current_exception()));
    return kInterval;
  }
  if (!attempt) {
    operations_.log(log::Level::kWarn, "[WorkPack] cannot acquire background settlement ownership: " +
                                           attempt.error().text());
    return kInterval;
  }
  // Two layers: the Result says whether the attempt worked, the optional inside whether the lock
  // was obtained. Empty means another holder, which is normal and is not logged.
  if (!*attempt) return settle_own(now);
  owner_ = std::make_shared<storage::FileLock>(std::move(**attempt));
  continuation_.reset();
  operations_.log(log::Level::kInfo, "[WorkPack] acquired background settlement ownership");
  return settle_due();
}

std::chrono::seconds SettlementWorker::settle_own(Clock::time_point now) {
  // With a settlement at 0 s, turns at 3 s and 29 s just wait again, and the turn at 30 s settles
  // because 30 < 30 is false.
  if (last_own_settlement_ && now - *last_own_settlement_ < kInterval) return kShortWait;
  // Stamped before the settlement runs, so one that fails or throws also waits out the full
  // interval instead of being repeated on the next short turn.
  last_own_settlement_ = now;
  Result<std::size_t> report = fail("");
  try {
    report = operations_.settle_own();
  } catch (...) {
    report = fail("");
  }
  if (!report) {
    operations_.log(log::Level::kWarn, "[WorkPack] settling this process's runs unavailable; retrying");
  } else if (*report > 0) {
    operations_.log(log::Level::kWarn, fmt::format("[WorkPack] settling this process's runs: {} "
                                                   "need another check",
                                                   *report));
  }
  return kShortWait;
}

std::chrono::seconds SettlementWorker::settle_due() {
  try {
    Result<std::size_t> report = operations_.settle_due(continuation_, owner_);
    if (!report) {
      operations_.log(log::Level::kWarn,
                      "[WorkPack] background settlement unavailable; retrying next tick");
    } else if (*report > 0) {
      operations_.log(log::Level::kWarn,
                      fmt::format("[WorkPack] background settlement: {} runs need another check",
                                  *report));
    }
  } catch (...) {
    operations_.log(log::Level::kWarn,
                    "[WorkPack] background settlement worker interrupted; retrying next tick");
    // After a throw the cursor's progress is unknown, so the next pass begins at the start. A
    // returned error leaves the cursor as the operation left it.
    continuation_.reset();
  }
  return kInterval;
}

SettleWorkerOperations work_pack_settle_worker_operations() {
  SettleWorkerOperations ops;
  ops.acquire_ownership = [] {
    return st::acquire_settlement_ownership(storage_plane::app_db_path());
  };
  ops.settle_own = [] {
    return settle_with([] { return st::settle_own_work_pack_runs(kPageLimit); });
  };
  ops.settle_due = [](std::optional<std::string>& continuation,
                      const std::shared_ptr<storage::FileLock>&) {
    return settle_with(
        [&] { return st::settle_work_pack_runs_locked(kPageLimit, &continuation); });
  };
  ops.log = [](log::Level level, std::string line) {
    log::log(level, kSettleWorkerLog, "{}", line);
  };
  return ops;
}

namespace {

// Each turn on the blocking pool, the wait on the runtime's timer; the loop ends only with the
// runtime.
void schedule_turn(runtime::Runtime& runtime, std::shared_ptr<SettlementWorker> worker,
                   std::chrono::seconds wait) {
  // The shared_ptr copies in these lambdas keep the worker, and with it a held lock, alive between
  // turns.
  runtime.run_after(wait, [&runtime, worker] {
    run_blocking(
        runtime, "work_pack.settlement",
        [worker] { return worker->step(SettlementWorker::Clock::now()); },
        [&runtime, worker](Result<std::chrono::seconds> next) {
          // A failed turn ends the chain if the runtime has stopped; while it still runs, the
          // failure costs one ordinary interval.
          if (!next && !runtime.running()) return;
          schedule_turn(runtime, worker, next ? *next : SettlementWorker::kInterval);
        });
  });
}

}  // namespace

void start_settle_worker_once() {
  static std::atomic<bool> started{false};
  // exchange sets the flag and reads the old value in one step, so two simultaneous callers cannot
  // both start a chain.
  if (started.exchange(true)) return;
  schedule_turn(runtime::Runtime::shared(),
                std::make_shared<SettlementWorker>(work_pack_settle_worker_operations()),
                SettlementWorker::kInitialDelay);
}

}  // namespace nuvra::commands::scheduled_tasks
