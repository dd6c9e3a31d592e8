// The bodies of the commands that list, update, remove and enable or disable servers. Each
// change is saved first; then the server's pooled session is closed (update, remove, disable)
// and a removed server's static token cleared, before the command answers.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"

namespace nuvra::domain::mcp {

Result<std::vector<McpServer>> list_mcp_servers();
Result<McpServer> update_mcp_server(std::string_view server_id, const McpServerInput& input);
Status remove_mcp_server(std::string_view server_id);
// Removes the servers a plugin registered: "plugin:{plugin}:{capability}" for one capability,
// every "plugin:{plugin}:" server without one. The registry is written only when something
// went; answers how many.
Result<std::size_t> remove_plugin_mcp_servers(std::string_view plugin_id,
                                              std::optional<std::string_view> capability_id);
Status set_mcp_server_enabled(std::string_view server_id, bool enabled);

// Ends every pooled server and every server process still alive: the desktop's quit path.
void shutdown_mcp_servers();

}  // namespace nuvra::domain::mcp
