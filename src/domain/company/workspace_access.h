// Whether the local user may act in a project's work scope: a project of the local single
// user's tenant is open; any other stays unresolved until its membership is connected or synced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::company {

inline constexpr std::string_view kWorkScopeMembershipUnresolved =
    "work_scope_membership_unresolved:connect_or_sync_membership";
inline constexpr std::string_view kWorkScopeMembershipAllowed = "work_scope_membership_allowed";
inline constexpr std::string_view kWorkScopeMembershipDenied = "work_scope_membership_denied";

// What a caller asks to do in the work scope, in declaration order; callers that speak of
// access levels pass the position (0 reads, 1 a run, 2 a write or delivery, 3 a scheduled-task
// change, 4 a share, 5 an organisation promotion).
enum class MemberAction : std::uint8_t {
  kReadWorkspace,
  kStartExecution,
  kWriteProject,
  kManageScheduledTask,
  kPublishShare,
  kPromoteOrganizationSkill
};
NUVRA_STRING_ENUM(MemberAction, "MemberAction",
                  value(MemberAction::kReadWorkspace, "read_workspace"),
                  value(MemberAction::kStartExecution, "start_execution"),
                  value(MemberAction::kWriteProject, "write_project"),
                  value(MemberAction::kManageScheduledTask, "manage_scheduled_task"),
                  value(MemberAction::kPublishShare, "publish_share"),
                  value(MemberAction::kPromoteOrganizationSkill, "promote_organization_skill"));

// The membership decision of a project's work scope.
struct WorkScopeMembershipDecision {
  std::uint32_t schema_version = 1;
  std::string decision;  // "allow" or "deny"
  MemberAction action = MemberAction::kReadWorkspace;
  std::optional<std::string> member_role;
  std::string source_of_truth;
  std::string projection_state;
  std::optional<std::string> membership_revision;
  std::optional<std::string> project_ref;
  std::string reason_code;
  std::optional<std::string> recovery_action;
  bool requires_capability_approval = false;

  bool allowed() const { return decision == "allow"; }
  friend bool operator==(const WorkScopeMembershipDecision&,
                         const WorkScopeMembershipDecision&) = default;
};
NUVRA_RECORD(WorkScopeMembershipDecision, "WorkScopeMembershipDecision",
             field("schemaVersion", &T::schema_version), field("decision", &T::decision),
             field("action", &T::action), field("memberRole", &T::member_role),
             field("sourceOfTruth", &T::source_of_truth),
             field("projectionState", &T::projection_state),
             field("membershipRevision", &T::membership_revision),
             field("projectRef", &T::project_ref), field("reasonCode", &T::reason_code),
             field("recoveryAction", &T::recovery_action),
             field("requiresCapabilityApproval", &T::requires_capability_approval))

// "allow" (role "owner", source "local_single_user", reason "work_scope_membership_allowed")
// only for a stored project whose tenant's mode, trimmed, is "local_single_user"; "deny" with
// reason "work_scope_membership_unresolved" and recovery "connect_or_sync_membership"
// otherwise, also without a project. "resolve project membership owner failed: <cause>" when
// the read fails.
Result<WorkScopeMembershipDecision> resolve_project_membership_owner(
    storage::Connection& c, std::optional<std::string_view> project_id, MemberAction action);

// The workspace access check (also named workspace_access_request_scope): the allowing
// decision, or a denial as the error "<reason>:<recovery>" ("<reason>:request_workspace_access"
// without a recovery).
Result<WorkScopeMembershipDecision> request_workspace_access(
    storage::Connection& c, std::optional<std::string_view> project_id, MemberAction action);

// request_workspace_access for reading, as a pass or its refusal.
Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id);

// The code-mode membership check of an organisation promotion: passes only an allowing
// decision made for "promote_organization_skill"; otherwise "work_scope_membership_denied".
Status check_work_scope_membership(const WorkScopeMembershipDecision& decision);

}  // namespace nuvra::domain::company
