/*
 * Shrinks stored support traces in place with SQLite's JSON functions. The update is prepared
 * once; then the code alternates between collecting a batch of row ids and rewriting those rows in
 * one transaction. Writing storedForm is what moves the loop on: a rewritten row no longer matches
 * the select, so no cursor is kept.
 */
#include "domain/chat_store/support_traces.h"

#include <vector>

#include <fmt/format.h>

namespace nuvra::domain::chat_store {

using storage::Statement;
using storage::StepResult;

namespace {

constexpr std::string_view kTrace = "$.nuvra.supportTrace";

std::string update_sql() {
  std::string removed;
  for (std::string_view key : {"events", "resilience", "lifecycleDiagnostics", "loopPresence",
                               "heartbeatSummary", "runReadiness"}) {
    // Each key adds a piece such as ", '$.nuvra.supportTrace.events'". The leading comma is needed
    // because the list follows the first argument of json_remove.
    removed += fmt::format(", '{}.{}'", kTrace, key);
  }
  // json_set reads the events array of the row as it was: the whole right side sees the old
  // value.
  return fmt::format(
      "UPDATE chat_messages SET metadata_json = json_set(json_remove(metadata_json{}), "
      "'{}.events', json('[]'), "
      "'{}.eventCount', CASE WHEN json_type(metadata_json, '{}.events') = 'array' "
      "THEN json_array_length(metadata_json, '{}.events') ELSE 0 END, "
      "'{}.storedForm', 'summary') WHERE rowid = ?1",
      removed, kTrace, kTrace, kTrace, kTrace, kTrace);
}

Result<std::vector<std::int64_t>> eligible_rows(storage::Connection& c) {
  NUVRA_TRY_LET(Statement s, c.prepare(fmt::format(
                                 "SELECT rowid FROM chat_messages WHERE role = 'assistant' AND "
                                 "json_type(metadata_json, '{0}') = 'object' AND "
                                 "json_type(metadata_json, '{0}.storedForm') IS NULL LIMIT {1}",
                                 kTrace, kSupportTraceBatch)));
  std::vector<std::int64_t> rows;
  for (;;) {
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) break;
    // The ids are gathered before the first update, so the select is finished when the rows it
    // filters on change.
    rows.push_back(s.column_int64(0));
  }
  return rows;
}

Status compact_batch(storage::Connection& c, Statement& update,
                     const std::vector<std::int64_t>& rows) {
  NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::begin(c));
  for (std::int64_t row : rows) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    NUVRA_TRY(update.reset());
    NUVRA_TRY(update.bind_int64(1, row));
    NUVRA_TRY(update.step());
  }
  return tx.commit();
}

}  // namespace

Result<std::uint64_t> compact_support_traces(storage::Connection& c) {
  auto update = c.prepare(update_sql());
  if (!update) return fail("精简诊断记录失败: {}", update.error().text());
  std::uint64_t total = 0;
  for (;;) {
    auto rows = eligible_rows(c);
    if (!rows) return fail("读取待精简的诊断记录失败: {}", rows.error().text());
    if (rows->empty()) break;
    if (auto done = compact_batch(c, *update, *rows); !done) {
      return fail("精简诊断记录失败: {}", done.error().text());
    }
    total += rows->size();
    // A short batch was the last one. Exactly 200 rows cost one more select, which comes back
    // empty.
    if (rows->size() < kSupportTraceBatch) break;
  }
  return total;
}

}  // namespace nuvra::domain::chat_store
