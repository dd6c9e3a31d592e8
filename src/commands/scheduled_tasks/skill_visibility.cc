// Work scope resolution and the skill visibility of a run's output.
#include "commands/scheduled_tasks/skill_visibility.h"

#include <boost/json.hpp>

#include "commands/skills/skill_visibility.h"
#include "commands/skills/work_scope.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {

namespace json = boost::json;

// The lists and the JSON record are taken from the same loaded governance, so the two forms in the
// result agree. A load error returns before anything is filled in.
Result<ResolvedWorkScope> resolve_skill_work_scope(std::string_view scope_kind,
                                                   std::string_view project_id,
                                                   const std::optional<std::string>& role_id) {
  skills::SkillVisibilityScope request;
  request.project_id = std::string(project_id);
  request.company_role_id = role_id;
  NUVRA_TRY_LET(skills::SurfaceSkillGovernance governance,
                skills::load_surface_skill_governance(scope_kind, request));
  ResolvedWorkScope scope;
  scope.schema_version = governance.schema_version;
  scope.selected_revision_refs = governance.selected_revision_refs;
  scope.selected_skill_ids = governance.selected_skill_ids;
  scope.required_capability_refs = governance.required_capability_refs;
  scope.required_capability_refs_by_skill = governance.required_capability_refs_by_skill;
  scope.shadowed_revision_refs = governance.shadowed_revision_refs;
  for (const skills::SkillRefOmission& o : governance.omissions) {
    scope.omissions.emplace_back(
        json::object{{"reasonCode", o.reason_code}, {"revisionRef", o.revision_ref}});
  }
  scope.work_scope = skills::build_work_scope_record(governance);
  return scope;
}

Result<ResolvedWorkScope> resolve_scheduled_task_work_scope(
    const domain::scheduled_tasks::ScheduledTask& task) {
  // The project is resolved first, and its failure ends the call before a role is looked at.
  NUVRA_TRY_LET(std::string project,
                domain::scheduled_tasks::resolve_task_project(task.project_id, task.company_id));
  std::optional<std::string> role;
  if (task.target_kind == "role") {
    // The target is taken as it stands, without the trimming and blank check that the payload's
    // role gets below.
    role = task.target_ref;
  } else if (task.execution_payload_json.is_object()) {
    const json::value* v = task.execution_payload_json.get_object().if_contains("roleId");
    // A missing, non-string or blank "roleId" leaves the role unset and is not an error; " editor
    // " becomes "editor".
    if (v && v->is_string() && !is_blank(v->get_string())) {
      role = std::string(trim(v->get_string()));
    }
  }
  return resolve_skill_work_scope("scheduled_task", project, role);
}

namespace {

json::array text_array(const std::vector<std::string>& texts) {
  json::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

json::value attach_scheduled_run_skill_visibility(json::value output,
                                                  const ResolvedWorkScope& scope) {
  // Wrapping makes the get_object calls at the end valid for any input: the value 5 becomes
  // {"result": 5}, and an object keeps its fields.
  if (!output.is_object()) output = json::object{{"result", std::move(output)}};
  json::object by_skill;
  for (const auto& [skill, refs] : scope.required_capability_refs_by_skill) {
    by_skill[skill] = text_array(refs);
  }
  json::array omissions(scope.omissions.begin(), scope.omissions.end());
  // Shadowed revisions appear here as a count, while the selected ones are listed by reference.
  json::object visibility{{"schemaVersion", scope.schema_version},
                          {"selectedRevisionRefs", text_array(scope.selected_revision_refs)},
                          {"selectedSkillIds", text_array(scope.selected_skill_ids)},
                          {"requiredCapabilityRefs", text_array(scope.required_capability_refs)},
                          {"requiredCapabilityRefsBySkill", std::move(by_skill)},
                          {"shadowedRevisionCount", scope.shadowed_revision_refs.size()},
                          {"omissions", std::move(omissions)},
                          {"resolvedAt", now_rfc3339()},
                          {"redaction", "metadata_only"}};
  // Works on a copy, because the caller's scope is const and keeps its full list of shadowed
  // references.
  json::value resolved = scope.work_scope;
  if (json::object* record = resolved.if_object()) {
    if (const json::value* shadowed = record->if_contains("shadowedRevisionRefs")) {
      // The size must be read before the erase, which destroys the array that the pointer refers
      // to. A value that is not an array counts as 0, and a record without the key gets no count.
      const std::size_t count = shadowed->is_array() ? shadowed->get_array().size() : 0;
      record->erase("shadowedRevisionRefs");
      (*record)["shadowedRevisionCount"] = count;
    }
  }
  // Assignment by key replaces a "skillVisibility" or "resolvedWorkScope" that the run's own
  // output already carried.
  output.get_object()["skillVisibility"] = std::move(visibility);
  output.get_object()["resolvedWorkScope"] = std::move(resolved);
  return output;
}

// A check of the text alone, without touching the file system, so it says nothing about whether
// the path exists or is a link. Any backslash is refused, leaving "/" as the one separator to
// split on.
bool is_safe_relative_skill_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Compares whole components: "a/../b" is refused but "a/..b" passes. "a//b" fails on its empty
    // middle part and "a/" on the empty part after the last slash.
    if (part.empty() || part == "." || part == "..") return false;
    // No further slash means the component just checked was the last one.
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace nuvra::commands::scheduled_tasks
