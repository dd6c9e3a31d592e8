// A phone's chat intent accepted as waiting work: the thread (new or continued), the user
// message, an empty assistant placeholder and a queued chat run handed to the desktop runtime,
// all written in one transaction; and the desktop's claim of such runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_link/signed_envelope.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::nuvra_link {

// The first 12 words of the trimmed text, cut to 48 characters.
std::string mobile_thread_title(std::string_view text);

Result<boost::json::object> accept_mobile_chat_intent(
    const domain::nuvra_link::MobileSignedEnvelope& envelope,
    const domain::nuvra_link::MobileDeviceRecord& device,
    const domain::nuvra_link::MobileChatIntentRequest& request);

domain::nuvra_link::MobileLinkResponse handle_chat_intent(domain::nuvra_link::NuvraLinkState& state,
                                                          std::string_view body);

struct ClaimedMobileChatIntent {
  std::string run_id;
  std::string thread_id;
  std::string assistant_message_id;
  std::string intent_id;
  std::string mobile_device_id;
  std::string source;
  std::string runtime_family;
  std::string runtime_backend;
};
NUVRA_RECORD(ClaimedMobileChatIntent, "ClaimedMobileChatIntent", field("runId", &T::run_id),
             field("threadId", &T::thread_id),
             field("assistantMessageId", &T::assistant_message_id),
             field("intentId", &T::intent_id), field("mobileDeviceId", &T::mobile_device_id),
             field("source", &T::source), field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend));

// Every queued run a phone intent left for the desktop runtime, set in progress.
Result<std::vector<ClaimedMobileChatIntent>> claim_mobile_chat_intents();

}  // namespace nuvra::commands::nuvra_link
