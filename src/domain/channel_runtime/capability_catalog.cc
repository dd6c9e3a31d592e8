#include "domain/channel_runtime/capability_catalog.h"

#include <boost/json.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/text.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

using Kind = ChannelCapabilityKind;

struct KindCapability {
  Kind kind;
  std::string_view capability_id;
};
constexpr KindCapability kSystemKinds[] = {{Kind::kInbound, "channel.message.receive"},
                                           {Kind::kOutbound, "channel.message.send"},
                                           {Kind::kLogin, "channel.login"},
                                           {Kind::kDaemon, "channel.daemon.manage"},
                                           {Kind::kMedia, "channel.media.download"}};

std::optional<GatewayHarness> harness_for(std::string_view channel) {
  if (channel == "qqbot") {
    return default_gateway_harness("@tencent-connect/openclaw-qqbot", "openclaw-qqbot");
  }
  if (channel == "whatsapp")
    return default_gateway_harness("OpenClaw WhatsApp plugin", std::nullopt);
  if (channel == "feishu") return default_gateway_harness("@openclaw/feishu", "feishu");
  if (channel == "wechat") {
    return default_gateway_harness("@tencent-weixin/openclaw-weixin", "openclaw-weixin");
  }
  return std::nullopt;
}

bool non_blank_string(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() && !is_blank(v->get_string());
}

std::optional<ChannelSendOverride> qq_send_override(const std::optional<bj::value>& config) {
  const bj::value empty = bj::object();
  const bj::value& doc = config ? *config : empty;
  const bj::value* node = nullptr;
  for (std::string_view p :
       {"/appConnections/qqbot", "/channels/qqbot", "/channels/openclaw-qqbot"}) {
    if ((node = pointer(&doc, p))) break;
  }
  bool present = false;
  if (node) {
    present = has_qq_bot_credentials(*node);
    const bj::value* accounts = member(node, "accounts");
    if (!present && accounts && accounts->is_object()) {
      for (const auto& kv : accounts->get_object()) {
        if (has_qq_bot_credentials(kv.value())) {
          present = true;
          break;
        }
      }
    }
  }
  if (present) return std::nullopt;
  return ChannelSendOverride{
      "blocked_runtime_asset",
      "QQ outbound requires configured QQ appId/clientSecret and a conversation target."};
}

std::optional<ChannelSendOverride> wechat_send_override(
    const Result<std::vector<WechatAccountStatus>>& accounts) {
  if (!accounts) return std::nullopt;
  for (const WechatAccountStatus& a : *accounts) {
    if (a.readiness == "ready" && a.base_url_configured && a.token_present) return std::nullopt;
  }
  return ChannelSendOverride{"blocked_login",
                             "WeChat outbound requires a logged-in WeChat runtime session."};
}

ChannelSendOverride not_implemented(std::string_view name) {
  return {"not_implemented",
          std::string(name) + " outbound is not implemented in Nuvra Channel Runtime yet."};
}

}  // namespace

ChannelSystemCapability channel_capability_entry(
    std::string_view capability_id, std::string_view channel_id, std::string_view entry_state,
    const std::optional<ChannelSendOverride>& send_override) {
  std::string rest(capability_id);
  replace_all(rest, "channel.", "");
  ChannelSystemCapability c;
  c.capability_id = std::string(capability_id);
  c.target_id = "channel." + std::string(channel_id) + "." + rest;
  c.state = entry_state == "implemented" ? "available" : "planned";
  if (send_override) {
    c.state = send_override->state;
    c.unavailable_reason = send_override->reason;
  }
  return c;
}

ChannelCapabilityEntry build_channel_capability_entry(
    std::string_view channel_id, std::string_view connector_id, std::string_view instance_id,
    std::string_view state, std::string_view transport,
    const std::vector<ChannelCapabilityKind>& capabilities,
    std::optional<ChannelRuntimeAsset> runtime_asset,
    const std::optional<ChannelSendOverride>& send_override) {
  ChannelCapabilityEntry e;
  e.channel_id = std::string(channel_id);
  e.connector_id = std::string(connector_id);
  e.instance_id = std::string(instance_id);
  e.state = std::string(state);
  e.transport = std::string(transport);
  e.ingest_path = state == "implemented" ? "channel_runtime_ingest_webhook" : "not_enabled";
  e.capabilities = capabilities;
  e.runtime_asset = std::move(runtime_asset);
  for (const KindCapability& k : kSystemKinds) {
    bool has = false;
    for (const Kind c : capabilities) has = has || c == k.kind;
    if (!has) continue;
    const bool send = k.capability_id == "channel.message.send";
    e.system_capabilities.push_back(channel_capability_entry(k.capability_id, channel_id, state,
                                                             send ? send_override : std::nullopt));
  }
  e.diagnostics.compatibility = harness_for(channel_id);
  return e;
}

