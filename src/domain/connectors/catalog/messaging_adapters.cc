// The Slack and Telegram adapters, computed afresh from the configuration at each call.
#include "domain/connectors/catalog/messaging_adapters.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/delivery_adapter_support.h"
#include "domain/connectors/catalog/google_resources.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Turns the Slack and Telegram sections of the configuration into catalog rows, a configuration
// check, permission scope mappings and, for Slack, a resource discovery. The catalog and the check
// first gather a SlackState or TelegramState, and everything they report is derived from it, so
// one call sees one consistent reading. The adapter classes hold no data and forward to the free
// functions. An empty outer optional means the connection belongs to another connector; an empty
// list inside means it was recognised but nothing matched. The definition's status decides whether
// a catalog lists resources, while counts are given either way.
constexpr std::string_view kSlackInstanceId = "channel:slack";
constexpr std::string_view kTelegramInstanceId = "channel:telegram";

// Both definitions use these two groups, and the catalog functions copy them from the definition
// to the connection row, so a change here shows in both places for both connectors.
std::vector<ConnectorSurfaceRef> channel_surfaces() {
  return {new_app_connections_group("page", "Channels", "channels"),
          new_app_connections_group("page", "App Connections", "appConnections")};
}

// Makes a blank filter value equal to an absent one and trims the rest: "  " gives none, "
// message.send " gives "message.send".
std::optional<std::string> counted(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// What one call needs to know about Slack. `settings` is a borrowed pointer, so the state must not
// outlive the configuration it was read from.
struct SlackState {
  const bj::value* settings = nullptr;
  bool token_present = false;
  bool enabled = false;
  std::vector<SlackChannelEntry> channels;
};

// Finds the settings first, since the other readers all work on that pointer. Channels are
// gathered even when the token is missing or the channel is disabled, which is why a count can be
// above zero for an unconfigured Slack.
SlackState slack_state(const ProjectionContext& context) {
  SlackState s;
  s.settings = find_slack_config(context.config);
  s.token_present = read_slack_bot_settings(s.settings).has_value();
  s.enabled = messaging_channel_enabled(s.settings);
  // The gateway lookup can add a test channel that the configuration does not hold, so the result
  // depends on more than the configuration; catalog_cache_key has to cover the same input.
  s.channels = slack_configured_channels(s.settings, context.gateway_env_value);
  return s;
}

// The status follows the token alone: with a token and no channels Slack is still "configured".
// With two channels and the channel disabled, the stats show 2 resources and 0 enabled ones.
ConnectorDefinition slack_definition(const SlackState& s) {
  const auto n = static_cast<std::uint32_t>(s.channels.size());
  return new_provider_catalog_record(
      "slack", "Slack",
      "Workspace messaging through Slack channel grants and capability route resolution.",
      "communication", "channel", s.token_present ? "configured" : "not-configured", "bot-token",
      {new_action_descriptor("slack.message-send", "message.send", "Send message", "sync", "text",
                             "message", true),
       new_action_descriptor("slack.message-receive", "message.receive", "Receive message",
                             "external-task", "message", "event", false)},
      {new_resource_kind("conversation", "Conversation target", n)}, channel_surfaces(),
      {new_surface_link("Open Channels", "channels")},
      ConnectorDefinitionStats{n, s.enabled ? n : 0, 2, std::nullopt},
      {"channel", "slack", "message", "conversation"},
      {"Minimal adapter intentionally exposes guarded message.send first; route selection stays "
       "in ConnectionGrant resolver.",
       "Use a concrete Slack channel resource such as slack/channel/C123 before granting "
       "message.send."});
}

// Either match is enough: the id "channel:slack" is accepted under another connector id, and a
// connection with any id is accepted when its connector is "slack".
bool is_slack_instance(const records::ConnectionInstance& instance) {
  return instance.id == kSlackInstanceId || instance.connector_id == "slack";
}

// The Telegram counterpart of SlackState, with the same borrowed `settings` pointer and chats in
// place of channels.
struct TelegramState {
  const bj::value* settings = nullptr;
  bool token_present = false;
  bool enabled = false;
  std::vector<TelegramChatEntry> chats;
};

// Unlike slack_state it passes no gateway lookup, so the result is a function of the configuration
// alone. The Telegram cache key can stay constant because of this.
TelegramState telegram_state(const ProjectionContext& context) {
  TelegramState s;
  s.settings = find_telegram_config(context.config);
  s.token_present = read_telegram_bot_settings(s.settings).has_value();
  s.enabled = messaging_channel_enabled(s.settings);
  s.chats = telegram_configured_chats(s.settings);
  return s;
}

// Stricter than Slack: a token without a chat to send to is not enough. The null test stands first
// so that json_object_has_settings is asked only about settings that were found.
bool telegram_configured(const TelegramState& s) {
  return s.settings != nullptr && json_object_has_settings(s.settings) && s.token_present &&
         !s.chats.empty();
}

// The chat count does not depend on the status: two chats without a token give "not-configured"
// with a count of 2, and 2 enabled resources if the channel is enabled.
ConnectorDefinition telegram_definition(const TelegramState& s) {
  const auto n = static_cast<std::uint32_t>(s.chats.size());
  return new_provider_catalog_record(
      "telegram", "Telegram",
      "Telegram Bot channel projection exposed as a message.send App Connection resource.",
      "communication", "channel", telegram_configured(s) ? "configured" : "not-configured",
      "bot-token",
      {new_action_descriptor("telegram.message-send", "message.send", "Send message", "sync",
                             "text", "message", true)},
      {new_resource_kind("conversation", "Conversation target", n)}, channel_surfaces(),
      {new_surface_link("Open Channels", "channels")},
      ConnectorDefinitionStats{n, s.enabled ? n : 0, 1, std::nullopt},
      {"channel", "telegram", "message"},
      {"Uses Channels Telegram Bot configuration and projects it into the same "
       "connector/resource model workflows use."});
}

bool is_telegram_instance(const records::ConnectionInstance& instance) {
  return instance.id == kTelegramInstanceId || instance.connector_id == "telegram";
}

// The one mapping both connectors offer; they differ only in connector id and OAuth scopes. The
// values are given by position, so they must stay in the order PermissionScopeMapping expects.
PermissionScopeMapping bot_send_mapping(std::string_view connector_id,
                                        std::vector<std::string> oauth_scopes) {
  return PermissionScopeMapping{std::string(connector_id),
                                "conversation",
                                "message.send",
                                "Send message",
                                {"role", "project"},
                                std::move(oauth_scopes),
                                "bot-token",
                                "high",
                                true,
                                true};
}

// The filter's kind (one of `kinds`) and capability ("message.send") count only when not blank.
bool filter_allows_send(const PermissionScopeFilter& filter,
                        std::initializer_list<std::string_view> kinds) {
  // No kind lets the filter through. The accepted names come from the caller: "channel" passes for
  // Slack and fails for Telegram, "chat" the other way round.
  if (auto kind = counted(filter.resource_kind)) {
    if (std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) return false;
  }
  // The comparison is exact once trimmed. "message.receive" is turned down although Slack lists it
  // as an action, because the only mapping here is for sending.
  if (auto capability = counted(filter.capability_id)) {
    if (*capability != "message.send") return false;
  }
  return true;
}

}  // namespace

