// The channel regression checklist over the channel settings store and the channel test.
#include "commands/connectors/channel_regression_checklist.h"

#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/channel_commands.h"
#include "commands/connectors/channel_test_command.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvra::commands::config::channels";

bool config_empty(const std::map<std::string, bj::value>& config) { return config.empty(); }

const config::ChannelConfig* find_channel(const std::vector<config::ChannelConfig>& listed,
                                          std::string_view id) {
  for (const config::ChannelConfig& c : listed) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

ChannelRegressionResult check_channel(const config::ChannelConfig& channel) {
  ChannelRegressionResult result;
  result.channel_id = channel.id;
  result.channel_type = channel.channel_type;
  bj::object stored;
  for (const auto& [key, value] : channel.config) stored[key] = value;
  const bj::value merged = merge_channel_test_config(stored, channel_test_config(channel.id));
  auto& steps = result.steps;

  config::ChannelConfig saved{channel.id, channel.channel_type, true, {}};
  for (const auto& member : merged.get_object()) {
    saved.config[std::string(member.key())] = member.value();
  }
  auto save = config::write_channel_config(saved);
  steps.push_back({"save", save.has_value(), save ? *save : save.error().text()});
  bool reload_passed = false;
  if (save) {
    auto listed = config::read_channels_config();
    if (!listed) {
      steps.push_back({"reload", false, listed.error().text()});
    } else if (const config::ChannelConfig* back = find_channel(*listed, channel.id); !back) {
      steps.push_back({"reload", false, "重载后未找到对应渠道"});
    } else {
      bool complete = back->enabled;
      if (merged.is_object()) {
        for (const auto& member : merged.get_object()) {
          complete = complete && back->config.contains(std::string(member.key()));
        }
      }
      reload_passed = complete;
      steps.push_back({"reload", complete, complete ? "配置重载成功" : "重载后缺少配置项或未启用"});
    }
  }
  if (save && reload_passed) {
    auto tested = test_messaging_channel(channel.id);
    if (!tested) {
      steps.push_back({"test", false, tested.error().text()});
    } else {
      std::string message = tested->message;
      if (tested->error) message += fmt::format(" ({})", *tested->error);
      steps.push_back({"test", tested->success, std::move(message)});
    }
  } else {
    steps.push_back({"test", false, "跳过渠道测试（保存/重载未通过）"});
  }
  result.test_passed = steps.back().passed;
  result.test_message = steps.back().message;

  auto cleared = config::remove_channel_config(channel.id);
  steps.push_back({"clear", cleared.has_value(), cleared ? *cleared : cleared.error().text()});
  bool verify_passed = false;
  if (cleared) {
    auto listed = config::read_channels_config();
    if (!listed) {
      steps.push_back({"verify_clear", false, listed.error().text()});
    } else {
      const config::ChannelConfig* back = find_channel(*listed, channel.id);
      verify_passed = back != nullptr && config_empty(back->config) && !back->enabled;
      steps.push_back(
          {"verify_clear", verify_passed, verify_passed ? "清空后状态正确" : "清空后仍检测到配置"});
    }
  }
  result.core_passed = save && reload_passed && cleared && verify_passed;
  return result;
}

}  // namespace

bj::object channel_test_config(std::string_view id) {
  if (id == "telegram") {
    return {{"botToken", "test-telegram-bot1"},
            {"userId", "123456"},
            {"dmPolicy", "pairing"},
            {"groupPolicy", "allowlist"}};
  }
  if (id == "discord") {
    return {
        {"botToken", "test-discord-bot1"}, {"testChannelId", "123456"}, {"dmPolicy", "pairing"}};
  }
  if (id == "slack") {
    return {{"botToken", "xoxb-test-token"},
            {"appToken", "xapp-test-token"},
            {"testChannelId", "C1234567890"}};
  }
  if (id == "feishu") {
    return {{"appId", "cli_test_app_id"},   {"appSecret", "test-app-secret"},
            {"testChatId", "oc_test_chat"}, {"connectionMode", "websocket"},
            {"domain", "feishu"},           {"requireMention", "false"}};
  }
  if (id == "apple_messages_business") {
    return {{"businessId", "apple-business-id"},
            {"webhookSecret", "test-webhook-secret"},
            {"dmPolicy", "pairing"},
            {"groupPolicy", "allowlist"}};
  }
  if (id == "imessage" || id == "whatsapp") {
    return {{"dmPolicy", "pairing"}, {"groupPolicy", "allowlist"}};
  }
  if (id == "qqbot") {
    return {{"appId", "123456789"},
            {"clientSecret", "test-client-secret"},
            {"dmPolicy", "pairing"},
            {"groupPolicy", "allowlist"}};
  }
  if (id == "wechat") {
    return {{"baseUrl", "https://ilinkai.weixin.qq.com"},
            {"dmPolicy", "pairing"},
            {"groupPolicy", "allowlist"}};
  }
  if (id == "dingtalk") return {{"appKey", "test-app-key"}, {"appSecret", "test-app-secret"}};
  return {};
}

bj::value merge_channel_test_config(const bj::value& stored, const bj::object& test_values) {
  bj::object merged = stored.is_object() ? stored.get_object() : bj::object{};
  for (const auto& value : test_values) {
    if (!merged.contains(value.key())) merged[value.key()] = value.value();
  }
  return merged;
}

Result<ChannelRegressionReport> run_channel_regression_checklist() {
  log::log(log::Level::kInfo, kLogTarget, "[渠道回归] 开始执行渠道配置回归检查");
  NUVRA_TRY_LET(std::vector<config::ChannelConfig> first, config::read_channels_config());
  ChannelRegressionReport report;
  for (const config::ChannelConfig& channel : first) report.items.push_back(check_channel(channel));
  // Every channel back as the first listing showed it; these results are not reported.
  for (const config::ChannelConfig& channel : first) {
    if (channel.enabled || !config_empty(channel.config)) {
      (void)config::write_channel_config(channel);
    } else {
      (void)config::remove_channel_config(channel.id);
    }
  }
  report.overall_passed = true;
  for (const ChannelRegressionResult& r : report.items) {
    report.overall_passed = report.overall_passed && r.core_passed;
  }
  const Timestamp now = ::nuvra::now();
  report.generated_at = format_rfc3339(now);
  const fs::path folder = storage_plane::data_dir() / "reports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建报告目录失败: {}", ec.message());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  const fs::path path = folder / fmt::format("channel-regression-{}.json", stamp);
  report.report_path = path.string();
  if (Status written = storage::write_file_atomic(path, to_json_text(report, json::Style::kPretty));
      !written) {
    return fail("写入报告失败: {}", written.error().text());
  }
  return report;
}

}  // namespace nuvra::commands::connectors
