// Small text and JSON operations the knowledge base and the plugin import apply to each element
// of a list: search results, search hits and message items as Markdown sections, the vectors of an
// embedding response, instruction-like citation text, MCP server mentions, and the copy of a
// knowledge watcher's state for a listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/poison_mutex.h"

namespace nuvra::runtime::nuvra_runtime {

// "## <title>\n<snippet>" and "\n<link>" when there is one; nothing without a snippet.
std::optional<std::string> search_result_section(const boost::json::value& item,
                                                 std::size_t position);
// The same keys with the link first, as a connection-action knowledge source stores its search
// hits: "## <title>\n<url>\n<text>", or "## <title>\n<text>" without one; nothing without a text.
std::optional<std::string> format_search_hit_section(const boost::json::value& hit,
                                                     std::size_t position);
// "## <title>\n<body>"; nothing without a body.
std::optional<std::string> message_item_section(const boost::json::value& item,
                                                std::size_t position);
struct EmbeddingVector {
  std::optional<std::uint64_t> index;
  std::vector<float> vector;
};
std::optional<EmbeddingVector> embedding_item_vector(const boost::json::value& item);
// The phrases the knowledge base screens citations for.
std::span<const std::string_view> knowledge_instruction_phrases();
bool has_instruction_like_text(std::span<const std::string_view> phrases,
                               std::string_view citation);
// `text` is already lower-cased: "mcp__<name>", "<name> mcp", "<name>-mcp" or "<name>_mcp".
bool mentions_mcp_server(std::string_view text, std::string_view server_name);

// An entry of the knowledge watcher registry: the watcher's state behind its own lock.
template <class State>
struct KnowledgeWatcherEntry {
  PoisonMutex mutex;
  State state;  // guarded by mutex
};
// A copy taken under the watcher's lock; nothing when a failed holder left the lock unusable,
// so one broken watcher drops out of a listing instead of failing it.
template <class State>
std::optional<State> watcher_state_snapshot(KnowledgeWatcherEntry<State>& entry) {
  auto guard = entry.mutex.lock();
  if (!guard) return std::nullopt;
  return entry.state;
}

}  // namespace nuvra::runtime::nuvra_runtime
