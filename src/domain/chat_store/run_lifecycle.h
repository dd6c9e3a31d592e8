// Chat runs from admission to their end, always tied to one execution run of the ledger:
// admission inside the caller's BEGIN IMMEDIATE, the one terminal transaction, the run reader,
// the lifecycle words of every domain owner and the hand-off helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::string_view kChatRunOwnerKind = "chat_run";

// The ledger keeps the owners' lifecycle words; the chat store reads them as its own.
using execution_ledger::classify_execution_owner;

Result<execution_ledger::ExecutionScope> read_chat_execution_scope(storage::Connection& c,
                                                                   std::string_view thread_id);

Result<std::optional<ChatRunRecord>> query_chat_runs_for_recovery(storage::Connection& c,
                                                                  std::string_view run_id);

// Terminal runs only: the assistant message's status and its nuvra.run record follow the run.
Status sync_chat_message_run_state(storage::Connection& c, const ChatRunRecord& run);

// "headless_canonical_rejected" for a run an active native owner holds ("headless_storage_failed"
// when the read fails); a missing run passes.
Status ensure_no_active_native_owner(storage::Connection& c, std::string_view run_id);

// The run's transport metadata with the normalized intent and its routing preflight set under
// "nuvra" (the given metadata unchanged without an intent). Other name:
// merge_normalized_intent_into_transport_meta.
Result<std::optional<boost::json::value>> build_chat_run_transport_meta(
    const std::optional<boost::json::value>& transport_meta,
    const std::optional<boost::json::value>& normalized_intent);

// Binds the assistant message holding a delivered result to its run; the first binding wins.
// Both ids are trimmed. Errors "绑定 chat_runs assistant_message_id 失败: <cause>",
// "chat_runs 不存在: <run id>" and "绑定 chat_runs assistant_message_id 后未找到记录".
Result<ChatRunRecord> bind_chat_run_assistant_message(storage::Connection& c,
                                                      std::string_view run_id,
                                                      std::string_view assistant_message_id);

// Inside the caller's open transaction.
Result<ChatRunRecord> record_chat_run_admission(storage::Connection& c,
                                                const StartChatRunInput& input);
// BEGIN IMMEDIATE, the admission, COMMIT.
Result<ChatRunRecord> insert_chat_run_transaction(storage::Connection& c,
                                                  const StartChatRunInput& input);

// Its own BEGIN IMMEDIATE; a repeat of an ended run returns the stored record.
Result<ChatRunRecord> commit_chat_run_terminal(storage::Connection& c,
                                               const FinishChatRunInput& input);
// Inside the caller's transaction.
Result<ChatRunRecord> apply_chat_run_terminal_state(storage::Connection& c,
                                                    const FinishChatRunInput& input,
                                                    std::string_view projection_owner_id);

// Releases what an ended owner held; never fails (a failure is logged).
void cleanup_execution_resources(std::string_view owner_id, std::string_view owner_kind,
                                 std::string_view word);
// The end of an ended run's browser work (its task leases and the extension invocations it left
// open), which lives above this store; the program wiring installs it. None: nothing to end.
using RunBrowserWorkEnd = Status (*)(std::string_view run_id);
void install_run_browser_work_end(RunBrowserWorkEnd end);

// Hand-off of runs moved outside the normal lifecycle.
Status claim_chat_run_execution(storage::Connection& c, std::string_view run_id);
Status project_chat_run_state(storage::Connection& c, std::string_view run_id,
                              std::string_view chat_state, std::string_view event_type);

}  // namespace nuvra::domain::chat_store
