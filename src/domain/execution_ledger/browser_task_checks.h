// Whether the run a browser task is leased to is still alive and still wants the work, read
// from app.db opened read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

struct BrowserTaskOwnerIdentity {
  std::string run_id;
  std::optional<std::string> session_id;
};
// From the task's lease: the first of "runId", "flowRunId", "workflowRunId" that is non-blank
// text (at most 256 bytes), and "sessionId".
Result<BrowserTaskOwnerIdentity> browser_task_owner_run_identity(const boost::json::value& lease);

// Every database problem is "browser_task_run_unavailable", so callers may retry.
Status verify_browser_task_owner_run(const boost::json::value& lease, bool existence_only);
// False on any problem: a busy database never ends a lease.
bool is_browser_task_run_terminal(std::string_view owner_run_id);

}  // namespace nuvra::domain::execution_ledger
