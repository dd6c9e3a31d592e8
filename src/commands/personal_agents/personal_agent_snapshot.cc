// personal_agent_snapshot over the role's configuration, its session and its preference.
#include "commands/personal_agents/personal_agent_snapshot.h"

#include <vector>

#include <boost/json.hpp>

#include "commands/workflow/personal_brief_freeze.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "utils/time.h"

namespace nuvra::commands::personal_agents {

namespace bj = boost::json;
namespace pa = domain::personal_agents;

namespace {

// The ids of the live personal assistants of the local workspace, at most two.
Result<std::vector<std::string>> find_personal_agent_roles() {
  auto c = storage::open_app_database();
  if (!c) return fail(std::string(pa::kScopeUnavailable));
  auto s = c->prepare(
      "SELECT r.id FROM company_roles r JOIN tenants t ON t.id = r.tenant_id WHERE t.slug = "
      "'local-default' AND r.archived_at IS NULL AND r.status = 'active' AND json_valid("
      "r.config_json) AND json_extract(r.config_json, '$.personalAgent.purpose') = "
      "'personal_assistant' ORDER BY r.id LIMIT 2");
  if (!s) return fail(std::string(pa::kScopeUnavailable));
  std::vector<std::string> ids;
  while (true) {
    auto step = s->step();
    if (!step) return fail(std::string(pa::kScopeUnavailable));
    if (*step != storage::StepResult::kRow) break;
    ids.push_back(s->column_text(0));
  }
  return ids;
}

Result<bj::value> build_snapshot(const pa::PersonalAgentScope& scope) {
  const bj::value& config = scope.role.config_json;
  const bj::object* agent = pa::personal_agent_object(config);
  const bj::value* project = agent ? agent->if_contains("projectId") : nullptr;
  if (project == nullptr || !project->is_string()) {
    return fail(std::string(pa::kScopeUnavailable));
  }
  NUVRA_TRY_LET(std::string session,
                domain::company::get_personal_agent_session(scope.project.id, scope.role.id));
  bj::object out;
  out["asOf"] = now_rfc3339();
  out["scope"] = bj::object{
      {"projectId", scope.project.id},
      {"roleId", scope.role.id},
      {"sessionId", session},
      {"title", scope.role.title},
      {"workspaceRoot", scope.project.workspace_root ? bj::value(*scope.project.workspace_root)
                                                     : bj::value(nullptr)},
      {"approvalMode", pa::personal_agent_approval_mode(config)},
      {"commandTarget", pa::personal_agent_command_target(config)},
      {"memoryReview", pa::memory_review_enabled(config)},
      {"practiceReview", pa::practice_review_enabled(config)},
      {"practiceReviewProjects", pa::practice_review_projects_enabled(config)},
  };
  // Briefs and checks are runs of the agent's personal delegation, which has none here.
  out["briefs"] = bj::array();
  out["lastCheck"] = nullptr;
  auto c = storage::open_app_database();
  if (!c) return fail(c.error());
  NUVRA_TRY_LET(std::optional<workflow::PersonalAgentPreference> preference,
                workflow::unwired_personal_agent_services().load_personal_agent_preference(
                    *c, scope.project.id, scope.role.id));
  out["preference"] = preference ? to_json_value(*preference) : bj::value(nullptr);
  out["delegation"] = nullptr;
  out["followUp"] = nullptr;
  return bj::value(std::move(out));
}

}  // namespace

Result<bj::value> personal_agent_snapshot(const std::optional<std::string>& role_id) {
  if (role_id) {
    NUVRA_TRY_LET(pa::PersonalAgentScope scope, pa::resolve_personal_agent_role(role_id));
    return build_snapshot(scope);
  }
  NUVRA_TRY_LET(std::vector<std::string> roles, find_personal_agent_roles());
  if (roles.size() > 1) return fail("personal_agent_scope_ambiguous");
  if (roles.empty()) {
    return bj::value(bj::object{{"asOf", now_rfc3339()},
                                {"scope", nullptr},
                                {"briefs", bj::array()},
                                {"delegation", nullptr}});
  }
  NUVRA_TRY_LET(pa::PersonalAgentScope scope, pa::resolve_personal_agent_role(roles.front()));
  return build_snapshot(scope);
}

}  // namespace nuvra::commands::personal_agents
