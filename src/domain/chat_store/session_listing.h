// The reads that load a chat session into the chat view: its newest messages by session key,
// ready to render, and the stored events of one of its runs; and the metadata a message
// recovered from a gateway session file carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "domain/chat_store/run_events.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// The chat list: threads neither archived nor deleted, pinned first, then by their newest
// activity (last message, else last update); at most `limit` (0 counts as 1).
Result<std::vector<ChatThreadRecord>> query_chat_threads(storage::Connection& c,
                                                         std::uint32_t limit);

// After the once-per-process history repair and the owner preflight of the key's thread: the
// newest `limit` messages (0 counts as 1) of the key's threads that are not archived, oldest
// first, each status taken from its run's execution run where one exists, attachment previews
// of the first twelve attachments and the projection lists of the metadata left out.
Result<std::vector<ChatMessageRecord>> list_chat_messages_by_session_key(
    storage::Connection& c, std::string_view session_key, std::uint32_t limit);

// The first `limit` events (0 counts as 1) of the run, trimmed id, in sequence order. Also
// named read_chat_run_events.
Result<std::vector<ChatRunEventRecord>> list_chat_run_events_for_run(storage::Connection& c,
                                                                     std::string_view run_id,
                                                                     std::uint32_t limit);

// Where a recovered transcript entry came from.
struct RecoveredEntryOrigin {
  std::optional<std::string> session_file;
  std::optional<std::string> parent_user_created_at;
  std::optional<boost::json::value> usage;
};

// `metadata` (an object; anything else becomes one, as do "nuvra" and "openclaw" members that
// are not objects) with nuvra.threadId, nuvra.source, nuvra.diagnostics, nuvra.recovery and
// openclaw.usage set; every other member stays.
boost::json::value recovered_message_metadata(boost::json::value metadata,
                                              const ChatThreadRecord& thread,
                                              std::string_view session_key,
                                              std::string_view source_message_id,
                                              const RecoveredEntryOrigin& origin);

}  // namespace nuvra::domain::chat_store