// Answers in a fixed order: wrong connection, unwanted domain, missing token, disabled channel,
// then the channels themselves. Each refusal after the first is an ordinary result with a status
// and a message, not an error.
std::optional<Result<ResourceDiscoveryResult>> discover_slack_resources(
    const ProjectionContext& context, const records::ConnectionInstance& instance,
    const ResourceDiscoveryRequest& request) {
  // Tested before anything else, so another connector's connection gets no answer at all rather
  // than a Slack refusal.
  if (instance.id != kSlackInstanceId && instance.connector_id != "slack") return std::nullopt;
  // Repeats the domains as the caller wrote them, untrimmed, and builds the array only on the
  // paths that report it.
  const auto domains_json = [&] {
    return bj::value(bj::array(request.domains.begin(), request.domains.end()));
  };
  // Tells a request without a domain list from one with an empty list. The first skips this test;
  // the second matches nothing and ends as "empty".
  if (request.domains_present) {
    static constexpr std::string_view kDomains[] = {"slack",    "channel",      "message",
                                                    "channels", "conversation", "conversations"};
    // One matching domain is enough. Names are trimmed but case counts: " conversation " matches,
    // "Slack" does not.
    const bool asked =
        std::any_of(request.domains.begin(), request.domains.end(), [](const std::string& d) {
          return std::find(std::begin(kDomains), std::end(kDomains), trim(d)) != std::end(kDomains);
        });
    if (!asked) {
      return make_discovery_result("empty", "No Slack conversation domain was requested.", {},
                                   bj::object{{"adapterId", "slack"},
                                              {"remoteDiscovery", "skipped"},
                                              {"requestedDomains", domains_json()}});
    }
  }
  // Shared shape of the two refusals that come from the settings: no resources, and a reason code
  // beside the readable message.
  const auto short_outcome = [](std::string_view status, std::string message,
                                std::string_view reason) {
    return make_discovery_result(status, std::move(message), {},
                                 bj::object{{"adapterId", "slack"},
                                            {"projectionOnly", true},
                                            {"reason", reason},
                                            {"remoteDiscovery", "skipped"}});
  };
  const bj::value* settings = find_slack_config(context.config);
  // The token is asked about before the enabled flag, so a Slack that lacks both is reported as
  // "not-configured" rather than "disabled".
  if (!read_slack_bot_settings(settings)) {
    return short_outcome("not-configured", "Slack bot token is missing.", "not-configured");
  }
  if (!messaging_channel_enabled(settings)) {
    return short_outcome("disabled", "Slack channel is disabled.", "disabled");
  }
  std::vector<records::ResourceHandle> resources;
  // Keys already listed. The rows stay in `resources`, so their order is that of the configured
  // channels and not the sorted order of this set.
  std::set<std::string> seen;
  for (const SlackChannelEntry& channel :
       slack_configured_channels(settings, context.gateway_env_value)) {
    // Built with the id of the connection that asked, which may differ from "channel:slack" when
    // only the connector id matched.
    records::ResourceHandle r = slack_channel_resource(instance.id, channel);
    // The source reference comes first because ids are slugs and can coincide: channels C1 and c1
    // both get "channel:slack:conversation:c1", while "slack/channel/C1" and "slack/channel/c1"
    // differ. Id and display name serve only when no reference is set.
    const std::string key = r.source_ref ? *r.source_ref : !r.id.empty() ? r.id : r.display_name;
    // insert reports true only for a new key, so the first of several equal channels is kept and
    // later ones are dropped.
    if (seen.insert(key).second) resources.push_back(std::move(r));
  }
  // Counted before the list is moved into the result, since both the message and the status need
  // it afterwards.
  const std::size_t n = resources.size();
  std::string message =
      n > 0 ? fmt::format("Loaded {} configured Slack channel{}.", n, n == 1 ? "" : "s")
            : std::string(
                  "No Slack channels are configured. Add channels.slack.testChannelId or "
                  "channels.slack.channels.");
  // A blank query counts as none. The query is only echoed in the picker details; it does not
  // narrow the list of channels.
  std::optional<std::string> query;
  if (request.query && !is_blank(*request.query)) query = std::string(trim(*request.query));
  // `domains` is null when the caller gave no list, which keeps that case apart from a list that
  // was given. `persisted` carries the request's follow_pages flag.
  bj::object picker{
      {"domains", request.domains_present ? domains_json() : bj::value(nullptr)},
      {"persisted", request.follow_pages},
      {"query", query ? bj::value(*query) : bj::value(nullptr)},
  };
  return make_discovery_result(n > 0 ? "success" : "empty", std::move(message),
                               std::move(resources),
                               bj::object{{"adapterId", "slack"},
                                          {"configDiscovery", true},
                                          {"picker", std::move(picker)},
                                          {"remoteDiscovery", "skipped"}});
}

