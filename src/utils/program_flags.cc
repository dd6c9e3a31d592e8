// Scanning a command line for the help and version flags.
#include "utils/program_flags.h"

#include <algorithm>

namespace nuvra {

// Scans the words after the program path and decides once the scan is over, so "-V --help" gives
// the usage; an empty `args` starts the program.
std::optional<ProgramFlagAnswer> answer_program_flags(const ProgramDescription& program,
                                                      std::span<const std::string> args) {
  bool help = false;
  bool version = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (std::ranges::find(program.value_flags, arg) != program.value_flags.end()) {
      // Steps over the flag's value, so a "--help" there is data; a flag without a value just ends
      // the loop.
      ++i;
    }
  }
  if (help) return ProgramFlagAnswer{.exit_code = 0, .out = std::string(program.usage)};
  if (!version) return std::nullopt;
  return ProgramFlagAnswer{
      .exit_code = 0, .out = std::string(program.name) + " " + std::string(program.version) + "\n"};
}

}  // namespace nuvra
