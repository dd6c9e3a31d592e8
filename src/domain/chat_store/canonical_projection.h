// The canonical chat store projected onto a session state the interface kept: current parts,
// status and times for the messages it shows, missing messages inserted at their place, and a
// session state built from a thread alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// The user and assistant messages of a thread in conversation order; metadata reduced to the
// parts file path, attachments left out.
Result<std::vector<ChatMessageRecord>> list_canonical_chat_messages(storage::Connection& c,
                                                                    std::string_view thread_id);

std::string canonical_message_display_status(std::string_view status, std::string_view role);
std::string normalize_chat_source_id(std::string_view source);

// The stored parts, completed from the session folder's parts file when the metadata names
// one; never fails.
boost::json::value message_parts_for_interface(storage::Connection& c,
                                               const ChatMessageRecord& message);
// {"id", "sessionId", "turnId", "role", "sourceId", "status", "parts", "createdAt",
// "updatedAt"}; "turnId" only with a run id unless `null_turn` asks for null in its place.
boost::json::object canonical_message_to_interface_message(storage::Connection& c,
                                                           const ChatMessageRecord& message,
                                                           std::string_view session_id,
                                                           std::string_view source_id,
                                                           bool null_turn);

// The thread of a session: by session key (not archived), else by thread id; errors as none.
std::optional<ChatThreadRecord> find_session_chat_thread(storage::Connection& c,
                                                         std::string_view session_id);

boost::json::value project_canonical_chat_session(storage::Connection& c,
                                                  const boost::json::value& state);
std::optional<boost::json::value> session_state_from_chat_thread(storage::Connection& c,
                                                                 const ChatThreadRecord& thread);
// The thread's session header with no messages, traces or context references.
boost::json::value empty_session_state_of_thread(const ChatThreadRecord& thread);

}  // namespace nuvra::domain::chat_store
