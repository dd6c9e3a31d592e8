// The desktop program's own answers on its command line: usage for "--help" and the version for
// "--version". These come before anything else starts (no logger, no data directory), so asking
// for help never creates a file.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "utils/program_flags.h"

namespace nuvra::desktop {

// Nothing when the program should start; otherwise what to print and the exit code. Every
// other argument starts it, an unknown or mistyped flag too (the start reads only the exact
// flags it knows, and a second launch hands the rest to the running instance).
std::optional<ProgramFlagAnswer> answer_command_line(std::span<const std::string> args);

}  // namespace nuvra::desktop
