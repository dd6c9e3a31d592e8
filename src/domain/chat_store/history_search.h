// The full-text index of chat messages and the search of earlier conversations within the
// asking conversation's scope: the mixed CJK tokenizer, the time-boxed incremental indexer and
// the ranked search.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// Words lowercased; runs of CJK characters as overlapping bigrams (a lone one as itself).
std::vector<std::string> tokenize_mixed_cjk_text(std::string_view text);
// Sorted, distinct, without one-character tokens that hold no CJK character.
std::vector<std::string> query_search_tokens(std::string_view query);
bool is_significant_search_token(std::string_view token);

// The "text" parts of a message's parts JSON joined by "\n"; empty for anything else.
std::string message_parts_plain_text(std::string_view parts_json);

Status create_chat_message_search_index(storage::Connection& c);
// True when nothing is left to index; false when the budget ran out first (checked between
// batches of 200).
Result<bool> index_pending_chat_messages(storage::Connection& c, std::chrono::milliseconds budget);

struct ChatHistorySearchRequest {
  std::string thread_id;
  std::string query;
  std::optional<std::string> created_from;
  std::optional<std::string> created_to;
  std::uint32_t limit = 5;
  std::uint32_t exclude_recent = 0;
  bool rare_terms_only = false;
};

struct ChatHistoryHit {
  std::string message_id;
  std::string thread_id;
  std::string title;
  std::string role;
  std::string created_at;
  std::string text;
};

Result<std::vector<ChatHistoryHit>> search_chat_history(storage::Connection& c,
                                                        const ChatHistorySearchRequest& request);

// Whether the text only repeats an assistant message written at or before `created_at`; any
// failure counts as no.
bool is_assistant_echo(storage::Connection& c, std::string_view text, std::string_view created_at);

struct QuoteMatch {
  std::string quote;
  std::string message_id;
  std::string day;
};
// At most one match per quote, in the order of the quotes: the oldest user message of a
// conversation that is not deleted holding the quote, unless it only echoes the assistant.
Result<std::vector<QuoteMatch>> verify_user_quotes(storage::Connection& c,
                                                   const std::vector<std::string>& quotes);
// Opens app.db and catches the index up (1.5 s budget) before checking.
Result<std::vector<QuoteMatch>> verify_user_quotes_with_index(
    const std::vector<std::string>& quotes);

}  // namespace nuvra::domain::chat_store
