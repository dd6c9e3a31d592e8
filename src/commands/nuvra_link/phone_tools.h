// Phone tools: the desktop's assistants call a paired phone's calendar and reminders through
// the phone's live link v2 session; changes to the phone's data are audited.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

Status register_phone_tool_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::nuvra_link
