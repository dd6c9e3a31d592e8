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

namespace nuvra::commands::scheduled_tasks {

// The skills and capability references visible in a run's scope, with the work scope record
// that is its JSON form.
struct ResolvedWorkScope {
  std::uint32_t schema_version = 1;
  std::vector<std::string> selected_revision_refs;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> required_capability_refs;
  std::map<std::string, std::vector<std::string>> required_capability_refs_by_skill;
  std::vector<std::string> shadowed_revision_refs;
  // {"reasonCode", "revisionRef"} each.
  std::vector<boost::json::value> omissions;
  boost::json::value work_scope;
};

// The skill governance of the `scope_kind` surface for the project and role, with its work scope
// record; the scope resolution's and the registry load's errors pass through unchanged.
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
