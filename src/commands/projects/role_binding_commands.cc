// Role skill and workflow bindings: the checks run before anything is written, so a failing id
// leaves the role's lists as they were.
#include "commands/projects/role_binding_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/json.hpp>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/skill_listing.h"
#include "commands/skills/skills_registry.h"
#include "domain/company/company_audit.h"
#include "domain/company/company_roles.h"
#include "domain/workflow/definitions_store.h"
#include "invoke/handler_frame.h"
#include "storage/file_lock.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::projects {

namespace co = domain::company;
using invoke::add_blocking_command;
using invoke::json_arg;

namespace {

// Replaces a role's skill or workflow list as a whole and registers the commands for setting and
// reading them. Both setters take the same path: open the repository, load the role, settle the
// ids, check each against the known skills or workflows, replace the list, then record an audit
// event. The role is read by id alone, so its tenant is compared afterwards and a role of another
// tenant is refused before its lists are touched. The read-only guard sits in the registered
// handlers, so a direct call of a setter doesn't pass through it.
Result<co::CompanyRole> tenant_role(co::CompanyRepository& repository, std::string_view role_id) {
  NUVRA_TRY_LET(co::CompanyRole role, co::get_company_role(repository.connection, role_id));
  if (role.tenant_id != repository.context.tenant_id) return fail("角色不属于当前租户");
  return role;
}

}  // namespace

// Returns the bindings as the replace gives them back. The ids are changed on the way: office
// kinds are mapped while the lock is held, then the list is sorted and cleared of duplicates.
Result<std::vector<co::RoleSkillBinding>> set_role_skill_bindings(
    std::string_view role_id, std::vector<std::string> skill_ids) {
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(co::CompanyRole role, tenant_role(repository, role_id));
  const std::string& tenant = repository.context.tenant_id;
  // Held until the bindings are written, so a built-in sync cannot rename under us.
  NUVRA_TRY_LET(std::optional<storage::FileLock> lock,
                skills::lock_office_skill_sync_for_role(skill_ids));
  // Without a lock the ids go on unmapped, and an office kind is then judged by the catalogue
  // check like any other id.
  if (lock) {
    // Read after taking the lock, so a sync can't rename a skill between this read and the
    // comparison.
    NUVRA_TRY_LET(std::vector<co::RoleSkillBinding> current,
                  co::list_role_skill_bindings(repository.connection, tenant, role.id));
    for (std::string& id : skill_ids) {
      const std::string trimmed(trim(id));
      const std::string mapped = skills::office_skill_for_extension(trimmed);
      if (mapped == trimmed) continue;
      // An office kind is accepted only for a built-in skill the role already has; it cannot add
      // one. The error names the id as the caller gave it, trimmed, not the mapped skill.
      const bool bound = std::any_of(current.begin(), current.end(),
                                     [&](const auto& b) { return b.skill_id == mapped; });
      if (!bound) return fail("能力不存在: {}", trimmed);
      id = mapped;
    }
  }
  // Comes after the mapping, so a kind and the skill it stands for, given together, end as one
  // entry.
  skill_ids = co::sorted_unique_ids(std::move(skill_ids));
  NUVRA_TRY_LET(std::vector<skills::SkillEntry> catalogue, skills::list_all_skills());
  // One unknown id refuses the whole list. An empty list passes and goes on to the replace.
  for (const std::string& id : skill_ids) {
    const bool known = std::any_of(catalogue.begin(), catalogue.end(),
                                   [&](const auto& entry) { return entry.id == id; });
    if (!known) return fail("能力不存在: {}", id);
  }
  NUVRA_TRY_LET(std::vector<co::RoleSkillBinding> bindings,
                co::replace_role_skill_bindings(repository.connection, tenant, role.id,
                                                skill_ids, repository.context.owner_user_id));
  // Follows the replace so that the count is that of the bindings it returned. If recording fails,
  // the caller gets that error instead of the bindings.
  NUVRA_TRY(co::record_company_audit_event(
      repository.context,
      {.event_type = "company_role.skills_bound",
       .scope_kind = "company_role",
       .scope_id = role.id,
       .company_id = role.company_id,
       .details = boost::json::object{{"companyRoleId", role.id},
                                      {"skillsCount", bindings.size()}}}));
  return bindings;
}

// Needs neither lock nor mapping: the sorted, unique workflow ids are checked directly against the
// definitions.
Result<std::vector<co::RoleWorkflowBinding>> set_role_workflow_bindings(
    std::string_view role_id, std::vector<std::string> workflow_ids) {
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(co::CompanyRole role, tenant_role(repository, role_id));
  workflow_ids = co::sorted_unique_ids(std::move(workflow_ids));
  NUVRA_TRY_LET(auto definitions, domain::workflow::list_workflow_definitions_sorted());
  for (const std::string& id : workflow_ids) {
    const bool known = std::any_of(definitions.begin(), definitions.end(),
                                   [&](const auto& d) { return d.id == id; });
    if (!known) return fail("流程不存在: {}", id);
  }
  NUVRA_TRY_LET(
      std::vector<co::RoleWorkflowBinding> bindings,
      co::replace_role_workflow_bindings(repository.connection, repository.context.tenant_id,
                                         role.id, workflow_ids, repository.context.owner_user_id));
  NUVRA_TRY(co::record_company_audit_event(
      repository.context,
      {.event_type = "company_role.workflows_bound",
       .scope_kind = "company_role",
       .scope_id = role.id,
       .company_id = role.company_id,
       .details = boost::json::object{{"companyRoleId", role.id},
                                      {"workflowsCount", bindings.size()}}}));
  return bindings;
}

Status register_role_binding_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_set_role_skill_bindings",
      [](std::string role_id,
         std::vector<std::string> ids) -> Result<std::vector<co::RoleSkillBinding>> {
        // Guards before the setter opens the repository, so read-only mode refuses the call
        // without reading the role.
        NUVRA_TRY(storage::guard_read_only_write("opc.role_skill_bindings.set"));
        return set_role_skill_bindings(role_id, std::move(ids));
      },
      json_arg<std::string>("roleId"), json_arg<std::vector<std::string>>("skillIds")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_set_role_workflow_bindings",
      [](std::string role_id,
         std::vector<std::string> ids) -> Result<std::vector<co::RoleWorkflowBinding>> {
        NUVRA_TRY(storage::guard_read_only_write("opc.role_workflow_bindings.set"));
        return set_role_workflow_bindings(role_id, std::move(ids));
      },
      json_arg<std::string>("roleId"), json_arg<std::vector<std::string>>("workflowIds")));
  // The two reads call the domain directly, with no read-only guard before them.
  NUVRA_TRY(add_blocking_command(
      table, "opc_list_role_skill_bindings", "opc_list_role_skill_bindings",
      [](std::string role_id) { return co::get_role_skill_bindings(role_id); },
      json_arg<std::string>("roleId")));
  NUVRA_TRY(add_blocking_command(
      table, "opc_list_role_workflow_bindings", "opc_list_role_workflow_bindings",
      [](std::string role_id) { return co::get_role_workflow_bindings(role_id); },
      json_arg<std::string>("roleId")));
  return ok();
}

}  // namespace nuvra::commands::projects
