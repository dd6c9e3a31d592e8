#include "aux_bins/tavrel/channel_webhooks.h"

#include <vector>

#include <boost/json.hpp>

#include "aux_bins/tavrel/http_responses.h"
#include "commands/config/app_config.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/channel_runtime/channel_router.h"
#include "domain/channel_runtime/feishu_event.h"
#include "domain/channel_runtime/telegram_update.h"
#include "domain/channel_runtime/webhook_parsers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::tavrel {
namespace {

namespace bj = boost::json;

constexpr ChannelRuntimePlugin kPlugins[] = {
    {"telegram", "telegram", "Telegram", false},
    {"slack", "slack", "Slack", true},
    {"discord", "discord", "Discord", true},
    {"whatsapp", "whatsapp", "WhatsApp", true},
    {"feishu", "feishu", "Feishu", true},
    {"apple_messages_business", "apple_messages_business", "Apple Messages for Business", true},
    {"imessage", "imessage_local", "iMessage local", false},
    {"qqbot", "qqbot", "QQ Bot", false},
    {"wechat", "wechat", "WeChat", false},
};

std::string normalize_channel_id(std::string_view id) {
  std::string out = ascii_lowercase(trim(id));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::vector<std::string> secret_pointers(const ChannelRuntimePlugin& p) {
  const std::string id(p.channel_id);
  if (id == "feishu") {
    return {"/appConnections/feishu/webhookSecret",
            "/appConnections/feishu/webhookSecretToken",
            "/appConnections/feishu/verificationToken",
            "/appConnections/feishu/webhook/secret",
            "/appConnections/feishu/webhook/secretToken",
            "/appConnections/feishu/webhook/verificationToken",
            "/channels/feishu/webhookSecret",
            "/channels/feishu/webhookSecretToken",
            "/channels/feishu/verificationToken"};
  }
  if (id == "wechat") {
    return {"/appConnections/wechat/webhookSecret",
            "/appConnections/wechat/webhookSecretToken",
            "/appConnections/wechat/webhook/secret",
            "/appConnections/wechat/webhook/secretToken",
            "/appConnections/openclaw-weixin/webhookSecret",
            "/channels/wechat/webhookSecret",
            "/channels/wechat/webhookSecretToken",
            "/channels/openclaw-weixin/webhookSecret",
            "/channels/openclaw-weixin/webhookSecretToken"};
  }
  const std::string app = id == "imessage" ? "imessage_local" : id;
  std::vector<std::string> out = {
      "/appConnections/" + app + "/webhookSecret",
      "/appConnections/" + app + "/webhookSecretToken",
      "/appConnections/" + app + "/webhook/secret",
      "/appConnections/" + app + "/webhook/secretToken",
      "/channels/" + id + "/webhookSecret",
      "/channels/" + id + "/webhookSecretToken",
  };
  if (id == "qqbot") {
    out.push_back("/channels/openclaw-qqbot/webhookSecret");
    out.push_back("/channels/openclaw-qqbot/webhookSecretToken");
  }
  return out;
}

const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

std::optional<std::string> text_at(const bj::value& v, std::string_view pointer) {
  const bj::value* found = at_pointer(v, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

// The reply to a channel's own verification request: who answers, and the channel's answer.
bj::object challenge_reply(const ChannelRuntimePlugin& p, std::string_view type) {
  const std::string k(p.provider_id);
  return bj::object{{"ok", true},
                    {"type", type},
                    {"channelId", k},
                    {"appConnection", bj::object{{"connectorId", k},
                                                 {"instanceId", "channel:" + k},
                                                 {"resourceKind", "conversation"},
                                                 {"resourceId", nullptr}}},
                    {"redacted", true}};
}

const bj::value* object_member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The channel's answer to its own verification request, or none for an ordinary delivery.
std::optional<bj::value> channel_webhook_challenge(const ChannelRuntimePlugin& p,
                                                   const bj::value& body) {
  namespace cr = domain::channel_runtime;
  const std::string_view id = p.channel_id;
  if (id == "feishu") {
    auto config = commands::config::load_app_config(false);
    if (!config) return std::nullopt;
    return cr::feishu_challenge_reply(body, *config);
  }
  if (id == "slack") {
    if (text_at(body, "/type") != "url_verification") return std::nullopt;
    auto challenge = text_at(body, "/challenge");
    if (!challenge) return std::nullopt;
    bj::object reply = challenge_reply(p, "url_verification");
    reply["challenge"] = *challenge;
    return bj::value(std::move(reply));
  }
  if (id == "discord") {
    const std::string type =
        ascii_lowercase(cr::json_value_id_text(object_member(body, "type")).value_or(""));
    if (type != "1" && type != "ping") return std::nullopt;
    bj::object reply = challenge_reply(p, "ping");
    reply["responseType"] = 1;
    return bj::value(std::move(reply));
  }
  if (id == "whatsapp") {
    const bj::value* found = object_member(body, "hub.challenge");
    if (found == nullptr) found = at_pointer(body, "/hub/challenge");
    if (found == nullptr) found = object_member(body, "challenge");
    auto challenge = cr::json_value_id_text(found);
    if (!challenge) return std::nullopt;
    bj::object reply = challenge_reply(p, "webhook_verification");
    reply["challenge"] = *challenge;
    return bj::value(std::move(reply));
  }
  if (id == "apple_messages_business") {
    const bj::value* found = object_member(body, "challenge");
    if (found == nullptr) found = object_member(body, "verificationToken");
    if (found == nullptr) found = at_pointer(body, "/data/challenge");
    if (found == nullptr || !found->is_string()) return std::nullopt;
    const bj::value* type = object_member(body, "type");
    if (type == nullptr) type = object_member(body, "eventType");
    const std::string kind = type && type->is_string() ? ascii_lowercase(type->as_string())
                                                       : std::string("verification");
    if (kind != "url_verification" && kind != "challenge" && kind != "verification") {
      return std::nullopt;
    }
    bj::object reply = challenge_reply(p, "verification");
    reply["challenge"] = *found;
    return bj::value(std::move(reply));
  }
  return std::nullopt;
}

// The route's answer from the router's result: the task by its id, no dispatch as null.
bj::object webhook_answer(const bj::value& routed) {
  const bj::object& r = routed.as_object();
  const bj::value* dispatch = r.if_contains("agentDispatch");
  return bj::object{{"accepted", r.at("accepted")},
                    {"duplicate", r.at("duplicate")},
                    {"channelId", r.at("channelId")},
                    {"sourceSessionKey", r.at("sourceSessionKey")},
                    {"sourceMessageId", r.at("sourceMessageId")},
                    {"inboxTaskId", r.at("inboxTask").at("id")},
                    {"appConnection", r.at("appConnection")},
                    {"auditEventType", r.at("auditEventType")},
                    {"auditRecorded", r.at("auditRecorded")},
                    {"agentDispatch", dispatch ? *dispatch : bj::value(nullptr)},
                    {"summary", r.at("summary")}};
}

// The secret check the channel runtime makes before it takes a delivery in, then the channel's
// parser and the router; channels whose parser is not built are refused after the check.
Result<bj::object> ingest_channel_webhook(const ChannelRuntimePlugin& p, const bj::value& body,
                                          const std::optional<std::string>& header_secret,
                                          const std::string& configured) {
  namespace cr = domain::channel_runtime;
  if (p.channel_id == "feishu") {
    // Feishu decrypts first, then checks its verification token from the header or the body.
    NUVRA_TRY_LET(bj::value config, commands::config::load_app_config(false));
    NUVRA_TRY_LET(cr::ChannelInboundMessage message,
                  cr::read_feishu_delivery(body, header_secret, config));
    NUVRA_TRY_LET(bj::value routed, cr::route_channel_message(std::move(message)));
    return webhook_answer(routed);
  }
  if (!header_secret) return fail("{} webhook secret token is missing.", p.label);
  if (!domain::browser_extension::constant_time_equal(*header_secret, configured)) {
    return fail("{} webhook secret token is invalid.", p.label);
  }
  using Parser = Result<cr::ChannelInboundMessage> (*)(const bj::value&);
  Parser parse = nullptr;
  if (p.channel_id == "telegram") parse = &cr::parse_telegram_update;
  if (p.channel_id == "slack") parse = &cr::parse_slack_webhook;
  if (p.channel_id == "discord") parse = &cr::parse_discord_webhook;
  if (p.channel_id == "whatsapp") parse = &cr::parse_whatsapp_webhook;
  if (p.channel_id == "apple_messages_business") parse = &cr::parse_apple_messages_webhook;
  if (parse != nullptr) {
    NUVRA_TRY_LET(cr::ChannelInboundMessage message, parse(body));
    NUVRA_TRY_LET(bj::value routed, cr::route_channel_message(std::move(message)));
    return webhook_answer(routed);
  }
  return fail("channel_runtime_unavailable: {} messages cannot be taken in by this build yet",
              p.label);
}

}  // namespace

const ChannelRuntimePlugin* find_channel_runtime_plugin(std::string_view channel_id) {
  const std::string wanted = normalize_channel_id(channel_id);
  for (const ChannelRuntimePlugin& p : kPlugins) {
    if (p.channel_id == channel_id || normalize_channel_id(p.channel_id) == wanted) return &p;
  }
  return nullptr;
}

std::optional<std::string> lookup_channel_webhook_secret(const ChannelRuntimePlugin& plugin) {
  auto config = commands::config::load_app_config(false);
  if (!config) return std::nullopt;
  for (const std::string& pointer : secret_pointers(plugin)) {
    auto text = text_at(*config, pointer);
    if (text && !trim(*text).empty()) return std::string(trim(*text));
  }
  return std::nullopt;
}

std::string handle_channel_webhook(std::string_view channel_id, const HttpRequest& request,
                                   const std::optional<std::string>& matched_origin) {
  const Headers cors = cors_headers(matched_origin);
  const ChannelRuntimePlugin* plugin = find_channel_runtime_plugin(channel_id);
  const std::optional<std::string> secret =
      plugin ? lookup_channel_webhook_secret(*plugin) : std::nullopt;
  if (!secret) {
    return text_response(400, "channel webhook is disabled until a webhook secret is configured",
                         cors);
  }
  auto body = json::parse(request.body);
  if (!body) {
    return text_response(400, "invalid channel webhook json body: " + body.error().text(), cors);
  }
  if (plugin->handshake) {
    if (auto answer = channel_webhook_challenge(*plugin, *body)) {
      return json_response(200, *answer, cors);
    }
  }
  const std::string* header = request.header("x-nuvra-channel-secret-token");
  if (header == nullptr) header = request.header("x-telegram-bot-api-secret-token");
  std::optional<std::string> given;
  if (header != nullptr && !trim(*header).empty()) given = std::string(trim(*header));
  auto outcome = ingest_channel_webhook(*plugin, *body, given, *secret);
  if (!outcome) return text_response(400, outcome.error().text(), cors);
  (*outcome)["ok"] = true;
  (*outcome)["redacted"] = true;
  return json_response(200, *outcome, cors);
}

}  // namespace nuvra::tavrel
