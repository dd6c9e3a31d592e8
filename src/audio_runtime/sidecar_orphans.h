// Ends audio sidecars of this data folder that an earlier run of the program left behind.
#pragma once

#include <cstddef>
#include <filesystem>

namespace nuvra::audio_runtime {

inline constexpr std::string_view kOrphansLogTarget = "nuvra::audio_runtime::sidecar_orphans";

// A sidecar ("/sidecar/app.py" among its arguments, "--portfile" followed by this path) whose
// parent is gone is asked to end; answers how many accepted. Never fails; blocks.
std::size_t stop_orphaned_audio_sidecars(const std::filesystem::path& port_file);

}  // namespace nuvra::audio_runtime
