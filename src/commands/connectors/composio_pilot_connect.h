// The Composio Notion pilot: the built-in Notion connection made through a Composio connected
// account the user names, after Composio confirms it is an active, Composio-managed Notion
// account; the project key becomes the connection's credential. Only while
// NUVRA_COMPOSIO_NOTION_PILOT is "1".
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ComposioNotionPilotConnectInput {
  std::string connected_account_id;
  std::string project_api_key;
};
NUVRA_RECORD(ComposioNotionPilotConnectInput, "ComposioNotionPilotConnectInput",
             field("connectedAccountId", &T::connected_account_id),
             field("projectApiKey", &T::project_api_key))

bool composio_account_is_active_notion(const boost::json::value& account,
                                       std::string_view connected_account_id);

Result<domain::connectors::auth::ConnectionAuthStatus> connect_composio_notion_pilot(
    const ComposioNotionPilotConnectInput& input);

}  // namespace nuvra::commands::connectors
