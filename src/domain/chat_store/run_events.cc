// Chat run event journal.
#include "domain/chat_store/run_events.h"

#include <algorithm>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "storage/row_table.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::column;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

// Keeps an append-only journal of events per chat run in chat_run_events. An append runs inside
// one immediate transaction: it checks the run's ownership and existence, filters each event
// against what the run already holds, numbers the survivors and commits them together. The
// returned list holds just the events that were stored, so skipped ones are absent from it. Reads
// go through the same column table as the inserts, which keeps the two in step.
const storage::RowTable<ChatRunEventRecord>& run_event_rows() {
  using R = ChatRunEventRecord;
  // Built on the first call and shared by later ones. The statements made from insert_sql and
  // select_list here take their columns from this list, so a new field has to be added to it.
  static const storage::RowTable<R> table(
      "chat_run_events",
      {column<&R::id>("id"), column<&R::run_id>("run_id"), column<&R::sequence>("sequence"),
       column<&R::event_type>("event_type"), column<&R::payload_json>("payload_json"),
       column<&R::occurred_at>("occurred_at")});
  return table;
}

Result<std::optional<ChatRunEventRecord>> read_chat_run_event_row(
    Statement& statement, std::initializer_list<std::string_view> parameters) {
  NUVRA_TRY(storage::bind_parameters(statement, parameters));
  NUVRA_TRY_LET(StepResult r, statement.step());
  if (r != StepResult::kRow) return std::optional<ChatRunEventRecord>();
  NUVRA_TRY_LET(ChatRunEventRecord record, run_event_rows().read_named(statement));
  return std::optional<ChatRunEventRecord>(std::move(record));
}

namespace {

// An empty second binds ?1 alone, for the queries with a single placeholder. EXISTS yields the
// text "1" or "0", and no row at all counts as false.
Result<bool> exists(storage::Connection& c, std::string_view sql, std::string_view run_id,
                    std::string_view second, std::string_view error) {
  auto found = second.empty() ? query_text(c, sql, {run_id}) : query_text(c, sql, {run_id, second});
  if (!found) return fail("{}{}", error, found.error());
  return *found && **found == "1";
}

}  // namespace

Result<std::vector<ChatRunEventRecord>> append_canonical_chat_events(
    storage::Connection& c, std::string_view run_id, const std::vector<boost::json::value>& events,
    const std::vector<std::string>& singleton_types) {
  std::vector<ChatRunEventRecord> stored;
  const std::string run(trim(run_id));
  // Nothing to store, or a blank run id, is a success with an empty list, and no transaction is
  // opened.
  if (events.empty() || run.empty()) return stored;
  // The write lock is taken before the first check, so no other connection can add an event
  // between the checks, the MAX(sequence) query and the insert.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("启动 chat_run_events 事务失败: {}", tx.error());
  NUVRA_TRY(ensure_no_active_native_owner(c, run));
  NUVRA_TRY_LET(bool known, exists(c, "SELECT EXISTS(SELECT 1 FROM chat_runs WHERE run_id = ?1)",
                                   run, "", "查询 chat_runs 是否存在失败: "));
  if (!known) return fail("chat_runs 不存在: {}", run);
  NUVRA_TRY_LET(bool terminal,
                exists(c,
                       "SELECT EXISTS(SELECT 1 FROM chat_run_events WHERE run_id = ?1 AND "
                       "event_type = 'turn.completed')",
                       run, "", "查询 canonical terminal 事件失败: "));
  // A malformed event returns from inside the loop, ahead of the commit, so rows already inserted
  // for this batch are not kept.
  for (const boost::json::value& event : events) {
    const auto* type = event.is_object() ? event.as_object().if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string()) return fail("canonical chat event 缺少 type");
    const std::string word(type->as_string());
    if (std::find(singleton_types.begin(), singleton_types.end(), word) != singleton_types.end()) {
      NUVRA_TRY_LET(bool seen, exists(c,
                                      "SELECT EXISTS(SELECT 1 FROM chat_run_events WHERE run_id "
                                      "= ?1 AND event_type = ?2)",
                                      run, word, "查询 canonical singleton 事件失败: "));
      if (seen) continue;
    }
    // The flag is read once before the loop and then kept in memory, so a second completion in the
    // same batch is dropped like one from an earlier call.
    if (word == "turn.completed") {
      if (terminal) continue;
      terminal = true;
    }
    // Numbers start at 1 and follow the highest stored one. Skipped events use none: started,
    // completed, completed are stored as 1 and 2, and the next event gets 3.
    auto next = query_text(
        c, "SELECT COALESCE(MAX(sequence), 0) + 1 FROM chat_run_events WHERE run_id = ?1", {run});
    if (!next) return fail("计算 chat_run_events 序号失败: {}", next.error());
    ChatRunEventRecord record{"chat-run-event-" + new_uuid_v4(), run,
                              std::stoll(next->value_or("1")),   word,
                              compact_json_for_storage(event),   now_rfc3339()};
    auto insert = [&]() -> Status {
      NUVRA_TRY_LET(Statement s, c.prepare(run_event_rows().insert_sql()));
      NUVRA_TRY(run_event_rows().bind(s, record));
      return s.run();
    };
    if (Status s = insert(); !s) return fail("写入 chat_run_events 失败: {}", s.error());
    stored.push_back(std::move(record));
  }
  if (Status s = tx->commit(); !s) return fail("提交 chat_run_events 事务失败: {}", s.error());
  return stored;
}

Result<std::vector<ChatRunEventRecord>> list_recent_chat_run_events(storage::Connection& c,
                                                                    std::string_view run_id,
                                                                    std::uint32_t limit) {
  // The inner query picks the newest rows and the outer one turns them round: with sequences 1 to
  // 3 and a limit of 2 it picks 3, 2 and returns 2, 3.
  auto prepared = c.prepare(fmt::format(
      "SELECT {0} FROM (SELECT {0} FROM chat_run_events WHERE run_id = ?1 ORDER BY sequence DESC "
      "LIMIT ?2) AS recent_events ORDER BY sequence ASC",
      run_event_rows().select_list()));
  if (!prepared) return fail("准备 recent chat_run_events 查询失败: {}", prepared.error());
  NUVRA_TRY(prepared->bind_text(1, trim(run_id)));
  NUVRA_TRY(prepared->bind_int64(2, std::max<std::uint32_t>(limit, 1)));
  return storage::collect_rows(
      *prepared, [](const Statement& s) { return run_event_rows().read(s); },
      "查询 recent chat_run_events 失败: ", "读取 recent chat_run_events 失败: ");
}

}  // namespace nuvra::domain::chat_store
