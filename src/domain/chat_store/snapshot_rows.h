// The stored rows of the chat snapshot: the detail writer and reader with the session scope,
// the rewrite of documents that older versions stored whole, and the snapshot row reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct ChatV2SnapshotRecord {
  std::int64_t schema_version = 1;
  std::string snapshot_id;
  std::string active_session_id;
  std::int64_t next_id = 1;
  boost::json::value snapshot_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(ChatV2SnapshotRecord, "ChatV2SnapshotRecord",
             field("schemaVersion", &T::schema_version), field("snapshotId", &T::snapshot_id),
             field("activeSessionId", &T::active_session_id), field("nextId", &T::next_id),
             field("snapshotJson", &T::snapshot_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

// The header columns of a chat_v2_snapshots row (no document).
struct ChatV2SnapshotHeader {
  std::int64_t schema_version = 1;
  std::string snapshot_id;
  std::string active_session_id;
  std::int64_t next_id = 1;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ChatV2SnapshotHeader&, const ChatV2SnapshotHeader&) = default;
};

// The first row of a statement without parameters that selects the six header columns by
// name; nothing without a row, a conversion error for a missing or mistyped column.
Result<std::optional<ChatV2SnapshotHeader>> read_chat_v2_snapshot_header_row(
    storage::Statement& statement);

// ("project", id) when the session's ledger names a project, else ("local_user", "local-default").
Result<std::pair<std::string, std::string>> resolve_chat_v2_session_scope(
    storage::Connection& c, std::string_view session_id);

// One session's full state as its compact JSON text, upserted (gzip, byte counts, scope)
// inside the caller's transaction; the session id is trimmed and must not be blank.
Status write_chat_v2_session_detail(storage::Connection& c, std::string_view snapshot_id,
                                    std::string_view session_id, std::string_view detail_text,
                                    std::string_view timestamp);

// The full state stored for the pair, nothing without a row.
Result<std::optional<boost::json::value>> load_chat_session_detail(storage::Connection& c,
                                                                   std::string_view snapshot_id,
                                                                   std::string_view session_id);

// A snapshot listing with every compact entry (`historyDetail` false and a `session` object
// with a string `id`) replaced by its stored detail under the entry's own `session`; entries
// without a stored detail stay. `historyDetail` is removed from every object. The first
// failed read ends the pass and no partial list comes back.
Result<boost::json::array> hydrate_chat_session_details(storage::Connection& c,
                                                        std::string_view snapshot_id,
                                                        const boost::json::array& entries);

// Writes the missing detail rows of documents stored whole and replaces them by their index;
// each snapshot in its own BEGIN IMMEDIATE. Idempotent.
Status migrate_legacy_chat_v2_snapshots(storage::Connection& c);

// Both run the legacy rewrite first; the document comes back normalised.
Result<std::optional<ChatV2SnapshotRecord>> read_chat_v2_snapshot_row(storage::Connection& c,
                                                                      std::string_view snapshot_id);
Result<std::optional<ChatV2SnapshotRecord>> read_latest_chat_v2_snapshot_row(
    storage::Connection& c);

}  // namespace nuvra::domain::chat_store
