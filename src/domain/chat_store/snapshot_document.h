// The interface's chat snapshot document as the store sees it: the session index with its
// last-message stubs, the members the store stamps on save and load, and the gzip codec of
// one session's full state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::chat_store {

// The text at a JSON pointer, or nothing when the pointer finds no string.
const boost::json::string* json_text_at(const boost::json::value& v, std::string_view pointer);
// "/session/id" of a session state.
const boost::json::string* session_state_id(const boost::json::value& state);

// The compact form of one session state: header, a stub of the last message, empty traces and
// context references, "historyDetail" false. Nothing without a "session" object.
std::optional<boost::json::value> chat_v2_session_index_entry(const boost::json::value& state);
// {"activeSessionId", "nextId", "schemaVersion": 1, "sessions": index entries}; never fails.
boost::json::value build_chat_v2_snapshot_index(const boost::json::value& document,
                                                std::string_view active_session_id,
                                                std::int64_t next_id);
// "schemaVersion" 1, "activeSessionId" and "nextId" set over what the document holds.
void stamp_snapshot_document(boost::json::object& document, std::string_view active_session_id,
                             std::int64_t next_id);
// Stored text that is not JSON reads as {}; JSON that is not an object as an empty session list.
boost::json::value normalize_loaded_snapshot_document(std::string_view stored,
                                                      std::string_view active_session_id,
                                                      std::int64_t next_id);

// A gzip stream at level 6 with the default header.
Result<std::vector<std::byte>> gzip_session_detail(std::string_view bytes);
Result<std::string> gunzip_session_detail(const std::vector<std::byte>& bytes);

}  // namespace nuvra::domain::chat_store
