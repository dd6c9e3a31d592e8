// The registry is read for the checks, then changed under its lock after the discovery, so a
// change another command saved during the network wait is kept; a server changed meanwhile
// loses the new descriptor to the pruning rather than keeping one that no longer fits it.
#include "domain/connectors/mcp_oauth/mcp_oauth_review.h"

#include <fmt/format.h>

#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "domain/mcp/mcp_registry.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"

namespace nuvra::domain::connectors::mcp_oauth {

Result<McpOAuthDescriptorReview> mcp_review_oauth_descriptor(const std::string& server_id) {
  NUVRA_TRY(storage::guard_read_only_write("mcp.oauth.review"));
  NUVRA_TRY_LET(mcp::McpRegistry registry, mcp::load_mcp_registry());
  const mcp::McpServer* found = mcp::find_mcp_server(registry, server_id);
  if (!found) return fail("MCP server not found: {}", server_id);
  const mcp::McpServer server = *found;
  if (server.transport != mcp::McpTransport::kStreamableHttp) {
    return fail("mcp_oauth_streamable_http_required");
  }
  if (!server.url) return fail("mcp_oauth_resource_url_missing");
  NUVRA_TRY_LET(McpOAuthReviewedDescriptor descriptor, review_mcp_oauth_descriptor(*server.url));
  if (!urls_equal(descriptor.resource_url, *server.url)) {
    return fail("mcp_oauth_resource_binding_changed");
  }
  NUVRA_TRY(mcp::update_mcp_registry([&](mcp::McpRegistry& current) -> Result<mcp::RegistryWrite> {
    current.oauth_descriptors.insert_or_assign(server_id, descriptor);
    prune_mcp_oauth_descriptors(current.oauth_descriptors, current.servers);
    return mcp::RegistryWrite::kSave;
  }));
  storage::append_manager_audit_line(
      "mcp.oauth.descriptor.reviewed",
      fmt::format("server_id={}, metadata_digest={}, client_registered=false, "
                  "raw_credentials_included=false",
                  server_id, descriptor.metadata_digest));
  return McpOAuthDescriptorReview{server.id, "mcp." + server.id, server.name,
                                  std::move(descriptor)};
}

}  // namespace nuvra::domain::connectors::mcp_oauth
