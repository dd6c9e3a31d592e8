// personal_agent_open and personal_agent_new_conversation bodies.
#include "domain/personal_agents/personal_agent_open.h"

#include <filesystem>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_folders.h"
#include "domain/company/company_roles.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/company/project_service.h"
#include "domain/personal_agents/assistant_groups.h"
#include "domain/personal_agents/memory_review.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Opens a personal agent for its chat and starts fresh conversations for it. Opening resolves the
// role and its project, passes the project through an update, makes sure four Markdown files exist
// for the role, and then gathers settings, texts and the current session id into one JSON object.
// Starting a conversation first stores a new session id in the role's config and then goes through
// the same opening, so the answer carries the new id. Both entry points run the read-only guard
// before any other step.
std::string header(const company::CompanyRole& role, std::string_view suffix,
                   std::string_view company_name, std::string_view project_name) {
  std::string out;
  out.append("# ").append(role.title).append(suffix).append("\n\n");
  out.append("- Organization: ").append(company_name).append("\n");
  out.append("- Project: ").append(project_name).append("\n");
  out.append("- Role: ").append(role.title).append("\n");
  return out;
}

}  // namespace

std::string render_role_tools_md(const company::CompanyRole& role, std::string_view company_name,
                                 std::string_view project_name) {
  // The heading block ends in a newline and this text begins with one, which leaves a blank line
  // between the list and the first section.
  return header(role, " Tools", company_name, project_name) +
         "\n## Allowed Tools\n- Add the tools this role should use inside the project "
         "workspace.\n\n## Notes\n- Keep tool usage aligned with the role mission and project "
         "scope.\n";
}

std::string render_role_memory_md(const company::CompanyRole& role, std::string_view company_name,
                                  std::string_view project_name) {
  return header(role, " Memory", company_name, project_name) +
         "\n## Durable Notes\n- Keep project-scoped role memory here.\n\n## Decisions\n- \n\n## "
         "Open Context\n- \n";
}

Result<RoleWorkspaceFiles> ensure_role_workspace_files(std::string_view project_id,
                                                       const company::CompanyRole& role) {
  // A blank id is turned away before the database is opened.
  if (is_blank(project_id)) return fail("初始化项目工作空间文件时必须指定项目");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::Company role_company, company::get_active_company(c, role.company_id));
  NUVRA_TRY_LET(company::Project project, company::get_active_project(c, project_id));
  // The company comes from the role and the project from the caller's id, so nothing else ties the
  // two together here. Without this check a role's files could land in another organization's
  // project.
  if (project.company_id != role_company.id) return fail("项目与角色不属于同一个组织");
  std::optional<company::RoleFilePaths> paths =
      company::role_file_paths(project.workspace_root, role.slug);
  if (!paths) return fail("项目尚未配置工作目录，无法初始化派生文件");
  std::error_code ec;
  // A directory that is already there is no error, so repeated openings pass. With the error_code
  // overload a failure is reported in ec instead of being thrown.
  fs::create_directories(paths->role_dir, ec);
  if (ec) return fail("创建目录失败({}): {}", paths->role_dir.string(), ec.message());
  const std::string& company_name = role_company.name;
  const std::string& project_name = project.name;
  // Every text is rendered before it is known which files are needed. The order here is also the
  // order of paths in the created and existing lists.
  const std::pair<fs::path, std::string> files[] = {
      {paths->agents_md, company::render_role_agents_md(role, company_name, project_name)},
      {paths->heartbeat_md, company::render_role_heartbeat_md(role, company_name, project_name)},
      {paths->tools_md, render_role_tools_md(role, company_name, project_name)},
      {paths->memory_md, render_role_memory_md(role, company_name, project_name)}};
  RoleWorkspaceFiles out;
  for (const auto& [path, text] : files) {
    // Existence alone decides, not content, so a user's edits survive every later opening.
    if (fs::exists(path, ec)) {
      out.existing.push_back(path.string());
      continue;
    }
    // A failed write ends the call but leaves the files written before it. The next call lists
    // those as existing and goes on with the absent ones.
    if (Status written = storage::write_file_atomic(path, text); !written) {
      return fail("写入文件失败({}): {}", path.string(), written.error());
    }
    out.created.push_back(path.string());
  }
  return out;
}

