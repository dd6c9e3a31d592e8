// The workflow worker: the tick that claims workflow runs under a 90 s lease and drives each
// with the step dispatcher, the inline tick of one named run, and the background runner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/execution_ledger/ledger_model.h"
#include "domain/workflow/runtime_services.h"
#include "domain/workflow/workflow_services.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

inline constexpr std::uint32_t kDefaultTickLimit = 25;
inline constexpr std::uint32_t kMaxTickLimit = 100;
inline constexpr std::chrono::seconds kHeartbeatPeriod{20};
inline constexpr std::chrono::seconds kRunnerPause{5};
inline constexpr std::chrono::seconds kRunnerFirstDelay{2};

struct WorkflowWorkerTickReport {
  std::uint32_t schema_version = 1;
  std::uint32_t claimed_count = 0;
  std::uint32_t completed_count = 0;
  std::vector<std::string> run_ids;
  std::vector<std::string> errors;
};
NUVRA_RECORD(WorkflowWorkerTickReport, "WorkflowWorkerTickReport",
             field("schemaVersion", &T::schema_version), field("claimedCount", &T::claimed_count),
             field("completedCount", &T::completed_count), field("runIds", &T::run_ids),
             field("errors", &T::errors));

// The layers a worker drives nodes with.
struct WorkflowEngine {
  const WorkflowValidationServices& node_services;
  const WorkflowRuntimeServices& runtime;
};

// Passes the read-only guard; claims up to `limit` runs (25 when absent, 1..100).
Result<WorkflowWorkerTickReport> run_workflow_worker_tick(const WorkflowEngine& engine,
                                                          std::optional<std::uint32_t> limit);
// One claim of the named run: false when it is not claimable (another worker's live lease,
// nothing due) or went back to the queue for want of an execution slot.
Result<bool> run_workflow_worker_tick_inline(const WorkflowEngine& engine, std::string_view run_id);

// The process-wide execution resource registry: at most 4 active executions, and at most 6
// starts a minute for each rate-limited provider. A refusal never waits; the busy ones begin
// "执行资源繁忙：". A blank provider is no provider.
Status check_execution_resource_free(std::string_view execution_id, std::string_view lane,
                                     std::optional<std::string_view> provider = std::nullopt);
void release_execution_resource(std::string_view execution_id);
// The text, leading white space removed, begins with the busy prefix.
bool is_execution_resource_busy_error(std::string_view text);

struct ExecutionResourceGlobal {
  std::uint64_t max_concurrent_executions = 0;
  std::uint64_t active_execution_count = 0;
  std::string when_busy;
};
NUVRA_RECORD(ExecutionResourceGlobal, "ExecutionResourceGlobal",
             field("maxConcurrentExecutions", &T::max_concurrent_executions),
             field("activeExecutionCount", &T::active_execution_count),
             field("whenBusy", &T::when_busy));

struct ExecutionResourceProviderRow {
  std::string provider;
  std::uint64_t max_starts = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t recent_start_count = 0;
  std::string when_busy;
};
NUVRA_RECORD(ExecutionResourceProviderRow, "ExecutionResourceProviderRow",
             field("provider", &T::provider), field("maxStarts", &T::max_starts),
             field("windowMs", &T::window_ms), field("recentStartCount", &T::recent_start_count),
             field("whenBusy", &T::when_busy));

// How many model-backed executions of one provider may start within a sliding window.
struct ExecutionProviderLimit {
  std::string_view provider;
  std::uint64_t max_starts = 0;
  std::uint64_t window_ms = 0;
};
// openai, anthropic and google: 6 starts per minute each, in that order.
std::span<const ExecutionProviderLimit> execution_provider_limits();
// Recent start times (milliseconds) per provider.
using ProviderStartRegistry = std::map<std::string, std::deque<std::int64_t>, std::less<>>;
// One row per table provider, in table order; the registry is taken as already pruned.
std::vector<ExecutionResourceProviderRow> build_provider_rows(
    std::span<const ExecutionProviderLimit> table, const ProviderStartRegistry& starts);

struct ExecutionResourceActiveEntry {
  std::string execution_id;
  std::string lane;
  std::optional<std::string> provider;
  std::string started_at;
};
NUVRA_RECORD(ExecutionResourceActiveEntry, "ExecutionResourceActiveEntry",
             field("executionId", &T::execution_id), field("lane", &T::lane),
             field("provider", &T::provider), field("startedAt", &T::started_at));

struct ExecutionResourceSnapshot {
  std::uint32_t schema_version = 1;
  ExecutionResourceGlobal global;
  std::vector<ExecutionResourceProviderRow> providers;
  std::vector<ExecutionResourceActiveEntry> active;
};
NUVRA_RECORD(ExecutionResourceSnapshot, "ExecutionResourceSnapshot",
             field("schemaVersion", &T::schema_version), field("global", &T::global),
             field("providers", &T::providers), field("active", &T::active));

// The registry now, each provider's window pruned first; the active entries by execution id.
ExecutionResourceSnapshot build_execution_resource_snapshot();
Status queue_run_for_execution_slot(const execution_ledger::ExecutionRunRecord& claimed,
                                    const std::string& worker_instance_id);

// The engine the background runner drives runs with; until one is installed the runner only
// runs the recovery hand-off and claims nothing.
void install_workflow_engine(const WorkflowEngine* engine);
// The installed engine, or null; commands that drive runs inline use it.
const WorkflowEngine* installed_workflow_engine();
// One runner round: a worker tick of 25, then the recovery hand-off. Never fails its caller.
void run_workflow_runner_round();
// Starts the background runner once per process.
Status start_workflow_runner();

}  // namespace nuvra::domain::workflow
