// The sandbox VM runner the controlled command pipeline uses for policies that run inside the
// sandbox: one-shot VM commands through the sandbox service's helper mode.
#pragma once

namespace nuvra::wiring {

// Installs the runner; the same runner on every call.
void install_sandbox_command_runner_layer();

}  // namespace nuvra::wiring
