// Whether a connection route resolved for a personal brief is still exactly the pinned one,
// and still a private, read-only destination: the model's chat.generate or the user's own
// Gmail mailbox, granted to the role.
#pragma once

#include <string_view>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/private_brief_context.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

// "personal_brief_resource_required" for a route without a resource, else
// "personal_brief_connection_changed" on any drift.
Status validate_private_brief_request(
    const domain::connectors::records::ResolvedConnectionRoute& route,
    const domain::connectors::service::PrivateBriefConnectionPin& pin,
    std::string_view capability_id, std::string_view project_id, std::string_view role_id);

}  // namespace nuvra::commands::workflow
