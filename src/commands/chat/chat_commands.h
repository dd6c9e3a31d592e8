// The chat store's invoke commands: threads, runs, messages, stream events and the session
// ledger.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

// Registers upsert_chat_thread, start_chat_run, append_chat_message, finish_chat_run,
// chat_v2_append_stream_event, chat_v2_append_stream_events_batch,
// chat_v2_append_ledger_event and chat_v2_list_session_ledgers. No managed state.
Status register_chat_commands(invoke::CommandTable& table);

invoke::CommandFamily chat_command_family();

}  // namespace nuvra::commands::chat
