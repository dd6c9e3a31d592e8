// Plugins of Codex and Claude Code taken over: a whole bundle as a plugin record of our own,
// or one skill it projects as an installed skill. Nothing of the bundle is executed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "commands/skills/skill_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::plugins {

enum class BundleTool { kCodex, kClaude };

// What the bodies take, whichever tool the bundle came from.
struct PluginImportBundleInput {
  std::string plugin_key;
};

struct PluginImportProjectedSkillInput {
  std::string plugin_key;
  std::string skill_id;
  std::optional<std::string> target_skill_id;
};

// The argument records, one per tool: a refused argument names its own command's record.
template <BundleTool>
struct PluginImportBundleArg {
  std::string plugin_key;
};
using PluginImportCodexBundleInput = PluginImportBundleArg<BundleTool::kCodex>;
using PluginImportClaudeBundleInput = PluginImportBundleArg<BundleTool::kClaude>;
NUVRA_RECORD(PluginImportCodexBundleInput, "PluginImportCodexBundleInput",
             field("pluginKey", &T::plugin_key))
NUVRA_RECORD(PluginImportClaudeBundleInput, "PluginImportClaudeBundleInput",
             field("pluginKey", &T::plugin_key))

// The target skill id may be left off the array form too.
template <BundleTool>
struct PluginImportProjectedSkillArg {
  std::string plugin_key;
  std::string skill_id;
  std::optional<std::string> target_skill_id;
};
using PluginImportCodexProjectedSkillInput = PluginImportProjectedSkillArg<BundleTool::kCodex>;
using PluginImportClaudeProjectedSkillInput = PluginImportProjectedSkillArg<BundleTool::kClaude>;
NUVRA_RECORD(PluginImportCodexProjectedSkillInput, "PluginImportCodexProjectedSkillInput",
             field("pluginKey", &T::plugin_key), field("skillId", &T::skill_id),
             field("targetSkillId", &T::target_skill_id).defaulted())
NUVRA_RECORD(PluginImportClaudeProjectedSkillInput, "PluginImportClaudeProjectedSkillInput",
             field("pluginKey", &T::plugin_key), field("skillId", &T::skill_id),
             field("targetSkillId", &T::target_skill_id).defaulted())

// {"record", "validationReport"} of the imported plugin.
Result<OrderedJson> import_plugin_bundle(BundleTool tool, const PluginImportBundleInput& input);
Result<skills::SkillEntry> import_projected_skill(BundleTool tool,
                                                  const PluginImportProjectedSkillInput& input);

Status register_bundle_import_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::plugins
