// Channel plugin checks over the OpenClaw plugin list and the plugin folders, and the install
// that deploys the built-in copy or falls back to the OpenClaw command line.
#include "commands/config/channel_plugin_checks.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands/config/channel_config.h"
#include "commands/config/config_paths.h"
#include "commands/config/plugin_config.h"
#include "commands/config/plugin_folders.h"
#include "invoke/handler_frame.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/runtime_plugins.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvra::commands::config::channels";

struct PluginRow {
  std::string_view command;
  std::string_view worker;
  std::string_view display;
  std::string_view plugin_id;
  std::string_view check_package;
  std::string_view start_log;
};
constexpr PluginRow kRows[] = {
    {"check_qq_plugin", "check_qq_plugin", "QQ插件", "openclaw-qqbot",
     "@tencent-connect/openclaw-qqbot", "[QQ插件] 检查 QQ 插件安装状态..."},
    {"check_qqbot_plugin", "check_qq_plugin", "QQ插件", "openclaw-qqbot",
     "@tencent-connect/openclaw-qqbot", "[QQ插件] 检查 QQ 插件安装状态..."},
    {"check_feishu_plugin", "check_feishu_plugin", "飞书插件", "feishu", "@openclaw/feishu",
     "[飞书插件] 检查飞书插件安装状态..."},
    {"check_wechat_plugin", "check_wechat_plugin", "微信插件", "openclaw-weixin",
     "@tencent-weixin/openclaw-weixin", "[微信插件] 检查微信插件安装状态..."},
};

std::string trim_bars(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == '|' || text.back() == '|')) {
    if (text.front() == '|') text.remove_prefix(1);
    if (!text.empty() && text.back() == '|') text.remove_suffix(1);
  }
  return std::string(trim(text));
}

bool starts_with_digit(std::string_view s) {
  return !s.empty() && s.front() >= '0' && s.front() <= '9';
}

ChannelPluginStatus plugin_list_status(std::string_view list_name) {
  auto listed = tool_launch::run_shell_args({"plugins", "list"});
  if (!listed) {
    log::log(log::Level::kWarn, kLogTarget, "[插件检查] 读取插件列表失败: {}",
             listed.error().text());
    return {};
  }
  log::log(log::Level::kDebug, kLogTarget, "[插件检查] plugins list 输出: {}", *listed);
  return parse_plugin_list(*listed, list_name);
}

ChannelPluginStatus check_channel_plugin_status(const invoke::AppHandle* app,
                                                const PluginRow& row) {
  ChannelPluginStatus status = plugin_list_status(row.plugin_id);
  const fs::path deployed = runtime_extension_dir(row.plugin_id);
  status.deploy_path = deployed.string();
  std::error_code ec;
  if (!fs::exists(deployed, ec)) {
    status.deployment_state = "missing";
  } else {
    status.deployment_state = check_plugin_directory_ready(deployed) ? "ready" : "damaged";
  }
  if (status.deployment_state != "ready") status.installed = false;
  Result<BuiltinPluginManifest> manifest = [&]() -> Result<BuiltinPluginManifest> {
    NUVRA_TRY_LET(fs::path bundles, builtin_plugin_bundles_dir(app, row.plugin_id));
    return read_builtin_plugin_manifest(bundles, row.plugin_id);
  }();
  if (manifest) {
    status.bundled_available = true;
    status.bundled_version = manifest->version;
    if (!status.version) status.version = manifest->version;
  } else {
    log::log(log::Level::kWarn, kLogTarget, "[插件检查] 读取内置插件 manifest 失败 ({}): {}",
             row.plugin_id, manifest.error().text());
    status.bundled_available = false;
    status.bundled_version = std::nullopt;
  }
  if (!status.plugin_name) status.plugin_name = std::string(row.check_package);
  return status;
}

constexpr std::string_view kInstallLogTarget = "nuvra::commands::config::channels::channel_install";

