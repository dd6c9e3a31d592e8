// The family "computer_use": the session commands (start, resume, pause, abort), text input and
// hotkeys, the practice window and the main window's bounds.
#pragma once

#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/computer_use_session.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::computer_use {

// {"sessionId"?, "caller", "mode", "boundary"}; unknown keys skipped.
Result<domain::workflow_capabilities::ComputerUseSessionStartInput> read_session_start_input(
    const boost::json::value& value);

Status register_computer_use_commands(invoke::CommandTable& table);
invoke::CommandFamily computer_use_command_family();

}  // namespace nuvra::commands::computer_use
