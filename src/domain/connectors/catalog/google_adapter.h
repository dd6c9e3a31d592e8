// The Google Workspace connector ("google"): the one OAuth connection "app:google-drive" that
// Gmail shares, its status as the catalog shows it, its catalog entry and its connection test.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kGoogleInstanceId = "app:google-drive";
// Gmail has no connection of its own: its entry shows the Google one under its own connector id.
inline constexpr std::string_view kGmailInstanceId = "app:gmail";
inline constexpr std::string_view kGmailConnectorId = "gmail";

// The connection's auth status with its "authMode", a token that has run out shown as
// "token_expired" and a connection without a stored secret as "disconnected".
boost::json::object google_connection_auth_status(const auth::ConnectionAuthRegistry& registry);
// False only for a section holding "enabled": false.
bool google_connection_enabled(const boost::json::value* section);
// "disabled", "configured" or "not-configured".
std::string_view google_connection_status_label(bool enabled, const boost::json::object& status);

// {"capabilityId": "message.read", "scopeKind": "role", "genericExecutionAllowed": false}.
boost::json::object gmail_private_brief_descriptor();

// The Google actions a resource kind and action ask for: rows in their fixed order; the
// Analytics, Ads and YouTube rows match any kind.
std::vector<PermissionScopeMapping> google_capability_requirements(
    const PermissionScopeFilter& filter);

// At most one record: search and read need gmail.readonly, send gmail.send (high risk, a write
// that needs approval); a kind other than "mailbox" or another action, none.
std::vector<PermissionScopeMapping> gmail_capability_requirements(
    const PermissionScopeFilter& filter);

std::unique_ptr<ConnectorAdapter> make_google_adapter();
std::unique_ptr<ConnectorAdapter> make_gmail_adapter();

}  // namespace nuvra::domain::connectors::catalog
