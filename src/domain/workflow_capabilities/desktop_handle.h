// The desktop application handle that workflow computer use needs: the desktop program stores
// it once at start-up; programs without a desktop never do, and their GUI nodes are refused.
#pragma once

#include <expected>
#include <memory>

#include "domain/workflow_capabilities/capability_context.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::domain::workflow_capabilities {

// Replaces any handle stored before.
void register_workflow_desktop_handle(std::shared_ptr<invoke::AppHandle> app);
// The stored handle, or "computer_gui_desktop_unavailable".
std::expected<std::shared_ptr<invoke::AppHandle>, CapabilityStepError> workflow_desktop_handle();

}  // namespace nuvra::domain::workflow_capabilities
