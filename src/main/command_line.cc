// The desktop's usage text and the flags whose next argument is a value.
#include "main/command_line.h"

#include <array>
#include <string_view>

#include "desktop_lifecycle/quiesce_mode.h"
#include "main/shell/standin_ipc.h"
#include "utils/product_version.h"

namespace nuvra::desktop {

namespace {

// Their next argument is a value (a path, a label), never read as "--help" or "--version".
constexpr std::array<std::string_view, 3> kValueFlags = {
    "--source",
    shell::kStandinIpcFlag,
    desktop_lifecycle::kInstallDirOption,
};

// Adjacent literals join into one string, so each line carries its own "\n". The flag names here
// are typed by hand, while the parser takes its value flags from kValueFlags, so a renamed or
// added flag must be edited in both places. The tests look for pieces of this text, such as
// "NUVRA_DATA_DIR" and "--prepare-runtime-payload".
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

// Expects the program name as the first element, as the tests pass it. With "--install-dir /opt/n
// -V" the folder is consumed as a value and -V still prints the version; with "--standin-ipc
// --help" the second word is the value, so there is no answer and the program starts.
std::optional<ProgramFlagAnswer> answer_command_line(std::span<const std::string> args) {
  // The usage text and the flag table have static storage, so a view of them kept in the
  // description cannot dangle.
  return answer_program_flags(ProgramDescription{.name = "nuvra_desktop",
                                                 .version = kProductVersion,
                                                 .usage = kUsage,
                                                 .value_flags = kValueFlags},
                              args);
}

}  // namespace nuvra::desktop
