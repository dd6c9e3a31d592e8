// Claims and leases: the next-run claim of ledger workers (in transactions of its own),
// and the domain owners' claim, take-over after the owner died, and own-lease renewal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {

inline constexpr std::int64_t kWorkerLeaseSeconds = 90;
inline constexpr std::int64_t kDomainLeaseSeconds = 3600;

struct ExecutionClaimRequest {
  std::string worker_instance_id;
  std::string lease_expires_at;
  std::optional<std::uint32_t> pid;
};

// "workflow-worker-<pid>-<32 hex made once>", now + 90 s, this process.
ExecutionClaimRequest worker_lease_identity();

// Nothing when no run is claimable (or the one candidate went to reconcile_required). Each
// attempt is its own BEGIN IMMEDIATE transaction, so none may be open on `c`.
Result<std::optional<ExecutionRunRecord>> claim_next_execution_run(
    storage::Connection& c, const ExecutionClaimRequest& request, std::string_view now,
    std::optional<ExecutionRunKind> kind, std::optional<std::string_view> run_id);

// On the caller's transaction; claimed at `at` (the lease runs from then), else now.
Result<ExecutionRunRecord> claim_domain_execution(storage::Connection& c,
                                                  std::string_view owner_kind,
                                                  std::string_view owner_id,
                                                  std::string_view worker_instance_id,
                                                  std::optional<Timestamp> at = std::nullopt);
Result<ExecutionRunRecord> reclaim_domain_execution(storage::Connection& c,
                                                    std::string_view owner_kind,
                                                    std::string_view owner_id);
Status renew_own_lapsed_execution_lease(storage::Connection& c, const ExecutionRunRecord& run,
                                        std::string_view worker_instance_id);

// A worker's heartbeat: moves its own unexpired lease to `expires_at` (a single statement).
// False when this worker holds no live lease of the run; a lapsed lease is never revived.
Result<bool> renew_execution_lease(storage::Connection& c, std::string_view run_id,
                                   std::string_view worker_instance_id,
                                   std::string_view expires_at);

Result<std::optional<std::string>> last_claim_activity_at(storage::Connection& c);

// False for 0, for ids beyond 32 bits and for processes that are gone or zombies.
bool is_process_alive(std::int64_t pid);

}  // namespace nuvra::domain::execution_ledger
