// The workflow engine every program drives runs with: definition checks from the capability
// and expression layers, and node runs through the agent-step cycle, input rendering and the
// capability dispatcher.
#pragma once

namespace nuvra::wiring {

// What workflow nodes and the capability catalogue reach above their own layers: the media
// generation pipeline and the built-in domain pack executors. The command families and the
// engine layers both install them, so every program has them; repeating it changes nothing.
void install_workflow_capability_services();

// Installs the capability services above, the validation services and the engine; the same
// layers on every call.
void install_workflow_engine_layers();

}  // namespace nuvra::wiring
