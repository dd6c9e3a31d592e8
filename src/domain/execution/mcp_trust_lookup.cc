// MCP server trust approval lookup.
#include "domain/execution/mcp_trust_lookup.h"

#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "storage/app_database.h"

namespace nuvra::domain::execution {

// Finds the approved trust grants for MCP servers in the app database and reads which server a
// grant names. The first function queries under the local default tenant and passes a failed open
// or read back as an error; the second looks only at one record's payload, so it needs no
// connection.
Result<std::vector<company::ApprovalRecord>> mcp_trust_approval_from_db(
    const std::optional<std::string>& session_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto tenant, company::read_local_default_tenant(c));
  // Without a default tenant there is nothing to scope the query by, so the result is an empty
  // success.
  if (!tenant) return std::vector<company::ApprovalRecord>{};
  company::ApprovalRecordFilter filter{.scope_kind = "chat_session",
                                       .scope_id = session_id,
                                       .trigger_kind = "mcp_server_trust",
                                       .status = "approved",
                                       .limit = session_id ? 200u : 2000u};
  return company::list_approval_records(c, tenant->tenant_id, filter);
}

std::optional<std::string> mcp_trust_approval_server_id(const company::ApprovalRecord& record) {
  const auto* payload = record.payload.if_object();
  const auto* grant =
      payload != nullptr ? payload->if_contains("mcpServerTrustApprovalV1") : nullptr;
  // A missing payload object, a missing member and a member of another type all end here.
  if (grant == nullptr || !grant->is_object()) return std::nullopt;
  const auto* server = grant->as_object().if_contains("serverId");
  if (server == nullptr || !server->is_string()) return std::nullopt;
  return std::string(server->as_string());
}

}  // namespace nuvra::domain::execution
