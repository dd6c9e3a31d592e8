// Small read-only answers the chat store gives other subsystems: whether the user named a text
// in a thread, when the user last wrote there, whether two head-less event ids name one model
// event, the outcome of the newest finished run of each chat source, a thread's role and
// project, and whether a history waits for a reply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_store/records.h"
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

struct ChatThreadRoleAndProject {
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
};
// The role and project a thread is bound to; the database's error as it is, "Query returned
// no rows" for an unknown thread, which the caller judges.
Result<ChatThreadRoleAndProject> read_chat_thread_role_and_project(storage::Connection& c,
                                                                   std::string_view thread_id);

// The whole-record JSON forms (session exports and the like): members in declaration order,
// an absent value as null.
boost::json::value chat_thread_record_to_json(const ChatThreadRecord& record);
boost::json::value chat_message_record_to_json(const ChatMessageRecord& record);

// True when the last message is the user's, or an assistant's that is not "complete".
bool history_awaits_reply(const std::vector<ChatMessageRecord>& history);

}  // namespace nuvra::domain::chat_store
