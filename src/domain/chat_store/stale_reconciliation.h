// Closing chat turns whose worker stopped without a durable terminal event while their lease
// still looks held: the run, its answer and its execution run end as errors, each marked.
#pragma once

#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::string_view kStaleReasonCode = "stale_in_progress_reconciled";

// Inside the caller's write transaction; begins and commits nothing.
Status reconcile_stale_chat_runs(storage::Connection& c);

// The owner's execution run ends "failed" with the stale code, its lease released; a run
// already failed with that code is left as it is. Inside the caller's transaction.
Status project_domain_failure(storage::Connection& c, std::string_view owner_kind,
                              std::string_view owner_id, std::string_view now);

// True for the lease holder id the owner's own domain projection uses, in any process.
bool is_owner_projection_worker(std::string_view worker_instance_id, std::string_view owner_kind,
                                std::string_view owner_id);

}  // namespace nuvra::domain::chat_store
