// The phone link's invoke commands: status, pairing start and decisions, the paired phones
// and the desktop's name. They share the managed NuvraLinkState with the listener.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::nuvra_link {

Status register_nuvra_link_commands(invoke::CommandTable& table);
// The family "nuvra_link"; it needs the managed NuvraLinkState.
invoke::CommandFamily nuvra_link_command_family();

}  // namespace nuvra::commands::nuvra_link
