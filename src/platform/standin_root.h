// The per-user folder that holds the simulated Windows state of the stand-ins.
#pragma once

#include <filesystem>

namespace nuvra::platform {

// NUVRA_STANDIN_ROOT (trimmed), else $XDG_DATA_HOME/nuvra-standin, else
// ~/.local/share/nuvra-standin. Recomputed on every call so tests can point it elsewhere.
std::filesystem::path standin_root();

}  // namespace nuvra::platform
