// tavrel's answers on its command line before the service starts: usage and version. Nothing
// is opened or written for them; every other argument starts the service, which reads only
// "--desktop-managed" and ignores the rest.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "utils/program_flags.h"

namespace nuvra::tavrel {

std::optional<ProgramFlagAnswer> answer_command_line(std::span<const std::string> args);

}  // namespace nuvra::tavrel
