// Work scope resolution and the skill visibility of a run's output.
#include "commands/scheduled_tasks/skill_visibility.h"

#include <boost/json.hpp>

#include "domain/scheduled_tasks/workspace_access.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {

namespace json = boost::json;

Result<ResolvedWorkScope> resolve_skill_work_scope(std::string_view scope_kind,
                                                   std::string_view project_id,
                                                   const std::optional<std::string>& role_id) {
  ResolvedWorkScope scope;
  scope.scope_kind = std::string(scope_kind);
  scope.project_id = std::string(project_id);
  scope.role_id = role_id;
  return scope;
}

Result<ResolvedWorkScope> resolve_scheduled_task_work_scope(
    const domain::scheduled_tasks::ScheduledTask& task) {
  NUVRA_TRY_LET(std::string project,
                domain::scheduled_tasks::resolve_task_project(task.project_id, task.company_id));
  std::optional<std::string> role;
  if (task.target_kind == "role") {
    role = task.target_ref;
  } else if (task.execution_payload_json.is_object()) {
    const json::value* v = task.execution_payload_json.get_object().if_contains("roleId");
    if (v && v->is_string() && !is_blank(v->get_string())) {
      role = std::string(trim(v->get_string()));
    }
  }
  return resolve_skill_work_scope("scheduled_task", project, role);
}

json::value attach_scheduled_run_skill_visibility(json::value output,
                                                  const ResolvedWorkScope& scope) {
  if (!output.is_object()) output = json::object{{"result", std::move(output)}};
  const json::value full = to_json_value(scope);
  json::object visibility{
      {"schemaVersion", scope.schema_version},
      {"selectedRevisionRefs", full.at("selectedRevisionRefs")},
      {"selectedSkillIds", full.at("selectedSkillIds")},
      {"requiredCapabilityRefs", full.at("requiredCapabilityRefs")},
      {"requiredCapabilityRefsBySkill", full.at("requiredCapabilityRefsBySkill")},
      {"shadowedRevisionCount", scope.shadowed_revision_refs.size()},
      {"omissions", full.at("omissions")},
      {"resolvedAt", now_rfc3339()},
      {"redaction", "metadata_only"}};
  json::value resolved = full;
  if (resolved.is_object() && resolved.get_object().contains("shadowedRevisionRefs")) {
    resolved.get_object().erase("shadowedRevisionRefs");
    resolved.get_object()["shadowedRevisionCount"] = scope.shadowed_revision_refs.size();
  }
  output.get_object()["skillVisibility"] = std::move(visibility);
  output.get_object()["resolvedWorkScope"] = std::move(resolved);
  return output;
}

bool is_safe_relative_skill_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace nuvra::commands::scheduled_tasks
