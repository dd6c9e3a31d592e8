// The records of the documents the desktop answers a paired phone with: the two event unions and
// their common envelope, result cards, thread list entries and chat messages. Each writes its
// keys in declaration order; the route answers then sort them like every free value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/nuvra_link/link_messages.h"
#include "domain/nuvra_link/phone_approvals.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

// Written into each event object beside its "type", never under a key of its own.
struct MobileChatEventEnvelope {
  // The strings here are plain text with no check of their form, so an id or a time that is empty
  // or malformed is written just as it was set. Whoever fills the envelope has to get them right.
  std::string id;
  std::string created_at;
  std::string thread_id;
  // An event outside a run keeps its key and writes "runId":null, since the field below has no
  // omit_if_none().
  std::optional<std::string> run_id;
  std::uint32_t sequence = 0;
  std::string emitted_at;
  std::string display;
  // Compares member by member. The comparison of a whole event rests on it: std::variant can
  // compare two events only if the alternatives have ==, and each of those has an envelope as its
  // first member. A member type added without == would delete the defaulted operator and break
  // that chain.
  friend bool operator==(const MobileChatEventEnvelope&, const MobileChatEventEnvelope&) = default;
};
// These seven keys land at the event's own level, next to "type" and the variant's keys. A variant
// must therefore not use one of these names for a field of its own, or the object would hold the
// same key twice. That is why the message events say "messageId" and not "id".
NUVRA_RECORD(MobileChatEventEnvelope, "MobileChatEventEnvelope", field("id", &T::id),
             field("createdAt", &T::created_at), field("threadId", &T::thread_id),
             field("runId", &T::run_id), field("sequence", &T::sequence),
             field("emittedAt", &T::emitted_at), field("display", &T::display));

// Sits as a nested object under the card's "source". Only the thread is required; an absent run or
// desktop is written as null, as in {"threadId":"t1","runId":null,"desktopId":null}.
struct MobileResultCardSource {
  std::string thread_id;
  std::optional<std::string> run_id;
  std::optional<std::string> desktop_id;
  friend bool operator==(const MobileResultCardSource&, const MobileResultCardSource&) = default;
};
NUVRA_RECORD(MobileResultCardSource, "MobileResultCardSource", field("threadId", &T::thread_id),
             field("runId", &T::run_id), field("desktopId", &T::desktop_id));

// Member order matters beyond the looks of it: the record is an aggregate and can be filled by
// position, and its first six members are all strings. Swapping two of them still compiles and
// quietly puts the values under the wrong keys.
struct MobileResultCard {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string kind;
  std::string status;
  std::string action_label;
  std::optional<std::string> preview_text;
  std::optional<std::string> thumbnail_url;
  std::string route;
  MobileResultCardSource source;
  friend bool operator==(const MobileResultCard&, const MobileResultCard&) = default;
};
// Two rules for absent values meet in one card. Without a preview or a thumbnail their keys
// vanish, so "route" follows "actionLabel" directly, while the optional ids inside "source" stay
// and read null.
NUVRA_RECORD(MobileResultCard, "MobileResultCard", field("id", &T::id), field("title", &T::title),
             field("subtitle", &T::subtitle), field("kind", &T::kind), field("status", &T::status),
             field("actionLabel", &T::action_label),
             field("previewText", &T::preview_text).omit_if_none(),
             field("thumbnailUrl", &T::thumbnail_url).omit_if_none(), field("route", &T::route),
             field("source", &T::source));

// The variants' contents. Those of run status, approval requests, runtime errors and the three
// tool events are shared by both unions, which name the tool events differently.
struct MobileRunStatus {
  MobileChatEventEnvelope envelope;
  std::string status;
  std::string title;
  std::string subtitle;
  friend bool operator==(const MobileRunStatus&, const MobileRunStatus&) = default;
};
// flatten() writes the envelope's keys in place of an "envelope" key, and being listed first puts
// them ahead of the variant's own. A run status thus reads "type", "id" through "display", then
// "status", "title", "subtitle". The other variants depend on the same first field.
NUVRA_RECORD(MobileRunStatus, "MobileRunStatus", field("envelope", &T::envelope).flatten(),
             field("status", &T::status), field("title", &T::title),
             field("subtitle", &T::subtitle));

// One struct serves both unions, so a field added here changes "tool_call_result" in the timeline
// and "tool_result" in the stream at once. The same holds for the started and progress records
// below.
struct MobileToolResult {
  MobileChatEventEnvelope envelope;
  std::string tool_call_id;
  std::string status;
  std::string title;
  std::string summary;
  friend bool operator==(const MobileToolResult&, const MobileToolResult&) = default;
};
NUVRA_RECORD(MobileToolResult, "MobileToolResult", field("envelope", &T::envelope).flatten(),
             field("toolCallId", &T::tool_call_id), field("status", &T::status),
             field("title", &T::title), field("summary", &T::summary));