namespace {

// Holds no state, so each answer depends on the context passed in. The permission mappings are the
// exception in needing only the connection and the filter.
class SlackAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "slack"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return slack_catalog_projection(context);
  }
  // The rows come from the configuration but for the gateway's test channel and the API
  // address an unset "baseUrl" takes from the environment, both read afresh here.
  std::optional<std::string> catalog_cache_key(const ProjectionContext& context) const override {
    // The address already has the environment's value applied, so a changed variable gives a new
    // key. The NUL keeps the address and the channel from running together.
    std::string key = slack_api_base_url(find_slack_config(context.config));
    key += '\0';
    // The lookup may be unset in a context, so it is tested before it is called.
    if (context.gateway_env_value) {
      if (auto channel = context.gateway_env_value("OPENCLAW_SLACK_TESTCHANNELID")) {
        // The plus sign marks that a channel was set: without one the key ends at the NUL, with C9
        // it ends in "+C9".
        key += '+';
        key += *channel;
      }
    }
    return key;
  }
  // Uses the same builder as the catalog, so the definition given here and the one in the catalog
  // agree for the same context.
  std::vector<ConnectorDefinition> definitions(const ProjectionContext& context) const override {
    return {slack_definition(slack_state(context))};
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    return test_slack_connection(context, instance);
  }
  std::optional<Result<ResourceDiscoveryResult>> discover_resources(
      const ProjectionContext& context, const ResourceDiscoveryRequest& request,
      const records::ConnectionInstance& instance) const override {
    // The free function takes the connection before the request, the reverse of this method's
    // parameters.
    return discover_slack_resources(context, instance, request);
  }
  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    return slack_permission_scope_mappings(instance, filter);
  }
};

