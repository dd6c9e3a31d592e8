// The request bodies a paired phone sends for chat and approval actions, as the phone link's
// handlers read them: members in camelCase, unknown members ignored, required members and
// member types checked by the record reader (the first refusal names the member).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/chat_intent_records.h"  // MobileAttachmentSummary
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

// "chat.approval_decision"
struct MobileApprovalDecisionRequest {
  std::string approval_id;
  std::string decision;
  std::optional<std::string> comment;
  std::optional<std::string> thread_id;
};
NUVRA_RECORD(MobileApprovalDecisionRequest, "MobileApprovalDecisionRequest",
             field("approvalId", &T::approval_id), field("decision", &T::decision),
             field("comment", &T::comment), field("threadId", &T::thread_id))

// "chat.stop_run"
struct MobileChatStopRequest {
  std::string session_id;
  std::string turn_id;
  std::string run_id;
};
NUVRA_RECORD(MobileChatStopRequest, "MobileChatStopRequest", field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("runId", &T::run_id))

// "chat.thread_events"
struct MobileChatEventsRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> after_cursor;
};
NUVRA_RECORD(MobileChatEventsRequest, "MobileChatEventsRequest", field("threadId", &T::thread_id),
             field("afterCursor", &T::after_cursor))

// "chat.live_thread"
struct MobileChatLiveThreadRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> before_cursor;
  std::optional<std::string> after_cursor;
};
NUVRA_RECORD(MobileChatLiveThreadRequest, "MobileChatLiveThreadRequest",
             field("threadId", &T::thread_id), field("beforeCursor", &T::before_cursor),
             field("afterCursor", &T::after_cursor))

// "chat.thread_list"
struct MobileChatThreadListRequest {
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(MobileChatThreadListRequest, "MobileChatThreadListRequest", field("limit", &T::limit))

struct MobileRuntimeAdapterSelection {
  std::optional<std::string> source_id;
  std::optional<std::string> adapter_type;
  std::optional<std::string> runtime_family;
  std::optional<std::string> runtime_backend;
};
NUVRA_RECORD(MobileRuntimeAdapterSelection, "MobileRuntimeAdapterSelection",
             field("sourceId", &T::source_id), field("adapterType", &T::adapter_type),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend))

struct MobileAssistantTarget {
  std::optional<std::string> role_id;
};
NUVRA_RECORD(MobileAssistantTarget, "MobileAssistantTarget", field("roleId", &T::role_id))

// "chat.submit_intent"
struct MobileChatIntentRequest {
  std::optional<std::string> thread_id;
  std::string text;
  std::vector<MobileAttachmentSummary> attachments;
  boost::json::value client_context;  // as it came; null when absent
  std::optional<std::string> requested_execution;
  std::optional<MobileRuntimeAdapterSelection> runtime_adapter;
  std::optional<MobileAssistantTarget> assistant;
};
NUVRA_RECORD(MobileChatIntentRequest, "MobileChatIntentRequest", field("threadId", &T::thread_id),
             field("text", &T::text), field("attachments", &T::attachments).defaulted(),
             field("clientContext", &T::client_context).defaulted(),
             field("requestedExecution", &T::requested_execution),
             field("runtimeAdapter", &T::runtime_adapter), field("assistant", &T::assistant))

// "chat.approval_list" and the runtime adapter list carry nothing: any object is accepted.
struct MobileApprovalInboxRequest {};
struct MobileChatRuntimeAdaptersRequest {};

// The body read into one of the records above.
template <class Request>
Result<Request> read_phone_link_request(const boost::json::value& body) {
  if constexpr (std::is_empty_v<Request>) {
    if (!body.is_object()) return fail("expected a JSON object");
    return Request{};
  } else {
    return from_json_value<Request>(body);
  }
}

}  // namespace nuvra::domain::chat_store