Result<bj::value> open_personal_agent(const std::optional<std::string>& role_id) {
  // The guard has to come before the role is resolved, because resolving without an id can already
  // create a project and a role.
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.open"));
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_personal_agent_role(role_id));
  const company::Project& p = scope.project;
  // The stored owner, root, name and summary are handed back as they are, while mode and icon
  // carry no value. The steps below use the refreshed record, not the one in scope.
  NUVRA_TRY_LET(company::Project refreshed,
                company::update_project_details(
                    company::OpcProjectUpdateInput{.id = p.id,
                                                   .owner_role_id = p.owner_role_id,
                                                   .workspace_root = p.workspace_root,
                                                   .workspace_mode = std::nullopt,
                                                   .icon_url = std::nullopt,
                                                   .name = p.name,
                                                   .summary = p.summary}));
  // The lists of files are not part of the answer, but a failure to prepare the files still stops
  // the opening.
  NUVRA_TRY_LET(RoleWorkspaceFiles files, ensure_role_workspace_files(refreshed.id, scope.role));
  (void)files;
  NUVRA_TRY_LET(std::string session,
                company::get_personal_agent_session(refreshed.id, scope.role.id));
  const company::CompanyRole& role = scope.role;
  const bj::value& config = role.config_json;
  const std::string purpose = personal_agent_purpose(config);
  // The resolver lets no empty purpose through, so what falls to "assistant" here is
  // "personal_assistant".
  const std::string kind = purpose == "group"      ? "group"
                           : purpose == "resident" ? "resident"
                                                   : "assistant";
  bj::object out;
  out["approvalMode"] = personal_agent_approval_mode(config);
  out["color"] = personal_agent_color(config);
  out["commandTarget"] = personal_agent_command_target(config);
  // The key is left out altogether for other kinds, so its presence tells a group apart.
  if (kind == "group") out["group"] = build_group_summary(config);
  out["kind"] = kind;
  out["memoryReview"] = memory_review_enabled(config);
  out["missionMd"] = role.mission_md;
  out["operatingRulesMd"] = role.operating_rules_md;
  out["practiceReview"] = practice_review_enabled(config);
  out["projectId"] = refreshed.id;
  out["projectName"] = refreshed.name;
  out["roleId"] = role.id;
  out["sessionId"] = session;
  out["summary"] = role.summary;
  if (kind == "resident") {
    // Only residents can belong to a team, so only they need this connection. Without a confirmed
    // team the answer has no "teamRoleId" key.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    if (auto team = resident_team_role_id(c, role)) out["teamRoleId"] = *team;
  }
  out["title"] = role.title;
  return bj::value(std::move(out));
}

Result<bj::value> start_personal_agent_conversation(const std::optional<std::string>& role_id) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.new_conversation"));
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_personal_agent_role(role_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Without an id the role came through provisioning, which checks the scope with kWorkPack. This
  // check with kAssignment therefore has to happen here, before the session changes.
  NUVRA_TRY(
      company::check_personal_agent_role_scope(c, scope.project.id, scope.role.id, kAssignment));
  // The conversation being replaced is reviewed once; that logs its own failures.
  if (auto ending = company::get_personal_agent_session(scope.project.id, scope.role.id)) {
    queue_closed_conversation_review(scope.role.id, *ending);
  }
  const std::string hex = new_uuid_v4_hex();
  const std::string session = "personal-agent:" + scope.role.id + ":c:" + hex;
  // json_set replaces this one key and keeps the agent's other settings. The purpose is tested
  // again in the statement, so a role that stopped being a personal agent after it was resolved is
  // not touched.
  auto st = c.prepare(
      "UPDATE company_roles SET config_json = json_set(config_json, "
      "'$.personalAgent.currentSessionId', ?2), updated_at = ?3 WHERE id = ?1 AND "
      "json_extract(config_json, '$.personalAgent.purpose') IN ('personal_assistant', "
      "'resident', 'group')");
  // An UPDATE that matches no row still succeeds in SQLite, so only the change count shows that
  // the session was really stored.
  if (!st || !st->bind_text(1, scope.role.id) || !st->bind_text(2, session) ||
      !st->bind_text(3, now_rfc3339_millis()) || !st->run() || c.changes() != 1) {
    return fail("personal_agent_session_unavailable");
  }
  // Opening by id loads the role again. The copy in scope predates the update and still holds the
  // old config.
  return open_personal_agent(scope.role.id);
}

}  // namespace nuvra::domain::personal_agents
