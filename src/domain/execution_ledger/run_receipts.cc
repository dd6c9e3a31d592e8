// Receipt look-up, receipt status changes and the owner-link check of domain stores.
#include "domain/execution_ledger/run_receipts.h"

#include <initializer_list>

namespace nuvra::domain::execution_ledger {

// Gives domain stores three read-only checks: which receipt a run has under a key, whether one
// receipt status may follow another, and whether an existing run fits the owner link a caller asks
// for. They share no state and do not call each other. The status check works on its two strings
// alone, while the others read through the caller's connection, and thus inside any transaction
// open on it.
Result<std::optional<ExecutionReceiptRecord>> find_execution_receipt(
    storage::Connection& c, std::string_view run_id, std::string_view idempotency_key) {
  return load_execution_receipt(c, run_id, idempotency_key);
}

Status check_receipt_transition(std::string_view stored, std::string_view requested) {
  auto any_of = [requested](std::initializer_list<std::string_view> list) {
    for (auto s : list) {
      if (s == requested) return true;
    }
    return false;
  };
  bool allowed = stored == requested;
  if (!allowed) {
    // Succeeded, failed and reconciled have no branch, so they can only repeat themselves. Status
    // names are not validated here: an unknown name passes when both sides are equal.
    if (stored == "prepared") {
      allowed = any_of({"dispatched", "succeeded", "failed", "unknown"});
    } else if (stored == "dispatched") {
      allowed = any_of({"succeeded", "failed", "unknown"});
    } else if (stored == "unknown") {
      allowed = requested == "reconciled";
    }
  }
  if (!allowed) return fail("invalid execution receipt transition: {} -> {}", stored, requested);
  return ok();
}

Result<ExecutionRunRecord> check_parent_execution_link(
    storage::Connection& c, ExecutionRunRecord existing, ExecutionRunKind kind,
    const ExecutionScope& scope, const std::optional<std::string>& parent_run_id) {
  // Without a parent the run must be its own root. With one, the parent's root is inherited: under
  // a parent B whose root is A, the expected root is A, not B.
  std::string expected_root = existing.id;
  if (parent_run_id) {
    auto parent = load_execution_run(c, *parent_run_id);
    if (!parent) return fail(parent.error());
    if (!*parent) return fail("parent execution run does not exist: {}", *parent_run_id);
    expected_root = (*parent)->root_run_id;
  }
  bool matches = existing.kind == kind && existing.tenant_id == scope.tenant_id &&
                 existing.company_id == scope.company_id &&
                 existing.project_id == scope.project_id && existing.role_id == scope.role_id &&
                 existing.workflow_id == scope.workflow_id &&
                 existing.parent_run_id == parent_run_id && existing.root_run_id == expected_root;
  if (!matches) {
    return fail("execution owner link is incompatible: {}:{}", existing.owner_kind,
                existing.owner_id);
  }
  return existing;
}

}  // namespace nuvra::domain::execution_ledger
