// List, update, remove and enable.
#include "domain/mcp/server_commands.h"

#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/runtime_registry.h"
#include "domain/mcp/stdio_pool.h"
#include "domain/mcp/stdio_session.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"

namespace nuvra::domain::mcp {

namespace {

// The pointer leads into the registry's vector, so it holds only until servers are added or
// removed. Null means that no server has this id.
McpServer* find_mutable(McpRegistry& registry, std::string_view id) {
  for (McpServer& server : registry.servers) {
    if (server.id == id) return &server;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<McpServer>> list_mcp_servers() {
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  // The registry is local, so its server list can be moved out instead of copied.
  return std::move(registry.servers);
}

// The read-only guard and the input check run before the registry is touched. The new values, the
// cleared test result and the dropped OAuth descriptor then go into one registry write, and the
// caller gets a copy of the server as changed.
Result<McpServer> update_mcp_server(std::string_view server_id, const McpServerInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("mcp.update_server"));
  NUVRA_TRY(validate_mcp_server_input(input));
  McpServer updated;
  NUVRA_TRY(update_mcp_registry([&](McpRegistry& registry) -> Result<RegistryWrite> {
    McpServer* server = find_mutable(registry, server_id);
    if (!server) return fail("MCP server not found: {}", server_id);
    for (const McpServer& other : registry.servers) {
      // Comparing addresses leaves out the server being edited, so it can be saved under its
      // present name. The comparison is exact: "Files" is accepted beside "files".
      if (&other != server && other.name == input.name) {
        return fail("Name '{}' already exists", input.name);
      }
    }
    server->name = input.name;
    server->transport = input.transport;
    server->command = input.command;
    server->args = input.args;
    server->env = input.env;
    server->url = input.url;
    server->working_directory = input.working_directory;
    server->enabled = input.enabled;
    server->description = input.description;
    // The last test describes the configuration just replaced, so its time and result are cleared
    // until the next test.
    server->last_tested_at.reset();
    server->last_test_result.reset();
    registry.oauth_descriptors.erase(std::string(server_id));
    NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] Updated server: {} ({})", server->name, server->id);
    // The copy is taken inside the callback, because the registry it refers to belongs to the
    // update.
    updated = *server;
    return RegistryWrite::kSave;
  }));
  // Reached only when the update succeeded. A session left in the pool would go on running with
  // the old command or environment.
  close_pooled_mcp_session(server_id);
  return updated;
}

Status remove_mcp_server(std::string_view server_id) {
  NUVRA_TRY(storage::guard_read_only_write("mcp.remove_server"));
  NUVRA_TRY(update_mcp_registry([&](McpRegistry& registry) -> Result<RegistryWrite> {
    const std::size_t before = registry.servers.size();
    std::erase_if(registry.servers, [&](const McpServer& s) { return s.id == server_id; });
    registry.oauth_descriptors.erase(std::string(server_id));
    // An unchanged size means that nothing matched. The error leaves the function before the token
    // and the session below are touched.
    if (registry.servers.size() == before) return fail("MCP server not found: {}", server_id);
    NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] Deleted server: {}", server_id);
    return RegistryWrite::kSave;
  }));
  clear_mcp_static_token(server_id);
  close_pooled_mcp_session(server_id);
  return ok();
}

Result<std::size_t> remove_plugin_mcp_servers(std::string_view plugin_id,
                                              std::optional<std::string_view> capability_id) {
  // The closing colon keeps plugins apart whose names begin alike: the prefix "plugin:a:" does not
  // match "plugin:ab:x".
  const std::string prefix = "plugin:" + std::string(plugin_id) + ":";
  const std::string exact = capability_id ? prefix + std::string(*capability_id) : std::string();
  std::vector<std::string> removed;
  McpRegistry saved;
  NUVRA_TRY(update_mcp_registry([&](McpRegistry& registry) -> Result<RegistryWrite> {
    std::erase_if(registry.servers, [&](const McpServer& s) {
      const bool owned = capability_id ? s.id == exact : s.id.starts_with(prefix);
      // The ids are copied before the servers are erased, since the descriptors, tokens and
      // sessions are cleared by id afterwards.
      if (owned) removed.push_back(s.id);
      return owned;
    });
    // No match is not an error here, unlike in remove_mcp_server: the registry is kept and the
    // answer is 0.
    if (removed.empty()) return RegistryWrite::kKeep;
    for (const std::string& id : removed) registry.oauth_descriptors.erase(id);
    // Copied after the removal, so the gateway's file is rebuilt without the removed servers and
    // without loading the registry again.
    saved = registry;
    return RegistryWrite::kSave;
  }));
  // The gateway must not go on offering servers whose plugin took them back.
  if (!removed.empty()) refresh_openclaw_mcp_projection(saved);
  for (const std::string& id : removed) {
    NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] Removed plugin server: {}", id);
    clear_mcp_static_token(id);
    close_pooled_mcp_session(id);
  }
  return removed.size();
}

Status set_mcp_server_enabled(std::string_view server_id, bool enabled) {
  NUVRA_TRY(storage::guard_read_only_write("mcp.set_server_enabled"));
  NUVRA_TRY(update_mcp_registry([&](McpRegistry& registry) -> Result<RegistryWrite> {
    McpServer* server = find_mutable(registry, server_id);
    if (!server) return fail("MCP server not found: {}", server_id);
    server->enabled = enabled;
    NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] {} server: {}", enabled ? "Enabled" : "Disabled",
                   server->name);
    return RegistryWrite::kSave;
  }));
  // Only disabling touches the pool; enabling saves the flag and starts nothing.
  if (!enabled) close_pooled_mcp_session(server_id);
  return ok();
}

void shutdown_mcp_servers() {
  // Pooled sessions are closed first; the second call then ends the server processes still alive.
  close_all_pooled_mcp_sessions();
  terminate_live_mcp_processes();
}

}  // namespace nuvra::domain::mcp
