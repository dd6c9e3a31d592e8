// The queue of the phone's stop requests, read and acknowledged by the desktop interface;
// entries older than ten minutes are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/link_state.h"
#include "utils/error.h"

namespace nuvra::domain::nuvra_link {

inline constexpr std::string_view kIncompleteRunIdentity =
    "Mobile stop requires a complete Chat run identity.";

// Drops entries stamped more than 600 seconds ago or with an unreadable time.
void prune_stop_requests(LinkStateData& data);
// Queues the trimmed identity under `request_id`, replacing an entry with that key.
Status queue_stop_request(NuvraLinkState& state, std::string_view request_id,
                          const MobileChatStopRequest& request);
// At most `limit` entries (12 by default, 1 to 48) in request id order; they stay queued.
Result<std::vector<MobileChatStopQueueEntry>> list_stop_requests(
    NuvraLinkState& state, std::optional<std::uint32_t> limit);
Result<bool> ack_stop_request(NuvraLinkState& state, std::string_view request_id);

// A link v2 phone's stop of a conversation's run: no turn or run ids, the conversation only.
Status record_mobile_chat_stop_request(NuvraLinkState& state, std::string_view session_id,
                                       std::string_view request_id);
// Drops answers recorded more than 600 seconds ago or with an unreadable time.
void prune_mobile_permission_decisions(LinkStateData& data);
// Up to 12 recorded answers in request id order, after pruning; they stay recorded.
Result<std::vector<MobilePermissionDecision>> list_mobile_permission_decisions(
    NuvraLinkState& state);
// Removes the answer under the trimmed `request_id` (expired or not); none when absent.
Result<std::optional<MobilePermissionDecision>> take_mobile_permission_decision(
    NuvraLinkState& state, std::string_view request_id);
// A link v2 phone's answer, kept as given under `request_id` (a repeat replaces it).
Status record_mobile_permission_decision(NuvraLinkState& state, std::string_view phone_id,
                                         std::string_view request_id, std::string_view session_id,
                                         std::string_view permission_id, std::string_view decision);

}  // namespace nuvra::domain::nuvra_link