struct MobileToolStarted {
  MobileChatEventEnvelope envelope;
  std::string tool_call_id;
  std::string title;
  std::string subtitle;
  // A free string, not an enum: an unknown kind is neither refused nor mapped here.
  std::string tool_kind;
  friend bool operator==(const MobileToolStarted&, const MobileToolStarted&) = default;
};
NUVRA_RECORD(MobileToolStarted, "MobileToolStarted", field("envelope", &T::envelope).flatten(),
             field("toolCallId", &T::tool_call_id), field("title", &T::title),
             field("subtitle", &T::subtitle), field("toolKind", &T::tool_kind));

struct MobileToolProgress {
  MobileChatEventEnvelope envelope;
  std::string tool_call_id;
  std::string title;
  std::string progress_label;
  friend bool operator==(const MobileToolProgress&, const MobileToolProgress&) = default;
};
NUVRA_RECORD(MobileToolProgress, "MobileToolProgress", field("envelope", &T::envelope).flatten(),
             field("toolCallId", &T::tool_call_id), field("title", &T::title),
             field("progressLabel", &T::progress_label));

// truncated and detail_cursor are independent as far as the record goes: a chunk may say
// "truncated":true and still have "detailCursor":null, so a reader must handle a cut text with
// nothing to fetch the rest by.
struct MobileTerminalChunk {
  MobileChatEventEnvelope envelope;
  std::string title;
  std::string text;
  std::string stream;
  bool truncated = false;
  std::optional<std::string> detail_cursor;
  friend bool operator==(const MobileTerminalChunk&, const MobileTerminalChunk&) = default;
};
NUVRA_RECORD(MobileTerminalChunk, "MobileTerminalChunk", field("envelope", &T::envelope).flatten(),
             field("title", &T::title), field("text", &T::text), field("stream", &T::stream),
             field("truncated", &T::truncated), field("detailCursor", &T::detail_cursor));

struct MobileDiffReady {
  MobileChatEventEnvelope envelope;
  std::string title;
  // The three counts are 32 bits wide, up to 4294967295. A caller that counts in a wider type has
  // to bring the value into range first, because a plain conversion wraps: 4294967296 would arrive
  // as 0.
  std::uint32_t files_changed = 0;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::string summary;
  std::optional<std::string> detail_ref;
  friend bool operator==(const MobileDiffReady&, const MobileDiffReady&) = default;
};
NUVRA_RECORD(MobileDiffReady, "MobileDiffReady", field("envelope", &T::envelope).flatten(),
             field("title", &T::title), field("filesChanged", &T::files_changed),
             field("additions", &T::additions), field("deletions", &T::deletions),
             field("summary", &T::summary), field("detailRef", &T::detail_ref));

struct MobileTestResult {
  MobileChatEventEnvelope envelope;
  std::string title;
  std::string status;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  // Null means no duration is known, which differs from a run of 0 ms. The value is 64 bits wide
  // and is written as a bare JSON number, so a reader that holds numbers as doubles loses
  // exactness above 2^53.
  std::optional<std::uint64_t> duration_ms;
  std::string summary;
  std::optional<std::string> detail_ref;
  friend bool operator==(const MobileTestResult&, const MobileTestResult&) = default;
};
NUVRA_RECORD(MobileTestResult, "MobileTestResult", field("envelope", &T::envelope).flatten(),
             field("title", &T::title), field("status", &T::status), field("passed", &T::passed),
             field("failed", &T::failed), field("durationMs", &T::duration_ms),
             field("summary", &T::summary), field("detailRef", &T::detail_ref));

// Both image fields are written as null when absent. This differs from the result card, where a
// missing "thumbnailUrl" drops its key, so code that reads both has to accept both forms.
struct MobileScreenshotAdded {
  MobileChatEventEnvelope envelope;
  std::string title;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> full_size_ref;
  std::string alt;
  friend bool operator==(const MobileScreenshotAdded&, const MobileScreenshotAdded&) = default;
};
NUVRA_RECORD(MobileScreenshotAdded, "MobileScreenshotAdded",
             field("envelope", &T::envelope).flatten(), field("title", &T::title),
             field("thumbnailUrl", &T::thumbnail_url), field("fullSizeRef", &T::full_size_ref),
             field("alt", &T::alt));

