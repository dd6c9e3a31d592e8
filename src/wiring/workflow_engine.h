// The workflow engine every program drives runs with: definition checks from the capability
// and expression layers, and node runs through the agent-step cycle, input rendering and the
// capability dispatcher.
#pragma once

namespace nuvra::wiring {

// Installs the validation services and the engine; the same layers on every call.
void install_workflow_engine_layers();

}  // namespace nuvra::wiring
