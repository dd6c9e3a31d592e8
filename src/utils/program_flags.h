// The answers a program gives on its command line before it starts anything: usage for
// "--help" / "-h" and its version for "--version" / "-V". Every other argument is the
// program's own to read or ignore; an unknown flag starts the program like any other word.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvra {

struct ProgramDescription {
  std::string_view name;
  std::string_view version;
  std::string_view usage;
  // Flags whose value is the next argument, which is never taken for "--help" or "--version".
  std::span<const std::string_view> value_flags;
};

struct ProgramFlagAnswer {
  int exit_code = 0;
  std::string out;
};

// Nothing when the program should start. `args` holds the program path first. Help wins over
// the version.
std::optional<ProgramFlagAnswer> answer_program_flags(const ProgramDescription& program,
                                                      std::span<const std::string> args);

}  // namespace nuvra
