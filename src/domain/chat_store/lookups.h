// Small read-only answers the chat store gives other subsystems: whether the user named a text
// in a thread, when the user last wrote there, whether two head-less event ids name one model
// event, and the outcome of the newest finished run of each chat source.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

// True when a user message's parts or attachments hold `text` as a whole JSON string value.
// Opens app.db itself; every failure answers false.
bool thread_user_message_mentions(std::string_view thread_id, std::string_view text);

// The newest user message's time; none without one or when it does not parse;
// "personal_agent_session_unavailable" when the query fails.
Result<std::optional<Timestamp>> last_user_message_time(storage::Connection& c,
                                                        std::string_view thread_id);

// Identical ids, or for "model.attempt.finished" and "model.input.recorded" a first id that is
// the semantic compaction of the second ("semantic-compact:<normalised>:<segment>:<1..99>").
bool match_headless_event_id(std::string_view event_type, std::string_view first,
                             std::string_view second);

// Source of chat_runs to the state of its newest run that ended "complete" or "error"; empty
// when the database cannot be read.
std::map<std::string, std::string> read_local_run_evidence();

}  // namespace nuvra::domain::chat_store
