// Registration of the skill install commands.
#include "commands/skills/blocking_commands/install_commands.h"

#include <optional>
#include <string>

#include "commands/skills/blocking_commands/git_installs.h"
#include "commands/skills/blocking_commands/git_repository.h"
#include "commands/skills/blocking_commands/install_sources.h"
#include "commands/skills/blocking_commands/openclaw_skills.h"
#include "commands/skills/blocking_commands/template_commands.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::skills::blocking_commands {

namespace {

using OptionalText = std::optional<std::string>;

// Puts the skill install commands into the invoke table as blocking commands. Each entry pairs a
// command name with a small lambda that calls the command's body, followed by one json_arg per
// lambda parameter, giving its JSON key and type. The specs are matched to the parameters by
// position, so both lists must change together. Registration runs from top to bottom, stops at the
// first entry that fails, and ends with the template commands.
template <class Body, class... Specs>
Status add(invoke::CommandTable& table, const char* name, Body body, Specs... specs) {
  return invoke::add_blocking_command(table, name, name, std::move(body), std::move(specs)...);
}

}  // namespace

// An early return passes on the failed status and does not take back the entries added before it.
Status register_skill_install_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(add(
      table, "discover_skills_from_git",
      [](const std::string& url, const OptionalText& ref) {
        return discover_skills_from_git(url, ref);
      },
      json_arg<std::string>("repoUrl"), json_arg<OptionalText>("gitRef")));
  // Three optional texts stand in a row here, so swapping two of them still compiles and would
  // send, say, the git ref as the skill id. Keep the lambda's order equal to that of the specs.
  NUVRA_TRY(add(
      table, "install_skill_from_git",
      [](const std::string& url, const OptionalText& subdir, const OptionalText& ref,
         const OptionalText& id) { return install_skill_from_git(url, subdir, ref, id); },
      json_arg<std::string>("repoUrl"), json_arg<OptionalText>("repoSubdir"),
      json_arg<OptionalText>("gitRef"), json_arg<OptionalText>("skillId")));
  // The whole record is decoded from one argument named request. A missing required field such as
  // resolvedRevision is reported before the body runs.
  NUVRA_TRY(add(
      table, "install_skills_from_git",
      [](const SkillGitBatchInstallRequest& request) { return install_skills_from_git(request); },
      json_arg<SkillGitBatchInstallRequest>("request")));
  NUVRA_TRY(add(
      table, "install_skill_from_npx",
      [](const std::string& spec) { return install_skill_from_npx(spec); },
      json_arg<std::string>("spec")));
  // A command without arguments has a lambda without parameters and passes no specs.
  NUVRA_TRY(add(table, "get_skillhub_status", [] { return get_skillhub_status(); }));
  NUVRA_TRY(add(
      table, "install_skill_via_skillhub",
      [](const std::string& id) { return install_skill_via_skillhub(id); },
      json_arg<std::string>("templateId")));
  // Takes a slug where the entry above takes a template id, so the JSON keys differ as well.
  NUVRA_TRY(add(
      table, "install_skill_via_skillhub_slug",
      [](const std::string& slug) { return install_skill_via_skillhub_slug(slug); },
      json_arg<std::string>("slug")));
  NUVRA_TRY(add(
      table, "install_skill_from_local",
      [](const std::string& path, const OptionalText& id) {
        return install_skill_from_local(path, id);
      },
      json_arg<std::string>("localPath"), json_arg<OptionalText>("skillId")));
  NUVRA_TRY(add(
      table, "update_skill_from_source",
      [](const std::string& id) { return update_skill_from_source(id); },
      json_arg<std::string>("skillId")));
  // The scan's value is wrapped in Result explicitly, which fixes the lambda's return type to the
  // same form as the fallible commands have.
  NUVRA_TRY(add(table, "scan_openclaw_builtin_skills", [] {
    return Result<std::vector<OpenClawBuiltinSkill>>(scan_openclaw_builtin_skills());
  }));
  NUVRA_TRY(add(
      table, "deploy_builtin_skill",
      [](const std::string& slug) { return deploy_builtin_skill(slug); },
      json_arg<std::string>("slug")));
  NUVRA_TRY(add(table, "deploy_all_builtin_skills", [] { return deploy_all_builtin_skills(); }));
  NUVRA_TRY(add(table, "sync_skills_to_openclaw", [] { return sync_skills_to_openclaw(); }));
  // The template commands go last, and their status becomes the result of the whole registration.
  return register_skill_template_commands(table);
}

invoke::CommandFamily skill_install_command_family() {
  // Holds a pointer to the registration function, so building the family adds nothing to a table;
  // that happens when the function is called.
  return invoke::CommandFamily{"skill installs", &register_skill_install_commands, {}};
}

}  // namespace nuvra::commands::skills::blocking_commands
