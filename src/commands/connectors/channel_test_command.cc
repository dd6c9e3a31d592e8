// The channel test command.
#include "commands/connectors/channel_test_command.h"

#include <chrono>
#include <ctime>

#include "commands/config/app_config.h"
#include "invoke/handler_frame.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace br = domain::connectors::service::branches;

std::string local_time_now() {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

bool is_telegram(std::string_view channel_type) {
  return channel_type.size() == 8 && ascii_lowercase(channel_type) == "telegram";
}

}  // namespace

Result<br::ChannelTestReport> test_messaging_channel(std::string_view channel_type) {
  if (!is_telegram(channel_type)) {
    // The general test drives the outside agent runtime's channels, which this build does not
    // start; it never reports a success it did not see.
    return fail(
        "channel_test_unavailable: {} channels are tested by the agent runtime, which "
        "this build does not run",
        channel_type);
  }
  NUVRA_LOG_INFO(
      "nuvra::commands::diagnostics",
      "[渠道测试] Telegram 使用 Nuvra-owned channel adapter 测试，不调用 OpenClaw runtime");
  Result<boost::json::value> config = config::load_app_config(false);
  if (!config) return fail("读取 Telegram channel 配置失败: {}", config.error().text());
  return br::send_telegram_test_message(*config, br::telegram_test_message_text(local_time_now()));
}

Status register_channel_test_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "test_channel", "test_channel",
      [](std::string channel_type) { return test_messaging_channel(channel_type); },
      invoke::json_arg<std::string>("channelType"));
}

}  // namespace nuvra::commands::connectors
