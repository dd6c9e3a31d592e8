// Pure routines the phone companion projection, quick entry and the web media proxy call:
// artifact previews of chat messages, which runs need the user, the conversion of activity
// events into companion stream events and the reply notification, workflow matching by id or
// name, and proxy header names. Events are JSON objects tagged by "type".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::shared_helpers {

// A stored chat message as the companion projection reads it.
struct CompanionChatMessage {
  std::string id;
  std::string role;
  std::string status;
  std::optional<std::string> run_id;
  boost::json::value metadata;
};

// A message's id and text, for the final text of a completed reply.
struct CompanionMessageText {
  std::string id;
  std::string text;
};

struct DesktopReplyNotification {
  std::string notification_id;
  std::string thread_id;
  std::string title;
  std::string body;
  friend bool operator==(const DesktopReplyNotification&,
                         const DesktopReplyNotification&) = default;
};

// The preview card of the artifact at "/artifact", "/nuvra/artifact" or "/deliverable" of the
// message's metadata, as a JSON object; none when none of the three is there.
std::optional<boost::json::value> message_artifact_preview(
    std::string_view thread_id, std::optional<std::string_view> desktop_id,
    const CompanionChatMessage& message);
// The preview of one part's "/artifact" node; none when the part has none.
std::optional<boost::json::value> part_artifact_preview(std::string_view thread_id,
                                                        const boost::json::value& message,
                                                        const boost::json::value& part,
                                                        std::optional<std::string_view> desktop_id,
                                                        std::optional<std::string_view> run_id);
// The first preview that an artifact part ("/type" exactly "artifact") of "/parts" gives.
std::optional<boost::json::value> first_message_artifact_preview(
    std::string_view thread_id, std::string_view desktop_id, std::optional<std::string_view> run_id,
    const boost::json::value& message);

// "queued", "running", "needsApproval" or "failed", exactly.
bool run_needs_attention(std::string_view status);
// Role exactly "assistant" and a status other than "streaming".
bool is_finished_assistant_message(const CompanionChatMessage& message);

// The companion stream event of one activity event (the envelope copied unchanged); none for the
// types the stream does not carry.
std::optional<boost::json::value> activity_event_to_stream_event(
    const std::vector<CompanionMessageText>& messages, const boost::json::value& activity);
// Only a "message_completed" stream event gives a notification.
std::optional<DesktopReplyNotification> desktop_reply_notification(
    const boost::json::value& stream_event);

// The target is already trimmed and ASCII-lowered; the workflow's id (then name) is ASCII-lowered
// and compared byte for byte.
bool workflow_id_matches(std::string_view target, std::string_view workflow_id);
bool workflow_id_or_name_matches(std::string_view target, std::string_view workflow_id,
                                 std::string_view workflow_name);

// "Proxy-Authorization" and "Connection", ASCII letters compared without case.
bool is_proxy_authorization_header(std::string_view name);
bool is_connection_header(std::string_view name);

}  // namespace nuvra::domain::shared_helpers
