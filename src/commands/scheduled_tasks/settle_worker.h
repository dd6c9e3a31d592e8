// The Work Pack settlement worker, one per process: the process holding the ownership lock
// beside app.db settles every due run, 50 at a time from where it stopped, every 30 s; every
// other process asks for the lock again about every 3 s and meanwhile settles the runs it
// leases itself, at most once every 30 s. No failure ends the worker.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/file_lock.h"
#include "utils/error.h"
#include "utils/logging.h"

namespace nuvra::commands::scheduled_tasks {

inline constexpr std::string_view kSettleWorkerLog =
    "nuvra::commands::opc_templates::settle_worker";

// What the worker calls. An operation that throws stands for a blocking task that failed.
struct SettleWorkerOperations {
  // The held lock, nothing when another process holds it, or an error text.
  std::function<Result<std::optional<storage::FileLock>>()> acquire_ownership;
  // Each answers how many runs need another check.
  std::function<Result<std::size_t>()> settle_own;
  std::function<Result<std::size_t>(std::optional<std::string>& continuation,
                                    const std::shared_ptr<storage::FileLock>& owner)>
      settle_due;
  std::function<void(log::Level, std::string)> log;
};

class SettlementWorker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInitialDelay{3};
  static constexpr std::chrono::seconds kInterval{30};
  static constexpr std::chrono::seconds kShortWait = std::min(kInterval, kInitialDelay);

  explicit SettlementWorker(SettleWorkerOperations operations)
      : operations_(std::move(operations)) {}

  // One turn of the loop at `now`; the wait before the next one.
  std::chrono::seconds step(Clock::time_point now);

  bool owner() const { return owner_ != nullptr; }
  const std::optional<std::string>& continuation() const { return continuation_; }

 private:
  std::chrono::seconds settle_own(Clock::time_point now);
  std::chrono::seconds settle_due();

  SettleWorkerOperations operations_;
  std::shared_ptr<storage::FileLock> owner_;
  std::optional<Clock::time_point> last_own_settlement_;
  std::optional<std::string> continuation_;
};

// The operations on this process's app.db: the guard "opc.work_pack.instance.settle_due_runs"
// before each settlement, 50 runs a call.
SettleWorkerOperations work_pack_settle_worker_operations();

}  // namespace nuvra::commands::scheduled_tasks
