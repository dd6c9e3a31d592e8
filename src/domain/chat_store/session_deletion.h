// Deleting a chat session in two stages: a soft delete that can be restored for 72 hours, and
// a purge of the conversation with its runs, ledger rows and saved state in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct DeletedChatSession {
  std::string session_id;
  std::string title;
  std::string deleted_at;
  std::string purge_after;
};
NUVRA_RECORD(DeletedChatSession, "DeletedChatSession", field("sessionId", &T::session_id),
             field("title", &T::title), field("deletedAt", &T::deleted_at),
             field("purgeAfter", &T::purge_after))

struct ChatSessionPurgeReport {
  std::string session_id;
  bool purged = false;
  std::uint64_t deleted_session_memory_count = 0;
  bool preserved_promoted_memory = true;
  std::vector<std::string> preserved_artifact_refs;
  std::vector<std::string> preserved_deliverable_refs;
  bool user_owned_files_preserved = true;
};
NUVRA_RECORD(ChatSessionPurgeReport, "ChatSessionPurgeReport", field("sessionId", &T::session_id),
             field("purged", &T::purged),
             field("deletedSessionMemoryCount", &T::deleted_session_memory_count),
             field("preservedPromotedMemory", &T::preserved_promoted_memory),
             field("preservedArtifactRefs", &T::preserved_artifact_refs),
             field("preservedDeliverableRefs", &T::preserved_deliverable_refs),
             field("userOwnedFilesPreserved", &T::user_owned_files_preserved))

struct RestoredChatSession {
  std::string session_id;
  std::optional<boost::json::value> session;
};
NUVRA_RECORD(RestoredChatSession, "ChatSessionRestoreResult", field("sessionId", &T::session_id),
             field("sessionStateJson", &T::session))

Result<DeletedChatSession> mark_chat_session_deleted(storage::Connection& c,
                                                     std::string_view session_id);
Result<std::optional<DeletedChatSession>> read_deleted_chat_session(storage::Connection& c,
                                                                    std::string_view session_id);
// Newest deletion first; the limit is held to 1..200.
Result<std::vector<DeletedChatSession>> query_deleted_chat_sessions(storage::Connection& c,
                                                                    std::uint32_t limit);
// None when the session is not deleted or its purge date has come.
Result<std::optional<RestoredChatSession>> reactivate_chat_session(storage::Connection& c,
                                                                   std::string_view session_id);

// Any existing conversation, deleted or not; an unknown one reports "purged" false. The
// context memory records of the session (`memory_records`, the store's records.json) go first.
Result<ChatSessionPurgeReport> purge_chat_session(storage::Connection& c,
                                                  const std::filesystem::path& memory_records,
                                                  std::string_view session_id);
// Deleted sessions whose purge date has come, in row order; the first failure stops the run,
// and the sessions purged before it stay purged.
Result<std::vector<ChatSessionPurgeReport>> purge_expired_deleted_chat_sessions(
    storage::Connection& c, const std::filesystem::path& memory_records);

}  // namespace nuvra::domain::chat_store