// Stateless like SlackAdapter, but without an override of discover_resources, so Telegram
// discovery is left to the base class.
class TelegramAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "telegram"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return telegram_catalog_projection(context);
  }
  // The rows come from the configuration alone.
  std::optional<std::string> catalog_cache_key(const ProjectionContext&) const override {
    return std::string();
  }
  std::vector<ConnectorDefinition> definitions(const ProjectionContext& context) const override {
    return {telegram_definition(telegram_state(context))};
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    return test_telegram_connection(context, instance);
  }
  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    return telegram_permission_scope_mappings(instance, filter);
  }
};

}  // namespace

// Gives one definition and one connection row whatever the configuration says, so an unconfigured
// Slack still shows up. Only the resource rows depend on the token.
ConnectorCatalogContribution slack_catalog_projection(const ProjectionContext& context) {
  const SlackState s = slack_state(context);
  // Kept as a local until the end, because the connection row below copies its status,
  // capabilities, surfaces and links.
  ConnectorDefinition record = slack_definition(s);
  const auto n = static_cast<std::uint32_t>(s.channels.size());
  // Read back from the definition instead of being decided again, so the connection row and the
  // resource list cannot disagree with it.
  const bool configured = record.status == "configured";
  // Keys in ascending order.
  bj::object metadata{
      {"adapterId", "slack"},
      {"baseUrl", slack_api_base_url(s.settings)},
      {"configuredChannels", n},
      {"enabled", s.enabled},
      {"projectionManaged", true},
      {"resourceDiscovery",
       bj::object{{"message", "Only Slack channels already configured in Nuvra are available."},
                  {"mode", "configured"}}},
      {"source", "channel-config"},
      {"tokenPresent", s.token_present},
  };
  ConnectorCatalogContribution out;
  // The count is passed even without a token: two channels and no token give a count of 2 beside
  // an empty resource list. The summary takes the singular for one channel only, as in "0
  // channels, bot token present".
  out.instances.push_back(new_connector_app_entry(
      kSlackInstanceId, "slack", "channel", "channel", "Slack", record.status, "bot-token",
      configured ? fmt::format("{} channel{}, bot token present", n, n == 1 ? "" : "s")
                 : "Slack channel runtime is not configured",
      n, collect_distinct_action_values(record.capabilities), record.surfaces, record.links,
      bj::value(std::move(metadata))));
  // A disabled Slack with a token still lists its channels; only a missing token hides them.
  if (configured) {
    for (const SlackChannelEntry& channel : s.channels) {
      records::ResourceHandle resource = slack_channel_resource(kSlackInstanceId, channel);
      // Replaces the status set by slack_channel_resource, so the catalog shows whether the
      // channel is enabled. Discovery has no such step, as it has already returned when the
      // channel is disabled.
      resource.status = s.enabled ? "configured" : "disabled";
      out.resources.push_back(std::move(resource));
    }
  }
  // Moved last, once nothing reads the record any more.
  out.definitions.push_back(std::move(record));
  return out;
}

