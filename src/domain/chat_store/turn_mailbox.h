// The desktop chat turn mailbox: turns typed while a run works wait as queued runs with their
// user message and a placeholder answer; the head of a thread's queue is handed to the desktop
// runtime once the run before it has ended, and a waiting turn can be taken back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

// Defines the records and calls through which a desktop turn enters, shows up in and leaves the
// mailbox. The caller supplies the ids on enqueue, and these become the ids of two messages and
// one queued run. The run id is then the handle: the listing returns it, and it goes to the claim
// as queued_run_id or to the withdrawal as run_id. A turn leaves the queue by one of these two
// ways, and its text comes back in both. Each struct is followed by a NUVRA_RECORD that gives its
// members their camelCase names, so a new member has to be added in both places.
struct EnqueueDesktopChatTurnInput {
  // Links the run to its user message: stored as the message's source_message_id and as
  // mobileIntentId in the run's metadata.
  std::string intent_id;
  std::string thread_id;
  std::string user_message_id;
  // The id for the empty placeholder answer that is stored along with the user message.
  std::string assistant_message_id;
  std::string run_id;
  // Must not be blank. It is trimmed before it is stored, so the text read back may be shorter
  // than the one given.
  std::string text;
  std::string source;
  std::string runtime_family;
  std::string runtime_backend;
  // Must be an object; kept as queuedSendOptions in the run's metadata while the turn waits.
  boost::json::value send_options_json;
  // Must be an array, also when there is nothing attached; stored with the user message only.
  boost::json::value attachments_json;
  // Decides the place in the queue as well as the stamps on the messages; blank counts as absent.
  std::optional<std::string> created_at;
};
NUVRA_RECORD(EnqueueDesktopChatTurnInput, "EnqueueDesktopChatTurnInput",
             field("intentId", &T::intent_id), field("threadId", &T::thread_id),
             field("userMessageId", &T::user_message_id),
             field("assistantMessageId", &T::assistant_message_id), field("runId", &T::run_id),
             field("text", &T::text), field("source", &T::source),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend),
             field("sendOptionsJson", &T::send_options_json),
             field("attachmentsJson", &T::attachments_json), field("createdAt", &T::created_at))

struct EnqueueDesktopChatTurnResult {
  std::string intent_id;
  std::string thread_id;
  std::string user_message_id;
  std::string assistant_message_id;
  std::string run_id;
  std::string state = "queued";
  // Counts from 1 with this turn included; the 0 here is only the value before it is filled in.
  std::int64_t queue_position = 0;
  std::string created_at;
};
NUVRA_RECORD(EnqueueDesktopChatTurnResult, "EnqueueDesktopChatTurnResult",
             field("intentId", &T::intent_id), field("threadId", &T::thread_id),
             field("userMessageId", &T::user_message_id),
             field("assistantMessageId", &T::assistant_message_id), field("runId", &T::run_id),
             field("state", &T::state), field("queuePosition", &T::queue_position),
             field("createdAt", &T::created_at))

struct ClaimDesktopChatTurnForGuideInput {
  std::string thread_id;
  // The run the turn follows. It must belong to the same thread and already have ended.
  std::string current_run_id;
  // Must be the head of the thread's queue; naming a later turn is an error and doesn't move it
  // forward.
  std::string queued_run_id;
};
NUVRA_RECORD(ClaimDesktopChatTurnForGuideInput, "ClaimDesktopChatTurnForGuideInput",
             field("threadId", &T::thread_id), field("currentRunId", &T::current_run_id),
             field("queuedRunId", &T::queued_run_id))

struct ClaimedChatTurn {
  std::string intent_id;
  std::string thread_id;
  std::string source_session_key;
  std::string user_message_id;
  std::optional<std::string> assistant_message_id;
  std::string run_id;
  // The joined text parts of the user message; empty when none of its parts has text.
  std::string text;
  std::string source;
  std::string runtime_family;
  std::string runtime_backend;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  // Shows the state after the claim: handoff is "claimedDesktopRuntime", and guidedFromRunId names
  // the run that came before.
  boost::json::value transport_meta_json;
  // The same time as claimedAt and guideRequestedAt in the metadata above.
  std::string claimed_at;
};
NUVRA_RECORD(ClaimedChatTurn, "ClaimedChatTurn", field("intentId", &T::intent_id),
             field("threadId", &T::thread_id), field("sourceSessionKey", &T::source_session_key),
             field("userMessageId", &T::user_message_id),
             field("assistantMessageId", &T::assistant_message_id), field("runId", &T::run_id),
             field("text", &T::text), field("source", &T::source),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend), field("roleId", &T::role_id),
             field("projectId", &T::project_id),
             field("transportMetaJson", &T::transport_meta_json),
             field("claimedAt", &T::claimed_at))

