// The Feishu adapter's catalog, read afresh from the channel settings and the registry.
#include "domain/connectors/catalog/feishu_adapter.h"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/catalog/feishu_resources.h"
#include "domain/connectors/catalog/lark_cli.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Identifies the adapter's single instance. It is also the key for the sign-in snapshot and the
// start of each resource id, so changing it changes those ids too.
constexpr std::string_view kInstanceId = "channel:feishu";
constexpr std::string_view kDisplayName = "Feishu / Lark";

// A string setting used as written when its trimmed text is not blank.
std::string string_setting(const bj::value* settings, std::initializer_list<std::string_view> keys,
                           std::string_view fallback) {
  // Absent settings and settings that are not an object are treated alike: both lead to the
  // fallback.
  const bj::object* o = settings ? settings->if_object() : nullptr;
  if (o != nullptr) {
    // Keys are tried in the order given, and a blank or non-string value passes the turn to the
    // next key. With "identityMode" set to "  " and "identity" set to "user", the result is
    // "user".
    for (std::string_view key : keys) {
      const bj::value* v = o->if_contains(key);
      if (v != nullptr && v->is_string() && !is_blank(v->as_string())) {
        return std::string(v->as_string());
      }
    }
  }
  return std::string(fallback);
}

// Keeps three states apart: true, false and not set. A text such as "true" is not converted and
// gives null.
bj::value bool_or_null(const bj::value* settings, std::string_view key) {
  const bj::object* o = settings ? settings->if_object() : nullptr;
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v != nullptr && v->is_bool() ? bj::value(v->as_bool()) : bj::value(nullptr);
}

bj::array texts(const std::vector<std::string_view>& items) {
  bj::array out;
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

// Either match is enough, so an instance with another id still counts when its connector is
// "feishu".
bool handles(const records::ConnectionInstance& instance) {
  return instance.id == kInstanceId || instance.connector_id == "feishu";
}

// Has no state of its own: each call is passed to a free function with the context it was given,
// so answers follow the settings and registry of that call.
class FeishuAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "feishu"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return build_feishu_adapter_catalog(context);
  }
  // Does not ask handles() first, so check_feishu_adapter_config receives whichever instance the
  // caller passes and decides on the answer.
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    return check_feishu_adapter_config(context, instance);
  }
  std::optional<Result<ResourceDiscoveryResult>> discover_resources(
      const ProjectionContext& context, const ResourceDiscoveryRequest& request,
      const records::ConnectionInstance& instance) const override {
    // The empty optional means the instance belongs to another adapter. A discovery that was tried
    // and failed is reported inside the Result instead.
    if (!handles(instance)) return std::nullopt;
    return run_feishu_resource_discovery(context, request, instance);
  }
  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    if (!handles(instance)) return std::nullopt;
    return list_feishu_picker_options(filter);
  }
};

}  // namespace

// The table behind most of the catalog: its seven rows set the resource kinds, the counts, the
// domain list and the resource entries, so a new row extends them all. The action names must be
// spelled like the capability ids in feishu_actions(), since nothing checks that they match. The
// rows are built on the first call and live until the program ends, so callers may keep the
// reference.
const std::vector<FeishuResourceKindRow>& feishu_resource_kinds() {
  static const std::vector<FeishuResourceKindRow> rows = {
      {"message",
       "conversation",
       "Message conversations",
       {"message.send", "message.receive", "message.search"},
       {"feishu_chat"},
       "bot-or-user",
       "medium"},
      {"doc",
       "document",
       "Docs",
       {"document.read", "document.write"},
       {"feishu_doc"},
       "bot-or-user",
       "medium"},
      {"drive",
       "drive",
       "Drive files",
       {"drive.file.read", "drive.file.write"},
       {"feishu_drive"},
       "bot-or-user",
       "medium"},
      {"wiki",
       "wiki",
       "Wiki spaces",
       {"knowledge.search", "document.read"},
       {"feishu_wiki"},
       "bot-or-user",
       "medium"},
      {"bitable",
       "bitable",
       "Bitable bases",
       {"table.read", "table.write"},
       {"feishu_bitable_get_meta", "feishu_bitable_list_fields", "feishu_bitable_list_records",
        "feishu_bitable_get_record", "feishu_bitable_create_record", "feishu_bitable_update_record",
        "feishu_bitable_create_app", "feishu_bitable_create_field"},
       "bot-or-user",
       "high"},
      {"calendar",
       "calendar",
       "Calendars",
       {"calendar.event.read", "calendar.event.write"},
       {"lark-cli calendar"},
       "user-default",
       "high"},
      {"task",
       "task",
       "Tasks",
       {"task.read", "task.write"},
       {"lark-cli task"},
       "user-default",
       "high"},
  };
  return rows;
}

