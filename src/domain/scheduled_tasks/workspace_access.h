// The workspace access check every scheduled-task command and delivery passes, and the project
// a task is bound to (the given one, else a company's default project).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/company/workspace_access.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

// The workspace access check of these commands and deliveries is
// company::request_workspace_access.

// A non-blank project id trimmed; else the default project of the company (the local default
// company when none is given), created when missing.
Result<std::string> resolve_task_project(const std::optional<std::string>& project_id,
                                         const std::optional<std::string>& company_id);

}  // namespace nuvra::domain::scheduled_tasks