// Judges the settings only and does not contact Slack. Token and enabled flag decide the outcome,
// so a Slack without a single channel passes, with `configuredChannels` at 0.
std::optional<records::ConnectionTestResult> test_slack_connection(
    const ProjectionContext& context, const records::ConnectionInstance& instance) {
  if (!is_slack_instance(instance)) return std::nullopt;
  const SlackState s = slack_state(context);
  // A missing token is named first, even if the channel is disabled too.
  std::string message = !s.token_present ? "Slack bot token is missing."
                        : s.enabled      ? "Slack adapter configuration is ready for guarded "
                                           "message.send."
                                         : "Slack bot token is configured but channel is disabled.";
  const bj::array capabilities{"message.send", "message.receive"};
  // The token itself is left out and appears only as the flags `botToken` and `configured`, which
  // are equal for Slack. Keep it so when adding fields, as this detail is returned to the caller.
  bj::object detail{
      {"adapterId", "slack"},
      {"capabilities", capabilities},
      {"checks", bj::object{{"botToken", s.token_present},
                            {"configured", s.token_present},
                            {"configuredChannels", s.channels.size()},
                            {"enabled", s.enabled}}},
      {"config", bj::object{{"baseUrl", slack_api_base_url(s.settings)}}},
      {"connectorId", instance.connector_id},
      {"instanceId", instance.id},
      {"projectionOnly", true},
      {"resources", bj::array{bj::object{{"capabilities", capabilities},
                                         {"identityRequired", "bot-token"},
                                         {"kind", "conversation"},
                                         {"riskLevel", "high"}}}},
  };
  return delivery_test_result(s.token_present && s.enabled, std::move(message), std::move(detail));
}

// No value means the connection is not handled here; an empty list means it is, but the filter
// asks for something other than sending to a conversation.
std::optional<std::vector<PermissionScopeMapping>> slack_permission_scope_mappings(
    const records::ConnectionInstance& instance, const PermissionScopeFilter& filter) {
  // The provider pool's read-only Slack connection lists its own operations, not the bot's send.
  if (!is_slack_instance(instance) || instance.source_kind == "provider_pool") return std::nullopt;
  if (!filter_allows_send(filter, {"conversation", "channel"})) {
    return std::vector<PermissionScopeMapping>{};
  }
  // "chat:write" is the Slack scope a bot needs to post messages.
  return std::vector<PermissionScopeMapping>{bot_send_mapping("slack", {"chat:write"})};
}