// Built once, like the resource rows. A new action also needs a row in feishu_action_oauth_scopes,
// and a resource row must name its capability before it shows up on a resource. The length of this
// list goes into the definition's stats.
const std::vector<ConnectorActionDescriptor>& feishu_actions() {
  static const std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("feishu.message-send", "message.send", "Send message", "sync", "text",
                            "message", true),
      new_action_descriptor("feishu.message-receive", "message.receive", "Receive message",
                            "external-task", "message", "event", false),
      new_action_descriptor("feishu.message-search", "message.search", "Search messages", "sync",
                            "query", "message", true),
      new_action_descriptor("feishu.document-read", "document.read", "Read document", "sync",
                            "resource", "document", true),
      new_action_descriptor("feishu.document-write", "document.write", "Write document", "sync",
                            "document", "document", true),
      new_action_descriptor("feishu.drive-file-read", "drive.file.read", "Read drive file", "sync",
                            "resource", "file", true),
      new_action_descriptor("feishu.drive-file-write", "drive.file.write", "Write drive file",
                            "sync", "file", "file", true),
      new_action_descriptor("feishu.wiki-search", "knowledge.search", "Search wiki", "sync",
                            "query", "document", true),
      new_action_descriptor("feishu.bitable-read", "table.read", "Read Bitable", "sync", "query",
                            "json", true),
      new_action_descriptor("feishu.bitable-write", "table.write", "Write Bitable", "sync", "json",
                            "json", true),
      new_action_descriptor("feishu.calendar-event-read", "calendar.event.read",
                            "Read calendar event", "sync", "query", "event", true),
      new_action_descriptor("feishu.calendar-event-write", "calendar.event.write",
                            "Write calendar event", "sync", "event", "event", true),
      new_action_descriptor("feishu.task-read", "task.read", "Read task", "sync", "query", "task",
                            true),
      new_action_descriptor("feishu.task-write", "task.write", "Write task", "sync", "task", "task",
                            true),
  };
  return actions;
}

// Gives the scopes to request for one capability: "task.write" yields "offline_access" and
// "task:task". An unknown id is no error and yields "offline_access" alone.
std::vector<std::string> feishu_action_oauth_scopes(std::string_view capability_id) {
  // The three message capabilities share one scope, while the other reading and searching ones
  // take the readonly variant so that they ask for no write access.
  static constexpr std::pair<std::string_view, std::string_view> kScopes[] = {
      {"message.send", "im:message"},
      {"message.receive", "im:message"},
      {"message.search", "im:message"},
      {"document.read", "docx:document:readonly"},
      {"document.write", "docx:document"},
      {"drive.file.read", "drive:drive:readonly"},
      {"drive.file.write", "drive:drive"},
      {"knowledge.search", "wiki:wiki:readonly"},
      {"table.read", "bitable:app:readonly"},
      {"table.write", "bitable:app"},
      {"calendar.event.read", "calendar:calendar:readonly"},
      {"calendar.event.write", "calendar:calendar"},
      {"task.read", "task:task:readonly"},
      {"task.write", "task:task"},
  };
  // Requested with each capability, as this is the usual OAuth scope for getting a refresh token.
  std::vector<std::string> out{"offline_access"};
  for (const auto& [id, scope] : kScopes) {
    if (id == capability_id) out.emplace_back(scope);
  }
  return out;
}

// Sending a message changes something outside but lacks the ".write" ending, so it is named here.
// Anything else, unknown ids included, counts as reading.
bool feishu_action_is_write(std::string_view capability_id) {
  return capability_id.ends_with(".write") || capability_id == "message.send";
}

// Writing actions cannot be granted to a whole organization. The choice rests on
// feishu_action_is_write, so a new writing capability without the ".write" ending must be added
// there or it would be offered organization-wide.
std::vector<std::string> feishu_action_grant_scopes(std::string_view capability_id) {
  if (feishu_action_is_write(capability_id)) return {"role", "project"};
  return {"role", "project", "organization"};
}

std::string feishu_domain_setting(const bj::value* settings) {
  return string_setting(settings, {"domain"}, "feishu");
}
std::string feishu_connection_mode(const bj::value* settings) {
  return string_setting(settings, {"connectionMode"}, "websocket");
}
// "identityMode" wins over "identity" when both hold a usable text.
std::string feishu_identity_mode(const bj::value* settings) {
  return string_setting(settings, {"identityMode", "identity"}, "bot-only");
}

