/*
 * Shapes scheduler states, audit events and stored templates into the small values a listing
 * needs. The functions are independent and share no state; each reports missing or unsuitable
 * input as an empty optional or false, not as an error, so callers must treat that as nothing to
 * show.
 */
#include "domain/company/role_scheduler_rows.h"

#include <boost/json/object.hpp>

#include "domain/company/role_template_markdown.h"
#include "utils/text.h"

namespace nuvra::domain::company {

std::optional<RoleSchedulerRow> build_role_scheduler_row(
    const RoleSchedulerState& state, const std::map<std::string, CompanyRole>& roles_by_id) {
  // A state whose role is not in the map yields no row. Title, summary and role status come from
  // the map, the scheduling fields from the state.
  auto found = roles_by_id.find(state.role_id);
  if (found == roles_by_id.end()) return std::nullopt;
  const CompanyRole& role = found->second;
  return RoleSchedulerRow{.role_id = role.id,
                          .company_id = role.company_id,
                          .project_id = state.project_id,
                          .project_name = state.project_name,
                          .role_title = role.title,
                          .role_summary = role.summary,
                          .role_status = role.status,
                          .updated_at = role.updated_at,
                          .scheduler_status = state.status,
                          .can_wake_now = state.can_wake_now,
                          .last_skip_reason = state.last_skip_reason,
                          .next_wake_at = state.next_wake_at,
                          .last_wake_at = state.last_wake_at,
                          .running_run_id = state.running_run_id,
                          .workspace_resolution_source = state.workspace_resolution_source};
}

std::optional<std::string> changed_role_template_id(const AuditEvent& event) {
  if (event.event_type != "company_role.template_changed") return std::nullopt;
  const boost::json::object* details = event.details_json.if_object();
  if (!details) return std::nullopt;
  const boost::json::value* id = details->if_contains("roleTemplateId");
  if (!id || !id->is_string()) return std::nullopt;
  // The view points into the event's JSON, so the id is copied before it is returned.
  const std::string_view trimmed = trim(std::string_view(id->as_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::pair<std::string, std::string>> lookup_role_template_title(
    storage::Connection& connection, std::string_view template_id) {
  auto row = load_role_template_row(connection, template_id);
  // An unsuccessful lookup of whatever kind ends as no title; on success the id is returned as the
  // caller passed it.
  if (!row) return std::nullopt;
  return std::pair{std::string(template_id), row->title};
}

bool work_pack_instance_assigned_to_role(const WorkPackInstance& instance,
                                         std::string_view role_id) {
  // Compared exactly, without trimming; an instance with no role belongs to none.
  return instance.role_id && *instance.role_id == role_id;
}

}  // namespace nuvra::domain::company
