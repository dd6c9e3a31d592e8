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
Result<std::optional<boost::json::object>> route_mobile_intent_to_assistant(
    const domain::nuvra_link::MobileSignedEnvelope& envelope,
    const domain::nuvra_link::MobileDeviceRecord& device,
    const domain::nuvra_link::MobileChatIntentRequest& request);

Result<boost::json::object> accept_mobile_chat_intent(
    const domain::nuvra_link::MobileSignedEnvelope& envelope,
    const domain::nuvra_link::MobileDeviceRecord& device,
    const domain::nuvra_link::MobileChatIntentRequest& request);

domain::nuvra_link::MobileLinkResponse handle_chat_intent(domain::nuvra_link::NuvraLinkState& state,
                                                          std::string_view body);

// A waiting intent the desktop took over; the run's transport metadata as it was before.
struct ClaimedMobileChatIntent {
  std::string intent_id;
  std::string thread_id;
  std::string source_session_key;
  std::string user_message_id;
  std::optional<std::string> assistant_message_id;
  std::string run_id;
  std::string text;
  std::string source;
  std::string runtime_family;
  std::string runtime_backend;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  boost::json::value transport_meta_json;
  std::string claimed_at;
};
NUVRA_RECORD(ClaimedMobileChatIntent, "ClaimedMobileChatIntent", field("intentId", &T::intent_id),
             field("threadId", &T::thread_id), field("sourceSessionKey", &T::source_session_key),
             field("userMessageId", &T::user_message_id),
             field("assistantMessageId", &T::assistant_message_id), field("runId", &T::run_id),
             field("text", &T::text), field("source", &T::source),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend), field("roleId", &T::role_id),
             field("projectId", &T::project_id),
             field("transportMetaJson", &T::transport_meta_json),
             field("claimedAt", &T::claimed_at));

// The oldest waiting intents (1 for a limit of 0, at most 8), each claimed for the desktop in
// one immediate transaction: all of the batch or none.
Result<std::vector<ClaimedMobileChatIntent>> claim_mobile_chat_intents(std::uint32_t limit);

}  // namespace nuvra::commands::nuvra_link
