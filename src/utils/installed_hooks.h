// The hooks through which a library reaches a service that a program above it installs. Each
// install names its hook here, so what a program wired can be read back and checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// Called by a hook's install: the hook now reaches the real service.
void note_hook_installed(std::string_view hook);

// Every hook installed so far in this process, sorted.
std::vector<std::string> installed_hooks();

}  // namespace nuvra
