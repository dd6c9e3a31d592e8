// Which stored sessions come back in full: the active one and those whose run can still be
// resumed, the latter with the run's missing messages and an "activeRunReconnect" record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::string_view kReconnectSummary =
    "This run was interrupted while active and can resume from the durable Chat run ledger.";

bool is_reconnectable_chat_run(const ChatRunRecord& run);

// After the thread's execution owner preflight: newest first, states projected from the
// ledger; a limit of 0 counts as 1.
Result<std::vector<ChatRunRecord>> list_chat_runs_for_thread(storage::Connection& c,
                                                             std::string_view thread_id,
                                                             std::uint32_t limit);
// Of the thread's 100 newest runs the oldest reconnectable one.
Result<std::optional<ChatRunRecord>> find_reconnectable_chat_run(storage::Connection& c,
                                                                 std::string_view session_id);

// The projected state with the run's missing messages and the reconnect record; never fails.
boost::json::value attach_active_run_reconnect(storage::Connection& c,
                                               const boost::json::value& state,
                                               const ChatRunRecord& run);

// None for a state without a text "/session/id"; else the full projected state for the active
// session or one with a reconnectable run, the index entry for every other.
std::optional<boost::json::value> hydrate_or_stub_session_state(storage::Connection& c,
                                                                const boost::json::value& state,
                                                                std::string_view active_session_id,
                                                                std::string_view snapshot_id);

}  // namespace nuvra::domain::chat_store
