// tavrel's usage text and its one flag, whose next argument is the owner's instance id.
#include "aux_bins/tavrel/command_line.h"

#include <array>
#include <string_view>

#include "aux_bins/tavrel/service_config.h"
#include "utils/product_version.h"

namespace nuvra::tavrel {

namespace {

// The spelling comes from a shared constant, while kUsage below repeats it by hand, so a renamed
// flag has to be changed in both places.
constexpr std::array<std::string_view, 1> kValueFlags = {kDesktopManagedFlag};

// The defaults named here are plain text, not taken from the code that applies them, so a change
// of bind address or data directory has to be repeated here.
constexpr std::string_view kUsage =
    "Usage: tavrel [--desktop-managed INSTANCE-UUID]\n"
    "\n"
    "The Nuvra loopback manager service: the HTTP API that the browser extension, the work bar\n"
    "and other local clients call. It serves until it is ended; desktop-managed, until its\n"
    "standard input closes (the desktop keeps it open), and it then moves to a free port when\n"
    "the address is taken.\n"
    "\n"
    "  --desktop-managed UUID   started by the desktop program, which owns it\n"
    "  -h, --help               print this help and exit\n"
    "  -V, --version            print the version and exit\n"
    "\n"
    "Environment:\n"
    "  TAVREL_BIND              address to listen on (default 127.0.0.1:8787)\n"
    "  TAVREL_TOKEN             bearer token; required when TAVREL_BIND is not loopback\n"
    "  TAVREL_ALLOWED_ORIGINS   comma-separated browser origins allowed to call it\n"
    "  NUVRA_DATA_DIR           the data directory it serves (default ~/.Nuvra)\n";

}  // namespace

// Only describes the program; the arguments are read by answer_program_flags, whose result is
// returned unchanged.
std::optional<ProgramFlagAnswer> answer_command_line(std::span<const std::string> args) {
  // Designated initializers must keep the order in which ProgramDescription declares its fields.
  // The usage text and flag list are constants, so they outlive the call.
  return answer_program_flags(ProgramDescription{.name = "tavrel",
                                                 .version = kProductVersion,
                                                 .usage = kUsage,
                                                 .value_flags = kValueFlags},
                              args);
}

}  // namespace nuvra::tavrel
