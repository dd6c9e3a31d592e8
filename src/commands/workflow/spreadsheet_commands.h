// The spreadsheet runtime bridge command a chat tool call runs.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

Status register_spreadsheet_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
