// Reading and writing `servers.json`, and the add.
#include "domain/mcp/mcp_registry.h"

#include <mutex>

#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/read_only_guard.h"
#include "storage_plane/state_layout.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::mcp {

namespace fs = std::filesystem;

std::string_view transport_name(McpTransport transport) {
  switch (transport) {
    case McpTransport::kStdio:
      return "stdio";
    case McpTransport::kSse:
      return "sse";
    case McpTransport::kStreamableHttp:
      return "streamable-http";
  }
  return "stdio";
}

fs::path mcp_servers_json_path() { return storage_plane::state_path("mcp") / "servers.json"; }

Result<McpRegistry> load_mcp_registry() {
  const fs::path path = mcp_servers_json_path();
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("Failed to read MCP registry: {}", text.error());
  if (!*text) return McpRegistry{};
  auto registry = from_json_text<McpRegistry>(**text);
  if (!registry) return fail("Failed to parse MCP registry: {}", registry.error());
  return std::move(*registry);
}

Status save_mcp_registry(const McpRegistry& registry) {
  const std::string text = to_json_text(registry, json::Style::kPretty);
  // The servers' environments carry their tokens.
  if (auto written = storage::write_secret_file_atomic(mcp_servers_json_path(), text); !written) {
    return fail("Failed to write MCP registry: {}", written.error());
  }
  return ok();
}

Result<RegistryWrite> update_mcp_registry(
    const std::function<Result<RegistryWrite>(McpRegistry&)>& change) {
  // One writer of this process at a time, then one of all processes (the lock file refuses a
  // second holder in this process too, so the mutex comes first).
  static std::mutex process_lock;
  std::lock_guard guard(process_lock);
  const fs::path path = mcp_servers_json_path();
  auto lock = storage::wait_lock_file(storage::lock_path_beside(path));
  if (!lock) return fail("Failed to write MCP registry: {}", lock.error());
  NUVRA_TRY_LET(McpRegistry registry, load_mcp_registry());
  NUVRA_TRY_LET(RegistryWrite decision, change(registry));
  if (decision == RegistryWrite::kSave) NUVRA_TRY(save_mcp_registry(registry));
  return decision;
}

std::string new_mcp_server_id() {
  auto bytes = secure_random_bytes(8);
  if (!bytes) {
    // The uuid source has its own fallback; its first 16 hex digits serve as well.
    std::string uuid = new_uuid_v4();
    std::string hex;
    for (char c : uuid) {
      if (c != '-') hex.push_back(c);
    }
    return hex.substr(0, 16);
  }
  return hex_encode(*bytes);
}

Status validate_mcp_server_input(const McpServerInput& input) {
  if (is_blank(input.name)) return fail("Server name cannot be empty");
  if (input.transport == McpTransport::kSse || input.transport == McpTransport::kStreamableHttp) {
    if (!input.url || is_blank(*input.url)) {
      return fail("SSE / Streamable HTTP transport requires a URL");
    }
  } else if (!input.command || is_blank(*input.command)) {
    return fail("stdio transport requires a command");
  }
  return ok();
}

const McpServer* find_mcp_server(const McpRegistry& registry, std::string_view id) {
  for (const McpServer& server : registry.servers) {
    if (server.id == id) return &server;
  }
  return nullptr;
}

Result<McpServer> add_mcp_server(const McpServerInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("mcp.add_server"));
  NUVRA_TRY(validate_mcp_server_input(input));
  McpServer added;
  NUVRA_TRY(update_mcp_registry([&](McpRegistry& registry) -> Result<RegistryWrite> {
    for (const McpServer& server : registry.servers) {
      if (server.name == input.name) return fail("Name '{}' already exists", input.name);
    }
    added.id = new_mcp_server_id();
    added.name = input.name;
    added.transport = input.transport;
    added.command = input.command;
    added.args = input.args;
    added.env = input.env;
    added.url = input.url;
    added.working_directory = input.working_directory;
    added.enabled = input.enabled;
    added.description = input.description;
    added.added_at = now_rfc3339();
    NUVRA_LOG_INFO(kMcpLogTarget, "[MCP] Added server: {} ({})", added.name, added.id);
    registry.servers.push_back(added);
    return RegistryWrite::kSave;
  }));
  return added;
}

}  // namespace nuvra::domain::mcp
