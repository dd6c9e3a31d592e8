// Openers for features outside the chat store that need one read or write of it: each opens
// app.db on a connection of its own, runs one store operation and returns its result (an
// opening failure as its own error); and the lookup of a chat's project by a key that may be a
// thread id or a session key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/context_records.h"
#include "domain/chat_store/file_checkpoints.h"
#include "domain/chat_store/records.h"
#include "domain/chat_store/restore_descriptor.h"
#include "domain/execution_ledger/ledger_model.h"
#include "storage/app_database.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// Runs `operation` with a fresh app.db connection.
template <class Operation>
auto with_app_database(Operation&& operation)
    -> decltype(operation(std::declval<storage::Connection&>())) {
  auto connection = storage::open_app_database();
  if (!connection) return std::unexpected(std::move(connection).error());
  return operation(*connection);
}

// The thread whose id is the trimmed key, else the newest thread of that session key that is
// not archived; its project, none without one.
Result<std::optional<std::string>> resolve_chat_project_id(std::string_view chat_key);

// A domain owner's lifecycle state projected onto its execution run, on the caller's connection
// (and transaction), under the projection owner id derived from the owner as given.
Result<execution_ledger::ExecutionRunRecord> project_execution_lifecycle(
    storage::Connection& c, std::string_view owner_kind, std::string_view owner_id,
    execution_ledger::ExecutionRunState state, std::string_view reason);

Result<std::optional<ChatRunRecord>> load_chat_run_for_restart(std::string_view run_id);
Result<std::optional<ChatThreadRecord>> load_chat_thread_snapshot(std::string_view thread_id);
// The once-per-process history repair first; its failure is returned before any run is read.
Result<std::vector<ChatRunRecord>> load_chat_runs_for_thread(std::string_view thread_id,
                                                             std::uint32_t limit);
Result<std::vector<ChatV2ContextFactRecord>> load_chat_v2_context_facts(
    std::string_view session_id, std::optional<std::string_view> turn_id, std::int64_t limit);
Result<std::vector<ChatV2LoopLedgerEntryRecord>> load_chat_v2_loop_ledger_entries(
    std::string_view session_id, std::optional<std::string_view> turn_id, std::int64_t limit);
Result<std::optional<ChatRunRestoreDescriptor>> load_chat_run_restore_descriptor(
    std::string_view thread_id, std::string_view turn_id);
Result<ChatV2ContextCompilationRecord> save_chat_v2_context_compilation_opener(
    const SaveChatV2ContextCompilationInput& input);

// The blocking entry points of a run's file checkpoint: its manifest (none when there is no
// readable one) and the capture of one file before it changes.
Result<std::optional<FileCheckpointManifest>> read_chat_file_checkpoint_entry(
    std::string_view session_id, std::string_view run_id);
Result<FileCheckpointManifest> capture_chat_file_checkpoint_entry(std::string_view session_id,
                                                                  std::string_view run_id,
                                                                  std::string_view path);

// The distinct billed credit attempts of the conversation's turn, first seen first.
Result<std::vector<std::string>> list_billed_credit_attempts(std::string_view conversation_id,
                                                             std::string_view turn_id);

// Whether the run's journal holds a cancel request ("run.cancel.requested" or
// "run.cancel_requested"); database failures pass as they are.
Result<bool> chat_run_cancel_requested(storage::Connection& c, std::string_view run_id);

}  // namespace nuvra::domain::chat_store
