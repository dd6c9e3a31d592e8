/*
 * Builds the health report for runtime plugins and skills and registers the command that returns
 * it. Plugin ids are gathered from the stored configuration and the install lock, then each id is
 * judged on its own from its configuration entry, the allow list, its install record and its
 * folder on disk. Skills are copied from the skill list, with a message worked out from two of
 * their flags. The configuration is read before the ids are gathered, and a failure there or in
 * the skill list ends the command without a partial report.
 */
#include "commands/diagnostics/component_health.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "commands/skills/skill_listing.h"
#include "domain/shared_helpers/record_conversions.h"
#include "invoke/handler_frame.h"
#include "storage/runtime_root.h"

namespace nuvra::commands::diagnostics {
namespace bj = boost::json;
namespace fs = std::filesystem;

RuntimePluginHealth build_runtime_plugin_health(std::string id, const bj::value* entry,
                                                const std::vector<std::string>& allow,
                                                const tool_launch::RuntimePluginLock& installs,
                                                bool folder_exists) {
  // The id is moved in first, and the lookups below use out.id because the parameter is empty or
  // unspecified after the move.
  RuntimePluginHealth out{.id = std::move(id)};
  out.allowed = std::ranges::find(allow, out.id) != allow.end();
  // A null or non-object entry leaves enabled false, and so does an "enabled" that is missing or
  // not a boolean.
  if (entry && entry->is_object()) {
    const bj::value* enabled = entry->as_object().if_contains("enabled");
    out.enabled = enabled && enabled->is_bool() && enabled->as_bool();
  }
  auto record = installs.find(out.id);
  out.installed = record != installs.end() || folder_exists;
  // Version and source come from the lock record alone, so a plugin known only by its folder is
  // installed with both left empty.
  if (record != installs.end()) {
    out.version = record->second.version;
    out.source = record->second.source;
  }
  // Enabled outranks allowed, and allowed outranks installed. A plugin that is allowed and
  // installed but not enabled gets the allow message, which says nothing of the installation.
  if (out.enabled) {
    out.message = out.installed ? "已启用且本地运行时可用" : "已启用，但本地运行时未检测到安装产物";
  } else if (out.allowed) {
    out.message = "已加入 allow，但当前未显式启用";
  } else {
    out.message = out.installed ? "本地运行时已安装，但当前配置未启用"
                                : "存在配置痕迹，但尚未安装到本地运行时";
  }
  return out;
}

Result<std::vector<RuntimePluginHealth>> collect_runtime_plugin_health() {
  // The document as stored: the load's repairs would hide the traces this report is about.
  bj::value config = bj::object();
  std::error_code missing;
  if (fs::exists(config::nuvra_runtime_config_file(), missing)) {
    NUVRA_TRY_ASSIGN(config, config::read_runtime_config_document());
  }
  // A missing or broken lock lists nothing; only the configuration can fail the report.
  const tool_launch::RuntimePluginLock installs =
      tool_launch::read_plugins_lock().value_or(tool_launch::RuntimePluginLock{});
  std::vector<std::string> allow;
  // Points into config, so config must stay alive and unchanged until the loop over the ids is
  // done.
  const bj::object* entries = nullptr;
  if (const bj::object* root = config.if_object()) {
    if (const bj::value* plugins = root->if_contains("plugins"); plugins && plugins->is_object()) {
      if (const bj::value* a = plugins->as_object().if_contains("allow"); a && a->is_array()) {
        for (const bj::value& v : a->as_array()) {
          if (v.is_string()) allow.emplace_back(v.as_string());
        }
      }
      if (const bj::value* e = plugins->as_object().if_contains("entries"); e && e->is_object()) {
        entries = &e->as_object();
      }
    }
  }
  // The set merges an id named by several sources into one row and gives the ascending order of
  // the result.
  std::set<std::string> ids(allow.begin(), allow.end());
  if (entries) {
    for (const auto& member : *entries) ids.emplace(member.key());
  }
  for (const auto& [id, record] : installs) ids.insert(id);
  const fs::path extensions = storage::runtime_root() / "runtime" / "extensions";
  std::vector<RuntimePluginHealth> out;
  for (const std::string& id : ids) {
    const bj::value* entry = entries ? entries->if_contains(id) : nullptr;
    std::error_code ec;
    // The id becomes a path component. An empty id or "." would test the extensions folder itself,
    // ".." its parent, and a slash could lead elsewhere, so such ids skip the disk check but still
    // get a row.
    const bool folder = !id.empty() && id.find('/') == std::string::npos && id != "." &&
                        id != ".." && fs::is_directory(extensions / id, ec);
    out.push_back(build_runtime_plugin_health(id, entry, allow, installs, folder));
  }
  return out;
}

// Runs a one-entry list through the shared skill rows and takes that row's message, so the wording
// is kept in one place.
std::string skill_health_message(bool enabled, bool has_skill_md) {
  domain::shared_helpers::SkillEntry entry;
  entry.enabled = enabled;
  entry.has_skill_md = has_skill_md;
  return domain::shared_helpers::skill_component_health_rows({entry}).front().message;
}

Status register_component_health_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "get_runtime_component_health", "runtime_plugin_health",
      []() -> Result<RuntimeComponentHealth> {
        RuntimeComponentHealth out;
        NUVRA_TRY_ASSIGN(out.plugins, collect_runtime_plugin_health());
        // The skill list comes in its display order.
        NUVRA_TRY_LET(auto skills, skills::list_all_skills());
        for (const auto& s : skills) {
          out.skills.push_back(RuntimeSkillHealth{
              .id = s.id,
              .name = s.name,
              .adapter = s.adapter,
              .enabled = s.enabled,
              .has_skill_md = s.has_skill_md,
              .read_only = s.read_only,
              .message = skill_health_message(s.enabled, s.has_skill_md),
          });
        }
        return out;
      });
}

}  // namespace nuvra::commands::diagnostics
