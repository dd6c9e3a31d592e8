// The read side of MCP server trust: the approved "mcp_server_trust" grants of one chat session
// (or of all sessions) and the server a grant trusts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/company/approval_records.h"
#include "utils/error.h"

namespace nuvra::domain::execution {

// Local tenant, scope "chat_session" (the session when given), trigger "mcp_server_trust",
// status "approved", newest first; at most 200 for a session, 2000 otherwise.
Result<std::vector<company::ApprovalRecord>> mcp_trust_approval_from_db(
    const std::optional<std::string>& session_id);

// The text `serverId` of the payload's `mcpServerTrustApprovalV1` object, or none.
std::optional<std::string> mcp_trust_approval_server_id(const company::ApprovalRecord& record);

}  // namespace nuvra::domain::execution
