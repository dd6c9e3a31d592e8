// The invoke commands of MCP servers: list, add, update, remove, enable; access and static
// tokens; test; the runtime tool catalog, tool calls and resource reads; the workflow
// capability projection.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::mcp {

Status register_mcp_commands(invoke::CommandTable& table);
invoke::CommandFamily mcp_command_family();

}  // namespace nuvra::commands::mcp
