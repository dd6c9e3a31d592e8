// Handlers of the AI configuration commands: model routing, and the family's registration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::invoke {
class CommandTable;
}

namespace nuvra::commands::config {

Result<std::string> set_primary_model(const std::string& model_id);
Result<std::string> save_model_routing(const std::optional<std::string>& primary_model,
                                       const std::vector<std::string>& fallback_models);
Result<std::string> add_available_model(const std::string& model_id);
Result<std::string> remove_available_model(const std::string& model_id);

// The configuration family's commands (none of them passes the read-only guard).
Status register_config_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::config
