// The governed work scope of a scheduled run, resolved once before the run opens and recorded
// in its output beside what the run was allowed to use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::scheduled_tasks {

// The skills and capability references visible in a run's scope.
struct ResolvedWorkScope {
  std::uint32_t schema_version = 1;
  std::string scope_kind;
  std::string project_id;
  std::optional<std::string> role_id;
  std::vector<std::string> selected_revision_refs;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> required_capability_refs;
  std::map<std::string, std::vector<std::string>> required_capability_refs_by_skill;
  std::vector<std::string> shadowed_revision_refs;
  std::vector<boost::json::value> omissions;
};
NUVRA_RECORD(ResolvedWorkScope, "ResolvedWorkScope", field("schemaVersion", &T::schema_version),
             field("scopeKind", &T::scope_kind), field("projectId", &T::project_id),
             field("roleId", &T::role_id),
             field("selectedRevisionRefs", &T::selected_revision_refs),
             field("selectedSkillIds", &T::selected_skill_ids),
             field("requiredCapabilityRefs", &T::required_capability_refs),
             field("requiredCapabilityRefsBySkill", &T::required_capability_refs_by_skill),
             field("shadowedRevisionRefs", &T::shadowed_revision_refs),
             field("omissions", &T::omissions))

// The governed skill scope of a run. No skill governance exists in this build yet, so every
// scope is resolved empty: no skill revision is selected and none is required.
Result<ResolvedWorkScope> resolve_skill_work_scope(std::string_view scope_kind,
                                                   std::string_view project_id,
                                                   const std::optional<std::string>& role_id);

// Scope kind "scheduled_task" for the task's project (resolved like a created task's) and its
// role: the target for a role task, else the payload's non-blank "roleId".
Result<ResolvedWorkScope> resolve_scheduled_task_work_scope(
    const domain::scheduled_tasks::ScheduledTask& task);

// Output as an object (a non-object is wrapped as {"result": ...}) with "skillVisibility" and
// "resolvedWorkScope" set. Never fails.
boost::json::value attach_scheduled_run_skill_visibility(boost::json::value output,
                                                         const ResolvedWorkScope& scope);

// Not empty, not absolute, no "\", and no empty, "." or ".." component.
bool is_safe_relative_skill_path(std::string_view path);

}  // namespace nuvra::commands::scheduled_tasks
