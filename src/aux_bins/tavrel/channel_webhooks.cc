#include "aux_bins/tavrel/channel_webhooks.h"

#include <vector>

#include <boost/json.hpp>

#include "aux_bins/tavrel/http_responses.h"
#include "commands/config/app_config.h"
#include "domain/browser_extension/bridge_state.h"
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

// The channel's answer to its own verification request, or none for an ordinary delivery.
std::optional<bj::value> channel_webhook_challenge(const ChannelRuntimePlugin& p,
                                                   const bj::value& body,
                                                   const std::string& secret) {
  const std::string_view id = p.channel_id;
  if (id == "slack" || id == "feishu") {
    if (text_at(body, "/type") != "url_verification") return std::nullopt;
    auto challenge = text_at(body, "/challenge");
    if (!challenge) return std::nullopt;
    if (id == "feishu") {
      auto token = text_at(body, "/token");
      if (!token || !domain::browser_extension::constant_time_equal(trim(*token), secret)) {
        return std::nullopt;
      }
    }
    return bj::value(bj::object{{"challenge", *challenge}});
  }
  if (id == "discord") {
    const bj::value* type = at_pointer(body, "/type");
    if (type != nullptr && type->is_number() && type->to_number<double>() == 1) {
      return bj::value(bj::object{{"type", 1}});
    }
    return std::nullopt;
  }
  if (id == "whatsapp") {
    const bj::object* o = body.if_object();
    const bj::value* challenge = o ? o->if_contains("hub.challenge") : nullptr;
    if (challenge != nullptr) return *challenge;
  }
  return std::nullopt;
}

// The secret check the channel runtime makes before it takes a delivery in; what is routed
// where belongs to the channel runtime.
Result<bj::object> ingest_channel_webhook(const ChannelRuntimePlugin& p, const bj::value& body,
                                          const std::optional<std::string>& header_secret,
                                          const std::string& configured) {
  std::optional<std::string> given = header_secret;
  if (p.channel_id == "feishu") {
    if (!given) given = text_at(body, "/header/token");
    if (!given) given = text_at(body, "/token");
    if (given && trim(*given).empty()) given.reset();
    if (!given) return fail("Feishu webhook verification token is missing.");
    if (!domain::browser_extension::constant_time_equal(trim(*given), configured)) {
      return fail("Feishu webhook verification token is invalid.");
    }
  } else {
    if (!given) return fail("{} webhook secret token is missing.", p.label);
    if (!domain::browser_extension::constant_time_equal(*given, configured)) {
      return fail("{} webhook secret token is invalid.", p.label);
    }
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
    if (auto answer = channel_webhook_challenge(*plugin, *body, *secret)) {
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
