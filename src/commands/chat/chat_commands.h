// The chat store's invoke commands: threads, runs, messages, stream events and the session
// ledger.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

// Registers upsert_chat_thread, start_chat_run, append_chat_message, finish_chat_run,
// chat_v2_append_stream_event, chat_v2_append_stream_events_batch,
// chat_v2_append_ledger_event, chat_v2_list_session_ledgers, the run reports
// (update_chat_run_metrics, update_chat_run_query_engine_checkpoint,
// reclaim_chat_run_after_process_exit, append_chat_tool_effect_receipt,
// confirm_chat_tool_effect), the lean run ends (claim_lean_chat_run_for_page,
// end_lean_chat_runs_orphaned_by_page_reload, stop_lean_chat_run_without_page_loop) and the
// context records (chat_v2_list_loop_ledger_entries, chat_v2_list_context_facts,
// chat_v2_upsert_context_fact, chat_v2_upsert_context_facts_batch,
// chat_v2_save_context_compilation), chat_history_search, the session reads
// (list_chat_messages, list_chat_run_events) and the turn restore commands
// (chat_file_checkpoint_capture, get_chat_run_restore_descriptor). No managed state.
Status register_chat_commands(invoke::CommandTable& table);

invoke::CommandFamily chat_command_family();

}  // namespace nuvra::commands::chat
