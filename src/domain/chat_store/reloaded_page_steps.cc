/*
 * Ends the claims that reloaded pages hold on workflow agent steps by setting their leases to the
 * current time. It first collects the matching ids, because the claimant test is C++ code and
 * cannot be part of the SQL, and then updates those rows one by one. An empty list ends the call
 * before any write.
 */
#include "domain/chat_store/reloaded_page_steps.h"

#include <string>
#include <vector>

#include "domain/chat_store/admitted_runs.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::Statement;
using storage::StepResult;

namespace {

Result<std::vector<std::string>> reloaded_claims(storage::Connection& c) {
  NUVRA_TRY_LET(Statement s, c.prepare("SELECT id, claimed_by FROM workflow_agent_steps WHERE "
                                       "status = 'claimed' AND claimed_by IS NOT NULL"));
  std::vector<std::string> ids;
  for (;;) {
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) break;
    if (is_reloaded_page_claimant(s.column_text(1))) ids.push_back(s.column_text(0));
  }
  return ids;
}

Status expire_claims(storage::Connection& c, const std::vector<std::string>& ids) {
  // Status is tested again so that a step finished since the read keeps its lease.
  NUVRA_TRY_LET(Statement s, c.prepare("UPDATE workflow_agent_steps SET lease_expires_at = ?2 "
                                       "WHERE id = ?1 AND status = 'claimed'"));
  const std::string now = now_rfc3339();
  for (const std::string& id : ids) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    NUVRA_TRY(s.reset());
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, now));
    NUVRA_TRY(s.step());
  }
  return ok();
}

}  // namespace

Result<std::uint64_t> release_reloaded_page_agent_steps(storage::Connection& c) {
  auto ids = reloaded_claims(c);
  if (!ids) return fail("workflow_agent_step_unavailable");
  if (ids->empty()) return std::uint64_t{0};
  if (!expire_claims(c, *ids)) return fail("workflow_agent_step_unavailable");
  return static_cast<std::uint64_t>(ids->size());
}

}  // namespace nuvra::domain::chat_store
