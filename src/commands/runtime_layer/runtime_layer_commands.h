// The command that runs a chat run's plan stage by stage.
#pragma once

#include "domain/runtime_layer/dispatch.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::runtime_layer {

// The executors the desktop has today: the chat store's run and its guarded metadata write,
// the installed skills of the skill store, and the presentation stage (its PPTX export waits
// for the office writer); live artifacts, MCP and connection actions answer as not available
// until they are built.
domain::runtime_layer::RuntimeLayerExecutors default_runtime_layer_executors();

// Registers runtime_layer_dispatch_chat_run. No managed state.
Status register_runtime_layer_commands(invoke::CommandTable& table,
                                       domain::runtime_layer::RuntimeLayerExecutors executors);
Status register_runtime_layer_commands(invoke::CommandTable& table);

invoke::CommandFamily runtime_layer_command_family();

}  // namespace nuvra::commands::runtime_layer
