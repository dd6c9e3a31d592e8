// The chat V2 session ledger: one JSON line per agent event in a file per session (and its
// copy in the project folder), a summary row per session, and the projections every append
// feeds in the same transaction: loop-ledger entries, direct desktop run truth, the end guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// <data dir>/observability/chat-ledgers.
std::filesystem::path chat_ledger_dir();
std::filesystem::path chat_ledger_path(std::string_view session_id);

// File lock first, then BEGIN IMMEDIATE: sequences 1, 2, ... per session across threads and
// processes. The line is on disk before the commit; a failed commit cuts it off again, and a
// line a killed append left without its row is cut off by the next append.
Result<ChatV2LedgerEventRecord> append_chat_v2_ledger_event(
    storage::Connection& c, const AppendChatV2LedgerEventInput& input);

// The summary row of one session, nothing when it has none.
Result<std::optional<ChatV2SessionLedgerRecord>> load_session_ledger_record(
    storage::Connection& c, std::string_view session_id);

Result<std::vector<ChatV2SessionLedgerRecord>> list_chat_v2_session_ledgers(
    storage::Connection& c, std::optional<std::string_view> source_id, std::int64_t limit);

}  // namespace nuvra::domain::chat_store
