// The payloads of the phone's signed requests, how they are read and the canonical form the
// signature covers, and the builder of route answers (objects written with sorted keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_link/link_files.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

struct MobileChatThreadListRequest {
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(MobileChatThreadListRequest, "MobileChatThreadListRequest", field("limit", &T::limit));

struct MobileChatLiveThreadRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> before_cursor;
  std::optional<std::string> after_cursor;
};
NUVRA_RECORD(MobileChatLiveThreadRequest, "MobileChatLiveThreadRequest",
             field("threadId", &T::thread_id), field("beforeCursor", &T::before_cursor),
             field("afterCursor", &T::after_cursor));

struct MobileChatEventsRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> after_cursor;
};
NUVRA_RECORD(MobileChatEventsRequest, "MobileChatEventsRequest", field("threadId", &T::thread_id),
             field("afterCursor", &T::after_cursor));

struct MobileAttachmentSummary {
  std::string id;
  std::string kind;
  std::string title;
  std::string subtitle;
  friend bool operator==(const MobileAttachmentSummary&, const MobileAttachmentSummary&) = default;
};
NUVRA_RECORD(MobileAttachmentSummary, "MobileAttachmentSummary", field("id", &T::id),
             field("kind", &T::kind), field("title", &T::title), field("subtitle", &T::subtitle));

struct MobileRuntimeAdapterSelection {
  std::optional<std::string> source_id;
  std::optional<std::string> adapter_type;
  std::optional<std::string> runtime_family;
  std::optional<std::string> runtime_backend;
  friend bool operator==(const MobileRuntimeAdapterSelection&,
                         const MobileRuntimeAdapterSelection&) = default;
};
NUVRA_RECORD(MobileRuntimeAdapterSelection, "MobileRuntimeAdapterSelection",
             field("sourceId", &T::source_id), field("adapterType", &T::adapter_type),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend));

struct MobileAssistantTarget {
  std::optional<std::string> role_id;
};
NUVRA_RECORD(MobileAssistantTarget, "MobileAssistantTarget", field("roleId", &T::role_id));

struct MobileChatIntentRequest {
  std::optional<std::string> thread_id;
  std::string text;
  std::vector<MobileAttachmentSummary> attachments;
  boost::json::value client_context;
  std::optional<std::string> requested_execution;
  std::optional<MobileRuntimeAdapterSelection> runtime_adapter;
  std::optional<MobileAssistantTarget> assistant;
};
NUVRA_RECORD(MobileChatIntentRequest, "MobileChatIntentRequest",
             field("threadId", &T::thread_id).defaulted(), field("text", &T::text),
             field("attachments", &T::attachments).defaulted(),
             field("clientContext", &T::client_context).defaulted(),
             field("requestedExecution", &T::requested_execution).defaulted(),
             field("runtimeAdapter", &T::runtime_adapter).defaulted(),
             field("assistant", &T::assistant).defaulted());

struct MobileChatStopRequest {
  std::string session_id;
  std::string turn_id;
  std::string run_id;
};
NUVRA_RECORD(MobileChatStopRequest, "MobileChatStopRequest", field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("runId", &T::run_id));

// The pieces of the companion's answers, written only. An answer is a free value, so in it
// their keys come out sorted; the compact and pretty texts keep the order declared here.
struct MobileApprovalSourceRef {
  std::string thread_id;
  std::optional<std::string> run_id;
  std::optional<std::string> desktop_id;
};
NUVRA_RECORD(MobileApprovalSourceRef, "MobileApprovalSourceRef", field("threadId", &T::thread_id),
             field("runId", &T::run_id), field("desktopId", &T::desktop_id));

struct MobileChatThreadPagination {
  std::optional<std::string> before_cursor;
  std::optional<std::string> after_cursor;
  bool has_more_before = false;
  bool has_more_after = false;
};
NUVRA_RECORD(MobileChatThreadPagination, "MobileChatThreadPagination",
             field("beforeCursor", &T::before_cursor), field("afterCursor", &T::after_cursor),
             field("hasMoreBefore", &T::has_more_before),
             field("hasMoreAfter", &T::has_more_after));

struct MobileChatStreamCursor {
  std::string thread_id;
  std::uint32_t last_sequence = 0;
  std::optional<std::string> snapshot_version;
};
NUVRA_RECORD(MobileChatStreamCursor, "MobileChatStreamCursor", field("threadId", &T::thread_id),
             field("lastSequence", &T::last_sequence),
             field("snapshotVersion", &T::snapshot_version));

struct MobileChatEmptyState {
  std::string kind;
  std::string title;
  std::string subtitle;
  std::string primary_action_label;
  std::optional<std::string> secondary_action_label;
};
NUVRA_RECORD(MobileChatEmptyState, "MobileChatEmptyState", field("kind", &T::kind),
             field("title", &T::title), field("subtitle", &T::subtitle),
             field("primaryActionLabel", &T::primary_action_label),
             field("secondaryActionLabel", &T::secondary_action_label));