ChannelRuntimeAsset channel_runtime_asset(std::string_view asset_id, std::string_view label,
                                          std::string_view check_command,
                                          std::string_view repair_command) {
  ChannelRuntimeAsset a;
  a.asset_id = std::string(asset_id);
  a.label = std::string(label);
  a.check_command = std::string(check_command);
  a.repair_command = std::string(repair_command);
  return a;
}

GatewayHarness default_gateway_harness(std::optional<std::string> package_name,
                                       std::optional<std::string> plugin_id) {
  GatewayHarness h;
  h.package_name = std::move(package_name);
  h.plugin_id = std::move(plugin_id);
  return h;
}

bool has_qq_bot_credentials(const bj::value& node) {
  const bj::object* o = node.if_object();
  if (o == nullptr || !non_blank_string(*o, "appId")) return false;
  if (o->contains("clientSecret")) return non_blank_string(*o, "clientSecret");
  return non_blank_string(*o, "appSecret");
}

std::vector<ChannelCapabilityEntry> build_channel_capability_catalog(
    const std::optional<bj::value>& config,
    const Result<std::vector<WechatAccountStatus>>& wechat_accounts) {
  using V = std::vector<Kind>;
  const V basic{Kind::kInbound, Kind::kOutbound, Kind::kStatus};
  std::vector<ChannelCapabilityEntry> out;
  out.push_back(build_channel_capability_entry("telegram", "telegram",
                                               channel_instance_id("telegram"), "implemented",
                                               "webhook", basic, std::nullopt, std::nullopt));
  out.push_back(build_channel_capability_entry("slack", "slack", channel_instance_id("slack"),
                                               "implemented", "webhook", basic, std::nullopt,
                                               std::nullopt));
  out.push_back(build_channel_capability_entry("discord", "discord", channel_instance_id("discord"),
                                               "implemented", "webhook", basic, std::nullopt,
                                               not_implemented("Discord")));
  out.push_back(build_channel_capability_entry(
      "whatsapp", "whatsapp", channel_instance_id("whatsapp"), "implemented", "qr-session",
      V{Kind::kInbound, Kind::kOutbound, Kind::kLogin, Kind::kStatus}, std::nullopt,
      not_implemented("WhatsApp")));
  out.push_back(build_channel_capability_entry(
      "feishu", "feishu", channel_instance_id("feishu"), "implemented", "webhook", basic,
      channel_runtime_asset("feishu", "Feishu / Lark runtime asset", "check_feishu_plugin",
                            "install_feishu_plugin"),
      std::nullopt));
  out.push_back(build_channel_capability_entry("apple_messages_business", "apple_messages_business",
                                               channel_instance_id("apple_messages_business"),
                                               "implemented", "apple-messages-business-webhook",
                                               basic, std::nullopt,
                                               not_implemented("Apple Messages for Business")));
  out.push_back(build_channel_capability_entry(
      "qqbot", "qqbot", channel_instance_id("qqbot"), "implemented", "qqbot-websocket",
      V{Kind::kInbound, Kind::kOutbound, Kind::kDaemon, Kind::kMedia, Kind::kStatus},
      channel_runtime_asset("openclaw-qqbot", "QQ runtime asset", "check_qq_plugin",
                            "install_qq_plugin"),
      qq_send_override(config)));
  out.push_back(build_channel_capability_entry(
      "wechat", "wechat", channel_instance_id("wechat"), "implemented", "wechat-long-poll",
      V{Kind::kInbound, Kind::kOutbound, Kind::kLogin, Kind::kDaemon, Kind::kMedia, Kind::kStatus},
      channel_runtime_asset("openclaw-weixin", "WeChat runtime asset", "check_wechat_plugin",
                            "install_wechat_plugin"),
      wechat_send_override(wechat_accounts)));
  out.push_back(build_channel_capability_entry(
      "imessage", "imessage_local", channel_instance_id("imessage_local"), "implemented",
      "macos-local-bridge", basic, std::nullopt,
      ChannelSendOverride{"blocked_setup",
                          "Personal iMessage outbound requires macOS Messages permissions and a "
                          "chat target."}));
  out.push_back(build_channel_capability_entry(
      "dingtalk", "dingtalk", channel_instance_id("dingtalk"), "planned", "webhook",
      V{Kind::kStatus}, std::nullopt, std::nullopt));
  return out;
}

}  // namespace nuvra::domain::channel_runtime
