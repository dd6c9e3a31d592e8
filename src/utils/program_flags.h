// The answers a program gives on its command line before it starts anything: usage for
// "--help" / "-h", its version for "--version" / "-V", and a one-line refusal of the first flag
// it does not know. A program lists the flags it reads; words that are not flags are left to it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvra {

// The exit code of a refused command line.
inline constexpr int kExitUsage = 2;

struct ProgramFlag {
  std::string_view flag;
  // Its value is the next argument, which is never judged as a flag itself.
  bool takes_value = false;
};

struct ProgramDescription {
  std::string_view name;
  std::string_view version;
  std::string_view usage;
  std::span<const ProgramFlag> flags;
  // Flags that carry their value joined ("--source=msi").
  std::span<const std::string_view> joined_prefixes;
};

struct ProgramFlagAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Nothing when the program should start. `args` holds the program path first. Help wins over
// the version, and both over an unknown flag anywhere on the line.
std::optional<ProgramFlagAnswer> answer_program_flags(const ProgramDescription& program,
                                                      std::span<const std::string> args);

}  // namespace nuvra
