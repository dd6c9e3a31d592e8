// The membership decision read from the project's tenant mode.
#include "domain/company/workspace_access.h"

#include <string>

#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::domain::company {

Result<WorkspaceAccessDecision> workspace_access_request_scope(
    storage::Connection& c, std::optional<std::string_view> project_id, int access_mode) {
  if (!project_id || is_blank(*project_id))
    return fail(std::string(kWorkScopeMembershipUnresolved));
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
  if (*mode && **mode == "local_single_user") {
    return WorkspaceAccessDecision{std::string(kWorkScopeMembershipAllowed),
                                   std::string(trim(*project_id)), access_mode};
  }
  return fail(std::string(kWorkScopeMembershipUnresolved));
}

Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id) {
  NUVRA_TRY(workspace_access_request_scope(c, project_id, 0));
  return ok();
}

Status check_work_scope_membership(const WorkspaceAccessDecision& decision) {
  if (decision.access_mode == 5 && decision.code == kWorkScopeMembershipAllowed) return ok();
  return fail(std::string(kWorkScopeMembershipDenied));
}

}  // namespace nuvra::domain::company
