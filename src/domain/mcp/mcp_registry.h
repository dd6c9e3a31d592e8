// The MCP server registry file `state/mcp/servers.json`: where it is, reading it (an absent file
// is an empty registry), writing it, new server ids, the check of a server's settings and the
// add. Every change is one read-change-write under a process lock and a lock file beside the
// document, and the document is replaced through a temporary file, so concurrent changes from
// this and other processes never lose each other.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"

namespace nuvra::domain::mcp {

inline constexpr std::string_view kMcpLogTarget = "nuvra::commands::mcp";

std::filesystem::path mcp_servers_json_path();

Result<McpRegistry> load_mcp_registry();
// Pretty JSON, two spaces, no trailing line break.
Status save_mcp_registry(const McpRegistry& registry);

// What a change of the registry decided: write the document back or leave the file alone.
enum class RegistryWrite { kSave, kKeep };

// Lock, load, `change`, save when it answers kSave. A failed change writes nothing; its error
// is the answer.
Result<RegistryWrite> update_mcp_registry(
    const std::function<Result<RegistryWrite>(McpRegistry&)>& change);

// 16 lowercase hexadecimal characters from 8 random bytes.
std::string new_mcp_server_id();

Status validate_mcp_server_input(const McpServerInput& input);

// The guard, the check, then the new server appended and saved.
Result<McpServer> add_mcp_server(const McpServerInput& input);

// The first server whose id equals `id`, or none.
const McpServer* find_mcp_server(const McpRegistry& registry, std::string_view id);

}  // namespace nuvra::domain::mcp
