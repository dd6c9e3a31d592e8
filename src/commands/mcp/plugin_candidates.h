// MCP servers that plugins declare, kept in the registry as disabled candidates owned by their
// plugin through the id "plugin:<plugin id>:<server id>": registering or replacing one,
// removing a plugin's, their status and filling in their environment values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::mcp {

struct PluginMcpServerCandidate {
  std::string plugin_id;
  std::string server_id;
  std::string name;
  std::string transport_kind;
  std::vector<std::string> args;
  std::vector<std::string> env_keys;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::optional<std::string> cwd;
  std::optional<std::string> registry_id;
  std::optional<std::string> description;
  bool replace_by_name = false;
};

domain::mcp::McpTransport candidate_transport(const PluginMcpServerCandidate& candidate);

// Registered disabled, with empty values for the declared environment names; a replaced
// server keeps its addedAt and loses its test result.
Result<domain::mcp::McpServer> upsert_plugin_mcp_candidate(
    const PluginMcpServerCandidate& candidate);
// The plugin's servers (one of them with a server id); the gateway's projection is refreshed
// when any went.
Result<std::uint32_t> remove_plugin_mcp_candidates(std::string_view plugin_id,
                                                   const std::optional<std::string>& server_id);
// At start-up: every installed plugin that is not enabled loses the candidates left under its
// id (an enabled one keeps its own, as the plugin store does). The first error ends the pass
// and is logged; otherwise a pass that removed any logs their number.
Result<std::uint32_t> remove_orphaned_plugin_mcp_candidates();
void run_startup_orphaned_plugin_mcp_route_cleanup();
// "MCP plugin candidate not registered: {id}" when there is none.
Result<boost::json::value> plugin_mcp_candidate_status(std::string_view plugin_id,
                                                       std::string_view server_id);
Status apply_plugin_mcp_candidate_env(std::string_view registry_id,
                                      const std::map<std::string, std::string>& values);

struct PluginImportClaudeMcpCandidateInput {
  std::string plugin_key;
  std::optional<std::string> server_id;
};
NUVRA_RECORD(PluginImportClaudeMcpCandidateInput, "PluginImportClaudeMcpCandidateInput",
             field("pluginKey", &T::plugin_key), field("serverId", &T::server_id))

struct PluginImportClaudeMcpCandidateResult {
  std::uint32_t schema_version = 1;
  std::string plugin_key;
  std::vector<domain::mcp::McpServer> imported;
  std::vector<std::string> skipped;
  std::vector<std::string> notes;
};
NUVRA_RECORD(PluginImportClaudeMcpCandidateResult, "PluginImportClaudeMcpCandidateResult",
             field("schemaVersion", &T::schema_version), field("pluginKey", &T::plugin_key),
             field("imported", &T::imported), field("skipped", &T::skipped),
             field("notes", &T::notes))

// The review-importable MCP servers of an installed Claude Code plugin's validated package,
// registered as disabled candidates of the plugin "claude.{slug of the key}". Nothing of the
// plugin runs.
Result<PluginImportClaudeMcpCandidateResult> import_claude_mcp_candidates(
    const PluginImportClaudeMcpCandidateInput& input);

}  // namespace nuvra::commands::mcp
