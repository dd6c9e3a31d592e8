// The interface's saved chat state: the save (content the canonical store holds is kept out,
// one detail row per sent session, the index in the snapshot row, all in one transaction),
// the loads, the admission load of the first screen and session removal.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/snapshot_rows.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct SaveChatV2SnapshotInput {
  std::optional<std::string> snapshot_id;
  std::string active_session_id;
  std::int64_t next_id = 0;
  boost::json::value snapshot_json;
};
NUVRA_RECORD(SaveChatV2SnapshotInput, "SaveChatV2SnapshotInput",
             field("snapshotId", &T::snapshot_id), field("activeSessionId", &T::active_session_id),
             field("nextId", &T::next_id), field("snapshotJson", &T::snapshot_json))

inline constexpr std::size_t kAdmissionRunLimit = 32;
inline constexpr std::size_t kAdmissionThreadLimit = 1000;

Result<ChatV2SnapshotRecord> save_chat_v2_snapshot(storage::Connection& c,
                                                   const SaveChatV2SnapshotInput& input);
// Every stored session in full; sessions without a detail row stay index entries.
Result<std::optional<ChatV2SnapshotRecord>> load_chat_v2_snapshot(storage::Connection& c);
// The one session, projected onto the canonical store (with its run reconnect).
Result<std::optional<ChatV2SnapshotRecord>> load_chat_v2_session(storage::Connection& c,
                                                                 std::string_view session_id);
Result<bool> set_chat_v2_active_session(storage::Connection& c, std::string_view session_id);
Status clear_chat_v2_snapshots(storage::Connection& c);

// The first screen: active and reconnectable sessions in full, the rest as index entries, then
// sessions of live runs and of recent threads the snapshot does not list.
Result<std::optional<ChatV2SnapshotRecord>> load_chat_v2_snapshot_for_admission(
    storage::Connection& c);

// Deletes the sessions' details of the default snapshot and drops them from every stored
// index, in one BEGIN IMMEDIATE; the number of deleted detail rows.
Result<std::int64_t> remove_chat_v2_snapshot_sessions(storage::Connection& c,
                                                      const std::vector<std::string>& session_ids);
// Drops the states whose "/session/id" text, trimmed, is one of `ids`; the rest keep their order.
void remove_snapshot_sessions(boost::json::array& sessions,
                              const std::set<std::string, std::less<>>& ids);
// Drops the sessions from every stored snapshot index, inside the caller's transaction.
Status remove_sessions_from_chat_v2_snapshots(storage::Connection& c,
                                              const std::set<std::string, std::less<>>& ids);

}  // namespace nuvra::domain::chat_store
