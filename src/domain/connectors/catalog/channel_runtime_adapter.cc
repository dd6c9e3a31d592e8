// The channel runtime's connectors, one row each.
#include "domain/connectors/catalog/channel_runtime_adapter.h"

#include <boost/json.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/catalog/messaging_settings.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Turns a fixed table of channel rows plus the configuration into catalog records. For each row,
// the projection picks one settings entry, derives from it whether the channel is configured and
// enabled, and appends a definition, an instance and, if configured, a conversation resource to
// one shared contribution. The adapter class at the end holds no state and forwards to that
// projection, so the configuration in the context is the only thing that changes the result.
struct ChannelRuntimeSpec {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  // Keys under "channels"; the first one present decides.
  std::string_view keys[2];
  std::string_view auth_kind;
  // Adds the send action after the receive one and raises the capability count in the stats from 1
  // to 2, so the two must change together.
  bool sends;
};

// Row order is output order. A row's id also becomes part of its action ids and its instance id,
// so "discord" yields "channel.discord.message-receive" and "channel:discord". An empty second key
// means the row has no alternative settings entry.
constexpr ChannelRuntimeSpec kChannels[] = {
    {"discord",
     "Discord",
     "Discord conversation projection through Nuvra Channel Runtime.",
     {"discord", {}},
     "bot-token",
     false},
    {"whatsapp",
     "WhatsApp",
     "WhatsApp conversation projection through Nuvra Channel Runtime.",
     {"whatsapp", {}},
     "webhook",
     false},
    {"wechat",
     "WeChat",
     "WeChat conversation projection through Nuvra Channel Runtime.",
     {"openclaw-weixin", "wechat"},
     "local-runtime",
     true},
    {"qqbot",
     "QQ",
     "QQ Bot conversation projection through Nuvra Channel Runtime.",
     {"qqbot", "openclaw-qqbot"},
     "bot-token",
     true},
    {"imessage_local",
     "Personal iMessage",
     "Personal iMessage local bridge projection through Nuvra Channel Runtime.",
     {"imessage", "imessage_local"},
     "macos-local-bridge",
     true},
    {"apple_messages_business",
     "Apple Messages for Business",
     "Apple Messages for Business projection through Nuvra Channel Runtime.",
     {"apple_messages_business", {}},
     "webhook",
     false},
};

// Presence decides, not content: an empty object under the first key still hides a filled one
// under the second. The result points into `config`, which must outlive it.
const bj::value* channel_settings(const bj::value& config, const ChannelRuntimeSpec& spec) {
  for (std::string_view key : spec.keys) {
    // Rows with a single key leave the second slot empty, and that slot must not be looked up as a
    // channel name.
    if (key.empty()) continue;
    if (const bj::value* found = find_channel_entry(config, {key})) return found;
  }
  return nullptr;
}

void project_channel(const ProjectionContext& context, const ChannelRuntimeSpec& spec,
                     ConnectorCatalogContribution& out) {
  const bj::value* settings = channel_settings(context.config, spec);
  // An entry can exist and still not count: {"enabled":false} alone leaves the channel
  // unconfigured, while {"token":"x"} makes it configured but not enabled.
  const bool configured = settings != nullptr && json_object_has_settings(settings);
  const bool enabled = configured && messaging_channel_enabled(settings);
  const std::string id(spec.id);
  // The one default conversation, as a number: it feeds the resource kind, the stats, the instance
  // and the resource metadata, which therefore agree.
  const std::uint32_t count = configured ? 1 : 0;

  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("channel." + id + ".message-receive", "message.receive",
                            "Receive message", "external-task", "message", "event", false)};
  if (spec.sends) {
    actions.push_back(new_action_descriptor("channel." + id + ".message-send", "message.send",
                                            "Send message", "sync", "text", "message", true));
  }
  // `actions` is moved from here on, so later steps read the action list through
  // `record.capabilities`.
  ConnectorDefinition record = new_provider_catalog_record(
      spec.id, spec.display_name, spec.description, "communication", "channel",
      configured ? "configured" : "not-configured", spec.auth_kind, std::move(actions),
      {new_resource_kind("conversation", "Conversation target", count)},
      {new_app_connections_group("page", "Channels", "channels")},
      {new_surface_link("Open Channels", "channels")},
      ConnectorDefinitionStats{count, enabled ? 1u : 0u,
                               static_cast<std::uint32_t>(spec.sends ? 2 : 1), std::nullopt},
      {"channel", id}, {});
  // Holds the action values such as "message.receive", not the longer action ids. The instance and
  // the resource share this list.
  const std::vector<std::string> capabilities = collect_distinct_action_values(record.capabilities);
  const std::string instance_id = "channel:" + id;
  out.instances.push_back(new_connector_app_entry(
      instance_id, spec.id, "channel", "channel", spec.display_name, record.status, spec.auth_kind,
      configured ? "Existing channel runtime configuration" : "Channel runtime is not configured",
      count, capabilities, record.surfaces, record.links,
      bj::object{
          {"adapterId", "channel"}, {"projectionManaged", true}, {"source", "channel-config"}}));
  // A configured channel that is not enabled still gets its resource, with the status "disabled".
  if (configured) {
    out.resources.push_back(new_connector_resource_entry(
        instance_id + ":conversation:default", instance_id, spec.id, "conversation",
        std::string(spec.display_name) + " conversation target",
        enabled ? "configured" : "disabled", capabilities, std::string("channels/default"),
        bj::object{
            {"adapterId", "channel"}, {"projectionManaged", true}, {"resourceCount", count}}));
  }
  // Moved last, because the instance above copies its status, surfaces and links from the record.
  out.definitions.push_back(std::move(record));
}

class ChannelRuntimeAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "channel"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return channel_catalog_projection(context);
  }
  // The rows come from the configuration alone.
  std::optional<std::string> catalog_cache_key(const ProjectionContext&) const override {
    return std::string();
  }
  bool catalog_reads_registry() const override { return false; }
};

}  // namespace

ConnectorCatalogContribution channel_catalog_projection(const ProjectionContext& context) {
  ConnectorCatalogContribution out;
  for (const ChannelRuntimeSpec& spec : kChannels) project_channel(context, spec, out);
  return out;
}

std::unique_ptr<ConnectorAdapter> make_channel_runtime_adapter() {
  return std::make_unique<ChannelRuntimeAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
