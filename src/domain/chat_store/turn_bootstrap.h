// The row a desktop chat turn starts from when the desktop takes over a turn the phone queued:
// run, thread and user message read by column name, and the message parts the session folder
// keeps in a file instead of the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

struct DesktopChatTurnBootstrap {
  std::string run_id;
  std::string thread_id;
  std::optional<std::string> assistant_message_id;
  std::string source;
  std::string runtime_family;
  std::string runtime_backend;
  // An empty object when the column is NULL.
  boost::json::value transport_meta_json;
  std::string source_session_key;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::string user_message_id;
  // The inline parts, or those of the external parts file.
  boost::json::value parts;
  boost::json::value user_message_metadata;
  // "/nuvra/mobileIntentId" of the transport metadata; empty when absent or not a string.
  std::string mobile_intent_id;
  std::string claimed_at;
};

// Reads the columns run_id, thread_id, assistant_message_id, source, runtime_family,
// runtime_backend, transport_meta_json, source_session_key, role_id, project_id,
// user_message_id, parts_json and user_message_metadata_json by name; a JSON column that does
// not parse, or an external parts file that cannot be loaded, fails the row with its text.
Result<DesktopChatTurnBootstrap> read_desktop_chat_turn_bootstrap_row(const storage::Statement& row,
                                                                      storage::Connection& c,
                                                                      std::string_view claimed_at);

// The inline parts unless the metadata names an external parts file at
// "/nuvra/storageBoundary/parts/relativePath" inside the thread's session folder; that file
// must hold a JSON array. Each failure refuses the claim with its own text.
Result<boost::json::value> load_external_chat_message_parts(storage::Connection& c,
                                                            std::string_view thread_id,
                                                            const boost::json::value& inline_parts,
                                                            const boost::json::value& metadata);

}  // namespace nuvra::domain::chat_store
