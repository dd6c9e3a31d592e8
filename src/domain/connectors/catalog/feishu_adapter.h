// The Feishu / Lark adapter's catalog: the channel connection "channel:feishu" with one default
// resource per Feishu domain once the channel is configured, and the table of the fourteen
// Feishu actions with the OAuth scopes and grant scope kinds each needs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

struct FeishuResourceKindRow {
  std::string_view domain;
  std::string_view kind;
  std::string_view label;
  std::vector<std::string_view> actions;
  std::vector<std::string_view> tools;
  std::string_view identity;
  std::string_view risk;
};
// The seven Feishu domains in their fixed order.
const std::vector<FeishuResourceKindRow>& feishu_resource_kinds();
// The fourteen Feishu actions in their fixed order.
const std::vector<ConnectorActionDescriptor>& feishu_actions();

// "offline_access", then the capability's own scope when it has one.
std::vector<std::string> feishu_action_oauth_scopes(std::string_view capability_id);
// "role", "project" for a write, with "organization" for a read.
std::vector<std::string> feishu_action_grant_scopes(std::string_view capability_id);
// The id ends with ".write" or is "message.send".
bool feishu_action_is_write(std::string_view capability_id);

// The channel settings' strings with their defaults.
std::string feishu_domain_setting(const boost::json::value* settings);
std::string feishu_connection_mode(const boost::json::value* settings);
std::string feishu_identity_mode(const boost::json::value* settings);

ConnectorCatalogContribution build_feishu_adapter_catalog(const ProjectionContext& context);

// The channel's readiness, lark-cli's sign-in and the settings in force; none for another
// connection. Runs the lark-cli probe (up to 2.5 s).
std::optional<records::ConnectionTestResult> check_feishu_adapter_config(
    const ProjectionContext& context, const records::ConnectionInstance& instance);

// Configured chats, then lark-cli listings (when it is signed in), then the Open API listing;
// never an error: every problem becomes a status and diagnostics.
Result<ResourceDiscoveryResult> run_feishu_resource_discovery(
    const ProjectionContext& context, const ResourceDiscoveryRequest& request,
    const records::ConnectionInstance& instance);

// One mapping per kind row and action the filter keeps, in table order.
std::vector<PermissionScopeMapping> list_feishu_picker_options(const PermissionScopeFilter& filter);

std::unique_ptr<ConnectorAdapter> make_feishu_adapter();

}  // namespace nuvra::domain::connectors::catalog
