// The channel sign-in command.
#include "commands/connectors/channel_login_command.h"

#include <chrono>
#include <vector>

#include "invoke/handler_frame.h"
#include "platform/terminal_window.h"
#include "tool_launch/openclaw.h"
#include "utils/logging.h"

namespace nuvra::commands::connectors {
namespace {

constexpr std::string_view kLogTarget = "nuvra::commands::diagnostics";
// Enabling a plug-in can make the agent runtime fetch it first; the sign-in does not wait
// for ever on that.
constexpr std::chrono::minutes kPluginEnableTimeout{2};

struct LoginChannel {
  std::string_view type;
  std::string_view label;
  std::string_view plugin;
};
constexpr LoginChannel kChannels[] = {
    {"wechat", "WeChat", "openclaw-weixin"},
    {"whatsapp", "WhatsApp", "whatsapp"},
};

Result<std::string> open_login_window(const LoginChannel& channel) {
  const std::vector<std::string> args = {"channels", "login", "--channel",
                                         std::string(channel.plugin)};
  Result<platform::SpawnRequest> request = tool_launch::openclaw_spawn_request(args);
  if (!request) {
    // No managed runtime: the window runs the command by its bare name.
    platform::SpawnRequest bare;
    bare.program = "openclaw";
    bare.args = args;
    request = std::move(bare);
  }
  auto window = platform::open_terminal_window(std::move(*request));
  if (!window) {
    NUVRA_LOG_WARN(kLogTarget, "[渠道登录] 打开终端失败: {}", window.error().text());
    return fail("Failed to open terminal. Please run manually: openclaw channels login --channel {}",
                channel.plugin);
  }
  NUVRA_LOG_INFO(kLogTarget, "[渠道登录] 终端输出: {}", window->string());
  return fmt::format("已在新终端窗口中启动 {} 登录，请查看弹出的终端窗口并扫描二维码",
                     channel.label);
}

}  // namespace

Result<std::string> start_openclaw_channel_login(std::string_view channel_type) {
  for (const LoginChannel& channel : kChannels) {
    if (channel.type != channel_type) continue;
    NUVRA_LOG_INFO(kLogTarget, "[渠道登录] {} 登录流程...", channel.label);
    auto enabled = tool_launch::run_openclaw_with_args(
        {"plugins", "enable", std::string(channel.plugin)}, kPluginEnableTimeout);
    // The login itself reports a plug-in that still is not there; the window opens anyway.
    if (!enabled) {
      NUVRA_LOG_WARN(kLogTarget, "[渠道登录] 启用插件 {} 失败: {}", channel.plugin,
                     enabled.error().text());
    }
    return open_login_window(channel);
  }
  return fail("不支持 {} 的登录向导", channel_type);
}

Status register_channel_login_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "start_channel_login", "start_channel_login",
      [](std::string channel_type) { return start_openclaw_channel_login(channel_type); },
      invoke::json_arg<std::string>("channelType"));
}

}  // namespace nuvra::commands::connectors
