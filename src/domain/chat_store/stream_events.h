// The visible stream of chat V2 turns: one row per session and sequence, sequences taken
// inside the append's own BEGIN IMMEDIATE, oversized payloads compacted with the full copy in
// the session's chat folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::size_t kStreamPayloadMaxBytes = 65536;

// One event in its own transaction.
Result<ChatV2StreamEventRecord> append_chat_v2_stream_event(
    storage::Connection& c, const AppendChatV2StreamEventInput& input);
// All or nothing in one transaction; an empty batch touches nothing.
Result<std::vector<ChatV2StreamEventRecord>> append_chat_v2_stream_events(
    storage::Connection& c, const std::vector<AppendChatV2StreamEventInput>& inputs);

Result<std::optional<ChatV2StreamEventRecord>> read_chat_v2_stream_event(
    storage::Connection& c, std::string_view session_id, std::int64_t sequence);

}  // namespace nuvra::domain::chat_store
