// Repair of chat history that older versions or a crash left inconsistent: messages filed
// under the wrong thread, runs apart from their answer, user messages bound to a foreign run,
// answers without a chat run or execution owner, stale turns and completed answers whose body
// only reached the stream. Never across a scope boundary.
#pragma once

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::string_view kCrossScopeRefusal =
    "Chat 历史修复拒绝跨 project/role/tenant scope 迁移";

// One BEGIN IMMEDIATE transaction; the caller must not hold one.
Status repair_chat_history(storage::Connection& c);
// At most once per database file per process (every call for an in-memory database).
Status repair_chat_history_once(storage::Connection& c);
// Forgets every database the repair ran on, so that the next listing repairs again (after a
// page reload ended runs whose answers may now be stale).
void clear_history_repair_memo();

}  // namespace nuvra::domain::chat_store
