// Commands of plugin provider bindings, the provider tool permission gate, tool receipts and
// the commit of a provider's staged skill output and the artifact template host.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::plugins {

Status register_provider_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::plugins
