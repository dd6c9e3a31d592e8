// Handlers of the AI configuration commands: model routing, and the family's registration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::config {

Result<std::string> set_primary_model(const std::string& model_id);
Result<std::string> save_model_routing(const std::optional<std::string>& primary_model,
                                       const std::vector<std::string>& fallback_models);
Result<std::string> add_available_model(const std::string& model_id);
Result<std::string> remove_available_model(const std::string& model_id);

// The configuration family's commands (none of them passes the read-only guard).
Status register_config_commands(invoke::CommandTable& table);

// The family "config": the commands above; they read no managed state.
invoke::CommandFamily config_command_family();

}  // namespace nuvra::commands::config
