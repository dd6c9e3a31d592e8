// The runtime payload's invoke commands: status, hydrate when needed, and forced repair.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::runtime_payload {

// Registers get_runtime_payload_status, hydrate_runtime_payload_if_needed and
// repair_runtime_payload. They need no managed state.
Status register_runtime_payload_commands(invoke::CommandTable& table);

// The family "runtime payload": the commands above, no managed state.
invoke::CommandFamily runtime_payload_command_family();

}  // namespace nuvra::runtime_payload
