// The app capsule commands over the capsule store's bodies. The browser hand-off answers null
// for a capsule that does not exist and is refused otherwise: the browser work sessions it
// opens are not part of this build.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/app_capsules/capsule_store.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::projects {

struct AppCapsuleBrowserHandoffInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> execution_target;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
};
NUVRA_RECORD(AppCapsuleBrowserHandoffInput, "AppCapsuleBrowserHandoffInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("providerId", &T::provider_id), field("executionTarget", &T::execution_target),
             field("projectId", &T::project_id), field("companyId", &T::company_id))

Status register_app_capsule_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
