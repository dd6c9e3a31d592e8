// MCP tool admission: which tools of which configured servers a turn, a workflow node or a run
// may use. One read of the registry sorts every server and every tool its last test listed into
// admitted tools (self-contained runtime descriptors, ranked against the turn's query and the
// pinned servers, the best kept) and refused entries with a reason code and a sentence. Reads
// only: no server is started, nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::mcp {

inline constexpr std::uint32_t kDefaultTurnToolLimit = 12;
inline constexpr std::uint32_t kMaxTurnToolLimit = 40;

struct McpRuntimeToolCatalogInput {
  std::optional<std::string> query;
  std::vector<std::string> pinned_server_ids;
  std::optional<std::uint64_t> max_tools;
};
NUVRA_RECORD(McpRuntimeToolCatalogInput, "McpRuntimeToolCatalogInput", field("query", &T::query),
             field("pinnedServerIds", &T::pinned_server_ids).defaulted(),
             field("maxTools", &T::max_tools))

struct McpFilteredTool {
  std::string server_id;
  std::string server_name;
  std::optional<std::string> tool_name;
  std::string transport;
  std::string reason_code;
  std::string message;
  friend bool operator==(const McpFilteredTool&, const McpFilteredTool&) = default;
};
NUVRA_RECORD(McpFilteredTool, "McpFilteredTool", field("serverId", &T::server_id),
             field("serverName", &T::server_name), field("toolName", &T::tool_name),
             field("transport", &T::transport), field("reasonCode", &T::reason_code),
             field("message", &T::message))

struct McpRuntimeToolDescriptor {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string search_hint;
  std::string usage_guidance;
  std::string family = "mcp";
  boost::json::value input_schema;
  boost::json::value output_schema;
  bool read_only = false;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  bool concurrency_safe = false;
  bool destructive = false;
  std::string permission_category;
  std::string approval_policy = "required";
  bool enabled = true;
  bool tested = true;
  bool executable_ready = true;
  std::string quality_level;
  std::string health_status = "ready";
  std::string permission_risk;
  std::string schema_completeness;
  std::string last_validated_at;
  std::string last_health_check_at;
  std::optional<std::string> readiness_message;
  std::vector<std::string> recoverable_diagnostics;
  std::string server_id;
  std::string server_name;
  std::optional<std::string> server_instructions;
  bool server_instructions_truncated = false;
  std::optional<std::string> instructions_evidence_ref;
  std::string tool_name;
  std::string transport;
  std::string source_label;
  friend bool operator==(const McpRuntimeToolDescriptor&,
                         const McpRuntimeToolDescriptor&) = default;
};
NUVRA_RECORD(McpRuntimeToolDescriptor, "McpRuntimeToolDescriptor", field("id", &T::id),
             field("title", &T::title), field("description", &T::description),
             field("searchHint", &T::search_hint), field("usageGuidance", &T::usage_guidance),
             field("family", &T::family), field("inputSchema", &T::input_schema),
             field("outputSchema", &T::output_schema), field("readOnly", &T::read_only),
             field("readOnlyHint", &T::read_only_hint),
             field("destructiveHint", &T::destructive_hint),
             field("concurrencySafe", &T::concurrency_safe), field("destructive", &T::destructive),
             field("permissionCategory", &T::permission_category),
             field("approvalPolicy", &T::approval_policy), field("enabled", &T::enabled),
             field("tested", &T::tested), field("executableReady", &T::executable_ready),
             field("qualityLevel", &T::quality_level), field("healthStatus", &T::health_status),
             field("permissionRisk", &T::permission_risk),
             field("schemaCompleteness", &T::schema_completeness),
             field("lastValidatedAt", &T::last_validated_at),
             field("lastHealthCheckAt", &T::last_health_check_at),
             field("readinessMessage", &T::readiness_message),
             field("recoverableDiagnostics", &T::recoverable_diagnostics),
             field("serverId", &T::server_id), field("serverName", &T::server_name),
             field("serverInstructions", &T::server_instructions),
             field("serverInstructionsTruncated", &T::server_instructions_truncated),
             field("instructionsEvidenceRef", &T::instructions_evidence_ref),
             field("toolName", &T::tool_name), field("transport", &T::transport),
             field("sourceLabel", &T::source_label))

struct McpRuntimeToolCatalog {
  std::string generated_at;
  std::uint64_t server_count = 0;
  std::uint64_t projected_tool_count = 0;
  std::uint64_t filtered_tool_count = 0;
  std::vector<McpRuntimeToolDescriptor> tools;
  std::vector<McpFilteredTool> filtered;
};
NUVRA_RECORD(McpRuntimeToolCatalog, "McpRuntimeToolCatalog", field("generatedAt", &T::generated_at),
             field("serverCount", &T::server_count),
             field("projectedToolCount", &T::projected_tool_count),
             field("filteredToolCount", &T::filtered_tool_count), field("tools", &T::tools),
             field("filtered", &T::filtered))

// What admission reads of the plugin lockfile: each plugin's state and the activation of its
// runtime capabilities.
struct McpPluginCapability {
  std::string capability_id;
  std::string activation_state;
};
struct McpPluginRecord {
  std::string plugin_id;
  std::string lifecycle_state;
  std::vector<McpPluginCapability> runtime_capabilities;
};
// Keyed by plugin id; none when the lockfile could not be read.
using McpPluginState = std::optional<std::map<std::string, McpPluginRecord>>;

// The plugin store's strict lockfile read. The plugin store is not part of this build: until it
// installs its reader, the lockfile is unreadable and every plugin-owned server stays refused.
using PluginLockfileReader = std::function<Result<std::map<std::string, McpPluginRecord>>()>;
void install_plugin_lockfile_reader(PluginLockfileReader reader);
Result<std::map<std::string, McpPluginRecord>> load_strict_plugin_lockfile_locked();

// The state for a set of server ids: the lockfile is read only when one of them is plugin-owned,
// and a failed read leaves the state unavailable.
McpPluginState plugin_state_for_ids(const std::vector<std::string_view>& server_ids);

bool matches_plugin_owner_prefix(const McpPluginState& state, std::string_view server_id);

std::vector<std::string> tokenize_mcp_turn_query(const std::optional<std::string>& query);
std::uint32_t score_mcp_tool_for_turn(const McpServer& server, const McpToolInfo& tool,
                                      const std::vector<std::string>& tokens,
                                      const std::vector<std::string>& pinned);
std::string slugify_mcp_id_part(std::string_view text);
McpRuntimeToolDescriptor build_mcp_runtime_tool_descriptor(const McpServer& server,
                                                           const McpToolInfo& tool);
McpFilteredTool build_mcp_filtered_server_entry(const McpServer& server, std::string_view code,
                                                std::string_view message);
void mark_mcp_tool_degraded_by_last_test(McpRuntimeToolDescriptor& descriptor,
                                         const McpServer& server);

// The only error is the registry loader's.
Result<McpRuntimeToolCatalog> admit_mcp_tools_for_turn(
    const std::optional<McpRuntimeToolCatalogInput>& input);
// The same over an already loaded registry.
McpRuntimeToolCatalog admit_mcp_tools_in_registry(
    const McpRegistry& registry, const std::optional<McpRuntimeToolCatalogInput>& input);

}  // namespace nuvra::domain::mcp
