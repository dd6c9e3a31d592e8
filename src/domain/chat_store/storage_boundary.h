// The one write path of chat messages: thread and ownership checks, attachment summaries,
// the size bounds with the full body moved to the session folder, and the run outcome.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::size_t kInlinePartsBytes = 131072;
inline constexpr std::size_t kMetadataBytes = 98304;
inline constexpr std::size_t kAttachmentSummaryBytes = 32768;
inline constexpr std::size_t kPreviewChars = 24000;
inline constexpr std::string_view kStorageNote =
    "[Nuvra stored the full message body in the session folder.]";

Result<ChatMessageRecord> store_chat_message(storage::Connection& c,
                                             const AppendChatMessageInput& input);

Result<std::optional<ChatMessageRecord>> query_chat_messages_snapshot(storage::Connection& c,
                                                                      std::string_view message_id);

boost::json::value build_parts_preview(const boost::json::value& parts,
                                       std::string_view relative_path);
void merge_storage_boundary_metadata(boost::json::value& metadata,
                                     const boost::json::object& entries);
// The attachment summary of one element: the listed keys it has, or nothing.
std::optional<boost::json::object> attachment_storage_projection(const boost::json::value& attachment);

}  // namespace nuvra::domain::chat_store