struct WithdrawDesktopChatTurnInput {
  std::string thread_id;
  std::string run_id;
};
NUVRA_RECORD(WithdrawDesktopChatTurnInput, "WithdrawDesktopChatTurnInput",
             field("threadId", &T::thread_id), field("runId", &T::run_id))

struct WithdrawDesktopChatTurnResult {
  // False with a successful result means the turn was not waiting any more; only run_id is filled
  // then.
  bool withdrawn = false;
  std::string run_id;
  std::optional<std::string> user_message_id;
  // The text of the deleted message. This is its last copy from the mailbox, as the message row is
  // gone after the commit.
  std::optional<std::string> text;
};
NUVRA_RECORD(WithdrawDesktopChatTurnResult, "WithdrawDesktopChatTurnResult",
             field("withdrawn", &T::withdrawn), field("runId", &T::run_id),
             field("userMessageId", &T::user_message_id), field("text", &T::text))

struct DesktopChatTurnMailboxEntry {
  std::string intent_id;
  std::string thread_id;
  std::string user_message_id;
  std::optional<std::string> assistant_message_id;
  std::string run_id;
  std::string text;
  std::string source;
  // Not read from the row: the listing selects queued executions only, so the default holds for
  // each entry.
  std::string state = "queued";
  // The place within the entry's own thread, so a list over several threads can hold the same
  // number more than once.
  std::int64_t queue_position = 0;
  // The start time of the run as stored, which is also what the queue is sorted by.
  std::string created_at;
};
NUVRA_RECORD(DesktopChatTurnMailboxEntry, "DesktopChatTurnMailboxEntry",
             field("intentId", &T::intent_id), field("threadId", &T::thread_id),
             field("userMessageId", &T::user_message_id),
             field("assistantMessageId", &T::assistant_message_id), field("runId", &T::run_id),
             field("text", &T::text), field("source", &T::source), field("state", &T::state),
             field("queuePosition", &T::queue_position), field("createdAt", &T::created_at))

// "desktop Chat turn requires <label>" when nothing is left after trimming.
Result<std::string> require_turn_text(std::string_view text, std::string_view label);
// Gives nothing both for an absent text and for one that is blank after trimming.
std::optional<std::string> optional_trimmed_text(const std::optional<std::string>& text);
// The "text" of every text part of an array, joined without separator.
std::string turn_text_of_parts(const boost::json::value& parts);

// Each in one BEGIN IMMEDIATE.
Result<EnqueueDesktopChatTurnResult> enqueue_desktop_chat_turn(
    storage::Connection& c, const EnqueueDesktopChatTurnInput& input);
// Fails when the current run has not ended, the queue is empty, another turn is at the head, or
// the user message is bound to a different run.
Result<ClaimedChatTurn> claim_desktop_chat_turn_for_guide(
    storage::Connection& c, const ClaimDesktopChatTurnForGuideInput& input);
// A turn that is no longer queued is not an error; look at withdrawn in the result.
Result<WithdrawDesktopChatTurnResult> withdraw_desktop_chat_turn(
    storage::Connection& c, const WithdrawDesktopChatTurnInput& input);

// Not a default argument: the limit below has to be passed.
inline constexpr std::uint32_t kMailboxDefaultLimit = 100;
inline constexpr std::uint32_t kMailboxMaxLimit = 200;
// Queued desktop turns in queue order, of one thread or all; positions counted per thread
// before the limit (0 counts as 1, at most 200).
Result<std::vector<DesktopChatTurnMailboxEntry>> list_desktop_chat_mailbox(
    storage::Connection& c, std::optional<std::string_view> thread_id, std::uint32_t limit);

}  // namespace nuvra::domain::chat_store
