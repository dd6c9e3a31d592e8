// Commands of plugin provider bindings and the provider tool permission gate.
#pragma once

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::plugins {

Status register_provider_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::plugins
