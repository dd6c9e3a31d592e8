// The link v2 invoke commands: invites with their QR code, the paired phones with their
// presence, and forgetting a phone.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

Status register_link_v2_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::nuvra_link
