// Row helpers the chat store's files share: the column tables of threads, messages, runs,
// stream events and session ledgers, and two small statement helpers.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_store/records.h"
#include "storage/row_table.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// Binds texts as ?1, ?2, ... (nothing binds NULL) and runs the statement.
Status run_with_texts(storage::Connection& c, std::string_view sql,
                      std::initializer_list<std::optional<std::string_view>> values);
// The first column of the first row, NULL or no row as nothing.
Result<std::optional<std::string>> query_text(storage::Connection& c, std::string_view sql,
                                              std::initializer_list<std::string_view> values);

// The first column of every row as text; each failure carries its own label (prepare, query
// or row) before the cause.
struct ColumnReadLabels {
  std::string_view prepare;
  std::string_view query;
  std::string_view row;
};
Result<std::vector<std::string>> query_text_column(storage::Connection& c, std::string_view sql,
                                                   std::initializer_list<std::string_view> values,
                                                   const ColumnReadLabels& labels);

const storage::RowTable<ChatThreadRecord>& thread_rows();
const storage::RowTable<ChatMessageRecord>& message_rows();
const storage::RowTable<ChatV2StreamEventRecord>& stream_event_rows();
const storage::RowTable<ChatV2SessionLedgerRecord>& session_ledger_rows();

// One row of a query that selects at least the table's columns, read by column name: any
// column order and joined columns read the same record; a column the query lacks fails the row
// with "Invalid column name: <name>", and a JSON column that does not parse fails it too.
Result<ChatThreadRecord> read_chat_thread_row(const storage::Statement& statement);
Result<ChatMessageRecord> read_chat_message_row(const storage::Statement& statement);
Result<ChatRunRecord> read_chat_run_row(const storage::Statement& statement);
Result<ChatV2StreamEventRecord> read_chat_v2_stream_event_row(const storage::Statement& statement);
Result<ChatV2SessionLedgerRecord> read_chat_v2_session_ledger_row(
    const storage::Statement& statement);

// chat_runs r joined with its execution run e (LEFT JOIN on all four link columns), state,
// times and errors taken from the ledger as the readers see them; read with run_rows().
extern const std::string_view kRunSelect;
const storage::RowTable<ChatRunRecord>& run_rows();

}  // namespace nuvra::domain::chat_store
