// Loop ledger and context fact listings.
#include "domain/chat_store/loop_context_listings.h"

#include <algorithm>

#include "storage/row_table.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

using storage::column;
using storage::Connection;
using storage::RowTable;
using storage::Statement;

namespace {

// Lists a session's loop ledger entries and context facts through one shared query. Each table has
// a RowTable pairing its columns with record members, and list uses it both to write the SELECT
// list and to read each row, so the two stay in step. The public functions clean the ids, choose
// the filter and the order, and hand them to list. In each filter ?1 is the session and ?2 the
// turn or null, while list itself adds ?3 for the limit.
const RowTable<ChatV2LoopLedgerEntryRecord>& loop_rows() {
  using R = ChatV2LoopLedgerEntryRecord;
  // Built on the first call, which the language makes thread safe, and kept until the program
  // ends, so the returned reference stays valid.
  static const RowTable<R> table("chat_v2_loop_ledger_entries",
                                 {column<&R::schema_version>("schema_version"),
                                  column<&R::id>("id"),
                                  column<&R::session_id>("session_id"),
                                  column<&R::turn_id>("turn_id"),
                                  column<&R::run_id>("run_id"),
                                  column<&R::source_id>("source_id"),
                                  column<&R::runtime_backend>("runtime_backend"),
                                  column<&R::ledger_sequence>("ledger_sequence"),
                                  column<&R::iteration_index>("iteration_index"),
                                  column<&R::phase>("phase"),
                                  column<&R::model_item_count>("model_item_count"),
                                  column<&R::tool_use_count>("tool_use_count"),
                                  column<&R::observation_count>("observation_count"),
                                  column<&R::budget_reason_code>("budget_reason_code"),
                                  column<&R::termination_status>("termination_status"),
                                  column<&R::termination_reason_code>("termination_reason_code"),
                                  column<&R::summary>("summary"),
                                  column<&R::evidence_refs_json>("evidence_refs_json"),
                                  column<&R::entry_json>("entry_json"),
                                  column<&R::occurred_at>("occurred_at"),
                                  column<&R::created_at>("created_at"),
                                  column<&R::updated_at>("updated_at")});
  return table;
}

const RowTable<ChatV2ContextFactRecord>& fact_rows() {
  using R = ChatV2ContextFactRecord;
  // The compiler checks the member pointers but not the column names, so a changed column must be
  // changed here by hand.
  static const RowTable<R> table("chat_v2_context_facts",
                                 {column<&R::schema_version>("schema_version"),
                                  column<&R::id>("id"),
                                  column<&R::session_id>("session_id"),
                                  column<&R::turn_id>("turn_id"),
                                  column<&R::kind>("kind"),
                                  column<&R::title>("title"),
                                  column<&R::summary>("summary"),
                                  column<&R::preview>("preview"),
                                  column<&R::source_refs_json>("source_refs_json"),
                                  column<&R::evidence_refs_json>("evidence_refs_json"),
                                  column<&R::authority>("authority"),
                                  column<&R::freshness>("freshness"),
                                  column<&R::token_estimate>("token_estimate"),
                                  column<&R::visibility>("visibility"),
                                  column<&R::retention>("retention"),
                                  column<&R::compaction_status>("compaction_status"),
                                  column<&R::used_as_evidence>("used_as_evidence"),
                                  column<&R::metadata_json>("metadata_json"),
                                  column<&R::redaction_json>("redaction_json"),
                                  column<&R::created_at>("created_at"),
                                  column<&R::updated_at>("updated_at")});
  return table;
}

// The filter and order are pasted into the SQL as they are, so they must be fixed text such as the
// literals the callers below pass. The ids and the limit are bound as parameters.
template <class Row>
Result<std::vector<Row>> list(Connection& c, const RowTable<Row>& rows, std::string_view where,
                              std::string_view order, std::string_view session_id,
                              std::optional<std::string_view> turn_id, std::uint32_t limit) {
  const std::string table(rows.table());
  auto prepared = c.prepare(fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT ?3",
                                        rows.select_list(), table, where, order));
  // The prefixes tell the stages apart: this one is for preparing, and those below are for reading
  // and for parsing a row. Each names the table.
  if (!prepared) return fail("准备读取 {} 失败: {}", table, prepared.error());
  Status bound = prepared->bind_text(1, session_id);
  // Each bind runs only if the one before it succeeded, so bound keeps the first error.
  if (bound) bound = storage::bind_optional_text(*prepared, 2, turn_id);
  // The limit is held between 1 and the maximum: 0 becomes 1 and 900 becomes 500. A caller asking
  // for more gets a shorter list, not an error.
  if (bound)
    bound = prepared->bind_int64(3, std::clamp<std::uint32_t>(limit, 1, kLoopAndFactListMax));
  if (!bound) return fail("读取 {} 失败: {}", table, bound.error());
  return storage::collect_rows(
      *prepared, [&](Statement& s) { return rows.read(s); }, fmt::format("读取 {} 失败: ", table),
      fmt::format("解析 {} 失败: ", table));
}

}  // namespace

Result<std::vector<ChatV2LoopLedgerEntryRecord>> list_chat_v2_loop_ledger_entries(
    Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::uint32_t limit) {
  const std::string session(trim(session_id));
  if (session.empty()) return fail("chat_v2 loop ledger sessionId cannot be empty");
  // A blank turn id counts as none and leads to the listing of the whole session. The owned copy
  // must outlive the call to list, which gets only a view of it.
  const std::optional<std::string> turn = trimmed_non_blank_owned(turn_id);
  if (turn) {
    // Ascending order means that a limit smaller than the turn keeps its earliest iterations.
    return list(c, loop_rows(), "session_id = ?1 AND turn_id = ?2", "iteration_index ASC", session,
                std::optional<std::string_view>(*turn), limit);
  }
  // No turn is passed, so the ?2 test holds for every row and merely gives the second parameter a
  // place in the query. Here the limit keeps the most recently updated entries, and those with
  // equal times are ordered by turn and then iteration.
  return list(c, loop_rows(), "session_id = ?1 AND ?2 IS NULL",
              "updated_at DESC, turn_id ASC, iteration_index ASC", session, std::nullopt, limit);
}

Result<std::vector<ChatV2ContextFactRecord>> list_chat_v2_context_facts(
    Connection& c, std::string_view session_id, std::optional<std::string_view> turn_id,
    std::uint32_t limit) {
  // Unlike the ledger listing, one filter serves both cases: a null ?2 lets every turn through.
  // The session id is neither trimmed nor refused when empty, only compared.
  const std::optional<std::string> turn = trimmed_non_blank_owned(turn_id);
  return list(c, fact_rows(), "session_id = ?1 AND (?2 IS NULL OR turn_id = ?2)", "updated_at DESC",
              session_id, turn ? std::optional<std::string_view>(*turn) : std::nullopt, limit);
}

}  // namespace nuvra::domain::chat_store