struct MobileAssistantMessageCompleted {
  MobileChatEventEnvelope envelope;
  std::string message_id;
  friend bool operator==(const MobileAssistantMessageCompleted&,
                         const MobileAssistantMessageCompleted&) = default;
};
NUVRA_RECORD(MobileAssistantMessageCompleted, "MobileAssistantMessageCompleted",
             field("envelope", &T::envelope).flatten(), field("messageId", &T::message_id));

// The approval card stays under its own key and is not flattened like the envelope: both have an
// "id", and at one level the two would collide.
struct MobileApprovalRequested {
  MobileChatEventEnvelope envelope;
  MobileApprovalCard approval;
  friend bool operator==(const MobileApprovalRequested&, const MobileApprovalRequested&) = default;
};
NUVRA_RECORD(MobileApprovalRequested, "MobileApprovalRequested",
             field("envelope", &T::envelope).flatten(), field("approval", &T::approval));

// Nested under "card" for the same reason as the approval: the card's "id" is not the event's
// "id".
struct MobileDeliverableReady {
  MobileChatEventEnvelope envelope;
  MobileResultCard card;
  friend bool operator==(const MobileDeliverableReady&, const MobileDeliverableReady&) = default;
};
NUVRA_RECORD(MobileDeliverableReady, "MobileDeliverableReady",
             field("envelope", &T::envelope).flatten(), field("card", &T::card));

struct MobileRuntimeError {
  MobileChatEventEnvelope envelope;
  std::string title;
  std::string message;
  bool recoverable = false;
  friend bool operator==(const MobileRuntimeError&, const MobileRuntimeError&) = default;
};
NUVRA_RECORD(MobileRuntimeError, "MobileRuntimeError", field("envelope", &T::envelope).flatten(),
             field("title", &T::title), field("message", &T::message),
             field("recoverable", &T::recoverable));

// text has three states that a reader can tell apart or fold together: no key when there is none,
// "text":"" when it is known to be empty, and the text itself. Setting an empty string in place of
// nullopt therefore changes the output.
struct MobileMessageStarted {
  MobileChatEventEnvelope envelope;
  std::string message_id;
  std::string role;
  std::optional<std::string> text;
  friend bool operator==(const MobileMessageStarted&, const MobileMessageStarted&) = default;
};
NUVRA_RECORD(MobileMessageStarted, "MobileMessageStarted",
             field("envelope", &T::envelope).flatten(), field("messageId", &T::message_id),
             field("role", &T::role), field("text", &T::text).omit_if_none());

// Nothing here ties offset or chunk_index to the length of delta or to an earlier event; both are
// written as the caller set them. Their order and continuity are the producer's task.
struct MobileMessageDelta {
  MobileChatEventEnvelope envelope;
  std::string message_id;
  std::string delta;
  std::uint32_t offset = 0;
  std::uint32_t chunk_index = 0;
  friend bool operator==(const MobileMessageDelta&, const MobileMessageDelta&) = default;
};
NUVRA_RECORD(MobileMessageDelta, "MobileMessageDelta", field("envelope", &T::envelope).flatten(),
             field("messageId", &T::message_id), field("delta", &T::delta),
             field("offset", &T::offset), field("chunkIndex", &T::chunk_index));

// Unlike the text of a started message, an absent final text keeps its key and is written as
// "finalText":null.
struct MobileMessageCompleted {
  MobileChatEventEnvelope envelope;
  std::string message_id;
  std::optional<std::string> final_text;
  friend bool operator==(const MobileMessageCompleted&, const MobileMessageCompleted&) = default;
};
NUVRA_RECORD(MobileMessageCompleted, "MobileMessageCompleted",
             field("envelope", &T::envelope).flatten(), field("messageId", &T::message_id),
             field("finalText", &T::final_text));

// The elements of "events": "type" first, the envelope, then the variant's keys.
using MobileChatEvent =
    std::variant<MobileRunStatus, MobileToolResult, MobileToolStarted, MobileToolProgress,
                 MobileTerminalChunk, MobileDiffReady, MobileTestResult, MobileScreenshotAdded,
                 MobileAssistantMessageCompleted, MobileApprovalRequested, MobileDeliverableReady,
                 MobileRuntimeError>;
// The tag alone decides which struct a "type" is read into, so these strings are part of the wire
// format: renaming one breaks phones that know the old name. The entries follow the order of the
// alternatives above, and a new kind needs a line in both lists. A default-constructed event holds
// the first alternative, an empty run status.
NUVRA_ENUM(MobileChatEvent, "MobileChatEvent", internally_tagged("type"),
           struct_variant<MobileRunStatus>("run_status"),
           struct_variant<MobileToolResult>("tool_call_result"),
           struct_variant<MobileToolStarted>("tool_call_started"),
           struct_variant<MobileToolProgress>("tool_call_progress"),
           struct_variant<MobileTerminalChunk>("terminal_chunk"),
           struct_variant<MobileDiffReady>("diff_ready"),
           struct_variant<MobileTestResult>("test_result"),
           struct_variant<MobileScreenshotAdded>("screenshot_added"),
           struct_variant<MobileAssistantMessageCompleted>("assistant_message_completed"),
           struct_variant<MobileApprovalRequested>("approval_requested"),
           struct_variant<MobileDeliverableReady>("deliverable_ready"),
           struct_variant<MobileRuntimeError>("runtime_error"));

