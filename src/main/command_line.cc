// Every flag the desktop reads somewhere, and its usage text.
#include "main/command_line.h"

#include <array>
#include <string_view>

#include "desktop_lifecycle/quiesce_mode.h"
#include "main/desktop_main.h"
#include "main/shell/standin_ipc.h"
#include "utils/product_version.h"

namespace nuvra::desktop {

namespace {

constexpr std::array<ProgramFlag, 13> kFlags = {{
    {"--prepare-runtime-payload"},
    {"--prepare-gateway-daemon"},
    {"--nuvra-scheduled-tasks-run-once"},
    {"--nuvra-scheduled-tasks-daemon"},
    {"--nuvra-managed-gateway-daemon"},
    {kLaunchAtLoginFlag},
    {kBackgroundWorkFlag},
    {kJsonFlag},
    {"--source", true},
    {shell::kStandinIpcFlag, true},
    {desktop_lifecycle::kQuiesceModeFlag},
    {desktop_lifecycle::kInstallDirOption, true},
    {desktop_lifecycle::kCleanupArchivesOption},
}};

// The payload mode also takes its source label joined by an equals sign.
constexpr std::array<std::string_view, 1> kJoined = {"--source="};

constexpr std::string_view kUsage =
    "Usage: nuvra_desktop [OPTION]... [nuvra://LINK]...\n"
    "\n"
    "Starts the Nuvra desktop: a window when a display is there, otherwise head-less until\n"
    "SIGINT or SIGTERM. A second start hands its links to the running one and ends.\n"
    "The data directory is NUVRA_DATA_DIR when it is set, otherwise ~/.Nuvra.\n"
    "\n"
    "Start-up options:\n"
    "  --nuvra-launch-at-login           started by the login autostart entry\n"
    "  --nuvra-background-work           start with the main window hidden\n"
    "\n"
    "Head-less modes (the first one listed here wins; no window is created):\n"
    "  --prepare-runtime-payload [--json] [--source LABEL]\n"
    "                                    unpack and check the runtime payload beside the program\n"
    "  --prepare-gateway-daemon [--json] prepare the gateway daemon\n"
    "  --nuvra-scheduled-tasks-run-once  run the due scheduled tasks once\n"
    "  --nuvra-scheduled-tasks-daemon    run the scheduled-task daemon until stopped\n"
    "  --nuvra-managed-gateway-daemon    run the managed gateway in the foreground\n"
    "  --quiesce-update-helpers [--install-dir DIR] [--cleanup-bundled-runtime-archives]\n"
    "                                    stop the installation's helpers before an update\n"
    "\n"
    "  -h, --help                        print this help and exit\n"
    "  -V, --version                     print the version and exit\n";

}  // namespace

std::optional<ProgramFlagAnswer> answer_command_line(std::span<const std::string> args) {
  return answer_program_flags(
      ProgramDescription{.name = "nuvra_desktop",
                         .version = kProductVersion,
                         .usage = kUsage,
                         .flags = kFlags,
                         .joined_prefixes = kJoined},
      args);
}

}  // namespace nuvra::desktop
