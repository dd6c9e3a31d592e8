// Chat thread rows: the upsert, the readers by id and by session key, and the one-time
// binding of a thread to its project.
#pragma once

#include <optional>
#include <string_view>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// Trims and checks the required texts, keeps created_at, a missing last_message_at and the
// stored "codeWorktree" metadata; refreshes the session folder after the write.
Result<ChatThreadRecord> upsert_chat_thread_row(storage::Connection& c,
                                                const UpsertChatThreadInput& input);

Result<std::optional<ChatThreadRecord>> query_chat_thread_snapshot(storage::Connection& c,
                                                                   std::string_view thread_id);
// The newest thread of the key that is not archived.
Result<std::optional<ChatThreadRecord>> find_chat_thread_by_session_key(
    storage::Connection& c, std::string_view session_key);

// Sets the project only while the thread has no run: "chat_project_binding_requires_new_session"
// when nothing changed, "Chat project admission failed" when the statement fails.
Status bind_chat_thread_project(storage::Connection& c, std::string_view thread_id,
                                std::string_view project_id);

}  // namespace nuvra::domain::chat_store
