// The review command's body: one server of the registry reviewed, its descriptor kept under
// its id, the audit line written.
#pragma once

#include <string>
#include <string_view>

#include "domain/mcp/mcp_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::mcp_oauth {

struct McpOAuthDescriptorReview {
  std::string server_id;
  std::string instance_id;
  std::string display_name;
  mcp::McpOAuthReviewedDescriptor descriptor;
};
NUVRA_RECORD(McpOAuthDescriptorReview, "McpOAuthDescriptorReview", field("serverId", &T::server_id),
             field("instanceId", &T::instance_id), field("displayName", &T::display_name),
             field("descriptor", &T::descriptor))

Result<McpOAuthDescriptorReview> mcp_review_oauth_descriptor(const std::string& server_id);

}  // namespace nuvra::domain::connectors::mcp_oauth
