// Which runtime plugins and skills are configured, installed and enabled: the plugins from the
// gateway configuration's allow list and entries and the installed plugin records, the skills
// from the skill list, each with a one-line reading of its state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "invoke/command_table.h"
#include "tool_launch/runtime_plugins.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::diagnostics {

struct RuntimePluginHealth {
  std::string id;
  bool enabled = false;
  bool allowed = false;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> source;
  std::string message;
};
NUVRA_RECORD(RuntimePluginHealth, "RuntimePluginHealth", field("id", &T::id),
             field("enabled", &T::enabled), field("allowed", &T::allowed),
             field("installed", &T::installed), field("version", &T::version),
             field("source", &T::source), field("message", &T::message))

struct RuntimeSkillHealth {
  std::string id;
  std::string name;
  std::string adapter;
  bool enabled = false;
  bool has_skill_md = false;
  bool read_only = false;
  std::string message;
};
NUVRA_RECORD(RuntimeSkillHealth, "RuntimeSkillHealth", field("id", &T::id),
             field("name", &T::name), field("adapter", &T::adapter),
             field("enabled", &T::enabled), field("has_skill_md", &T::has_skill_md),
             field("read_only", &T::read_only), field("message", &T::message))

struct RuntimeComponentHealth {
  std::vector<RuntimePluginHealth> plugins;
  std::vector<RuntimeSkillHealth> skills;
};
NUVRA_RECORD(RuntimeComponentHealth, "RuntimeComponentHealth", field("plugins", &T::plugins),
             field("skills", &T::skills))

// One plugin from its configuration entry (or none), the allow list and the install records;
// "installed" also when the plugin's folder exists.
RuntimePluginHealth build_runtime_plugin_health(std::string id, const boost::json::value* entry,
                                                const std::vector<std::string>& allow,
                                                const tool_launch::RuntimePluginLock& installs,
                                                bool folder_exists);
// The plugins of the gateway configuration and the install records, in ascending id order.
// A configuration that cannot be read is the error; a lock that cannot be read lists nothing.
Result<std::vector<RuntimePluginHealth>> collect_runtime_plugin_health();
std::string skill_health_message(bool enabled, bool has_skill_md);

Status register_component_health_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::diagnostics