// Follows the same steps as the Slack projection, but lists resources only when a chat and a token
// are both present.
ConnectorCatalogContribution telegram_catalog_projection(const ProjectionContext& context) {
  const TelegramState s = telegram_state(context);
  ConnectorDefinition record = telegram_definition(s);
  const auto n = static_cast<std::uint32_t>(s.chats.size());
  const bool configured = record.status == "configured";
  bj::object metadata{
      {"adapterId", "telegram"},    {"configuredConversations", n},
      {"enabled", s.enabled},       {"projectionManaged", true},
      {"source", "channel-config"}, {"tokenPresent", s.token_present},
  };
  ConnectorCatalogContribution out;
  // The count comes from the chats found, so it can be above zero while the status is
  // "not-configured" and no resource follows.
  out.instances.push_back(new_connector_app_entry(
      kTelegramInstanceId, "telegram", "channel", "channel", "Telegram", record.status, "bot-token",
      configured ? "Telegram bot token and chat target configured"
                 : "Telegram channel runtime is not configured",
      n, collect_distinct_action_values(record.capabilities), record.surfaces, record.links,
      bj::value(std::move(metadata))));
  if (configured) {
    for (const TelegramChatEntry& chat : s.chats) {
      // The chat id is kept unchanged here, because the resource id below holds only its slug.
      bj::object resource_metadata{
          {"adapterId", "telegram"},
          {"chatId", chat.chat_id},
          {"permissions", bj::object{{"approvalRequired", true},
                                     {"identityRequired", "bot-token"},
                                     {"riskLevel", "high"},
                                     {"writeOperation", true}}},
          {"projectionManaged", true},
          {"source", chat.source},
      };
      // The slug can lose characters: chat "-100" gives the id
      // "channel:telegram:conversation:100", while the reference stays "telegram/chat/-100". Read
      // the chat from the reference or the metadata, not from the id.
      out.resources.push_back(new_connector_resource_entry(
          std::string(kTelegramInstanceId) + ":conversation:" + slugify_identifier(chat.chat_id),
          kTelegramInstanceId, "telegram", "conversation", chat.label,
          s.enabled ? "configured" : "disabled", {"message.send"}, "telegram/chat/" + chat.chat_id,
          bj::value(std::move(resource_metadata))));
    }
  }
  out.definitions.push_back(std::move(record));
  return out;
}

// Works from the configuration without contacting Telegram. Token, chat and enabled flag must all
// be there for success.
std::optional<records::ConnectionTestResult> test_telegram_connection(
    const ProjectionContext& context, const records::ConnectionInstance& instance) {
  if (!is_telegram_instance(instance)) return std::nullopt;
  const TelegramState s = telegram_state(context);
  // Unlike the catalog, the test does not ask whether the settings say anything.
  const bool configured = s.token_present && !s.chats.empty();
  const bool success = configured && s.enabled;
  // `configured` and `enabled` are reported apart, so a caller can tell a disabled channel from an
  // incomplete one. Neither the token nor the chat ids are included.
  bj::object detail{
      {"adapterId", "telegram"},
      {"capabilities", bj::array{"message.send"}},
      {"checks", bj::object{{"configured", configured}, {"enabled", s.enabled}}},
      {"connectorId", instance.connector_id},
      {"instanceId", instance.id},
  };
  return delivery_test_result(success,
                              success ? "Telegram adapter configuration is ready for guarded "
                                        "message.send."
                                      : "Telegram bot token or chat target is missing.",
                              std::move(detail));
}

// Same contract as the Slack version, with "chat" accepted as a second name for a conversation in
// place of "channel".
std::optional<std::vector<PermissionScopeMapping>> telegram_permission_scope_mappings(
    const records::ConnectionInstance& instance, const PermissionScopeFilter& filter) {
  if (!is_telegram_instance(instance)) return std::nullopt;
  if (!filter_allows_send(filter, {"conversation", "chat"})) {
    return std::vector<PermissionScopeMapping>{};
  }
  // The scope list is empty because a Telegram bot is authorised by its token and not by OAuth
  // scopes.
  return std::vector<PermissionScopeMapping>{bot_send_mapping("telegram", {})};
}

// The adapter classes are private to this code, so callers get them through these two factories
// and own the result.
std::unique_ptr<ConnectorAdapter> make_slack_adapter() { return std::make_unique<SlackAdapter>(); }
std::unique_ptr<ConnectorAdapter> make_telegram_adapter() {
  return std::make_unique<TelegramAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
