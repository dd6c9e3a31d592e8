// The two tables that bind local workspaces to the product cloud (an account link per tenant,
// account and device; a workspace link per tenant, project and cloud workspace), the writer
// that binds the default workspace to the signed-in account, and the binding test of a project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/app_capsules/cloud_link.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::app_capsules {

Status register_cloud_workspace_link_migrations();

// The two identifying texts of a cloud workspace binding: the account and the cloud workspace.
struct WorkspaceBindingIdentity {
  std::string account_id;
  std::string cloud_workspace_id;
};
// True when an existing binding differs from the requested texts in either one (bytes).
bool binding_rebind_conflicts(const std::optional<WorkspaceBindingIdentity>& existing,
                              std::string_view account_id, std::string_view cloud_workspace_id);

// Nothing happens without a complete cloud identity. An existing binding of the default project
// to another account or workspace is never moved
// ("cloud_workspace_rebind_requires_explicit_project").
Status link_default_workspace_to_cloud(const CloudAccountSettings& settings);

Result<bool> project_has_cloud_workspace_link(storage::Connection& connection,
                                              std::string_view project_id);

}  // namespace nuvra::domain::app_capsules
