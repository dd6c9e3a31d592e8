// Row helpers the chat store's files share: optional binds and reads, JSON columns, and the
// column lists with their readers for threads, messages and runs.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

Status bind_optional(storage::Statement& s, int index, const std::optional<std::string>& value);
std::optional<std::string> column_optional_text(const storage::Statement& s, int index);
// NULL reads as nothing; a text that is not JSON fails with the parser's text.
Result<std::optional<boost::json::value>> column_optional_json(const storage::Statement& s,
                                                               int index);
Result<boost::json::value> column_json(const storage::Statement& s, int index);

// Binds texts as ?1, ?2, ... (nothing binds NULL) and runs the statement.
Status run_with_texts(storage::Connection& c, std::string_view sql,
                      std::initializer_list<std::optional<std::string_view>> values);
// The first column of the first row, NULL or no row as nothing.
Result<std::optional<std::string>> query_text(storage::Connection& c, std::string_view sql,
                                              std::initializer_list<std::string_view> values);

// chat_threads columns in ChatThreadRecord order, and their reader.
extern const std::string_view kThreadColumns;
Result<ChatThreadRecord> read_thread_row(const storage::Statement& s);

// chat_messages columns in ChatMessageRecord order, and their reader.
extern const std::string_view kMessageColumns;
Result<ChatMessageRecord> read_message_row(const storage::Statement& s);

// chat_runs r joined with its execution run e (LEFT JOIN, all four link columns), state and
// times taken from the ledger as the readers see them.
extern const std::string_view kRunSelect;
Result<ChatRunRecord> read_run_row(const storage::Statement& s);

}  // namespace nuvra::domain::chat_store
