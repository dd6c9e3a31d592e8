// The bodies of the commands that list, update, remove and enable or disable servers. Each
// change is saved first; then the server's pooled session is closed (update, remove, disable)
// and a removed server's static token cleared, before the command answers.
#pragma once

#include <string_view>
#include <vector>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"

namespace nuvra::domain::mcp {

Result<std::vector<McpServer>> list_mcp_servers();
Result<McpServer> update_mcp_server(std::string_view server_id, const McpServerInput& input);
Status remove_mcp_server(std::string_view server_id);
Status set_mcp_server_enabled(std::string_view server_id, bool enabled);

// Ends every pooled server and every server process still alive: the desktop's quit path.
void shutdown_mcp_servers();

}  // namespace nuvra::domain::mcp
