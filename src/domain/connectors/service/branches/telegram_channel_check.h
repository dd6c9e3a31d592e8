// The Telegram channel test: one real test message through the bot settings to the first chat
// target, reported for the user. It never starts the outside agent runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::connectors::service::branches {

struct ChannelTestReport {
  bool success = false;
  std::string channel;
  std::string message;
  std::optional<std::string> error;
  friend bool operator==(const ChannelTestReport&, const ChannelTestReport&) = default;
};
NUVRA_RECORD(ChannelTestReport, "ChannelTestReport", field("success", &T::success),
             field("channel", &T::channel), field("message", &T::message),
             field("error", &T::error))

// The default chat ("userId", else "chatId", else "testChatId") first, then the configured
// "chats" in their order.
std::vector<std::string> telegram_chat_targets(const boost::json::value* settings);

// "Nuvra Telegram 测试消息\n\n连接成功。\n" and the local time.
std::string telegram_test_message_text(std::string_view local_time);

// The test against the application configuration; every problem is a failed report.
ChannelTestReport send_telegram_test_message(const boost::json::value& config,
                                             std::string_view message_text);

}  // namespace nuvra::domain::connectors::service::branches