struct InstallRow {
  std::string_view command;
  std::string_view display;
  std::string_view plugin_id;
  std::string_view npm_package;
  std::string_view manual_command;
  std::string_view start_log;
  Status (*after_install)();
};
constexpr InstallRow kInstallRows[] = {
    {"install_qq_plugin", "QQ插件", "openclaw-qqbot", "@tencent-connect/openclaw-qqbot@1.7.1",
     "openclaw plugins install @tencent-connect/openclaw-qqbot@1.7.1",
     "[QQ插件] 开始安装 QQ 插件...", register_qqbot_plugin_config},
    {"install_qqbot_plugin", "QQ插件", "openclaw-qqbot", "@tencent-connect/openclaw-qqbot@1.7.1",
     "openclaw plugins install @tencent-connect/openclaw-qqbot@1.7.1",
     "[QQ插件] 开始安装 QQ 插件...", register_qqbot_plugin_config},
    {"install_feishu_plugin", "飞书插件", "feishu", "@openclaw/feishu",
     "openclaw plugins install @openclaw/feishu", "[飞书插件] 开始安装飞书插件...",
     register_gateway_extensions_path},
    {"install_wechat_plugin", "微信插件", "openclaw-weixin", "@tencent-weixin/openclaw-weixin",
     "openclaw plugins install @tencent-weixin/openclaw-weixin", "[微信插件] 开始安装微信插件...",
     apply_wechat_channel_defaults},
};

std::string deployment_message(const InstallRow& row,
                               const tool_launch::RuntimePluginInstallOutcome& outcome) {
  struct Message {
    const InstallRow& row;
    std::string operator()(const tool_launch::PluginInstalled& o) const {
      return fmt::format("{}已从安装包导入: {} v{}", row.display, row.plugin_id, o.version);
    }
    std::string operator()(const tool_launch::PluginUpdated& o) const {
      return fmt::format("{}已升级: {} -> {}", row.display, o.previous.version, o.version);
    }
    std::string operator()(const tool_launch::PluginRepaired& o) const {
      return fmt::format("{}已修复并重新导入: v{}", row.display, o.version);
    }
    std::string operator()(const tool_launch::PluginUnchanged& o) const {
      return fmt::format("{}已就绪: v{}", row.display, o.version);
    }
  };
  return std::visit(Message{row}, outcome);
}

Result<std::string> install_plugin_via_cli(std::string_view display, std::string_view list_name,
                                           std::string_view npm_package,
                                           std::string_view manual_command) {
  const ChannelPluginStatus before = plugin_list_status(list_name);
  if (before.installed) {
    return fmt::format("{}已安装: {}", display, before.plugin_name.value_or(""));
  }
  auto installed = tool_launch::run_shell_args({"plugins", "install", std::string(npm_package)});
  if (!installed) {
    log::log(log::Level::kError, kInstallLogTarget, "[{}] 安装失败: {}", display,
             installed.error().text());
    return fail("安装{}失败: {}\n\n请手动执行: {}", display, installed.error().text(),
                manual_command);
  }
  log::log(log::Level::kInfo, kInstallLogTarget, "[{}] 安装输出: {}", display, *installed);
  const ChannelPluginStatus after = plugin_list_status(list_name);
  if (!after.installed) return fail("安装命令执行成功但插件未找到，请检查 openclaw 版本");
  return fmt::format("{}安装成功: {}", display, after.plugin_name.value_or(""));
}

// The built-in copy first; any failure of it sends the install to the command line.
Result<std::string> install_channel_plugin(const invoke::AppHandle* app, const InstallRow& row) {
  auto deployed = [&]() -> Result<tool_launch::RuntimePluginInstallOutcome> {
    NUVRA_TRY_LET(fs::path source, builtin_plugin_bundles_dir(app, row.plugin_id));
    return tool_launch::install_resource_runtime_plugin(source, row.plugin_id);
  }();
  if (!deployed) {
    log::log(log::Level::kWarn, kInstallLogTarget, "[{}] 内置插件导入失败，回退 npm 安装: {}",
             row.display, deployed.error().text());
    NUVRA_TRY_LET(
        std::string installed,
        install_plugin_via_cli(row.display, row.plugin_id, row.npm_package, row.manual_command));
    NUVRA_TRY(row.after_install());
    return installed;
  }
  NUVRA_TRY(row.after_install());
  return deployment_message(row, *deployed);
}

}  // namespace

