// Per-chat trust of MCP servers: a grant is an approval record of the company store (scope the
// chat, trigger "mcp_server_trust"), in force while approved and cancelled when the user asks
// again. Only the interface reads these records to decide whether to ask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::mcp {

struct McpServerTrustInput {
  std::string session_id;
  std::string server_id;
};
NUVRA_RECORD(McpServerTrustInput, "McpServerTrustInput", field("sessionId", &T::session_id),
             field("serverId", &T::server_id))

struct McpServerTrustEntry {
  std::string server_id;
  std::string server_name;
  std::string record_id;
  friend bool operator==(const McpServerTrustEntry&, const McpServerTrustEntry&) = default;
};
NUVRA_RECORD(McpServerTrustEntry, "McpServerTrustEntry", field("serverId", &T::server_id),
             field("serverName", &T::server_name), field("recordId", &T::record_id))

// (id, name) of each enabled server, in registry order.
using EnabledServers = std::vector<std::pair<std::string, std::string>>;

// A chat that exists has a project (present or absent); none: the chat is missing or deleted.
Result<std::optional<std::optional<std::string>>> chat_project_of_session(
    std::string_view session_id);

Result<McpServerTrustEntry> grant_mcp_server_trust(std::string_view session_id,
                                                   std::string_view server_id,
                                                   std::string_view server_name,
                                                   const EnabledServers& enabled);
Status revoke_mcp_server_trust(std::string_view session_id, std::string_view server_id);
Result<std::uint32_t> revoke_mcp_server_trust_everywhere(std::string_view server_id);
Result<std::vector<McpServerTrustEntry>> list_mcp_server_trusts(std::string_view session_id,
                                                                const EnabledServers& enabled,
                                                                bool chat_exists);
Result<std::vector<McpServerTrustEntry>> list_mcp_server_trusts_for_chat(
    std::string_view session_id, const EnabledServers& enabled);
Result<std::uint32_t> count_mcp_server_trust_chats(std::string_view server_id);

// The five command bodies with their argument checks.
Result<McpServerTrustEntry> mcp_server_trust_grant(const McpServerTrustInput& input);
Status mcp_server_trust_revoke(const McpServerTrustInput& input);
Result<std::uint32_t> mcp_server_trust_revoke_all(std::string_view server_id);
Result<std::vector<McpServerTrustEntry>> mcp_server_trust_list(std::string_view session_id);
Result<std::uint32_t> mcp_server_trust_count(std::string_view server_id);

}  // namespace nuvra::commands::mcp
