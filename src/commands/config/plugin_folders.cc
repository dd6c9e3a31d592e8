// Built-in and legacy gateway plugin folders.
#include "commands/config/plugin_folders.h"

#include <system_error>

#include "commands/config/channel_config.h"
#include "commands/config/config_paths.h"
#include "commands/config/plugin_config.h"
#include "platform/executable.h"
#include "storage/folder_copy.h"
#include "tool_launch/runtime_plugins.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

struct BuiltinChannelPlugin {
  std::string_view name;
  Status (*register_plugin)();
};

constexpr BuiltinChannelPlugin kBuiltinChannelPlugins[] = {
    {"feishu", register_gateway_extensions_path},
    {"openclaw-weixin", apply_wechat_channel_defaults},
    {"openclaw-qqbot", register_qqbot_plugin_config},
};

}  // namespace

// The installer's own check, so a folder called ready here is one the installer keeps.
Status check_plugin_directory_ready(const fs::path& folder) {
  return tool_launch::verify_plugin_dir(folder);
}

Result<bool> migrate_legacy_runtime_plugin(std::string_view name) {
  const fs::path legacy = legacy_runtime_plugin_dir(name);
  std::error_code ec;
  if (!fs::is_directory(legacy, ec) || !tool_launch::plugin_package_manifest_check(legacy))
    return false;
  const fs::path extensions = runtime_extensions_dir();
  fs::create_directories(extensions, ec);
  if (ec) return fail("创建 runtime extensions 目录失败: {}", ec.message());
  const fs::path target = extensions / name;
  if (fs::exists(target, ec)) {
    if (tool_launch::plugin_package_manifest_check(target)) return false;
    fs::remove_all(target, ec);
    if (ec) return fail("删除损坏的统一插件目录失败({}): {}", target.string(), ec.message());
  }
  const fs::path staging =
      extensions / (".migrate-" + std::string(name) + "-" + std::to_string(now_epoch_millis()));
  if (fs::exists(staging, ec)) fs::remove_all(staging, ec);
  NUVRA_TRY(storage::copy_dir_recursive(legacy, staging));
  NUVRA_TRY(tool_launch::plugin_package_manifest_check(staging));
  fs::rename(staging, target, ec);
  if (ec) {
    return fail("迁移 legacy 插件到统一目录失败({} -> {}): {}", legacy.string(), target.string(),
                ec.message());
  }
  if (std::optional<std::string> version = tool_launch::read_package_json_version(target)) {
    [[maybe_unused]] Status recorded =
        tool_launch::write_plugin_lockfile(name, *version, "migrated-legacy");
  }
  return true;
}

Result<fs::path> locate_builtin_plugin_resource(const invoke::AppHandle*, std::string_view name) {
  Result<fs::path> resources = platform::app_resource_dir();
  if (!resources) return fail("解析应用资源目录失败: {}", resources.error());
  for (const fs::path& candidate :
       {*resources / "runtime-plugins" / name, *resources / "resources" / "runtime-plugins" / name,
        tool_launch::development_runtime_plugins_dir() / name}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return fail("未找到内置插件资源目录: {}", name);
}

Result<fs::path> builtin_plugin_bundles_dir(const invoke::AppHandle* app, std::string_view name) {
  NUVRA_TRY_LET(fs::path located, locate_builtin_plugin_resource(app, name));
  const fs::path source = located.parent_path();
  if (source.empty() || source == located) return fail("插件资源目录无父目录");
  return source;
}

Result<ImportedPlugin> import_plugin_dir(const invoke::AppHandle*, const fs::path& source,
                                         std::string_view name) {
  NUVRA_TRY(tool_launch::install_resource_runtime_plugin(source, name));
  return ImportedPlugin{std::string(name), runtime_extension_dir(name)};
}

Result<ImportedPlugin> import_builtin_plugin(const invoke::AppHandle* app, std::string_view name) {
  NUVRA_TRY_LET(fs::path source, builtin_plugin_bundles_dir(app, name));
  return import_plugin_dir(app, source, name);
}

void repair_builtin_channel_plugins(const invoke::AppHandle* app) {
  for (const BuiltinChannelPlugin& plugin : kBuiltinChannelPlugins) {
    std::error_code ec;
    const fs::path folder = runtime_extension_dir(plugin.name);
    if (!fs::is_directory(folder, ec) || !check_plugin_directory_ready(folder)) {
      if (Result<ImportedPlugin> imported = import_builtin_plugin(app, plugin.name); !imported) {
        NUVRA_LOG_WARN("nuvra::commands::config", "[启动修复] 内置插件 {} 未导入: {}", plugin.name,
                       imported.error());
        continue;
      }
    }
    if (Status registered = plugin.register_plugin(); !registered) {
      NUVRA_LOG_WARN("nuvra::commands::config", "[启动修复] 内置插件 {} 未注册: {}", plugin.name,
                     registered.error());
    }
  }
}

}  // namespace nuvra::commands::config
