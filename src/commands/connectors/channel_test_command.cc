// The channel test command.
#include "commands/connectors/channel_test_command.h"

#include <chrono>
#include <ctime>

#include <boost/json/stream_parser.hpp>

#include "commands/config/app_config.h"
#include "commands/config/config_files.h"
#include "invoke/handler_frame.h"
#include "tool_launch/openclaw.h"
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

// Only the exact name goes to the built-in adapter; "TeleGram" is the runtime's channel.
bool is_telegram(std::string_view channel_type) { return channel_type == "telegram"; }

constexpr std::string_view kTestLogTarget = "nuvra::commands::diagnostics";
// The status waits at most 5 s for a gateway that is not up (the runtime's own default is a
// minute) and then answers from its configuration; no runtime command hangs the test.
constexpr std::string_view kStatusGatewayWaitMs = "5000";
constexpr std::chrono::seconds kStatusTimeout{30};
constexpr std::chrono::seconds kSendTimeout{60};

br::ChannelTestReport failed_report(std::string_view type, std::string message,
                                    std::optional<std::string> error) {
  return br::ChannelTestReport{false, std::string(type), std::move(message), std::move(error)};
}

// The first whole JSON object in the output: the runtime may print notices around it.
std::optional<boost::json::value> json_in_output(std::string_view output) {
  for (std::size_t at = output.find('{'); at != std::string_view::npos;
       at = output.find('{', at + 1)) {
    boost::json::stream_parser parser;
    boost::system::error_code ec;
    parser.write_some(output.data() + at, output.size() - at, ec);
    if (ec || !parser.done()) continue;
    boost::json::value value = parser.release();
    if (value.is_object()) return value;
  }
  return std::nullopt;
}

// The runtime's own name of the channel in its configuration.
std::string_view runtime_channel_id(std::string_view type) {
  return type == "wechat" ? std::string_view("openclaw-weixin") : type;
}

// Configured from the gateway's channel summary, or, when only the configuration could be
// read, from its list of configured channels; none when neither says.
std::optional<bool> configured_in_status(const boost::json::value& status, std::string_view type) {
  const boost::json::object& o = status.get_object();
  const std::string_view id = runtime_channel_id(type);
  if (const auto* channels = o.if_contains("channels"); channels && channels->is_object()) {
    if (const auto* summary = channels->get_object().if_contains(id)) {
      if (summary->is_object()) {
        if (const auto* configured = summary->get_object().if_contains("configured");
            configured && configured->is_bool()) {
          return configured->get_bool();
        }
      }
      return std::nullopt;
    }
  }
  if (const auto* listed = o.if_contains("configuredChannels"); listed && listed->is_array()) {
    for (const auto& entry : listed->get_array()) {
      if (entry.is_string() && entry.get_string() == id) return true;
    }
    return false;
  }
  if (const auto* channels = o.if_contains("channels"); channels && channels->is_object()) {
    return false;
  }
  return std::nullopt;
}

std::optional<std::string_view> test_target_variable(std::string_view type) {
  if (type == "feishu") return "OPENCLAW_FEISHU_TESTCHATID";
  if (type == "slack") return "OPENCLAW_SLACK_TESTCHANNELID";
  if (type == "discord") return "OPENCLAW_DISCORD_TESTCHANNELID";
  return std::nullopt;
}

std::optional<std::string> text_member(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto* member = v.get_object().if_contains(key);
  if (!member) return std::nullopt;
  if (member->is_string()) return std::string(member->get_string());
  if (member->is_int64()) return std::to_string(member->get_int64());
  if (member->is_uint64()) return std::to_string(member->get_uint64());
  return std::nullopt;
}

// "messageId" at the top or under "result".
std::optional<std::string> sent_message_id(const boost::json::value& answer) {
  if (auto id = text_member(answer, "messageId")) return id;
  if (answer.is_object()) {
    if (const auto* result = answer.get_object().if_contains("result")) {
      return text_member(*result, "messageId");
    }
  }
  return std::nullopt;
}

bool output_says_sent(std::string_view output) {
  const std::string lower = ascii_lowercase(output);
  if (lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos) {
    return false;
  }
  return lower.find("sent") != std::string::npos || lower.find("success") != std::string::npos ||
         output.find("成功") != std::string_view::npos;
}

}  // namespace

br::ChannelTestReport run_openclaw_channel_test(std::string_view type) {
  // The runtime knows its channels in lower case; the report names the channel as asked.
  const std::string low = ascii_lowercase(type);
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 步骤1: 检查渠道状态...");
  Result<std::string> status_output = tool_launch::run_openclaw_with_args(
      {"channels", "status", "--json", "--timeout", std::string(kStatusGatewayWaitMs)},
      kStatusTimeout);
  if (!status_output) {
    return failed_report(type, fmt::format("无法解析 {} 的状态", type),
                         status_output.error().text());
  }
  const std::optional<boost::json::value> status = json_in_output(*status_output);
  const std::optional<bool> configured =
      status ? configured_in_status(*status, low) : std::nullopt;
  const std::string_view wechat_hint =
      low == "wechat" ? std::string_view("，并确认微信插件已启用") : std::string_view();
  if (!configured) {
    return failed_report(type, fmt::format("无法解析 {} 的状态", type),
                         fmt::format("请先保存 {} 配置{}", type, wechat_hint));
  }
  if (!*configured) {
    return failed_report(type, fmt::format("{} 未配置", type),
                         fmt::format("请先保存 {} 配置{}", type, wechat_hint));
  }

  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 步骤2: 获取测试目标...");
  const std::optional<std::string_view> variable = test_target_variable(low);
  std::optional<std::string> target;
  if (variable) target = config::read_env_file_value(tool_launch::openclaw_env_file(), *variable);
  if (target) target = std::string(trim(*target));
  if (!target || target->empty()) {
    return failed_report(type, "请配置测试目标",
                         variable ? std::optional<std::string>(fmt::format("请配置 {}", *variable))
                                  : std::nullopt);
  }

  const std::string text = "🤖 OpenClaw 测试消息\n\n✅ 连接成功！\n⏰ " + local_time_now();
  Result<std::string> sent = tool_launch::run_openclaw_with_args(
      {"message", "send", "--channel", low, "--target", *target, "--message", text,
       "--json"},
      kSendTimeout);
  if (!sent) {
    return failed_report(type, fmt::format("{} 消息发送失败", type),
                         fmt::format("命令执行失败: {}", sent.error().text()));
  }
  std::optional<std::string> id;
  if (const std::optional<boost::json::value> answer = json_in_output(*sent)) {
    id = sent_message_id(*answer);
  } else {
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 未提取到 JSON，检查关键词");
    if (output_says_sent(*sent)) id = "unknown";
  }
  if (!id) return failed_report(type, fmt::format("{} 消息发送失败", type), std::string(trim(*sent)));
  return br::ChannelTestReport{true, std::string(type),
                               fmt::format("{} 测试消息已发送 ({})", type, *id), std::nullopt};
}

Result<br::ChannelTestReport> test_messaging_channel(std::string_view channel_type) {
  if (!is_telegram(channel_type)) return run_openclaw_channel_test(channel_type);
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
