// Registration of the listing, version and governance commands.
#include "commands/skills/skill_commands.h"

#include <optional>
#include <string>

#include "commands/skills/agent_projection.h"
#include "commands/skills/reconciliation.h"
#include "commands/skills/skill_editing.h"
#include "commands/skills/skill_file_reads.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_listing.h"
#include "commands/skills/skill_versions.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::skills {

// Binds command names to the store's functions, with small lambdas that pass the decoded arguments
// on. The store's rules, such as the read-only guard of the refresh, stay in the functions called.
// Registration runs top to bottom and returns at the first failure, without taking back what was
// added before. Three commands, get_skills and the two for versions, are registered as sync; the
// rest are blocking and pass their name twice.
Status register_skill_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_sync_command(table, "get_skills", [] {
    // Runs before the listing, so the built-in skills are synced by the time the registry is read.
    sync_builtin_skills_once();
    return list_skills();
  }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_all_skills", "get_all_skills", [] {
    sync_builtin_skills_once();
    return list_all_skills();
  }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "list_skill_files", "list_skill_files",
      [](const std::string& skill_id) { return list_skill_files(skill_id); },
      json_arg<std::string>("skillId")));
  // The json_arg values match the lambda's parameters by position. Both are strings here, so
  // swapping them would still compile and would pass the path as the skill id.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "read_skill_file", "read_skill_file",
      [](const std::string& skill_id, const std::string& path) {
        return read_skill_file(skill_id, path);
      },
      json_arg<std::string>("skillId"), json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "list_skill_versions",
      [](const std::string& skill_id) { return list_skill_versions(skill_id); },
      json_arg<std::string>("skillId")));
  // Two strings again, so the order matters: first the skill, then the version to return to.
  NUVRA_TRY(invoke::add_sync_command(
      table, "rollback_skill_version",
      [](const std::string& skill_id, const std::string& version_id) {
        return rollback_skill_version(skill_id, version_id);
      },
      json_arg<std::string>("skillId"), json_arg<std::string>("versionId")));
  // The four governance commands take one record under the key "input". Its fields are decoded
  // before the lambda runs, so a missing field is reported before the function's own guard gets a
  // say.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "review_skill_revision", "review_skill_revision",
      [](const ReviewSkillRevisionInput& input) { return review_skill_revision(input); },
      json_arg<ReviewSkillRevisionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "publish_skill_revision", "publish_skill_revision",
      [](const PublishSkillRevisionInput& input) { return publish_skill_revision(input); },
      json_arg<PublishSkillRevisionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "promote_organization_skill_revision", "promote_organization_skill_revision",
      [](const PromoteOrganizationSkillRevisionInput& input) {
        return promote_organization_skill_revision(input);
      },
      json_arg<PromoteOrganizationSkillRevisionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "revoke_skill_revision", "revoke_skill_revision",
      [](const RevokeSkillRevisionInput& input) { return revoke_skill_revision(input); },
      json_arg<RevokeSkillRevisionInput>("input")));
  // Calls the guarded refresh_skills, not refresh_installed_skills, so in read-only mode the
  // command is refused instead of reconciling.
  NUVRA_TRY(invoke::add_blocking_command(table, "refresh_skills", "refresh_skills",
                                         [] { return refresh_skills(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_skill_detail", "get_skill_detail",
      [](const std::string& skill_id) { return skill_detail(skill_id); },
      json_arg<std::string>("skillId")));
  // Identified by path and adapter instead of a skill id, as the caller names a folder rather than
  // a store entry.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_external_skill_detail", "get_external_skill_detail",
      [](const std::string& path, const std::string& adapter) {
        return external_skill_detail(path, adapter);
      },
      json_arg<std::string>("path"), json_arg<std::string>("adapter")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "save_skill_md", "save_skill_md",
      [](const std::string& skill_id, const std::string& content) {
        return save_skill_md(skill_id, content);
      },
      json_arg<std::string>("skillId"), json_arg<std::string>("content")));
  // The new state is passed in rather than toggled, so repeating the call asks for the same state
  // again.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "set_skill_enabled", "set_skill_enabled",
      [](const std::string& skill_id, bool enabled) {
        return set_skill_enabled(skill_id, enabled);
      },
      json_arg<std::string>("skillId"), json_arg<bool>("enabled")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "remove_skill", "remove_skill",
      [](const std::string& skill_id) { return remove_skill(skill_id); },
      json_arg<std::string>("skillId")));
  // The scope is optional and is handed on as it is, so the projection itself decides what an
  // absent scope means.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "prepare_agent_skill_projection", "prepare_agent_skill_projection",
      [](const std::string& source, const std::string& session_key,
         const std::optional<SkillVisibilityScope>& scope) {
        return prepare_agent_skill_projection(source, session_key, scope);
      },
      json_arg<std::string>("source"), json_arg<std::string>("sessionKey"),
      json_arg<std::optional<SkillVisibilityScope>>("scope")));
  // Reached only when each registration above succeeded.
  return ok();
}

invoke::CommandFamily skill_command_family() {
  // Hands over the function's address; the commands enter a table when that function is called
  // with one.
  return invoke::CommandFamily{"skills", &register_skill_commands, {}};
}

}  // namespace nuvra::commands::skills
