// The bodies of the phone's signed routes served so far: the stop request, the runtime adapter
// list and the approval list; and the approvals the phone is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_store/chat_rows.h"
#include "domain/company/deliverables.h"
#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_link/phone_approvals.h"
#include "domain/nuvra_link/runtime_adapters.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

#include <boost/json/object.hpp>

namespace nuvra::commands::nuvra_link {

domain::nuvra_link::MobileLinkResponse handle_chat_stop(domain::nuvra_link::NuvraLinkState& state,
                                                        std::string_view body);
domain::nuvra_link::MobileLinkResponse handle_chat_approval_list(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

domain::nuvra_link::MobileLinkResponse handle_chat_live_thread(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

domain::nuvra_link::MobileLinkResponse handle_approval_decision(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

domain::nuvra_link::MobileLinkResponse handle_chat_events(domain::nuvra_link::NuvraLinkState& state,
                                                          std::string_view body);

domain::nuvra_link::MobileLinkResponse handle_chat_threads(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

// Queues the decision under the envelope's request id when a snapshot session holds a pending
// permission request with that id; that session's id, or none.
Result<std::optional<std::string>> record_mobile_permission_decision(
    domain::nuvra_link::NuvraLinkState& state,
    const domain::nuvra_link::MobileSignedEnvelope& envelope,
    const domain::nuvra_link::MobileDeviceRecord& device, std::string_view approval_id,
    std::string_view decision);

// The phone's view of the requested thread (a snapshot session, else a stored thread, else the
// stand-in view); store errors are returned.
Result<boost::json::object> project_live_thread(std::optional<std::string> desktop_id,
                                                std::optional<std::string> thread_id);

// What the desktop detected of the command-line adapters, waiting at most 200 ms for the cache.
std::vector<domain::nuvra_link::DetectedAdapter> detected_runtime_adapters();

// The local tenant's pending approval records as cards (at most 80; none on a store error).
std::vector<domain::nuvra_link::MobileApprovalCard> pending_approvals_for_phone();
// Those and the snapshot sessions' permission requests, merged and newest first.
std::vector<domain::nuvra_link::MobileApprovalCard> collect_mobile_approvals();

// The session's stored stream events after a sequence (0 when none is given), in sequence
// order; the limit is held within 1 to 200. The trimmed session id is required.
Result<std::vector<domain::chat_store::ChatV2StreamEventRecord>> read_chat_v2_stream_events(
    std::string_view session_id, std::optional<std::int64_t> after, std::uint32_t limit);

domain::nuvra_link::MobileLinkResponse handle_chat_runtime_adapters(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

// The scheduled tasks the phone may see: those not archived, in the store's order, whose
// project's membership resolves as allowed (a task without a project never is). Database and
// resolver errors are returned as their texts.
Result<std::vector<domain::scheduled_tasks::ScheduledTask>> list_phone_scheduled_tasks(
    std::optional<std::string_view> status);

// The first deliverable with exactly this id whose status lets the phone see it ("active",
// "approved" or "completed"); one awaiting approval or blocked is passed over.
const domain::company::Deliverable* find_requested_deliverable(
    const std::vector<domain::company::Deliverable>& deliverables, std::string_view id);

}  // namespace nuvra::commands::nuvra_link
