// Assistant replies recovered from the agent gateway's transcripts: written into the
// placeholder that was waiting for them, or as new messages; replies already held are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct RecoveredTranscriptEntry {
  std::string id;
  std::string text;
  std::string created_at;
  std::optional<std::string> session_file;
  std::optional<std::string> parent_user_created_at;
  std::optional<boost::json::value> usage;
};

struct RecoveredChatHistoryResult {
  std::string source_session_key;
  std::uint32_t recovered_count = 0;
  std::uint32_t skipped_count = 0;
  std::vector<std::string> recovered_message_ids;
};
NUVRA_RECORD(RecoveredChatHistoryResult, "RecoveredChatHistoryResult",
             field("sourceSessionKey", &T::source_session_key),
             field("recoveredCount", &T::recovered_count), field("skippedCount", &T::skipped_count),
             field("recoveredMessageIds", &T::recovered_message_ids))

// Trimmed, without a leading "[[reply_to_current]]", trimmed again.
std::string strip_reply_tag(std::string_view text);
// ASCII letters and digits in lower case, each run of other characters one "-", no "-" at
// the ends; "message" when nothing is left.
std::string recovered_message_slug(std::string_view id);
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// The message's metadata with the recovery members set (see the store's notes).
boost::json::value recovered_message_metadata(boost::json::value metadata,
                                              const ChatThreadRecord& thread,
                                              std::string_view session_key,
                                              std::string_view source_message_id,
                                              const RecoveredTranscriptEntry& entry);

// Both times of the thread set to the trimmed time; a thread id (trimmed) that names no row
// changes nothing and is no error.
Status touch_chat_thread_last_message(storage::Connection& c, std::string_view thread_id,
                                      std::string_view at);

// Only while the key's thread waits for a reply (its last message is a user message or an
// unfinished assistant message).
Result<RecoveredChatHistoryResult> apply_recovered_chat_history(
    storage::Connection& c, std::string_view source_session_key,
    const std::vector<RecoveredTranscriptEntry>& entries);

}  // namespace nuvra::domain::chat_store
