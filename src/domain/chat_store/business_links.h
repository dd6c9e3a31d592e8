// Chat business links: a chat message tied to the business object that produced it (a
// scheduled run whose result went into the chat), found again by that object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct SaveChatV2BusinessLinkInput {
  std::optional<std::string> id;
  std::string session_id;
  std::string message_id;
  std::string source_kind;
  std::string source_id;
  std::optional<std::string> source_run_id;
  std::string title;
  std::string summary;
  std::string status;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(SaveChatV2BusinessLinkInput, "SaveChatV2BusinessLinkInput", field("id", &T::id),
             field("sessionId", &T::session_id), field("messageId", &T::message_id),
             field("sourceKind", &T::source_kind), field("sourceId", &T::source_id),
             field("sourceRunId", &T::source_run_id), field("title", &T::title),
             field("summary", &T::summary), field("status", &T::status),
             field("metadataJson", &T::metadata_json))

struct ChatV2BusinessLink {
  std::string id;
  std::int64_t schema_version = 1;
  std::string session_id;
  std::string message_id;
  std::string source_kind;
  std::string source_id;
  std::optional<std::string> source_run_id;
  std::string title;
  std::string summary;
  std::string status;
  boost::json::value metadata_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(ChatV2BusinessLink, "ChatV2BusinessLink", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("sessionId", &T::session_id),
             field("messageId", &T::message_id), field("sourceKind", &T::source_kind),
             field("sourceId", &T::source_id), field("sourceRunId", &T::source_run_id),
             field("title", &T::title), field("summary", &T::summary), field("status", &T::status),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

// Without an id the link is "chatv2biz:<kind>:<source id>:<run id or none>", so one source maps
// to one link and a second save updates it (created_at kept).
Result<ChatV2BusinessLink> save_chat_business_link(storage::Connection& c,
                                                   const SaveChatV2BusinessLinkInput& input);

// One row read by column name, as the chat row readers do (chat_rows.h).
Result<ChatV2BusinessLink> read_chat_v2_business_link_row(const storage::Statement& statement);

// Newest first (updated_at), of one source kind when it is not blank; the limit clamped to
// 1..200.
Result<std::vector<ChatV2BusinessLink>> list_chat_business_links(
    storage::Connection& c, std::optional<std::string_view> source_kind, std::uint32_t limit);

Status register_chat_business_link_migrations();

}  // namespace nuvra::domain::chat_store
