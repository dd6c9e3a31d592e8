// The role workspace initialisation command.
#include "commands/projects/role_workspace_commands.h"

#include "domain/company/company_audit.h"
#include "domain/company/company_folders.h"
#include "domain/company/company_roles.h"
#include "domain/company/companies_projects.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::projects {

namespace co = domain::company;

// Prepares a role's folder inside a project and offers that as a command taking roleId and
// projectId. Checks come first and writing last: the read-only guard, the project reference, the
// role, the active project, their shared company and the workspace paths must all pass before
// ensure_role_workspace_files is called. The result then joins the paths worked out here with the
// lists of created and existing files which that call returns.
Result<OpcRoleWorkspaceInitResult> initialize_role_project_workspace(
    std::string_view role_id, const std::optional<std::string>& project_id) {
  NUVRA_TRY(storage::guard_read_only_write("opc.role_project_workspace.initialize"));
  // A project id made only of spaces counts as missing and ends with the same error as no id at
  // all.
  const std::optional<std::string> project_ref = trimmed_non_blank_owned(project_id);
  if (!project_ref) return fail("初始化项目工作空间文件时必须指定项目");
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(co::CompanyRole role, co::get_company_role(repository.connection, role_id));
  NUVRA_TRY_LET(co::Project project, co::get_active_project(repository.connection, *project_ref));
  // Role and project are looked up separately, so this comparison is what ties them together;
  // without it a role's files could land in another company's project.
  if (project.company_id != role.company_id) return fail("project 不属于当前 company");
  std::optional<co::RoleFilePaths> paths = co::role_file_paths(project.workspace_root, role.slug);
  if (!paths) return fail("项目尚未配置工作目录，无法初始化派生文件");
  NUVRA_TRY_LET(domain::personal_agents::RoleWorkspaceFiles files,
                domain::personal_agents::ensure_role_workspace_files(project.id, role));
  OpcRoleWorkspaceInitResult out;
  out.role_id = role.id;
  out.project_id = project.id;
  out.working_directory = paths->role_dir.string();
  out.memory_path = paths->memory_md.string();
  out.agents_md_path = paths->agents_md.string();
  out.heartbeat_md_path = paths->heartbeat_md.string();
  out.tools_md_path = paths->tools_md.string();
  out.created_files = std::move(files.created);
  out.existing_files = std::move(files.existing);
  return out;
}

Status register_role_workspace_commands(invoke::CommandTable& table) {
  // The JSON arguments bind to the lambda's parameters by position, so both lists must keep the
  // same order.
  return invoke::add_sync_command(
      table, "opc_initialize_role_project_workspace",
      [](std::string role_id, std::optional<std::string> project_id) {
        return initialize_role_project_workspace(role_id, project_id);
      },
      invoke::json_arg<std::string>("roleId"),
      invoke::json_arg<std::optional<std::string>>("projectId"));
}

}  // namespace nuvra::commands::projects
