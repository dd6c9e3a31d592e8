// The membership decision read from the project's tenant mode.
#include "domain/company/workspace_access.h"

#include <string>

#include <fmt/core.h>

#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::domain::company {

Result<WorkspaceAccessDecision> resolve_project_membership_owner(
    storage::Connection& c, std::optional<std::string_view> project_id, std::uint8_t level) {
  const WorkspaceAccessDecision unresolved{"work_scope_membership_unresolved",
                                           std::string("connect_or_sync_membership"), true, level};
  if (!project_id || is_blank(*project_id)) return unresolved;
  auto mode = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(storage::Statement s,
                  c.prepare("SELECT t.mode FROM projects p JOIN tenants t ON t.id = p.tenant_id "
                            "WHERE p.id = ?1 LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, trim(*project_id)));
    NUVRA_TRY_LET(storage::StepResult r, s.step());
    if (r != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  }();
  if (!mode) return fail("resolve project membership owner failed: {}", mode.error());
  if (*mode && trim(**mode) == "local_single_user") {
    return WorkspaceAccessDecision{std::string(kWorkScopeMembershipAllowed), std::nullopt, false,
                                   level};
  }
  return unresolved;
}

Result<WorkspaceAccessDecision> request_workspace_access(storage::Connection& c,
                                                         std::optional<std::string_view> project_id,
                                                         std::uint8_t level) {
  NUVRA_TRY_LET(WorkspaceAccessDecision decision,
                resolve_project_membership_owner(c, project_id, level));
  if (decision.refused) {
    return fail("{}:{}", decision.code, decision.detail.value_or("request_workspace_access"));
  }
  return decision;
}

Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id) {
  NUVRA_TRY(request_workspace_access(c, project_id, 0));
  return ok();
}

Status check_work_scope_membership(const WorkspaceAccessDecision& decision) {
  if (decision.level == 5 && !decision.refused && decision.code == kWorkScopeMembershipAllowed) {
    return ok();
  }
  return fail(std::string(kWorkScopeMembershipDenied));
}

}  // namespace nuvra::domain::company
