// The messaging channels of the channel runtime other than Slack and Telegram (Discord,
// WhatsApp, WeChat, QQ, personal iMessage, Apple Messages for Business), each as a connector
// with the connection "channel:<id>" and, once configured, one default conversation. Read from
// the "channels" settings at each call; nothing else is answered for them.
#pragma once

#include <memory>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// Six definitions and six instances in their fixed order, and a resource per configured one.
ConnectorCatalogContribution channel_catalog_projection(const ProjectionContext& context);

std::unique_ptr<ConnectorAdapter> make_channel_runtime_adapter();

}  // namespace nuvra::domain::connectors::catalog
