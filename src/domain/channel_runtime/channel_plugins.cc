/*
 * Finds a channel's row in a fixed table, recognises the channel's own verification requests and
 * turns webhook bodies into routed messages. A caller looks the row up first, then passes it with
 * the body and configuration to the challenge or the ingest function, which both branch on the
 * row's kind. Ingest does not test for a verification request itself, so the challenge function
 * has to be asked before it. Nothing mutable is shared between calls: the table is constant, and
 * secrets are looked up again in the configuration passed in.
 */
#include "domain/channel_runtime/channel_plugins.h"

#include <vector>

#include <boost/json.hpp>

#include "domain/channel_runtime/channel_router.h"
#include "domain/channel_runtime/feishu_event.h"
#include "domain/channel_runtime/inbound_message.h"
#include "domain/channel_runtime/telegram_update.h"
#include "domain/channel_runtime/webhook_parsers.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// The columns are kind, connector id, label and handshake. Only iMessage has a connector id that
// differs from its kind. Lookups hand out pointers into this table, which stay valid for the whole
// run. A new row also needs its own parser branch in ingest_channel_webhook, or its deliveries are
// refused as unsupported.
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

// The order is the priority, because the lookup stops at the first usable value: for Feishu a
// webhookSecret under appConnections wins over a verificationToken beside it.
std::vector<std::string> secret_pointers(const ChannelRuntimePlugin& p) {
  const std::string id(p.kind);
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
  // WeChat settings are also read under the openclaw-weixin key; its appConnections entry is tried
  // before anything under channels.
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
  // The two settings trees name iMessage differently, giving
  // "/appConnections/imessage_local/webhookSecret" but "/channels/imessage/webhookSecret". Other
  // kinds go into the paths exactly as the table spells them, underscores included.
  const std::string app = id == "imessage" ? "imessage_local" : id;
  std::vector<std::string> out = {
      "/appConnections/" + app + "/webhookSecret",
      "/appConnections/" + app + "/webhookSecretToken",
      "/appConnections/" + app + "/webhook/secret",
      "/appConnections/" + app + "/webhook/secretToken",
      "/channels/" + id + "/webhookSecret",
      "/channels/" + id + "/webhookSecretToken",
  };
  // Appended last, so these count only when the settings under the qqbot key hold no usable
  // secret.
  if (id == "qqbot") {
    out.push_back("/channels/openclaw-qqbot/webhookSecret");
    out.push_back("/channels/openclaw-qqbot/webhookSecretToken");
  }
  return out;
}

// A missing node and one of another type both give none. The text is not trimmed, and an empty
// string still counts as present.
std::optional<std::string> text_at(const bj::value& v, std::string_view path) {
  const bj::value* found = pointer(&v, path);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

// The reply to a channel's own verification request: who answers, and the channel's answer.
bj::object challenge_reply(const ChannelRuntimePlugin& p, std::string_view type) {
  // The connector id, not the kind, fills both the channel and the connection fields. The resource
  // id stays null because a handshake belongs to no conversation.
  const std::string k(p.connector_id);
  return bj::object{{"ok", true},
                    {"type", type},
                    {"channelId", k},
                    {"appConnection", bj::object{{"connectorId", k},
                                                 {"instanceId", channel_instance_id(k)},
                                                 {"resourceKind", "conversation"},
                                                 {"resourceId", nullptr}}},
                    {"redacted", true}};
}

// The channel's answer to its own verification request, or none for an ordinary delivery.
}  // namespace