ChannelPluginStatus parse_plugin_list(std::string_view output, std::string_view list_name) {
  const std::string name = lowercase_unicode(list_name);
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= output.size()) {
    std::size_t end = output.find('\n', from);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    from = end + 1;
  }
  for (const std::string& raw : lines) {
    std::string line = raw;
    replace_all(line, "\xE2\x94\x82", "|");
    const std::string cleaned = trim_bars(line);
    if (cleaned.find('|') == std::string::npos) continue;
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (start <= cleaned.size()) {
      std::size_t bar = cleaned.find('|', start);
      if (bar == std::string::npos) bar = cleaned.size();
      const std::string_view cell = trim(std::string_view(cleaned).substr(start, bar - start));
      if (!cell.empty()) cells.emplace_back(cell);
      start = bar + 1;
    }
    if (cells.size() < 4) continue;
    bool named = false;
    for (const std::string& cell : cells)
      named = named || lowercase_unicode(cell).find(name) != std::string::npos;
    if (!named) continue;
    ChannelPluginStatus status;
    const std::string state = lowercase_unicode(cells[2]);
    status.installed = state.find("disabled") == std::string::npos &&
                       state.find("error") == std::string::npos &&
                       state.find("failed") == std::string::npos;
    if (starts_with_digit(cells.back())) status.version = cells.back();
    status.plugin_name = cleaned;
    return status;
  }
  for (const std::string& raw : lines) {
    const std::string line(trim(raw));
    const std::string lower = lowercase_unicode(line);
    if (lower.find(name) == std::string::npos ||
        lower.find("duplicate plugin id") != std::string::npos) {
      continue;
    }
    ChannelPluginStatus status;
    status.installed = true;
    status.plugin_name = line;
    if (const std::size_t at = line.rfind('@'); at != std::string::npos) {
      status.version = std::string(trim(std::string_view(line).substr(at + 1)));
    } else {
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (starts_with_digit(word)) {
          status.version = word;
          break;
        }
      }
    }
    return status;
  }
  return {};
}

Result<BuiltinPluginManifest> read_builtin_plugin_manifest(const fs::path& folder,
                                                           std::string_view plugin_id) {
  const fs::path dir = folder / plugin_id;
  std::ifstream in(dir / "manifest.json", std::ios::binary);
  if (!in) return fail("读取插件 manifest 失败: {}", std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto manifest = from_json_text<BuiltinPluginManifest>(text);
  if (!manifest) return fail("解析插件 manifest 失败: {}", manifest.error().text());
  if (trim(manifest->id) != plugin_id) {
    return fail("插件 manifest id 不匹配: expected {}, got {}", plugin_id, manifest->id);
  }
  return std::move(*manifest);
}

Status register_channel_plugin_check_commands(invoke::CommandTable& table) {
  for (const PluginRow& row : kRows) {
    NUVRA_TRY(invoke::add_blocking_command(
        table, std::string(row.command), std::string(row.worker),
        [&row](invoke::AppHandle& app) -> Result<ChannelPluginStatus> {
          log::log(log::Level::kInfo, kLogTarget, "{}", row.start_log);
          return check_channel_plugin_status(&app, row);
        },
        invoke::app_arg()));
  }
  for (const InstallRow& row : kInstallRows) {
    NUVRA_TRY(invoke::add_blocking_command(
        table, std::string(row.command), "install_managed_bundled_plugin",
        [&row](invoke::AppHandle& app) -> Result<std::string> {
          log::log(log::Level::kInfo, kLogTarget, "{}", row.start_log);
          return install_channel_plugin(&app, row);
        },
        invoke::app_arg()));
  }
  return ok();
}

}  // namespace nuvra::commands::config
