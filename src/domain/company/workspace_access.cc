// The membership decision read from the project's tenant mode.
#include "domain/company/workspace_access.h"

#include <string>

#include <fmt/core.h>

#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::domain::company {

Result<WorkScopeMembershipDecision> resolve_project_membership_owner(
    storage::Connection& c, std::optional<std::string_view> project_id, MemberAction action) {
  // Starts as the full denial, so each path that does not prove local ownership returns it without
  // setting anything more.
  WorkScopeMembershipDecision d{.decision = "deny",
                                .action = action,
                                .source_of_truth = "unresolved",
                                .projection_state = "unresolved",
                                .reason_code = "work_scope_membership_unresolved",
                                .recovery_action = "connect_or_sync_membership"};
  // Leaves before touching the database, and project_ref stays absent.
  if (!project_id || is_blank(*project_id)) return d;
  // The trimmed id serves both the reference and the lookup: " p1 " gives "project:p1".
  const std::string id(trim(*project_id));
  d.project_ref = "project:" + id;
  // The read sits in a lambda so that a failure in any of its steps comes back as one Result,
  // which gets its prefix below.
  auto mode = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(storage::Statement s,
                  c.prepare("SELECT t.mode FROM projects p JOIN tenants t ON t.id = p.tenant_id "
                            "WHERE p.id = ?1 LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY_LET(storage::StepResult r, s.step());
    // The inner join yields no row for an unknown project or a missing tenant; that is an absent
    // mode, not an error.
    if (r != storage::StepResult::kRow) return std::optional<std::string>();
    return storage::optional_text(s, 0);
  }();
  if (!mode) return fail("resolve project membership owner failed: {}", mode.error());
  // The outer Result was checked above, so *mode is the optional text. An absent or different mode
  // keeps the denial, now with project_ref set.
  if (*mode && trim(**mode) == "local_single_user") {
    // The requested action is recorded but not examined: the local owner is allowed whichever it
    // is.
    d.decision = "allow";
    d.member_role = "owner";
    d.source_of_truth = "local_single_user";
    d.projection_state = "current";
    d.reason_code = std::string(kWorkScopeMembershipAllowed);
    d.recovery_action = std::nullopt;
  }
  return d;
}

Result<WorkScopeMembershipDecision> request_workspace_access(
    storage::Connection& c, std::optional<std::string_view> project_id, MemberAction action) {
  NUVRA_TRY_LET(WorkScopeMembershipDecision decision,
                resolve_project_membership_owner(c, project_id, action));
  // Callers get only allowing decisions as values. An unresolved one becomes
  // "work_scope_membership_unresolved:connect_or_sync_membership", the same text as
  // kWorkScopeMembershipUnresolved.
  if (!decision.allowed()) {
    return fail("{}:{}", decision.reason_code,
                decision.recovery_action.value_or("request_workspace_access"));
  }
  return decision;
}

Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id) {
  NUVRA_TRY(request_workspace_access(c, project_id, MemberAction::kReadWorkspace));
  return ok();
}

Status check_work_scope_membership(const WorkScopeMembershipDecision& decision) {
  // The action is compared too, so an allowing decision obtained for reading does not pass as a
  // promotion.
  if (decision.allowed() && decision.action == MemberAction::kPromoteOrganizationSkill &&
      decision.reason_code == kWorkScopeMembershipAllowed) {
    return ok();
  }
  return fail(std::string(kWorkScopeMembershipDenied));
}

}  // namespace nuvra::domain::company
