// The chat_history_search command body: the asking conversation's earlier words, found through
// the chat store's index after it was brought up to date, as masked snippets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct ChatHistorySearchInput {
  std::string session_id;
  std::string query;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> skip_recent;
  bool distinctive_only = false;
};
NUVRA_RECORD(ChatHistorySearchInput, "ChatHistorySearchInput", field("sessionId", &T::session_id),
             field("query", &T::query), field("since", &T::since), field("until", &T::until),
             field("limit", &T::limit), field("skipRecent", &T::skip_recent),
             field("distinctiveOnly", &T::distinctive_only).defaulted(), optional_tail())

struct ChatHistorySnippet {
  std::string at;
  std::string speaker;
  std::string conversation;
  bool same_conversation = false;
  std::string snippet;
};
NUVRA_RECORD(ChatHistorySnippet, "ChatHistorySnippet", field("at", &T::at),
             field("speaker", &T::speaker), field("conversation", &T::conversation),
             field("sameConversation", &T::same_conversation), field("snippet", &T::snippet))

struct ChatHistorySearchResult {
  std::vector<ChatHistorySnippet> snippets;
  bool index_complete = true;
};
NUVRA_RECORD(ChatHistorySearchResult, "ChatHistorySearchResult", field("snippets", &T::snippets),
             field("indexComplete", &T::index_complete))

// White space runs joined; longer than 300 characters, a window of 300 that starts 90 before
// the first occurrence of a token, with "…" where text was cut off.
std::string chat_history_snippet(std::string_view text, const std::vector<std::string>& tokens);

Result<ChatHistorySearchResult> search_chat_history(const ChatHistorySearchInput& input);

}  // namespace nuvra::commands::chat