struct MobileChatCurrentRun {
  std::string id;
  MobileChatStopRequest identity;
  std::string title;
  std::string subtitle;
  std::string status;
  std::string started_at;
  std::string last_event_at;
};
NUVRA_RECORD(MobileChatCurrentRun, "MobileChatCurrentRun", field("id", &T::id),
             field("identity", &T::identity), field("title", &T::title),
             field("subtitle", &T::subtitle), field("status", &T::status),
             field("startedAt", &T::started_at), field("lastEventAt", &T::last_event_at));

struct MobileApprovalDecisionRequest {
  std::string approval_id;
  std::string decision;
  std::optional<std::string> comment;
  std::optional<std::string> thread_id;
};
NUVRA_RECORD(MobileApprovalDecisionRequest, "MobileApprovalDecisionRequest",
             field("approvalId", &T::approval_id), field("decision", &T::decision),
             field("comment", &T::comment).defaulted(),
             field("threadId", &T::thread_id).defaulted());

struct BriefRequest {
  std::string artifact_id;
};
NUVRA_RECORD(BriefRequest, "BriefRequest", field("artifactId", &T::artifact_id));

struct DeliverableRequest {
  std::string deliverable_id;
};
NUVRA_RECORD(DeliverableRequest, "DeliverableRequest", field("deliverableId", &T::deliverable_id));

// Payloads without keys: any object (its keys ignored) or an empty array; written as {}.
struct KeylessPayload {};
struct MobileApprovalInboxRequest : KeylessPayload {};
struct MobileChatRuntimeAdaptersRequest : KeylessPayload {};
struct SummaryRequest : KeylessPayload {};

// Reads a payload from the envelope's "payload" value; any failure is one failure. A record is
// read from the payload's text when the caller has it, so a key it names twice is refused.
template <class P>
Result<P> read_mobile_payload(const boost::json::value& value,
                              std::optional<std::string_view> text = std::nullopt) {
  if constexpr (std::is_base_of_v<KeylessPayload, P>) {
    if (value.is_object() || (value.is_array() && value.as_array().empty())) return P{};
    return fail("payload is not an object");
  } else {
    if (text) return from_json_text<P>(*text);
    return from_json_value<P>(value);
  }
}

// Compact, fields in declared order, absent optionals as null, free values with sorted keys.
template <class P>
std::string write_canonical_payload(const P& payload) {
  if constexpr (std::is_base_of_v<KeylessPayload, P>) {
    return "{}";
  } else {
    return to_json_text(payload);
  }
}

// The chat intent route's answer: the queued intent's ids and the thread's projection. An
// intent handed to an assistant has no chat message or run yet; its job's id stands in both.
struct MobileChatIntentResponse {
  std::string status;
  std::string intent_id;
  std::string thread_id;
  std::string message_id;
  std::string run_id;
  boost::json::value projection = boost::json::object();
};
NUVRA_RECORD(MobileChatIntentResponse, "MobileChatIntentResponse", field("status", &T::status),
             field("intentId", &T::intent_id), field("threadId", &T::thread_id),
             field("messageId", &T::message_id), field("runId", &T::run_id),
             field("projection", &T::projection));

// The pairing routes' answers.
struct MobilePairingRequestResponse {
  std::string status;
  std::string request_id;
  std::string desktop_id;
  std::optional<std::string> reason;
};
NUVRA_RECORD(MobilePairingRequestResponse, "MobilePairingRequestResponse",
             field("status", &T::status), field("requestId", &T::request_id),
             field("desktopId", &T::desktop_id), field("reason", &T::reason));

struct MobilePairingCompletionResponse {
  std::string status;
  std::string request_id;
  std::string desktop_id;
  std::string nonce;
  std::optional<std::string> desktop_registry_id;
  std::string desktop_clock;
  std::optional<Uint128> paired_at_millis;
  std::optional<std::string> reason;
};
NUVRA_RECORD(MobilePairingCompletionResponse, "MobilePairingCompletionResponse",
             field("status", &T::status), field("requestId", &T::request_id),
             field("desktopId", &T::desktop_id), field("nonce", &T::nonce),
             field("desktopRegistryId", &T::desktop_registry_id),
             field("desktopClock", &T::desktop_clock),
             field("pairedAtMillis", &T::paired_at_millis), field("reason", &T::reason));

// The route answer of a typed record or a ready value. Objects are free values, so every
// answer object is written with its keys in ascending byte order.
MobileLinkResponse mobile_json_response(std::uint16_t status, boost::json::value body);
inline MobileLinkResponse mobile_json_response(std::uint16_t status, boost::json::object body) {
  return mobile_json_response(status, boost::json::value(std::move(body)));
}
template <class A>
MobileLinkResponse mobile_json_response(std::uint16_t status, const A& answer) {
  return mobile_json_response(status, to_json_value(answer));
}

}  // namespace nuvra::domain::nuvra_link
