/*
 * Gives callers without a connection single chat store operations, by handing a callback to
 * with_app_database and returning what it yields. The connection lives just for that call, so two
 * calls in a row do not share a transaction or a view of the data. Two functions work on the
 * caller's connection instead, the lifecycle projection and the cancel check, and so see and join
 * whatever transaction is open there. Listing a thread's runs is the one read with a required
 * order: the history repair has to succeed before it.
 */
#include "domain/chat_store/store_openers.h"

#include "domain/chat_store/credit_requests.h"
#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/history_repair.h"
#include "domain/chat_store/session_hydration.h"
#include "domain/chat_store/threads.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/execution_ledger/execution_runs.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

Result<std::optional<std::string>> resolve_chat_project_id(std::string_view chat_key) {
  return with_app_database([&](storage::Connection& c) -> Result<std::optional<std::string>> {
    // The trimmed view still points into chat_key. That holds because the callback runs to its end
    // before this function returns.
    const std::string_view key = trim(chat_key);
    // The thread id is tried first, so a key that is both one thread's id and another's session
    // key resolves to the thread with that id. A failed lookup ends here and does not fall through
    // to the session key.
    NUVRA_TRY_LET(auto thread, query_chat_thread_snapshot(c, key));
    if (!thread) NUVRA_TRY_ASSIGN(thread, find_chat_thread_by_session_key(c, key));
    // An unknown key is a success without a value, the same answer as for a known thread that has
    // no project. A caller that must tell the two apart has to look up the thread itself.
    if (!thread) return std::optional<std::string>();
    return thread->project_id;
  });
}

Result<execution_ledger::ExecutionRunRecord> project_execution_lifecycle(
    storage::Connection& c, std::string_view owner_kind, std::string_view owner_id,
    execution_ledger::ExecutionRunState state, std::string_view reason) {
  // No transaction is opened here, so commit and rollback stay with the caller. The reason travels
  // as the event type, not as a separate message.
  return execution_ledger::project_domain_lifecycle_to_execution(
      c,
      {.owner_kind = std::string(owner_kind),
       .owner_id = std::string(owner_id),
       .target_state = state,
       .event_type = std::string(reason),
       .worker_instance_id = execution_ledger::domain_projection_worker_id(owner_kind, owner_id)});
}

Result<std::optional<ChatRunRecord>> load_chat_run_for_restart(std::string_view run_id) {
  // Capturing by reference is fine in these openers because the callback is not kept: it has
  // finished before the arguments go out of scope.
  return with_app_database([&](storage::Connection& c) { return read_chat_run(c, run_id); });
}

Result<std::optional<ChatThreadRecord>> load_chat_thread_snapshot(std::string_view thread_id) {
  return with_app_database(
      [&](storage::Connection& c) { return query_chat_thread_snapshot(c, thread_id); });
}

Result<std::vector<ChatRunRecord>> load_chat_runs_for_thread(std::string_view thread_id,
                                                             std::uint32_t limit) {
  // The return type is written out so that the early error exit of the repair and the final list
  // share one type.
  return with_app_database([&](storage::Connection& c) -> Result<std::vector<ChatRunRecord>> {
    NUVRA_TRY(repair_chat_history_once(c));
    return list_chat_runs_for_thread(c, thread_id, limit);
  });
}

Result<std::vector<ChatV2ContextFactRecord>> load_chat_v2_context_facts(
    std::string_view session_id, std::optional<std::string_view> turn_id, std::int64_t limit) {
  // The limit and an absent turn_id are passed on untouched; what they mean is decided by the list
  // function.
  return with_app_database([&](storage::Connection& c) {
    return list_chat_v2_context_facts(c, session_id, turn_id, limit);
  });
}

Result<std::vector<ChatV2LoopLedgerEntryRecord>> load_chat_v2_loop_ledger_entries(
    std::string_view session_id, std::optional<std::string_view> turn_id, std::int64_t limit) {
  return with_app_database([&](storage::Connection& c) {
    return list_chat_v2_loop_ledger_entries(c, session_id, turn_id, limit);
  });
}

Result<std::optional<ChatRunRestoreDescriptor>> load_chat_run_restore_descriptor(
    std::string_view thread_id, std::string_view turn_id) {
  return with_app_database([&](storage::Connection& c) {
    return read_chat_run_restore_descriptor(c, thread_id, turn_id);
  });
}

Result<ChatV2ContextCompilationRecord> save_chat_v2_context_compilation_opener(
    const SaveChatV2ContextCompilationInput& input) {
  // One save on its own connection: it cannot be made atomic with other writes of the caller, who
  // for that has to call the save with a shared connection.
  return with_app_database(
      [&](storage::Connection& c) { return save_chat_v2_context_compilation(c, input); });
}

Result<std::optional<FileCheckpointManifest>> read_chat_file_checkpoint_entry(
    std::string_view session_id, std::string_view run_id) {
  return with_app_database([&](storage::Connection& c) {
    return read_run_file_checkpoint_manifest(c, session_id, run_id);
  });
}

Result<FileCheckpointManifest> capture_chat_file_checkpoint_entry(std::string_view session_id,
                                                                  std::string_view run_id,
                                                                  std::string_view path) {
  return with_app_database([&](storage::Connection& c) {
    return record_file_checkpoint_target(c, session_id, run_id, path);
  });
}

Result<std::vector<std::string>> list_billed_credit_attempts(std::string_view conversation_id,
                                                             std::string_view turn_id) {
  return with_app_database([&](storage::Connection& c) {
    return list_turn_credit_attempt_ids(c, conversation_id, turn_id);
  });
}

Result<bool> chat_run_cancel_requested(storage::Connection& c, std::string_view run_id) {
  // EXISTS yields one row with 0 or 1, so a run without events, or an unknown run id, answers
  // false and not an error. Both spellings of the event type are compared in full; a longer type
  // that merely begins with one of them does not count.
  NUVRA_TRY_LET(storage::Statement s,
                c.prepare("SELECT EXISTS(SELECT 1 FROM chat_run_events WHERE run_id=?1 AND "
                          "event_type IN ('run.cancel.requested','run.cancel_requested'))"));
  NUVRA_TRY(s.bind_text(1, run_id));
  NUVRA_TRY_LET(storage::StepResult step, s.step());
  return step == storage::StepResult::kRow && s.column_int64(0) != 0;
}

}  // namespace nuvra::domain::chat_store
