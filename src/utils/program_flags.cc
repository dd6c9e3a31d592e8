// Scanning a command line against a program's flag list.
#include "utils/program_flags.h"

#include "utils/text.h"

namespace nuvra {

namespace {

const ProgramFlag* find_flag(const ProgramDescription& program, std::string_view arg) {
  for (const ProgramFlag& known : program.flags) {
    if (known.flag == arg) return &known;
  }
  return nullptr;
}

bool joined_form(const ProgramDescription& program, std::string_view arg) {
  for (std::string_view prefix : program.joined_prefixes) {
    if (arg.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<ProgramFlagAnswer> answer_program_flags(const ProgramDescription& program,
                                                      std::span<const std::string> args) {
  std::optional<std::string> unknown;
  bool help = false;
  bool version = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (const ProgramFlag* known = find_flag(program, arg)) {
      if (known->takes_value) ++i;
    } else if (arg.size() > 1 && arg.front() == '-' && !joined_form(program, arg) && !unknown) {
      unknown = utf8_lossy(arg);
    }
  }
  if (help) return ProgramFlagAnswer{.exit_code = 0, .out = std::string(program.usage)};
  if (version) {
    return ProgramFlagAnswer{
        .exit_code = 0,
        .out = std::string(program.name) + " " + std::string(program.version) + "\n"};
  }
  if (!unknown) return std::nullopt;
  const std::string name(program.name);
  return ProgramFlagAnswer{.exit_code = kExitUsage,
                           .err = name + ": unknown flag " + *unknown + " (" + name +
                                  " --help lists the flags)\n"};
}

}  // namespace nuvra
