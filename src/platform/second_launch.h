// The desktop program's single-instance channel, seen from outside it: where the running
// instance listens ($XDG_RUNTIME_DIR/nuvra, else the stand-in root's "single-instance"), the
// line a later launch sends ({"argv","cwd"}) and the hand-off itself. The shell's listener and
// the stand-in of the Windows URL-scheme launch both use it, so a product link opened from
// another program reaches the running desktop as Windows would hand it over.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::platform {

inline constexpr std::string_view kSingleInstanceSocketName = "single-instance.sock";

std::filesystem::path single_instance_dir();

// One JSON line with its line break.
std::string second_launch_line(const std::vector<std::string>& argv, std::string_view cwd);

// Connects to `socket_path` and sends `line`; true once the running instance answered "ok"
// before `deadline`.
bool hand_off_second_launch(const std::filesystem::path& socket_path, std::string_view line,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace nuvra::platform
