// The Slack and Telegram sends: one message into the conversation the resource grants, as the
// configured bot.
#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/messaging_targets.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace http = utils::http_client;

namespace {

constexpr std::chrono::seconds kMessagingTimeout{30};

std::string slack_error_text(const bj::value& body, bool with_raw) {
  if (auto error = string_member(body, "error")) return *error;
  if (with_raw) {
    if (auto raw = string_member(body, "raw")) return *raw;
  }
  return "unknown Slack API error";
}

}  // namespace

ExecutorOutcome execute_slack_message_send(const ConnectionActionEnv& env,
                                           const ExecuteConnectionCapabilityInput&,
                                           const records::ResolvedConnectionRoute& route,
                                           const bj::value& input_json) {
  if (route.connector_id != "slack" || route.capability_id != "message.send") {
    return plain_failure(
        fmt::format("Slack adapter 不支持执行 {}/{}", route.connector_id, route.capability_id));
  }
  auto resource = granted_resource(route, "slack", "conversation", "message.send",
                                   {"message.send 需要明确的 Slack conversation resource",
                                    "Slack message.send 需要 conversation resource: {}",
                                    "Slack conversation resource 不支持 message.send: {}"});
  if (!resource) return plain_failure(resource.error().text());
  auto channel = resolve_slack_channel_id(**resource, input_json);
  if (!channel) return plain_failure(channel.error().text());
  auto target = slack_message_target(*channel, input_json);
  if (!target) return plain_failure(target.error().text());

  auto config = action_configuration(env);
  if (!config) return plain_failure(config.error().text());
  auto settings = read_slack_bot_settings(find_slack_config(*config));
  if (!settings) return plain_failure(settings.error().text());

  const bj::value body = slack_post_body(*target);
  http::HttpRequest request =
      json_request("POST", settings->base_url + "/chat.postMessage", &body, kMessagingTimeout);
  request.headers.emplace_back("Authorization", "Bearer " + settings->token);
  http::HttpReply reply = http::fetch(request);
  if (reply.failure) {
    if (reply.status == 0) {
      return plain_failure(
          fmt::format("Slack API 请求失败: {}", http_error_reason_text(*reply.failure)));
    }
    return plain_failure(
        fmt::format("读取 Slack API 响应失败: {}", http_error_reason_text(*reply.failure)));
  }
  const bj::value parsed = parse_provider_body(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    return plain_failure(
        fmt::format("Slack API HTTP {}: {}", reply.status, slack_error_text(parsed, true)));
  }
  const bj::value* ok = parsed.is_object() ? parsed.as_object().if_contains("ok") : nullptr;
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    return plain_failure(
        fmt::format("Slack API chat.postMessage failed: {}", slack_error_text(parsed, false)));
  }
  bj::object detail{{"adapterId", "slack"},
                    {"action", "message.send"},
                    {"transport", "slack-web-api"},
                    {"endpoint", "chat.postMessage"},
                    {"credentialSource", "channels.slack.botToken"},
                    {"baseUrl", settings->base_url},
                    {"writeOperation", true},
                    {"approvalRequired", true},
                    {"provenance", route_provenance(route, true)}};
  return completed_result(route, "Slack message.send completed.",
                          slack_post_receipt(parsed, *target, now_rfc3339()), std::move(detail));
}

ExecutorOutcome execute_telegram_message_send(const ConnectionActionEnv& env,
                                              const ExecuteConnectionCapabilityInput&,
                                              const records::ResolvedConnectionRoute& route,
                                              const bj::value& input_json) {
  if (route.connector_id != "telegram" || route.capability_id != "message.send") {
    return plain_failure(
        fmt::format("Telegram adapter 不支持执行 {}/{}", route.connector_id, route.capability_id));
  }
  auto resource = granted_resource(route, "telegram", "conversation", "message.send",
                                   {"message.send 需要明确的 Telegram conversation resource",
                                    "Telegram message.send 需要 conversation resource: {}",
                                    "Telegram conversation resource 不支持 message.send: {}"});
  if (!resource) return plain_failure(resource.error().text());
  auto chat_id = resolve_telegram_chat_id(**resource, input_json);
  if (!chat_id) return plain_failure(chat_id.error().text());
  auto text = json_first_string_of_keys(input_json, {"/text", "/message", "/content"});
  if (!text) return plain_failure("message.send requires non-empty text.");

  auto config = action_configuration(env);
  if (!config) return plain_failure(config.error().text());
  auto settings = read_telegram_bot_settings(find_telegram_config(*config));
  if (!settings) return plain_failure(settings.error().text());

  bj::object body{{"chat_id", *chat_id}, {"text", *text}};
  if (auto mode = json_first_string_of_keys(input_json, {"/parseMode", "/parse_mode"})) {
    body["parse_mode"] = *mode;
  }
  if (auto preview = json_first_bool_of_keys(
          input_json, {"/disableWebPagePreview", "/disable_web_page_preview"})) {
    body["disable_web_page_preview"] = *preview;
  }
  const bj::value body_value(std::move(body));
  http::HttpRequest request = json_request(
      "POST", trim_trailing_slashes(settings->base_url) + "/bot" + settings->token + "/sendMessage",
      &body_value, kMessagingTimeout);
  http::HttpReply reply = http::fetch(request);
  if (reply.failure) {
    const std::string reason = http_error_reason_text(*reply.failure);
    if (reply.status == 0) return plain_failure(fmt::format("Telegram API 请求失败: {}", reason));
    return plain_failure(fmt::format("读取 Telegram API 响应失败: {}", reason));
  }
  const bj::value parsed = parse_provider_body(reply.body);
  const bj::value* ok = parsed.is_object() ? parsed.as_object().if_contains("ok") : nullptr;
  if (reply.status < 200 || reply.status > 299 || ok == nullptr || !ok->is_bool() ||
      !ok->as_bool()) {
    std::string why = "unknown Telegram API error";
    if (const bj::value* d = value_at_pointer(parsed, "/description"); d && d->is_string()) {
      why = std::string(d->as_string());
    } else if (auto raw = string_member(parsed, "raw")) {
      why = *raw;
    }
    return plain_failure(fmt::format("Telegram API HTTP {}: {}", reply.status, why));
  }
  const bj::value* message_id = value_at_pointer(parsed, "/result/message_id");
  bj::object output{{"messageId", message_id != nullptr ? *message_id : bj::value(nullptr)},
                    {"chatId", *chat_id},
                    {"textLength", char_count(*text)}};
  bj::object detail{{"adapterId", "telegram"},
                    {"action", "message.send"},
                    {"transport", "telegram-bot-api"},
                    {"endpoint", "sendMessage"},
                    {"credentialSource", "appConnections.telegram.botToken"},
                    {"writeOperation", true},
                    {"approvalRequired", true},
                    {"provenance", route_provenance(route, true)}};
  return completed_result(route, "Telegram message.send completed.", std::move(output),
                          std::move(detail));
}

}  // namespace nuvra::domain::connectors::service::branches