// The elements of "streamEvents", in the same form.
using MobileChatStreamEvent =
    std::variant<MobileMessageStarted, MobileMessageDelta, MobileMessageCompleted, MobileToolResult,
                 MobileToolStarted, MobileToolProgress, MobileRunStatus, MobileApprovalRequested,
                 MobileRuntimeError>;
// The same struct gets its tag from the union that holds it: a MobileToolStarted is "tool_started"
// here and "tool_call_started" in the timeline, with equal keys after the tag. Run status,
// approval requests and runtime errors keep one name in both, so for these "type" does not tell
// which list an event came from.
NUVRA_ENUM(MobileChatStreamEvent, "MobileChatStreamEvent", internally_tagged("type"),
           struct_variant<MobileMessageStarted>("message_started"),
           struct_variant<MobileMessageDelta>("message_delta"),
           struct_variant<MobileMessageCompleted>("message_completed"),
           struct_variant<MobileToolResult>("tool_result"),
           struct_variant<MobileToolStarted>("tool_started"),
           struct_variant<MobileToolProgress>("tool_progress"),
           struct_variant<MobileRunStatus>("run_status"),
           struct_variant<MobileApprovalRequested>("approval_requested"),
           struct_variant<MobileRuntimeError>("runtime_error"));

// The absent labels, run title and adapter are all written as null, so a list entry has the same
// twelve keys whatever is known about the thread.
struct MobileThreadSummary {
  std::string thread_id;
  std::string title;
  std::string subtitle;
  std::optional<std::string> project_label;
  std::optional<std::string> desktop_label;
  std::string last_message_preview;
  std::string updated_at;
  std::string status;
  // Unsigned, so reading a negative count fails: -1 gives "invalid value: integer `-1`, expected
  // u32" rather than a huge number.
  std::uint32_t pending_approval_count = 0;
  std::optional<std::string> active_run_title;
  std::optional<std::string> runtime_label;
  // Null for a thread whose runtime is none of the known adapters.
  std::optional<MobileRuntimeAdapterSelection> runtime_adapter;
  friend bool operator==(const MobileThreadSummary&, const MobileThreadSummary&) = default;
};
NUVRA_RECORD(MobileThreadSummary, "MobileThreadSummary", field("threadId", &T::thread_id),
             field("title", &T::title), field("subtitle", &T::subtitle),
             field("projectLabel", &T::project_label), field("desktopLabel", &T::desktop_label),
             field("lastMessagePreview", &T::last_message_preview),
             field("updatedAt", &T::updated_at), field("status", &T::status),
             field("pendingApprovalCount", &T::pending_approval_count),
             field("activeRunTitle", &T::active_run_title),
             field("runtimeLabel", &T::runtime_label),
             field("runtimeAdapter", &T::runtime_adapter));

// The threads keep the order of the vector. An empty group still writes its "threads" key, as the
// field has no omit_if_empty().
struct MobileThreadGroup {
  std::string id;
  std::string title;
  std::vector<MobileThreadSummary> threads;
  friend bool operator==(const MobileThreadGroup&, const MobileThreadGroup&) = default;
};
NUVRA_RECORD(MobileThreadGroup, "MobileThreadGroup", field("id", &T::id), field("title", &T::title),
             field("threads", &T::threads));

struct MobileChatMessage {
  std::string id;
  std::string role;
  std::string created_at;
  std::string text;
  std::optional<std::string> status;
  std::vector<MobileAttachmentSummary> attachments;
  friend bool operator==(const MobileChatMessage&, const MobileChatMessage&) = default;
};
// The two modifiers on "attachments" belong together: omit_if_empty() drops the key for an empty
// list, and defaulted() lets a message without the key read back as an empty list. With only the
// first, a message written without attachments could not be relied on to read back. "status" needs
// no default, being optional.
NUVRA_RECORD(MobileChatMessage, "MobileChatMessage", field("id", &T::id), field("role", &T::role),
             field("createdAt", &T::created_at), field("text", &T::text),
             field("status", &T::status).omit_if_none(),
             field("attachments", &T::attachments).defaulted().omit_if_empty());

}  // namespace nuvra::domain::nuvra_link
