// One assistant conversation as the phone shows it: a page of finished messages read backwards
// from a cursor, the live run folded from the stream ledger, and the conversation's change token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::nuvra_link {

using OpenDatabase = std::function<Result<storage::Connection>()>;

// The longest prefix of at most `max_bytes` that ends on a character boundary, and whether
// anything was cut.
std::pair<std::string, bool> cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// Epoch milliseconds of RFC 3339 text; 0 when it does not parse or lies before 1970.
std::int64_t rfc3339_to_epoch_ms(std::string_view text);
// The assistant of "personal-agent:<role>[:...]"; none for a short id or an empty role.
std::optional<std::string> personal_agent_id_from_thread(std::string_view thread_id);

// The ThreadSnapshot object: threadId, messages (oldest first), hasMoreBefore, run.
Result<boost::json::value> read_link_thread_snapshot(const OpenDatabase& open,
                                                     const std::string& thread_id,
                                                     const std::optional<std::string>& before,
                                                     std::optional<std::uint32_t> limit,
                                                     std::int64_t now_ms);
// The LiveRun object, or none when there is no run to show.
Result<std::optional<boost::json::value>> read_link_live_run(storage::Connection& c,
                                                             const std::string& thread_id,
                                                             std::int64_t now_ms);
Result<std::optional<boost::json::value>> read_link_thread_run(const OpenDatabase& open,
                                                               const std::string& thread_id,
                                                               std::int64_t now_ms);
// "<message count>:<greatest updated_at>", "0:" for an empty conversation.
Result<std::string> link_thread_version(const OpenDatabase& open, const std::string& thread_id);

}  // namespace nuvra::domain::nuvra_link
