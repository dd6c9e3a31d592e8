// The desktop program's own answers on its command line: usage for "--help", the version for
// "--version", and a refusal of a flag it does not know. These come before anything else starts
// (no logger, no data directory), so asking for help never creates a file.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "utils/program_flags.h"

namespace nuvra::desktop {

// Nothing when the program should start; otherwise what to print and the exit code. Words
// that are not flags (product links, paths) always start it: a second launch hands them to the
// running instance.
std::optional<ProgramFlagAnswer> answer_command_line(std::span<const std::string> args);

}  // namespace nuvra::desktop
