// The invoke commands around restoring a chat turn: file checkpoints captured before a run
// changes files, and what became of the run behind a turn.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

// chat_file_checkpoint_capture ("sessionId", "runId", "path"; answers null) and
// get_chat_run_restore_descriptor ("threadId", "turnId"; the descriptor or null), both on the
// blocking pool under their own names.
Status register_chat_turn_restore_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
