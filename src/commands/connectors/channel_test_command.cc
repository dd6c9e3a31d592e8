// The channel test command.
#include "commands/connectors/channel_test_command.h"

#include <chrono>
#include <ctime>

#include <algorithm>
#include <utility>

#include <boost/json/parse.hpp>

#include "commands/config/app_config.h"
#include "tool_launch/openclaw_output.h"
#include "invoke/handler_frame.h"
#include "tool_launch/openclaw.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace br = domain::connectors::service::branches;
namespace diag = tool_launch;

std::string local_time_now() {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// Telegram in any letter case goes to the built-in adapter, never to the agent runtime.
bool is_telegram(std::string_view channel_type) {
  return ascii_lowercase(channel_type) == "telegram";
}

constexpr std::string_view kTestLogTarget = "nuvra::commands::diagnostics::blocking_work";
// The status waits at most 5 s for a gateway that is not up (the runtime's own default is a
// minute) and then answers from its configuration; no runtime command hangs the test.
constexpr std::string_view kStatusGatewayWaitMs = "5000";
constexpr std::chrono::seconds kStatusTimeout{30};
constexpr std::chrono::seconds kSendTimeout{60};

br::ChannelTestReport report(std::string_view channel, bool success, std::string message,
                             std::optional<std::string> error) {
  return br::ChannelTestReport{success, std::string(channel), std::move(message),
                               std::move(error)};
}

const boost::json::object* object_member(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const boost::json::value* member = o->if_contains(key);
  return member != nullptr && member->is_object() ? &member->get_object() : nullptr;
}

bool true_member(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return false;
  const boost::json::value* member = o->if_contains(key);
  return member != nullptr && member->is_bool() && member->get_bool();
}

bool has_member(const boost::json::object* o, std::string_view key) {
  return o != nullptr && o->contains(key);
}

// Whether the send's answer says the message went out: a JSON answer by any of its six marks
// (a member that exists counts whatever its value), plain text by the absence of failure words.
bool send_delivered(std::string_view output) {
  const std::optional<std::string> block = diag::extract_cli_json_block(output);
  if (!block) {
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 未提取到 JSON，检查关键词");
    const std::string lower = ascii_lowercase(output);
    return lower.find("error") == std::string::npos && lower.find("failed") == std::string::npos;
  }
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 提取到 JSON: {}", *block);
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(*block, ec);
  if (ec) {
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] JSON 解析失败");
    return false;
  }
  const boost::json::object* top = answer.is_object() ? &answer.get_object() : nullptr;
  const boost::json::object* payload = object_member(top, "payload");
  const boost::json::object* result = object_member(payload, "result");
  const bool flags[] = {true_member(top, "ok"),          true_member(top, "success"),
                        has_member(top, "messageId"),    true_member(payload, "ok"),
                        has_member(payload, "messageId"), has_member(result, "messageId")};
  NUVRA_LOG_INFO(kTestLogTarget,
                 "[渠道测试] 判断条件: ok={}, success={}, messageId={}, payload.ok={}, "
                 "payload.messageId={}, payload.result.messageId={}",
                 flags[0], flags[1], flags[2], flags[3], flags[4], flags[5]);
  return std::ranges::any_of(flags, [](bool flag) { return flag; });
}

// The channel's state in the status answer's JSON block: "已链接" or "已配置" and whether it is
// configured; nothing when the block does not describe the channel.
std::optional<std::pair<std::string, bool>> state_in_json(std::string_view output,
                                                          const std::string& id,
                                                          const std::string& low) {
  const std::optional<std::string> block = diag::extract_cli_json_block(output);
  if (!block) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value status = boost::json::parse(*block, ec);
  if (ec) return std::nullopt;
  const boost::json::object* channels =
      object_member(status.is_object() ? &status.get_object() : nullptr, "channels");
  if (channels == nullptr) return std::nullopt;
  const boost::json::value* entry = channels->if_contains(id);
  if (entry == nullptr || !entry->is_object()) entry = channels->if_contains(low);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const boost::json::object& o = entry->get_object();
  return std::pair{std::string(true_member(&o, "linked") ? "已链接" : "已配置"),
                   true_member(&o, "configured")};
}

