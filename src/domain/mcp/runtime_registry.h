// The agent gateway's view of the MCP servers: the runtime registry file in the gateway's state
// folder (enabled servers that have what their transport needs, sorted, duplicates left out),
// its status, and the clean-up of the older "mcpServers" key of the runtime configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::mcp {

struct McpRuntimeRegistrySkip {
  std::string id;
  std::string name;
  std::string reason_code;
  std::string reason;
  friend bool operator==(const McpRuntimeRegistrySkip&, const McpRuntimeRegistrySkip&) = default;
};
NUVRA_RECORD(McpRuntimeRegistrySkip, "McpRuntimeRegistrySkip", field("id", &T::id),
             field("name", &T::name), field("reasonCode", &T::reason_code),
             field("reason", &T::reason))

struct McpRuntimeRegistryResult {
  std::string path;
  std::uint32_t version = 1;
  std::uint64_t generated_count = 0;
  std::uint64_t skipped_count = 0;
  std::vector<McpRuntimeRegistrySkip> skipped;
};
NUVRA_RECORD(McpRuntimeRegistryResult, "McpRuntimeRegistryResult", field("path", &T::path),
             field("version", &T::version), field("generatedCount", &T::generated_count),
             field("skippedCount", &T::skipped_count), field("skipped", &T::skipped))

struct McpRuntimeRegistryStatus {
  bool exists = false;
  std::string path;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> version;
  std::optional<std::string> generated_at;
  std::uint64_t generated_count = 0;
};
NUVRA_RECORD(McpRuntimeRegistryStatus, "McpRuntimeRegistryStatus", field("exists", &T::exists),
             field("path", &T::path), field("kind", &T::kind), field("version", &T::version),
             field("generatedAt", &T::generated_at), field("generatedCount", &T::generated_count))

struct McpSyncToOpenClawResult {
  std::string status;
  std::uint64_t enabled_count = 0;
};
NUVRA_RECORD(McpSyncToOpenClawResult, "McpSyncToOpenClawResult", field("status", &T::status),
             field("enabledCount", &T::enabled_count))

// Never fails: what breaks a rule is listed as skipped.
std::pair<McpRuntimeRegistry, std::vector<McpRuntimeRegistrySkip>> build_mcp_runtime_registry(
    const McpRegistry& registry);
// Replaced through a temporary file, since the gateway may read it at any moment.
Result<std::filesystem::path> save_mcp_runtime_registry(const McpRuntimeRegistry& runtime);
// Rewrites the file only when one exists; failures are logged.
void refresh_openclaw_mcp_projection(const McpRegistry& registry);
// ("cleaned_legacy" or "checked_registry", enabled servers).
Result<McpSyncToOpenClawResult> strip_legacy_openclaw_mcp_servers(const McpRegistry& registry);

Result<McpRuntimeRegistryResult> mcp_generate_runtime_registry();
Result<McpRuntimeRegistryStatus> mcp_get_runtime_registry_status();
Result<McpSyncToOpenClawResult> mcp_sync_to_openclaw();

}  // namespace nuvra::domain::mcp
