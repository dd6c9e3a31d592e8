// The bodies of the phone's signed routes served so far: the stop request, the runtime adapter
// list and the approval list; and the approvals the phone is shown.
#pragma once

#include <string_view>
#include <vector>

#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_link/phone_approvals.h"

namespace nuvra::commands::nuvra_link {

domain::nuvra_link::MobileLinkResponse handle_chat_stop(domain::nuvra_link::NuvraLinkState& state,
                                                        std::string_view body);
domain::nuvra_link::MobileLinkResponse handle_chat_approval_list(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

// The local tenant's pending approval records as cards (at most 80; none on a store error).
std::vector<domain::nuvra_link::MobileApprovalCard> pending_approvals_for_phone();
// Those and the snapshot sessions' permission requests, merged and newest first.
std::vector<domain::nuvra_link::MobileApprovalCard> collect_mobile_approvals();

domain::nuvra_link::MobileLinkResponse handle_chat_runtime_adapters(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

}  // namespace nuvra::commands::nuvra_link
