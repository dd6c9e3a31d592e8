// The Slack and Telegram adapters: each bot channel of the configuration as the connection
// "channel:slack" / "channel:telegram" with one conversation resource per configured target,
// its configuration check and its permission scope. No provider call is made.
#pragma once

#include <memory>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

ConnectorCatalogContribution slack_catalog_projection(const ProjectionContext& context);
std::optional<records::ConnectionTestResult> test_slack_connection(
    const ProjectionContext& context, const records::ConnectionInstance& instance);
// One conversation per configured channel (no Slack call); none for another connection.
std::optional<Result<ResourceDiscoveryResult>> discover_slack_resources(
    const ProjectionContext& context, const records::ConnectionInstance& instance,
    const ResourceDiscoveryRequest& request);
std::optional<std::vector<PermissionScopeMapping>> slack_permission_scope_mappings(
    const records::ConnectionInstance& instance, const PermissionScopeFilter& filter);

ConnectorCatalogContribution telegram_catalog_projection(const ProjectionContext& context);
std::optional<records::ConnectionTestResult> test_telegram_connection(
    const ProjectionContext& context, const records::ConnectionInstance& instance);
std::optional<std::vector<PermissionScopeMapping>> telegram_permission_scope_mappings(
    const records::ConnectionInstance& instance, const PermissionScopeFilter& filter);

std::unique_ptr<ConnectorAdapter> make_slack_adapter();
std::unique_ptr<ConnectorAdapter> make_telegram_adapter();

}  // namespace nuvra::domain::connectors::catalog
