// The phone's view of one chat v2 session of the desktop's snapshot: its latest messages, a
// timeline of events, approvals, result cards, the active run and paging cursors; the
// stand-in view when there is no thread; and a session's entry in the thread list. Objects are
// free JSON values, written with sorted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "domain/nuvra_link/phone_approvals.h"
#include "domain/nuvra_link/phone_records.h"

namespace nuvra::domain::nuvra_link {

std::string tail_excerpt(std::string_view text, std::size_t n);
std::string compact_text(std::string_view text, std::size_t n);
// "assistant", "system" or "user"; none for any other role.
std::optional<std::string> session_message_role(const boost::json::value& message);
std::string session_message_text(const boost::json::value& message);
std::optional<boost::json::object> project_session_message(const boost::json::value& message);
// "needsApproval", "idle", "running", "failed" or "completed".
std::string session_run_status(const SessionSummary& session, std::size_t pending_approvals);
std::string run_status_caption(std::string_view status);
std::string tool_result_status(std::string_view status);
// The number under `key` of an object as an unsigned integer: negative gives 0, a fraction is
// truncated, 2^64 or more gives the largest value; none for a missing key, a value that is not
// a number, or a value that is not an object.
std::optional<std::uint64_t> json_get_u64(const boost::json::value& value, std::string_view key);
// Milliseconds under "updatedAt", "finishedAt" or "createdAt" as RFC 3339, else the fallback.
std::string activity_time_text(const boost::json::value& item, std::string_view fallback);
std::optional<boost::json::object> build_part_result_card(
    std::string_view thread_id, const boost::json::value& message, const boost::json::value& part,
    const std::optional<std::string>& desktop_id, const std::optional<std::string>& run_id);

// Appends one item an approval, in order, numbered from `base_sequence`: event id
// "event_approval_" and the approval id, created and emitted at its request time, in the thread
// and run the view supplies, shown inline; the approval itself unchanged.
void append_phone_approval_items(std::vector<MobileApprovalRequested>& items,
                                 const std::vector<MobileApprovalCard>& approvals,
                                 std::string_view thread_id,
                                 const std::optional<std::string>& run_id,
                                 std::uint32_t base_sequence);

boost::json::object project_session(const SessionSummary& session,
                                    const std::vector<MobileApprovalCard>& pending,
                                    const std::optional<std::string>& desktop_id);
boost::json::object desktop_empty_projection(const std::vector<MobileApprovalCard>& pending,
                                             const std::optional<std::string>& desktop_id);
// One desktop attachment as the phone shows it; `position` counts from 1 over the whole list.
// Each field's second key is read only when its first is missing; a value that is present but
// not a string gives the default.
MobileAttachmentSummary attachment_card(std::size_t position, const boost::json::value& attachment);
// One summary for each of the first `n` attachments of a JSON array.
std::vector<MobileAttachmentSummary> attachment_summaries(const boost::json::value& attachments,
                                                          std::size_t n);
boost::json::array summarize_attachments(const boost::json::value& attachments, std::size_t n);
boost::json::object phone_message_from_stored(const chat_store::ChatMessageRecord& message);
// The view of a stored thread: its latest messages (oldest first, at most 60) and its latest
// runs (newest first, at most 8).
boost::json::object project_stored_thread(
    const chat_store::ChatThreadRecord& thread,
    const std::vector<chat_store::ChatMessageRecord>& messages,
    const std::vector<chat_store::ChatRunRecord>& runs,
    const std::vector<MobileApprovalCard>& pending, const std::optional<std::string>& desktop_id);

// The list entry of a stored thread at position `index`; `latest_run` is its newest run.
MobileThreadSummary stored_thread_summary(
    const chat_store::ChatThreadRecord& thread,
    const std::vector<chat_store::ChatMessageRecord>& messages,
    const std::optional<chat_store::ChatRunRecord>& latest_run, std::size_t pending_approvals,
    const std::optional<std::string>& desktop_label);
// Candidates cut into "currentDesktop" (3), "projects" (6) and "recent" (12).
std::vector<MobileThreadGroup> group_thread_summaries(
    const std::vector<MobileThreadSummary>& candidates);

MobileThreadSummary build_thread_summary(const SessionSummary& session,
                                         const std::optional<std::string>& desktop_label,
                                         std::size_t approval_cards);

}  // namespace nuvra::domain::nuvra_link