std::optional<bj::value> channel_webhook_challenge(const ChannelRuntimePlugin& p,
                                                   const bj::value& body, const bj::value& config) {
  const std::string_view id = p.kind;
  if (id == "feishu") {
    return feishu_challenge_reply(body, config);
  }
  if (id == "slack") {
    // Slack's type must match exactly. Without a string challenge there is nothing to echo, so the
    // body is left to be handled as a delivery.
    if (text_at(body, "/type") != "url_verification") return std::nullopt;
    auto challenge = text_at(body, "/challenge");
    if (!challenge) return std::nullopt;
    bj::object reply = challenge_reply(p, "url_verification");
    reply["challenge"] = *challenge;
    return bj::value(std::move(reply));
  }
  if (id == "discord") {
    // The type is compared as lower-case text, so "PING" matches as well; a missing type becomes
    // empty and matches neither value.
    const std::string type =
        ascii_lowercase(json_value_id_text(member(&body, "type")).value_or(""));
    if (type != "1" && type != "ping") return std::nullopt;
    bj::object reply = challenge_reply(p, "ping");
    reply["responseType"] = 1;
    return bj::value(std::move(reply));
  }
  if (id == "whatsapp") {
    // The first lookup takes "hub.challenge" as one literal key with a dot, the second as nested
    // objects. The first node present decides: if it yields no text, the later spellings are not
    // tried.
    const bj::value* found = member(&body, "hub.challenge");
    if (found == nullptr) found = pointer(&body, "/hub/challenge");
    if (found == nullptr) found = member(&body, "challenge");
    auto challenge = json_value_id_text(found);
    if (!challenge) return std::nullopt;
    bj::object reply = challenge_reply(p, "webhook_verification");
    reply["challenge"] = *challenge;
    return bj::value(std::move(reply));
  }
  if (id == "apple_messages_business") {
    const bj::value* found = member(&body, "challenge");
    if (found == nullptr) found = member(&body, "verificationToken");
    if (found == nullptr) found = pointer(&body, "/data/challenge");
    if (found == nullptr || !found->is_string()) return std::nullopt;
    const bj::value* type = member(&body, "type");
    if (type == nullptr) type = member(&body, "eventType");
    // A missing or non-string type counts as "verification", so a body with just a challenge is
    // answered, while one typed "message" is left to ingest.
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

Result<bj::value> ingest_channel_webhook(const ChannelRuntimePlugin& p, const bj::value& body,
                                         const std::optional<std::string>& token,
                                         const bj::value& config) {
  if (p.kind == "feishu") {
    // Feishu decrypts first, then checks its verification token from the token or the body.
    NUVRA_TRY_LET(ChannelInboundMessage message, read_feishu_delivery(body, token, config));
    return route_channel_message(std::move(message));
  }
  // Both sides are trimmed before comparing, the secret during its lookup and the token here, so a
  // stray newline around either does not cause a refusal.
  if (auto secret = lookup_channel_webhook_secret(p, config)) {
    std::optional<std::string> given;
    if (token && !is_blank(*token)) given = std::string(trim(*token));
    if (!given) return fail("{} webhook secret token is missing.", p.label);
    // Compared in constant time, so that the duration does not reveal how much of the token
    // matched.
    if (!constant_time_equal(*given, *secret)) {
      return fail("{} webhook secret token is invalid.", p.label);
    }
  }
  using Parser = Result<ChannelInboundMessage> (*)(const bj::value&);
  Parser parse = nullptr;
  if (p.kind == "telegram") parse = &parse_telegram_update;
  if (p.kind == "slack") parse = &parse_slack_webhook;
  if (p.kind == "discord") parse = &parse_discord_webhook;
  if (p.kind == "whatsapp") parse = &parse_whatsapp_webhook;
  if (p.kind == "apple_messages_business") parse = &parse_apple_messages_webhook;
  if (p.kind == "imessage") parse = &parse_imessage_local_update;
  // These two parsers also need the configuration, so they do not fit the one-argument Parser
  // pointer and are called directly.
  if (p.kind == "qqbot" || p.kind == "wechat") {
    NUVRA_TRY_LET(ChannelInboundMessage message, p.kind == "qqbot"
                                                     ? parse_qqbot_webhook(body, config)
                                                     : parse_wechat_update(body, config));
    return route_channel_message(std::move(message));
  }
  // Every row of the table has a parser above, so this stops only a kind that was added without
  // one.
  if (parse == nullptr) return fail("Unsupported Channel Runtime plugin: {}", p.kind);
  // A parser error returns here, before routing, so a malformed body files no task.
  NUVRA_TRY_LET(ChannelInboundMessage message, parse(body));
  return route_channel_message(std::move(message));
}

// For example " Apple_Messages_Business " becomes "apple-messages-business". The result serves for
// comparison; settings paths keep the table's spelling.
std::string normalize_channel_id(std::string_view id) {
  std::string out = ascii_lowercase(trim(id));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

const ChannelRuntimePlugin* find_channel_runtime_plugin(std::string_view channel_id) {
  const std::string wanted = normalize_channel_id(channel_id);
  for (const ChannelRuntimePlugin& p : kPlugins) {
    // Only the kind is compared, so the connector id "imessage_local" finds no row.
    if (p.kind == channel_id || normalize_channel_id(p.kind) == wanted) return &p;
  }
  return nullptr;
}

std::optional<std::string> lookup_channel_webhook_secret(const ChannelRuntimePlugin& plugin,
                                                         const bj::value& config) {
  for (const std::string& path : secret_pointers(plugin)) {
    if (auto secret = trimmed_text(pointer(&config, path))) return secret;
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::channel_runtime
