// The context memory commands of the web interface: put, delete, remember and undo, query,
// conflicts, readings, candidate review, retrieval projection and chat preparation. Each opens
// the current user's store and runs on the blocking pool.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::context_memory {

Status register_context_memory_commands(invoke::CommandTable& table);
// The family "context_memory"; no managed state.
invoke::CommandFamily context_memory_command_family();

}  // namespace nuvra::commands::context_memory
