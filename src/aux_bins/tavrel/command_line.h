// tavrel's answers on its command line before the service starts: usage, version, and the
// refusal of a flag it does not know. Nothing is opened or written for them.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "utils/program_flags.h"

namespace nuvra::tavrel {

std::optional<ProgramFlagAnswer> answer_command_line(std::span<const std::string> args);

}  // namespace nuvra::tavrel
