// The Telegram channel test message.
#include "domain/connectors/service/branches/telegram_channel_check.h"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/messaging_settings.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace http = utils::http_client;

namespace {

constexpr std::chrono::seconds kTestTimeout{30};

std::optional<std::string> nonblank_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

ChannelTestReport failed(std::string detail) {
  return ChannelTestReport{false, "telegram", "Telegram Nuvra channel adapter 测试失败",
                           std::move(detail)};
}

}  // namespace

std::vector<std::string> telegram_chat_targets(const bj::value* settings) {
  std::vector<std::string> out;
  const bj::object* o = settings != nullptr ? settings->if_object() : nullptr;
  if (o == nullptr) return out;
  for (std::string_view key : {"userId", "chatId", "testChatId"}) {
    if (std::optional<std::string> id = nonblank_member(*o, key)) {
      out.push_back(std::move(*id));
      break;
    }
  }
  const bj::value* chats = o->if_contains("chats");
  if (chats == nullptr || !chats->is_array()) return out;
  for (const bj::value& item : chats->get_array()) {
    if (item.is_string() && !is_blank(item.get_string())) {
      out.emplace_back(trim(item.get_string()));
    } else if (const bj::object* chat = item.if_object()) {
      std::optional<std::string> id = nonblank_member(*chat, "id");
      if (!id) id = nonblank_member(*chat, "chatId");
      if (id) out.push_back(std::move(*id));
    }
  }
  return out;
}

std::string telegram_test_message_text(std::string_view local_time) {
  return "Nuvra Telegram 测试消息\n\n连接成功。\n" + std::string(local_time);
}

ChannelTestReport send_telegram_test_message(const bj::value& config,
                                             std::string_view message_text) {
  const bj::value* settings = catalog::find_telegram_config(config);
  if (settings == nullptr || !catalog::messaging_channel_enabled(settings)) {
    return failed("Telegram channel is disabled.");
  }
  Result<catalog::BotSettings> bot = catalog::read_telegram_bot_settings(settings);
  if (!bot) return failed(bot.error().text());
  const std::vector<std::string> targets = telegram_chat_targets(settings);
  if (targets.empty()) return failed("Telegram chat target is missing.");
  const std::string& chat_id = targets.front();
  if (is_blank(message_text)) return failed("Telegram quick test message cannot be empty.");

  const bj::value body(
      bj::object{{"chat_id", chat_id}, {"text", message_text}, {"disable_web_page_preview", true}});
  http::HttpRequest request = json_request(
      "POST", trim_trailing_slashes(bot->base_url) + "/bot" + bot->token + "/sendMessage", &body,
      kTestTimeout);
  http::HttpReply reply = http::fetch(request);
  if (reply.failure) {
    const std::string reason = http_error_reason_text(*reply.failure);
    if (reply.status == 0) return failed("Telegram API 请求失败: " + reason);
    return failed("读取 Telegram API 响应失败: " + reason);
  }
  const bj::value parsed = parse_provider_body(reply.body);
  const bj::value* ok = parsed.is_object() ? parsed.get_object().if_contains("ok") : nullptr;
  if (reply.status >= 200 && reply.status <= 299 && ok != nullptr && ok->is_bool() &&
      ok->get_bool()) {
    return ChannelTestReport{
        true, "telegram",
        fmt::format("Telegram 消息发送成功（Nuvra channel adapter，chatId={}，textLength={}）",
                    chat_id, char_count(message_text)),
        std::nullopt};
  }
  std::string why = "unknown Telegram API error";
  if (const bj::value* d = value_at_pointer(parsed, "/description"); d && d->is_string()) {
    why = std::string(d->get_string());
  } else if (std::optional<std::string> raw = string_member(parsed, "raw")) {
    why = *raw;
  }
  return failed(fmt::format("Telegram API HTTP {}: {}", reply.status, why));
}

}  // namespace nuvra::domain::connectors::service::branches
