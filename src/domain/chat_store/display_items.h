// The compact display items that stand in for a message's artifact cards and its pending
// video-edit proposals when the storage boundary keeps only a preview of the body, the
// shareable reduction of an artifact's web sources, and the hydration that adds missing items
// back from the externalised body file when a snapshot reads the message.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"

namespace nuvra::domain::chat_store {

inline constexpr std::size_t kProposalDisplayItemBytes = 98304;
inline constexpr std::size_t kPresentationSourceItems = 8;

// True unless the key, lower-cased in ASCII, holds "api_key", "apikey", "token", "secret",
// "password", "signature" or "credential".
bool is_shareable_query_key(std::string_view key);

std::optional<boost::json::object> artifact_display_item(const boost::json::value& part);
std::optional<boost::json::object> tool_proposal_display_item(const boost::json::value& part);
// The first qualifying proposal item of a tool result's display items.
const boost::json::value* find_rvml_proposal_item(const boost::json::value& display_items);
// {"sources": [...]} with at most 8 web source items, or none when none survives.
std::optional<boost::json::object> presentation_source_summary(const boost::json::value& artifact);
// An http(s) source without user name or password, its secret-named query pairs dropped.
std::optional<boost::json::object> web_source_item(const boost::json::value& source);

// The stored parts, extended by the display items the preview lacks that the externalised
// body holds. Never fails: any missing or unreadable input gives the stored parts.
boost::json::value hydrate_externalized_parts(storage::Connection& c,
                                              const ChatMessageRecord& message);

}  // namespace nuvra::domain::chat_store
