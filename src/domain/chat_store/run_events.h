// The per-run journal of chat runs: canonical agent events appended in one transaction with
// one "turn.completed" per run, and the run's most recent events.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/row_table.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct ChatRunEventRecord {
  std::string id;
  std::string run_id;
  std::int64_t sequence = 0;
  std::string event_type;
  boost::json::value payload_json;
  std::string occurred_at;
};
NUVRA_RECORD(ChatRunEventRecord, "ChatRunEventRecord", field("id", &T::id),
             field("runId", &T::run_id), field("sequence", &T::sequence),
             field("eventType", &T::event_type), field("payloadJson", &T::payload_json),
             field("occurredAt", &T::occurred_at))

const storage::RowTable<ChatRunEventRecord>& run_event_rows();

// The first row of a prepared statement that selects the six columns by name, with the texts
// bound as ?1, ?2, ...: nothing without a row; a parameter count the statement does not take,
// a missing or mistyped column or a payload that is not JSON fail (the first failing column
// decides).
Result<std::optional<ChatRunEventRecord>> read_chat_run_event_row(
    storage::Statement& statement, std::initializer_list<std::string_view> parameters);

// Events are the canonical events' JSON forms (objects with a text "type"). Stored whole or
// not at all; a "turn.completed" after the run's first is skipped, as is a singleton type the
// run already has.
Result<std::vector<ChatRunEventRecord>> append_canonical_chat_events(
    storage::Connection& c, std::string_view run_id, const std::vector<boost::json::value>& events,
    const std::vector<std::string>& singleton_types);

// The newest `limit` events (0 counts as 1), oldest first.
Result<std::vector<ChatRunEventRecord>> list_recent_chat_run_events(storage::Connection& c,
                                                                    std::string_view run_id,
                                                                    std::uint32_t limit);

}  // namespace nuvra::domain::chat_store
