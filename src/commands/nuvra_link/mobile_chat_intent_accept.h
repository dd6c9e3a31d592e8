// A phone's chat intent accepted as waiting work: the thread (new or continued), the user
// message, an empty assistant placeholder and a queued chat run handed to the desktop runtime,
// all written in one transaction; and the desktop's claim of such runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/chat_store/turn_mailbox.h"
#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::nuvra_link {

// The first 12 words of the trimmed text, cut to 48 characters.
std::string mobile_thread_title(std::string_view text);

// A personal-agent job for an intent that addresses an assistant (by "assistant" or by a
// "personal-agent:<role>" thread); none when the intent is not routed.
Result<std::optional<domain::nuvra_link::MobileChatIntentResponse>>
route_mobile_intent_to_assistant(const domain::nuvra_link::MobileSignedEnvelope& envelope,
                                 const domain::nuvra_link::MobileDeviceRecord& device,
                                 const domain::nuvra_link::MobileChatIntentRequest& request);

Result<domain::nuvra_link::MobileChatIntentResponse> accept_mobile_chat_intent(
    const domain::nuvra_link::MobileSignedEnvelope& envelope,
    const domain::nuvra_link::MobileDeviceRecord& device,
    const domain::nuvra_link::MobileChatIntentRequest& request);

domain::nuvra_link::MobileLinkResponse handle_chat_intent(domain::nuvra_link::NuvraLinkState& state,
                                                          std::string_view body);

// A waiting intent the desktop took over, in the one claimed-turn record the desktop's own
// chat turn claim writes; the run's transport metadata as it was before.
using ClaimedMobileChatIntent = domain::chat_store::ClaimedChatTurn;

// The oldest waiting intents (1 for a limit of 0, at most 8), each claimed for the desktop in
// one immediate transaction: all of the batch or none.
Result<std::vector<ClaimedMobileChatIntent>> claim_mobile_chat_intents(std::uint32_t limit);

}  // namespace nuvra::commands::nuvra_link
