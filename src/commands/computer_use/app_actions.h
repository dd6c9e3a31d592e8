// The app actions of computer use: which applications run, opening a file, folder, URL or app
// through the shell, and bringing an application's window back to the front through the work
// bar. Refusals are answered inside the result; an error text is a failure of the body itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::commands::computer_use {

// The started target of a well-known app name ("calc.exe", "ms-settings:", ...), none for others.
std::optional<std::string> well_known_app_target(std::string_view name);

// Opens an executable, URL or "ms-settings:" with the shell's "open" verb; a result of 32 or
// less is "windows_shell_execute_blocked: ...".
Status shell_execute_target(std::string_view target);

// The delivery block ("delivery", "retrySafe") of a result whose receipt has none yet.
void settle_result_receipt(const domain::workflow_capabilities::ComputerUseRequestEnvelope& request,
                           boost::json::object& result);

Result<boost::json::object> list_computer_use_apps(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> open_computer_use_target(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);
Result<boost::json::object> run_computer_use_app_recovery(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request);

}  // namespace nuvra::commands::computer_use
