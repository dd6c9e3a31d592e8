// A role's skill and workflow lists (`role_skill_bindings`, `role_workflow_bindings`): each is
// replaced whole in one transaction and read back in its stored order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct RoleSkillBinding {
  std::string id;
  std::string role_id;
  std::string skill_id;
  std::int64_t priority = 100;
  std::optional<std::string> created_by;
  std::optional<std::string> updated_by;
  std::optional<std::string> archived_at;
  friend bool operator==(const RoleSkillBinding&, const RoleSkillBinding&) = default;
};
NUVRA_RECORD(RoleSkillBinding, "RoleSkillBinding", field("id", &T::id),
             field("roleId", &T::role_id), field("skillId", &T::skill_id),
             field("priority", &T::priority), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("archivedAt", &T::archived_at))

struct RoleWorkflowBinding {
  std::string id;
  std::string role_id;
  std::string workflow_id;
  std::string trigger_mode;
  std::optional<std::string> created_by;
  std::optional<std::string> updated_by;
  std::optional<std::string> archived_at;
  friend bool operator==(const RoleWorkflowBinding&, const RoleWorkflowBinding&) = default;
};
NUVRA_RECORD(RoleWorkflowBinding, "RoleWorkflowBinding", field("id", &T::id),
             field("roleId", &T::role_id), field("workflowId", &T::workflow_id),
             field("triggerMode", &T::trigger_mode), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("archivedAt", &T::archived_at))

// One row of a query selecting "id, role_id, skill_id, priority, created_by, updated_by,
// archived_at" (resp. "... workflow_id, trigger_mode ..."), taken as stored; the first missing
// or mistyped column (a NULL required text, a text priority) is the error.
Result<RoleSkillBinding> read_role_skill_binding_row(const storage::Statement& row);
Result<RoleWorkflowBinding> read_role_workflow_binding_row(const storage::Statement& row);

// Live bindings by priority, then newest update.
Result<std::vector<RoleSkillBinding>> list_role_skill_bindings(storage::Connection& connection,
                                                               std::string_view tenant_id,
                                                               std::string_view role_id);
// Every binding, newest update first.
Result<std::vector<RoleWorkflowBinding>> list_role_workflow_bindings(
    storage::Connection& connection, std::string_view tenant_id, std::string_view role_id);

// The role's list replaced by `ids` in their order (priorities 100, 200, ...); "Role does not
// belong to current tenant" for another tenant's role, nothing written.
Result<std::vector<RoleSkillBinding>> replace_role_skill_bindings(
    storage::Connection& connection, std::string_view tenant_id, std::string_view role_id,
    const std::vector<std::string>& ids, std::string_view acting_user_id);
// Every new binding has trigger mode "manual".
Result<std::vector<RoleWorkflowBinding>> replace_role_workflow_bindings(
    storage::Connection& connection, std::string_view tenant_id, std::string_view role_id,
    const std::vector<std::string>& ids, std::string_view acting_user_id);

// The reads of the local tenant: "角色不属于当前租户" for another tenant's role.
Result<std::vector<RoleSkillBinding>> get_role_skill_bindings(std::string_view role_id);
Result<std::vector<RoleWorkflowBinding>> get_role_workflow_bindings(std::string_view role_id);

// For the binding commands: ids sorted by bytes, duplicates dropped.
std::vector<std::string> sorted_unique_ids(std::vector<std::string> ids);

}  // namespace nuvra::domain::company