br::ChannelTestReport reachable_channel(std::string_view channel, const std::string& low,
                                        const std::string& state) {
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] {} 状态正常 ({})", channel, state);
  if (!diag::is_test_target_channel(low)) {
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] {} 不需要发送测试消息（状态检查即可）", channel);
    return report(channel, true, fmt::format("{} 状态正常 ({})", channel, state), std::nullopt);
  }
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 步骤2: 获取测试目标...");
  const std::optional<std::string> target = diag::channel_test_target(low);
  if (!target) {
    const std::string_view hint = low == "slack"     ? "请配置 OPENCLAW_SLACK_TESTCHANNELID"
                                  : low == "feishu"  ? "请配置 OPENCLAW_FEISHU_TESTCHATID"
                                  : low == "discord" ? "请配置 OPENCLAW_DISCORD_TESTCHANNELID"
                                                     : "请配置测试目标";
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] {} 未配置测试目标，跳过发送消息 ({})", channel,
                   hint);
    return report(channel, true, fmt::format("{} 状态正常 ({}) - {}", channel, state, hint),
                  std::nullopt);
  }
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 步骤3: 发送测试消息到 {}...", *target);
  const std::string text = "🤖 OpenClaw 测试消息\n\n✅ 连接成功！\n⏰ " + local_time_now();
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 执行: openclaw message send --channel {} --target {} ...",
                 low, *target);
  Result<std::string> sent = tool_launch::run_openclaw_with_args(
      {"message", "send", "--channel", low, "--target", *target, "--message", text, "--json"},
      kSendTimeout);
  if (!sent) {
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] ✗ {} 发送命令执行失败: {}", channel,
                   sent.error().text());
    return report(channel, false, fmt::format("{} 消息发送失败", channel), sent.error().text());
  }
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 发送命令输出长度: {}", sent->size());
  if (send_delivered(*sent)) {
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] ✓ {} 测试消息发送成功", channel);
    return report(channel, true, fmt::format("{} 测试消息已发送 ({})", channel, state),
                  std::nullopt);
  }
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] ✗ {} 测试消息发送失败", channel);
  return report(channel, false, fmt::format("{} 消息发送失败", channel), *sent);
}

br::ChannelTestReport not_connected(std::string_view channel, const std::string& status_text) {
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] {}", status_text);
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] {} 状态检查失败，不发送测试消息", channel);
  return report(channel, false, fmt::format("{} 未连接", channel),
                status_text.empty() ? std::string("渠道未运行或未配置") : status_text);
}

}  // namespace

br::ChannelTestReport run_openclaw_channel_test(std::string_view channel) {
  // The runtime knows its channels in lower case; the report names the channel as asked.
  const std::string low = lowercase_unicode(channel);
  const std::string id = diag::openclaw_channel_id(channel);
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 测试渠道: {}", channel);
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] 步骤1: 检查渠道状态...");
  Result<std::string> status = tool_launch::run_openclaw_with_args(
      {"channels", "status", "--timeout", std::string(kStatusGatewayWaitMs)}, kStatusTimeout);
  if (!status) {
    return not_connected(channel, fmt::format("命令执行失败: {}", status.error().text()));
  }
  NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] status 命令执行成功");
  if (const std::optional<diag::ChannelStatusLine> line =
          diag::parse_channel_status_line(*status, id)) {
    NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] {} 状态: {}", channel,
                   fmt::format("enabled={}, configured={}, linked={}", line->enabled,
                               line->configured, line->linked));
    if (!line->configured) {
      NUVRA_LOG_INFO(kTestLogTarget, "[渠道测试] {} 未配置", channel);
      const std::string_view wechat_hint =
          low == "wechat" ? std::string_view("，并确认微信插件已启用") : std::string_view();
      return report(channel, false, fmt::format("{} 未配置", channel),
                    fmt::format("请先保存 {} 配置{}", channel, wechat_hint));
    }
    const std::string state = line->linked            ? std::string("已链接")
                              : !line->detail.empty() ? line->detail
                                                      : std::string("已配置");
    return reachable_channel(channel, low, state);
  }
  if (const auto found = state_in_json(*status, id, low); found && found->second) {
    return reachable_channel(channel, low, found->first);
  }
  return not_connected(channel, fmt::format("无法解析 {} 的状态", channel));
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