// Derives two flags from the channel settings, builds the definition, then copies status,
// capabilities and links from it into the instance, and last adds a resource per row. The
// definition and the instance are returned even when nothing is configured; the resources are not.
ConnectorCatalogContribution build_feishu_adapter_catalog(const ProjectionContext& context) {
  // Null when the channel has no entry. The setting helpers accept that, so the defaults still
  // fill the metadata.
  const bj::value* settings = find_channel_entry(context.config, {"feishu"});
  const bool configured = json_object_has_settings(settings);
  // Enabled implies configured, so an absent channel is never reported as enabled.
  const bool enabled = configured && messaging_channel_enabled(settings);
  const std::vector<FeishuResourceKindRow>& rows = feishu_resource_kinds();
  const auto kinds = static_cast<std::uint32_t>(rows.size());

  std::vector<ConnectorResourceKind> resource_kinds;
  for (const FeishuResourceKindRow& row : rows) {
    // Counts one resource per kind, matching the single default entry that is added for each row
    // further down.
    resource_kinds.push_back(new_resource_kind(row.kind, row.label, configured ? 1 : 0));
  }
  // The stats follow from the flags: a channel that is configured but switched off gets 7, 0 and
  // 14, for seven kinds, none enabled and fourteen actions.
  ConnectorDefinition record = new_provider_catalog_record(
      "feishu", kDisplayName,
      "One workspace entry for Feishu China and Lark Global messaging, docs, drive, wiki, "
      "Bitable, calendar and task resources.",
      "communication", "channel", configured ? "configured" : "not-configured",
      "bot-token/user-token", feishu_actions(), std::move(resource_kinds),
      {new_app_connections_group("page", "Channels", "channels"),
       new_app_connections_group("page", "App Connections", "appConnections")},
      {new_surface_link("Open Channels", "channels")},
      ConnectorDefinitionStats{configured ? kinds : 0, enabled ? kinds : 0,
                               static_cast<std::uint32_t>(feishu_actions().size()), std::nullopt},
      {"channel", "feishu", "lark", "message", "doc", "drive", "wiki", "bitable", "calendar",
       "task"},
      {"Reference adapter keeps Feishu domains split for future route and grant policies.",
       "lark-cli user-default auth is modeled as diagnostics metadata before execution is "
       "wired."});

  const std::string domain = feishu_domain_setting(settings);
  const std::string connection_mode = feishu_connection_mode(settings);
  const std::string identity_mode = feishu_identity_mode(settings);
  bj::array domains;
  for (const FeishuResourceKindRow& row : rows) domains.emplace_back(row.domain);
  std::optional<std::string> plugin_version;
  // The callback may be unset, so it is tested before the call. Without a version the metadata
  // shows null, and the key stays present.
  if (context.feishu_plugin_version) plugin_version = context.feishu_plugin_version();
  // Keys in ascending order.
  bj::object metadata{
      {"adapterId", "feishu"},
      {"bundledPluginVersion", plugin_version ? bj::value(*plugin_version) : bj::value(nullptr)},
      {"connectionMode", connection_mode},
      {"domain", domain},
      {"domains", std::move(domains)},
      {"identityMode", identity_mode},
      {"oauth", auth::connection_auth_snapshot_json(context.registry, kInstanceId, "feishu",
                                                    kDisplayName, "oauth")},
      {"projectionManaged", true},
      {"requireMention", bool_or_null(settings, "requireMention")},
      {"resourceDiscovery",
       bj::object{{"message", "Search shared Feishu documents, files, spaces, and conversations."},
                  {"mode", "remote"}}},
      {"runtimeIds", bj::array{"feishu"}},
      {"source", "channel-config"},
      {"streaming", bool_or_null(settings, "streaming")},
      {"threadSession", bool_or_null(settings, "threadSession")},
  };
  ConnectorCatalogContribution out;
  // Reads many fields of the definition, so it has to run before the definition is moved into the
  // result at the end.
  out.instances.push_back(new_connector_app_entry(
      kInstanceId, "feishu", "channel", record.source_kind, kDisplayName, record.status,
      record.auth_type,
      configured
          ? fmt::format("{} domain, {} mode, {} identity", domain, connection_mode, identity_mode)
          : "Feishu channel runtime is not configured",
      record.stats.configured_resources, collect_distinct_action_values(record.capabilities),
      record.surfaces, record.links, bj::value(std::move(metadata))));
  // A configured channel that is switched off still lists its resources, with the status
  // "disabled", so they differ from those of a channel that was never set up, which has none.
  if (configured) {
    for (const FeishuResourceKindRow& row : rows) {
      std::vector<std::string> actions(row.actions.begin(), row.actions.end());
      bj::object resource_metadata{
          {"adapterId", "feishu"},     {"domain", row.kind},    {"identityRequired", row.identity},
          {"projectionManaged", true}, {"riskLevel", row.risk}, {"toolNames", texts(row.tools)},
      };
      // The id and the path are both built from the kind: the wiki row gives
      // "channel:feishu:wiki:default" and "feishu/wiki/default". One entry per kind keeps them
      // unique.
      out.resources.push_back(new_connector_resource_entry(
          fmt::format("{}:{}:default", kInstanceId, row.kind), kInstanceId, "feishu", row.kind,
          row.label, enabled ? "configured" : "disabled", std::move(actions),
          fmt::format("feishu/{}/default", row.kind), bj::value(std::move(resource_metadata))));
    }
  }
  // Moved only now, because the instance above still needed its fields.
  out.definitions.push_back(std::move(record));
  return out;
}

std::unique_ptr<ConnectorAdapter> make_feishu_adapter() {
  return std::make_unique<FeishuAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
