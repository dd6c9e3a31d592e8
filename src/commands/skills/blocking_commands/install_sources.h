// Installing through outside tools and from local folders, and updating a git skill from its
// source: the npx `skills` package (npm when npx fails), the SkillHub and ClawHub tools, a
// folder the user picked. After a tool install the registry is rebuilt from the folders on
// disk and every skill new to it is published as installed by the user.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "commands/skills/skill_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::blocking_commands {

struct SkillHubCli {
  std::string command;
  std::string version;
};

struct SkillHubStatus {
  bool available = false;
  std::optional<std::string> command;
  std::optional<std::string> version;
  std::string message;
};
NUVRA_RECORD(SkillHubStatus, "SkillHubStatus", field("available", &T::available),
             field("command", &T::command), field("version", &T::version),
             field("message", &T::message));

// The registry's ids just before an outside tool runs (empty when it cannot be loaded).
std::set<std::string> snapshot_installed_skill_ids();
// Reconciles, then publishes each id not in `before` with `origin`; failures are logged.
void refresh_registry_after_install(const std::set<std::string>& before, std::string_view origin);
// "skillhub", then "clawhub", each asked "-V", "--cli-version", "--version".
std::optional<SkillHubCli> detect_skill_hub_cli();
Result<std::string> install_via_skill_hub_cli(std::string_view slug);

// The command bodies.
Result<std::string> install_skill_from_npx(std::string_view spec);
SkillHubStatus get_skillhub_status();
// By market template id: the template's SkillHub slug ("模板不存在", "当前模板未提供 SkillHub
// 安装标识").
Result<std::string> install_skill_via_skillhub(std::string_view template_id);
Result<std::string> install_skill_via_skillhub_slug(std::string_view slug);
Result<SkillEntry> install_skill_from_local(std::string_view local_path,
                                            const std::optional<std::string>& skill_id);
Result<SkillEntry> update_skill_from_source(std::string_view skill_id);

}  // namespace nuvra::commands::skills::blocking_commands
